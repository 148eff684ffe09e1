#include "platform/markdown.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

namespace vorn::markdown {

std::string Heading::text() const {
  std::string out;
  for (const auto& piece : pieces) {
    if (piece.kind == TextPiece::Kind::Text || piece.kind == TextPiece::Kind::Code)
      out += piece.text;
  }
  return out;
}

namespace {

struct ParserDeleter {
  void operator()(cmark_parser* parser) const noexcept { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const noexcept { cmark_node_free(node); }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const noexcept { cmark_iter_free(iter); }
};
using ParserPtr = std::unique_ptr<cmark_parser, ParserDeleter>;
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;
using IterPtr = std::unique_ptr<cmark_iter, IterDeleter>;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_space_or_tab(char c) noexcept { return c == ' ' || c == '\t'; }
// What cmark's block scanners take as blanks inside a line.
constexpr bool is_inline_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}
constexpr bool is_trailing_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// The lines as cmark counts them: LF, CR LF and a lone CR each end a line.
// Calls `fn(start, end, next)` for every line; `end` excludes the break. A text
// ending in a break has no empty line after it.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  // Most texts have no CR at all: then memchr finds each break.
  const bool has_cr = text.find('\r') != std::string_view::npos;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    if (has_cr) {
      while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    } else {
      end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
    }
    std::size_t next = end;
    if (next < text.size()) {
      next += (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ? 2 : 1;
    }
    if (!fn(start, end, next)) return;
    start = next;
  }
}

// The text of a task line that cmark is not given (see `TaskText`): its line
// (0-based, lines split as cmark splits them), its byte range (to the end of the
// line's content), and whether it holds a ">", the last byte of every HTML block
// end marker.
struct Elision {
  std::size_t line = 0;
  Span span;
  bool has_gt = false;
  bool whole = false;  // nothing stands in its place: the next line must open an item
};

// Maps cmark's 1-based line/column source positions to byte offsets.
//
// cmark's columns are byte columns into the line as it received it (tabs are not
// expanded in positions), with one exception: it replaces every NUL byte by
// U+FFFD, three bytes, before it counts. The table keeps the NUL offsets to undo
// that shift.
class LineTable {
 public:
  // `text` is the body as given and `starts` its line starts; `base` is added to
  // every offset (the length of a byte-order mark stripped in front of it). cmark
  // saw the first `blank` bytes as spaces, so NULs there were not widened, and
  // was not given the `elided` texts at all.
  LineTable(std::string_view text, const std::vector<std::size_t>& starts, std::size_t base, std::size_t blank,
            std::span<const Elision> elided)
      : text_(text), base_(base), starts_(starts) {
    auto cut = elided.begin();
    for (std::size_t i = text.find('\0', blank); i != std::string_view::npos; i = text.find('\0', i + 1)) {
      while (cut != elided.end() && cut->span.end <= i) ++cut;
      if (cut == elided.end() || i < cut->span.start) nuls_.push_back(i);
    }
    if (!elided.empty()) {
      cuts_.resize(starts.size());
      for (const Elision& e : elided) cuts_[e.line] = e.span;
    }
  }

  // Offset of the byte that cmark reports at (line, column).
  std::size_t start_offset(int line, int column) const {
    if (column <= 0) return base_ + line_start(line);
    return base_ + byte_at(line, static_cast<std::size_t>(column) - 1);
  }

  // Offset just after the byte that cmark reports as a node's last one. Column 0
  // (a node that ends on an empty line) gives the start of that line. The end of
  // a line whose text was elided is the end of the whole line.
  std::size_t end_offset(int line, int column) const {
    if (column <= 0) return base_ + line_start(line);
    const std::size_t end = byte_at(line, static_cast<std::size_t>(column) - 1) + 1;
    if (const auto index = static_cast<std::size_t>(line) - 1; index < cuts_.size()) {
      const Span& cut = cuts_[index];
      if (cut.end > cut.start && end >= cut.start) return base_ + cut.end;
    }
    return base_ + end;
  }

 private:
  std::size_t line_start(int line) const {
    const auto index = static_cast<std::size_t>(std::max(line, 1)) - 1;
    return index < starts_.size() ? starts_[index] : text_.size();
  }

  // The byte that holds cmark's 0-based column index `k` of `line`.
  std::size_t byte_at(int line, std::size_t k) const {
    std::size_t pos = line_start(line);
    auto nul = std::lower_bound(nuls_.begin(), nuls_.end(), pos);
    for (; nul != nuls_.end() && *nul - pos <= k; ++nul) {
      k -= *nul - pos;  // the plain bytes up to the NUL
      if (k < 3) return std::min(*nul, text_.size());
      k -= 3;  // the three bytes of U+FFFD
      pos = *nul + 1;
    }
    return std::min(pos + k, text_.size());
  }

  std::string_view text_;
  std::size_t base_;
  const std::vector<std::size_t>& starts_;  // line starts, lines split as cmark splits them
  std::vector<std::size_t> nuls_;
  std::vector<Span> cuts_;  // by line: the elided text, empty when none (or no line was)
};

// ---------------------------------------------------------------------------
// Nesting guard.
//
// cmark walks every open container (block quote, list, list item) for each line
// it reads, so a text that opens thousands of containers and then goes on for
// many lines costs depth x lines. The guard bounds the depth before cmark runs,
// with a single pass over the lines (lines split as cmark splits them).
//
// For each line it reads the line's container prefix: runs of blanks, ">"
// markers, and list markers ("-", "*", "+", or digits followed by "." or ")",
// each followed by a blank or the end of the line). A bullet from which the rest
// of the line is a thematic break ("- - -", "* * *") ends the prefix, as cmark
// reads a break there, not an item. On a line cmark first continues a path of
// the open containers and then opens new ones:
//   - it continues a block quote only through a ">" of the prefix, and a list
//     item only through at least 2 columns (its marker and one blank) of one run
//     of blanks; a ">" keeps the column after it for itself, and nothing after a
//     list marker continues a container (list markers only open);
//   - it opens containers only at ">" and list markers of the prefix;
//   - on a blank or a lazy continuation line it opens nothing.
// The guard keeps three running maxima that bound what is open: D (containers),
// DQ (block quotes) and DI (list items). For a line with q ">" markers and m list
// markers, let the continuing part end at a split point s before some ">" or
// before the first list marker; the ">" before s (q_s) and the item capacity of
// the runs before s (c_s: run columns / 2, less the column a ">" takes) bound
// what continues there: min(D, min(q_s, DQ) + min(c_s, DI)). Everything after s
// opens. So after the line
//   depth  <= max over s of [min(D, min(q_s, DQ) + min(c_s, DI)) - q_s] + q + m
//   quotes <= q,   items <= min(DI, c) + m   (c: capacity before the first list marker)
// and the running maxima take these bounds in. The text is refused when D passes
// the limit. The estimate only errs upwards: markers inside code blocks count
// too, and items indented wider than they need count as if narrow; indentation
// alone never raises D, so only a text whose lines really carry deep structure is
// refused. Each line is read once up to the end of its prefix, so the guard is
// linear in the text's length.
class NestingGuard {
 public:
  // Reads one line's content (without its break); false once the bound passes
  // the limit.
  bool read_line(std::string_view line) {
    const std::size_t limit = static_cast<std::size_t>(max_nesting_depth);
    std::size_t quotes = 0, markers = 0, capacity = 0;
    std::size_t run = 0, column = 0;
    bool after_quote = false;
    std::size_t best = 0;  // max over split points of min(...) - q_s, at least 0 (s = 0)
    auto end_run = [&] {
      if (markers == 0) capacity += (after_quote ? (run > 0 ? run - 1 : 0) : run) / 2;
      run = 0;
    };
    auto split_point = [&] {
      if (markers > 0) return;
      const std::size_t continued =
          std::min(depth_, std::min(quotes, quotes_) + std::min(capacity, items_));
      if (continued > quotes) best = std::max(best, continued - quotes);
    };

    std::size_t pos = 0;
    while (pos < line.size() && quotes + markers <= limit) {
      const char c = line[pos];
      if (is_inline_space(c)) {
        const std::size_t width = c == '\t' ? 4 - column % 4 : 1;
        run += width;
        column += width;
        ++pos;
        continue;
      }
      std::size_t marker_end = pos + 1;
      if (c == '>') {
        end_run();
        split_point();
        ++quotes;
        after_quote = true;
      } else {
        if (c == '-' || c == '*' || c == '+') {
          if (c != '+' && rest_is_break(line, pos, c)) break;
        } else if (is_digit(c)) {
          while (marker_end < line.size() && is_digit(line[marker_end])) ++marker_end;
          if (marker_end == line.size() || (line[marker_end] != '.' && line[marker_end] != ')')) break;
          ++marker_end;
        } else {
          break;
        }
        if (marker_end < line.size() && !is_inline_space(line[marker_end])) break;
        end_run();
        split_point();
        ++markers;
        after_quote = false;
      }
      column += marker_end - pos;
      pos = marker_end;
    }
    end_run();
    split_point();

    depth_ = std::max(depth_, best + quotes + markers);
    list_markers_ += markers;
    quotes_ = std::max(quotes_, quotes);
    items_ = std::max(items_, std::min(items_, capacity) + markers);
    no_break_before_[0] = no_break_before_[1] = 0;
    return depth_ <= limit;
  }

  // List markers read so far (over all lines).
  std::size_t list_markers() const noexcept { return list_markers_; }

 private:
  // Whether the rest of the line from `pos` is a thematic break of `c` ('-' or
  // '*'). A failed scan is remembered: from any earlier position it fails the
  // same way, so each line is scanned at most once per character.
  bool rest_is_break(std::string_view line, std::size_t pos, char c) {
    std::size_t& known = no_break_before_[c == '*' ? 1 : 0];
    if (pos < known) return false;
    int count = 0;
    std::size_t i = pos;
    for (; i < line.size(); ++i) {
      if (line[i] == c) {
        ++count;
      } else if (!is_space_or_tab(line[i])) {
        break;
      }
    }
    if (i == line.size() && count >= 3) return true;
    known = i + 1;
    return false;
  }

  std::size_t depth_ = 0;   // D
  std::size_t quotes_ = 0;  // DQ
  std::size_t items_ = 0;   // DI
  std::size_t list_markers_ = 0;
  std::size_t no_break_before_[2] = {0, 0};
};

// A line of the task shape: blanks, a list marker, blanks, "[ ]", "[x]" or
// "[X]", a blank, then its text.
struct TaskLine {
  std::size_t text = 0;     // first byte of the text after the box and its blanks
  bool interrupts = false;  // a bullet or the number 1: an item that may interrupt a paragraph
};

std::optional<TaskLine> task_line(std::string_view line) {
  TaskLine out;
  std::size_t i = 0;
  while (i < line.size() && is_space_or_tab(line[i])) ++i;
  if (i >= line.size()) return std::nullopt;
  if (line[i] == '-' || line[i] == '*' || line[i] == '+') {
    out.interrupts = true;
    ++i;
  } else if (is_digit(line[i])) {
    const std::size_t digits = i;
    while (i < line.size() && is_digit(line[i])) ++i;
    if (i - digits > 9 || i >= line.size() || (line[i] != '.' && line[i] != ')')) return std::nullopt;
    out.interrupts = i - digits == 1 && line[digits] == '1';
    ++i;
  } else {
    return std::nullopt;
  }
  const std::size_t after_marker = i;
  while (i < line.size() && is_space_or_tab(line[i])) ++i;
  if (i == after_marker || line.size() - i < 4) return std::nullopt;
  if (line[i] != '[' || line[i + 2] != ']' || !is_inline_space(line[i + 3])) return std::nullopt;
  if (const char mark = line[i + 1]; mark != ' ' && mark != 'x' && mark != 'X') return std::nullopt;
  i += 4;
  while (i < line.size() && is_inline_space(line[i])) ++i;
  out.text = i;
  return out;
}

// The part of task line `t`'s text (the line is `size` bytes long) that cmark
// need not see, as offsets into the line; `next` is the line after it, when that
// is a task line.
//
// In place of the text cmark gets one letter, so that the item keeps a
// paragraph: a lazy continuation line, a blank line inside the item and a
// setext underline then read as with the whole text. (A letter, not the text's
// own first byte: that could close a link title and so make a link reference
// definition the whole text does not make.) The text goes without a trace
// (`whole`) when the next line is a bullet or number-1 item with a box, one that
// opens an item even after a paragraph; the walk checks that it did open one
// (see `run_cmark`). A text that starts with "[" is given whole: a link
// reference definition there would define a link that a heading elsewhere may
// use.
struct Cut {
  Span span;
  bool whole = false;
};

std::optional<Cut> elidable_text(const TaskLine& t, std::size_t size, const std::optional<TaskLine>& next) {
  if (t.text >= size || size - t.text < 2) return std::nullopt;
  return Cut{Span{t.text, size}, next && next->interrupts};
}

// What cmark gets in place of a text that is not cut whole.
constexpr char kept_letter = 'x';

// One pass over the lines before cmark runs: the nesting guard, the line starts
// for the position table, a count of list markers (a bound on the list items
// cmark can make, so the event lists are sized once) and the task texts cmark
// need not see.
struct LinePass {
  std::optional<std::size_t> refused_line;  // 1-based, counted by LF as the rest
                                            // of the system counts lines
  std::vector<std::size_t> starts;
  std::size_t list_markers = 0;
  std::vector<Elision> elided;  // in line order
};

// The text as cmark is given it: without a leading byte-order mark (`base`
// bytes, which cmark skips but which keep the task-list extension from seeing
// an item on the first line), with the blank prefix counted in what is left.
struct Body {
  std::size_t base;
  std::string_view text;
  std::size_t blank;
};

Body body_of(std::string_view text, std::size_t blank_prefix) {
  const std::size_t base = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
  const std::string_view body = text.substr(base);
  return Body{base, body, std::min(std::max(blank_prefix, base) - base, body.size())};
}

// The line from `start` to `end` as the guard reads it when the first `blank`
// bytes of the text are blanks: a line of blanks opens and continues nothing,
// like an empty one; a line the prefix ends inside has spaces for its blank
// part (kept in `scratch`).
std::string_view line_as_read(std::string_view text, std::size_t start, std::size_t end, std::size_t blank,
                              std::string& scratch) {
  if (start >= blank) return text.substr(start, end - start);
  if (end <= blank) return {};
  scratch.assign(blank - start, ' ');
  scratch.append(text.substr(blank, end - blank));
  return scratch;
}

// The first `blank` bytes read as spaces; task texts are looked for only when
// `elide` is set, and only after the blank bytes.
LinePass read_lines(std::string_view text, std::size_t blank, bool elide) {
  LinePass pass;
  std::size_t breaks = 0;
  for (const char c : text) breaks += c == '\n';  // a loop the compiler vectorises
  pass.starts.reserve(breaks + 1);
  NestingGuard guard;
  std::size_t lf_line = 1;
  std::string partly_blank;
  struct Pending {
    std::size_t line, start, size;
    TaskLine task;
  };
  std::optional<Pending> pending;
  auto settle = [&](const std::optional<TaskLine>& next) {
    if (const auto cut = elidable_text(pending->task, pending->size, next)) {
      const Span span{pending->start + cut->span.start, pending->start + cut->span.end};
      pass.elided.push_back(Elision{pending->line, span, text.substr(span.start, span.end - span.start).find('>') !=
                                                             std::string_view::npos,
                                    cut->whole});
    }
    pending.reset();
  };
  for_each_line(text, [&](std::size_t start, std::size_t end, std::size_t next) {
    pass.starts.push_back(start);
    const std::string_view line = line_as_read(text, start, end, blank, partly_blank);
    if (!guard.read_line(line)) {
      pass.refused_line = lf_line;
      return false;
    }
    if (elide) {
      // Each task line is settled when the line after it is known.
      std::optional<TaskLine> current;
      if (start >= blank) current = task_line(line);
      if (pending) settle(current);
      if (current && current->text < line.size() && line[current->text] != '[')
        pending = Pending{pass.starts.size() - 1, start, line.size(), *current};
    }
    if (next > end && text[next - 1] == '\n') ++lf_line;
    return true;
  });
  if (pending) settle(std::nullopt);
  pass.list_markers = guard.list_markers();
  return pass;
}

// ---------------------------------------------------------------------------
// Inline text cmark is given as letters.
//
// cmark parses the inline content of every paragraph when it finishes, and a
// text made of the bytes that start inline constructs ("[", "*", "`", "<", "&"
// and the like) costs it a node, and a bracket or delimiter entry, for almost
// every byte: some hundred bytes of memory per byte of text. The events need
// the inline content of headings alone, so the other lines reach cmark with
// those bytes read as a letter. Every offset stays where it was, and so does
// the block structure, since a line keeps everything cmark reads blocks from:
//   - its container prefix (blanks, ">" markers, list markers and a task box
//     after a marker), and the first byte after it, where cmark decides which
//     block the line opens; a letter never opens one;
//   - the whole line where the rest of it is read too: an ATX heading, a fence
//     (its info string), the start of an HTML block, and a line of only "-",
//     "*", "_", "=" and blanks (a thematic break or setext underline);
//   - blanks: a line is blank with the letters exactly when it was without;
//   - the lines before a possible setext underline up to a blank line (they
//     may become a heading, whose text the events carry), and the lines around
//     every "]:" (a link reference definition: its label, at most 999 bytes
//     before it, and its destination and title, which end by the next blank
//     line); without a "]:" no text defines a link.
// Letters only remove inline markup, never make it, so an HTML block can only
// run on past its end when its end marker was in a changed line; the walk
// checks that, and that no heading spans a changed line (see `run_cmark`), and
// the text is parsed again without letters when either happened.

constexpr std::string_view inline_markers = "[]*_`<&!\\";

constexpr std::array<bool, 256> inline_marker_table = [] {
  std::array<bool, 256> table{};
  for (const char c : inline_markers) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

constexpr bool is_inline_marker(char c) noexcept { return inline_marker_table[static_cast<unsigned char>(c)]; }

constexpr bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Masked {
  std::string text;            // the body with the blank prefix as spaces and the markers as letters
  std::vector<Elision> lines;  // the changed lines, each from its first byte that may change to its end
};

// Whether `rest` is one or more of `c` and then only blanks: a setext underline
// with "=" or "-".
bool is_underline(std::string_view rest) {
  if (rest.empty() || (rest[0] != '=' && rest[0] != '-')) return false;
  std::size_t i = rest.find_first_not_of(rest[0]);
  while (i < rest.size() && is_space_or_tab(rest[i])) ++i;
  return i >= rest.size();
}

// How a line is given to cmark: from which byte on its markers may become
// letters (npos: none), and whether it may be a setext underline.
struct LineMask {
  std::size_t from = std::string_view::npos;
  bool underline = false;
};

LineMask line_mask(std::string_view line) {
  LineMask out;
  std::size_t p = 0;
  bool after_marker = false;
  for (;;) {
    while (p < line.size() && is_inline_space(line[p])) ++p;
    if (p >= line.size()) return out;
    if (is_underline(line.substr(p))) out.underline = true;
    const char c = line[p];
    if (c == '>') {
      ++p;
      after_marker = false;
      continue;
    }
    if (c == '-' || c == '*' || c == '+') {
      if (p + 1 < line.size() && !is_inline_space(line[p + 1])) break;
      ++p;
      after_marker = true;
      continue;
    }
    if (is_digit(c)) {
      std::size_t q = p;
      while (q < line.size() && is_digit(line[q])) ++q;
      if (q >= line.size() || (line[q] != '.' && line[q] != ')')) break;
      if (q + 1 < line.size() && !is_inline_space(line[q + 1])) break;
      p = q + 1;
      after_marker = true;
      continue;
    }
    if (c == '[' && after_marker && p + 2 < line.size() && line[p + 2] == ']') {
      p += 3;
      after_marker = false;
      continue;
    }
    break;
  }
  const std::string_view rest = line.substr(p);
  if (rest.find_first_not_of("-*_= \t") == std::string_view::npos) return out;
  const char c = rest[0];
  if (c == '#') {
    const std::size_t hashes = std::min(rest.find_first_not_of('#'), rest.size());
    if (hashes <= 6 && (hashes == rest.size() || is_inline_space(rest[hashes]))) return out;
  } else if (c == '`' || c == '~') {
    if (std::min(rest.find_first_not_of(c), rest.size()) >= 3) return out;
  } else if (c == '<' && rest.size() > 1) {
    const char d = rest[1];
    if (is_ascii_letter(d) || d == '/' || d == '!' || d == '?') return out;
  }
  out.from = p;
  return out;
}

// Whether `line` holds only blanks (it ends every paragraph).
bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// The byte ranges of the body whose markers stay: around each "]:" from the
// line 1001 bytes before it to the next blank line. Sorted, not overlapping.
std::vector<Span> definition_ranges(std::string_view text, std::size_t from) {
  std::vector<Span> out;
  std::size_t q = text.find("]:", from);
  while (q != std::string_view::npos) {
    // No walk back past the range before: the two join then.
    const std::size_t floor = out.empty() ? 0 : out.back().end;
    std::size_t start = std::max(q > 1001 ? q - 1001 : 0, floor);
    while (start > floor && text[start - 1] != '\n' && text[start - 1] != '\r') --start;
    std::size_t end = text.size();
    bool first = true;
    for_each_line(text.substr(q), [&](std::size_t s, std::size_t e, std::size_t) {
      if (!first && is_blank_line(text.substr(q + s, e - s))) {
        end = q + s;
        return false;
      }
      first = false;
      return true;
    });
    if (!out.empty() && start <= out.back().end) {
      out.back().end = std::max(out.back().end, end);
    } else {
      out.push_back(Span{start, end});
    }
    q = end >= text.size() ? std::string_view::npos : text.find("]:", end);
  }
  return out;
}

// The body as cmark gets it when no changed line matters (see above); `text`
// stays empty when no byte needs to change.
Masked mask_inline(std::string_view body, std::size_t blank) {
  Masked out;
  if (body.find_first_of(inline_markers, blank) == std::string_view::npos) return out;
  out.text.assign(body);
  for (std::size_t i = 0; i < blank; ++i)
    if (out.text[i] != '\r' && out.text[i] != '\n') out.text[i] = ' ';
  const std::vector<Span> kept = definition_ranges(body, blank);
  auto next_kept = kept.begin();

  // Lines are changed once the blank line after them is reached: an underline
  // before it keeps the lines from the last blank line on as they are.
  struct Pending {
    std::size_t line, from, end;
  };
  std::vector<Pending> pending;
  auto flush = [&] {
    for (const Pending& p : pending) {
      bool changed = false;
      for (std::size_t i = p.from; i < p.end; ++i) {
        if (!is_inline_marker(out.text[i])) continue;
        out.text[i] = kept_letter;
        changed = true;
      }
      if (!changed) continue;
      // The span is all the line from its first byte that may have changed, so
      // that an end marker with a changed byte in it is found there.
      const Span span{p.from, p.end};
      out.lines.push_back(
          Elision{p.line, span, body.substr(p.from, p.end - p.from).find('>') != std::string_view::npos, false});
    }
    pending.clear();
  };
  std::size_t line_index = 0;
  const std::string_view text = out.text;
  for_each_line(text, [&](std::size_t start, std::size_t end, std::size_t) {
    const std::size_t index = line_index++;
    const std::string_view line = text.substr(start, end - start);
    if (is_blank_line(line)) {
      flush();
      return true;
    }
    while (next_kept != kept.end() && next_kept->end <= start) ++next_kept;
    if (next_kept != kept.end() && next_kept->start < end) return true;
    const LineMask mask = line_mask(line);
    if (mask.underline) {
      pending.clear();
    } else if (mask.from != std::string_view::npos) {
      pending.push_back(Pending{index, start + mask.from, end});
    }
    return true;
  });
  flush();
  if (out.lines.empty()) out.text.clear();
  return out;
}

// ---------------------------------------------------------------------------
// The AST walk.
// ---------------------------------------------------------------------------

cmark_syntax_extension* tasklist_extension() {
  static cmark_syntax_extension* const extension = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return cmark_find_syntax_extension("tasklist");
  }();
  return extension;
}

// The checkbox of a task-list item that starts (with its list marker) at `pos`.
// cmark-gfm only marks an item as a task when its line reads: blanks, the list
// marker, blanks, "[ ]", "[x]" or "[X]", a blank. So the box lies right after the
// marker and its blanks. Its own position and checked flag are not usable (it
// reports the item's marker, and calls an item checked when "[x]" appears
// anywhere on the line), so both come from the text.
std::optional<Checkbox> checkbox_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == '-' || text[pos] == '*' || text[pos] == '+') {
    ++pos;
  } else {
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos >= text.size() || (text[pos] != '.' && text[pos] != ')')) return std::nullopt;
    ++pos;
  }
  while (pos < text.size() && is_inline_space(text[pos])) ++pos;
  if (pos + 3 > text.size() || text[pos] != '[' || text[pos + 2] != ']') return std::nullopt;
  const char mark = text[pos + 1];
  if (mark != ' ' && mark != 'x' && mark != 'X') return std::nullopt;
  return Checkbox{Span{pos, pos + 3}, mark != ' '};
}

void add_piece(Heading& heading, TextPiece::Kind kind, const char* literal) {
  std::string_view text = literal ? std::string_view(literal) : std::string_view();
  // Adjacent text nodes (cmark splits text at brackets and dropped markup) form
  // one piece, so the pieces do not depend on how cmark cut the text.
  if (kind == TextPiece::Kind::Text && !heading.pieces.empty() &&
      heading.pieces.back().kind == TextPiece::Kind::Text) {
    heading.pieces.back().text += text;
    return;
  }
  heading.pieces.push_back(TextPiece{kind, std::string(text)});
}

// The cut lines from cmark's 1-based line `first` on.
std::vector<Elision>::const_iterator elided_from(const std::vector<Elision>& elided, int first) {
  const auto from = static_cast<std::size_t>(std::max(first, 1) - 1);
  return std::lower_bound(elided.begin(), elided.end(), from,
                          [](const Elision& e, std::size_t line) { return e.line < line; });
}

// Whether cmark's 1-based lines [first, last] hold a cut line.
bool spans_elided(const std::vector<Elision>& elided, int first, int last) {
  const auto it = elided_from(elided, first);
  return it != elided.end() && it->line <= static_cast<std::size_t>(std::max(last, 1) - 1);
}

// Whether an HTML block over cmark's 1-based lines [first, last], whose content
// is `literal`, could have ended in one of the cut texts there. The kinds that
// end at a marker may: a comment at "-->", a processing instruction at "?>",
// CDATA at "]]>", a declaration at ">", and a script, pre, style or textarea
// block at its closing tag (taken as any ">"). The others end at a blank line,
// and a cut line never is one.
bool html_may_end_in_cut(std::string_view literal, std::string_view body, const std::vector<Elision>& elided,
                         int first, int last) {
  while (!literal.empty() && is_space_or_tab(literal.front())) literal.remove_prefix(1);
  if (!literal.starts_with('<')) return false;
  const auto starts_with_tag = [&](std::string_view name) {
    if (literal.size() <= name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if ((literal[i + 1] | 0x20) != name[i]) return false;
    return true;
  };
  std::string_view marker;  // empty: any ">"
  if (literal.starts_with("<!--")) {
    marker = "-->";
  } else if (literal.starts_with("<?")) {
    marker = "?>";
  } else if (literal.starts_with("<![CDATA[")) {
    marker = "]]>";
  } else if (literal.size() > 2 && literal.starts_with("<!") &&
             ((literal[2] | 0x20) >= 'a' && (literal[2] | 0x20) <= 'z')) {
  } else if (!(starts_with_tag("script") || starts_with_tag("pre") || starts_with_tag("style") ||
               starts_with_tag("textarea"))) {
    return false;
  }
  const auto to = static_cast<std::size_t>(std::max(last, 1) - 1);
  for (auto it = elided_from(elided, first); it != elided.end() && it->line <= to; ++it) {
    if (!it->has_gt) continue;
    if (marker.empty() || body.substr(it->span.start, it->span.end - it->span.start).find(marker) != std::string_view::npos)
      return true;
  }
  return false;
}

// cmark over one version of the body and the walk over its block tree.
struct Run {
  std::string_view text;  // the text as given (offsets and box bytes are read here)
  std::size_t base = 0;   // bytes of `text` before the body (a byte-order mark)
  std::string_view body;  // the text after them
  std::size_t blank = 0;  // bytes of the body cmark reads as spaces
  std::string_view fed;   // what cmark is given, its first `fed_blank` bytes as spaces
  std::size_t fed_blank = 0;
  const LinePass* pass = nullptr;
  const std::vector<Elision>* elided = nullptr;  // set when `fed` lacks these texts
  const std::vector<Elision>* masked = nullptr;  // set when `fed` has letters in these lines
};

// The events, or none when an elided text could have changed them (see
// `TaskText`); then the caller parses the full text.
std::expected<std::optional<Events>, Error> run_cmark(const Run& run) {
  const std::string_view text = run.text;
  cmark_syntax_extension* const tasklist = tasklist_extension();
  ParserPtr parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) return std::unexpected(Error{"Markdown parser could not be created"});
  if (tasklist) cmark_parser_attach_syntax_extension(parser.get(), tasklist);
  if (run.fed_blank > 0) {
    // Only the blanked part is copied; cmark takes the text in pieces.
    std::string head(run.fed.substr(0, run.fed_blank));
    for (char& c : head)
      if (c != '\r' && c != '\n') c = ' ';
    cmark_parser_feed(parser.get(), head.data(), head.size());
  }
  cmark_parser_feed(parser.get(), run.fed.data() + run.fed_blank, run.fed.size() - run.fed_blank);
  NodePtr document(cmark_parser_finish(parser.get()));
  if (!document) return std::unexpected(Error{"Markdown parser failed"});

  // A hint, not a promise: at most one item per line is reserved for, so a text
  // of many markers on few lines cannot claim much memory up front.
  const std::size_t expected_items = std::min(run.pass->list_markers, run.pass->starts.size());
  const LineTable lines(run.body, run.pass->starts, run.base, run.blank,
                        run.elided ? std::span<const Elision>(*run.elided) : std::span<const Elision>());
  Events events;
  events.list_items.reserve(expected_items);
  events.checkboxes.reserve(expected_items);
  const std::vector<Elision>* const elided = run.elided;
  const std::vector<Elision>* const masked = run.masked;
  // The lines after texts cut whole, each of which must open an item (0-based).
  // Items are met in line order, so one index walks the list.
  std::vector<std::size_t> must_open;
  std::size_t opened = 0;
  if (elided) {
    for (const Elision& e : *elided)
      if (e.whole) must_open.push_back(e.line + 1);
  }

  // A walk over the block tree: containers (lists, items, block quotes) are
  // entered, a heading gives its inline pieces, and every other block (a
  // paragraph, above all) is passed over with its inline content unvisited.
  enum class HeadingResult { Ok, Failed, Diverged };
  std::optional<bool> has_definitions;
  auto enter_heading = [&](cmark_node* node) -> HeadingResult {
    Heading h;
    const int first_line = cmark_node_get_start_line(node);
    const int last_line = cmark_node_get_end_line(node);
    if (elided && spans_elided(*elided, first_line, last_line)) return HeadingResult::Diverged;
    if (masked && spans_elided(*masked, first_line, last_line)) return HeadingResult::Diverged;
    h.start = lines.start_offset(first_line, cmark_node_get_start_column(node));
    h.level = cmark_node_get_heading_level(node);
    // An ATX heading is one line; a setext heading spans its text and underline.
    h.setext = last_line > first_line;
    IterPtr iter(cmark_iter_new(node));
    if (!iter) return HeadingResult::Failed;
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
      if (event != CMARK_EVENT_ENTER) continue;
      cmark_node* inline_node = cmark_iter_get_node(iter.get());
      switch (cmark_node_get_type(inline_node)) {
        case CMARK_NODE_TEXT:
          add_piece(h, TextPiece::Kind::Text, cmark_node_get_literal(inline_node));
          break;
        case CMARK_NODE_CODE:
          add_piece(h, TextPiece::Kind::Code, cmark_node_get_literal(inline_node));
          break;
        case CMARK_NODE_SOFTBREAK:
          h.pieces.push_back(TextPiece{TextPiece::Kind::SoftBreak, {}});
          break;
        case CMARK_NODE_LINEBREAK:
          h.pieces.push_back(TextPiece{TextPiece::Kind::LineBreak, {}});
          break;
        default:
          // Emphasis, strong, links and images contribute their inner text
          // through their children; inline HTML contributes nothing.
          break;
      }
    }
    // An unresolved reference link reads as its brackets; its definition may
    // have ended in a cut text. (No "]:" in the body: no definition at all.)
    if (elided) {
      for (const TextPiece& piece : h.pieces) {
        if (piece.text.find('[') == std::string::npos) continue;
        if (!has_definitions) has_definitions = run.body.find("]:") != std::string_view::npos;
        if (*has_definitions) return HeadingResult::Diverged;
      }
    }
    events.headings.push_back(std::move(h));
    return HeadingResult::Ok;
  };
  // False when the item shows that an elided text mattered.
  auto enter_item = [&](cmark_node* node, int depth) -> bool {
    const int start_line = cmark_node_get_start_line(node);
    if (opened < must_open.size()) {
      const auto line = static_cast<std::size_t>(std::max(start_line, 1) - 1);
      if (must_open[opened] < line) return false;
      if (must_open[opened] == line) ++opened;
    }
    ListItem item;
    item.span.start = lines.start_offset(start_line, cmark_node_get_start_column(node));
    std::size_t end = lines.end_offset(cmark_node_get_end_line(node), cmark_node_get_end_column(node));
    // cmark lets an item run over the blank lines after it; the span stops at
    // its last non-blank byte (of the text as given).
    end = std::clamp(end, item.span.start, text.size());
    while (end > item.span.start + 1 && is_trailing_blank(text[end - 1])) --end;
    item.span.end = end;
    cmark_node* list = cmark_node_parent(node);
    item.ordered = list && cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
    item.depth = depth;
    events.list_items.push_back(item);
    if (tasklist && cmark_node_get_syntax_extension(node) == tasklist) {
      const auto box = checkbox_at(text, item.span.start);
      assert(box && "task-list item without a box after its marker");
      if (box) events.checkboxes.push_back(*box);
    }
    return true;
  };

  cmark_node* const root = document.get();
  cmark_node* node = cmark_node_first_child(root);
  int item_depth = 0;
  while (node != nullptr) {
    const cmark_node_type type = cmark_node_get_type(node);
    bool descend = false;
    if (type == CMARK_NODE_HEADING) {
      switch (enter_heading(node)) {
        case HeadingResult::Ok: break;
        case HeadingResult::Failed: return std::unexpected(Error{"Markdown parser failed"});
        case HeadingResult::Diverged: return std::nullopt;
      }
    } else if (type == CMARK_NODE_ITEM) {
      ++item_depth;
      if (!enter_item(node, item_depth)) return std::nullopt;
      descend = true;
    } else if (type == CMARK_NODE_LIST || type == CMARK_NODE_BLOCK_QUOTE) {
      descend = true;
    } else if (type == CMARK_NODE_HTML_BLOCK && (elided || masked)) {
      const char* literal = cmark_node_get_literal(node);
      const int first = cmark_node_get_start_line(node);
      const int last = cmark_node_get_end_line(node);
      for (const std::vector<Elision>* changed : {elided, masked}) {
        if (changed && html_may_end_in_cut(literal ? literal : "", run.body, *changed, first, last))
          return std::nullopt;
      }
    }
    if (descend) {
      if (cmark_node* child = cmark_node_first_child(node)) {
        node = child;
        continue;
      }
      if (type == CMARK_NODE_ITEM) --item_depth;
    }
    // Leave the node, and every parent of which it was the last child.
    while (node != root && cmark_node_next(node) == nullptr) {
      node = cmark_node_parent(node);
      if (node != root && cmark_node_get_type(node) == CMARK_NODE_ITEM) --item_depth;
    }
    node = node == root ? nullptr : cmark_node_next(node);
  }
  if (opened < must_open.size()) return std::nullopt;
  return events;
}

}  // namespace

std::expected<Events, Error> scan(std::string_view text) { return scan(text, 0, TaskText::Elide); }

std::expected<Events, Error> scan(std::string_view text, std::size_t blank_prefix) {
  return scan(text, blank_prefix, TaskText::Elide);
}

std::expected<Events, Error> scan(std::string_view text, std::size_t blank_prefix, TaskText task_text) {
  // Offsets into the body are shifted back by the byte-order mark's length.
  const auto [base, body, blank] = body_of(text, blank_prefix);

  const LinePass pass = read_lines(body, blank, task_text == TaskText::Elide);
  if (pass.refused_line) {
    return std::unexpected(Error{fmt::format("Markdown nesting deeper than {} levels is not supported (line {})",
                                             max_nesting_depth, *pass.refused_line)});
  }

  // Task texts cut and inline markers as letters first; where that could have
  // changed the events, the markers alone; then the text as given.
  const Masked masked = task_text == TaskText::Elide ? mask_inline(body, blank) : Masked{};
  const std::vector<Elision>* const masked_lines = masked.lines.empty() ? nullptr : &masked.lines;
  if (!pass.elided.empty()) {
    // The body as cmark gets it: the blank prefix as spaces, the elided texts cut.
    const std::string_view source = masked_lines ? std::string_view(masked.text) : body;
    std::string fed;
    fed.reserve(body.size());
    fed.append(source.substr(0, blank));
    for (char& c : fed)
      if (c != '\r' && c != '\n') c = ' ';
    std::size_t from = blank;
    for (const Elision& e : pass.elided) {
      fed.append(source.substr(from, e.span.start - from));
      if (!e.whole) fed.push_back(kept_letter);
      from = e.span.end;
    }
    fed.append(source.substr(from));
    auto events = run_cmark(Run{text, base, body, blank, fed, 0, &pass, &pass.elided, masked_lines});
    if (!events) return std::unexpected(std::move(events.error()));
    if (*events) return std::move(**events);
  }
  if (masked_lines) {
    auto events = run_cmark(Run{text, base, body, blank, masked.text, 0, &pass, nullptr, masked_lines});
    if (!events) return std::unexpected(std::move(events.error()));
    if (*events) return std::move(**events);
  }
  auto events = run_cmark(Run{text, base, body, blank, body, blank, &pass, nullptr, nullptr});
  if (!events) return std::unexpected(std::move(events.error()));
  return std::move(**events);
}

// ---------------------------------------------------------------------------
// The scan memo.
// ---------------------------------------------------------------------------

namespace {

// A line at the left margin that may start a piece: an ATX heading's marker
// run, or a bullet, one blank and a box's "[". The piece's scan checks that the
// line did open a heading or a top-level item.
bool may_start_piece(std::string_view line) {
  if (line.empty()) return false;
  if (line[0] == '#') {
    std::size_t n = 1;
    while (n < line.size() && line[n] == '#') ++n;
    return n <= 6 && (n == line.size() || line[n] == ' ' || line[n] == '\t' || line[n] == '\r');
  }
  return (line[0] == '-' || line[0] == '*' || line[0] == '+') && line.size() >= 3 && line[1] == ' ' &&
         line[2] == '[';
}

// FNV-1a over the line: where pieces start depends on the lines' bytes alone.
std::uint64_t line_hash(std::string_view line) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : line) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// The end of the line that starts at `start`, its break included.
std::size_t line_end(std::string_view text, std::size_t start) {
  const std::size_t lf = text.find('\n', start);
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

// Whether the guard refuses the text, as `scan` would: the guard alone over
// the lines, the blank prefix read as `read_lines` reads it.
bool nesting_refused(std::string_view text, std::size_t blank_prefix) {
  const Body body = body_of(text, blank_prefix);
  NestingGuard guard;
  bool refused = false;
  std::string partly_blank;
  for_each_line(body.text, [&](std::size_t start, std::size_t end, std::size_t) {
    refused = !guard.read_line(line_as_read(body.text, start, end, body.blank, partly_blank));
    return !refused;
  });
  return refused;
}

// The events of one piece, offsets from the piece's start, the line after it
// left out; `stands` when they are those of the piece in any text.
struct MemoPiece {
  std::string text;  // the piece and the line after it
  std::size_t blank = 0;
  std::size_t size = 0;  // of the piece alone
  bool stands = false;
  Events events;

  // The memory the piece holds, roughly: a text of short task lines holds
  // more in its events than in its bytes.
  std::size_t weight() const {
    std::size_t bytes = sizeof(MemoPiece) + text.size() + events.list_items.size() * sizeof(ListItem) +
                        events.checkboxes.size() * sizeof(Checkbox);
    for (const Heading& h : events.headings) {
      bytes += sizeof(Heading);
      for (const TextPiece& p : h.pieces) bytes += sizeof(TextPiece) + p.text.size();
    }
    return bytes;
  }
};

}  // namespace

struct ScanMemo::State {
  using Piece = MemoPiece;
  struct Key {
    std::string_view text;
    std::size_t blank;
    std::size_t size;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string_view>{}(k.text) ^ (k.blank * 0x9e3779b97f4a7c15ull) ^ (k.size << 1);
    }
  };
  using Kept = std::shared_ptr<const Piece>;

  Limits limits;
  mutable std::mutex mutex;
  std::list<Kept> order;  // most recently used first
  std::unordered_map<Key, std::list<Kept>::iterator, KeyHash> index;
  std::size_t bytes = 0;
  Counts counts;

  Kept find(const Key& key) {
    const std::lock_guard lock(mutex);
    const auto it = index.find(key);
    if (it == index.end()) return nullptr;
    order.splice(order.begin(), order, it->second);
    ++counts.pieces_reused;
    return *it->second;
  }

  void keep(Kept piece) {
    const std::lock_guard lock(mutex);
    ++counts.pieces_scanned;
    const Key key{piece->text, piece->blank, piece->size};
    if (index.contains(key)) return;
    const std::size_t weight = piece->weight();
    if (weight > limits.budget_bytes) return;
    bytes += weight;
    order.push_front(std::move(piece));
    index.emplace(key, order.begin());
    while (bytes > limits.budget_bytes && !order.empty()) {
      const Kept& last = order.back();
      bytes -= last->weight();
      index.erase(Key{last->text, last->blank, last->size});
      order.pop_back();
    }
  }

  void counted_whole() {
    const std::lock_guard lock(mutex);
    ++counts.whole_scans;
  }
};

namespace {

// Scans one piece (with the line after it, when there is one) and settles
// whether its events stand.
std::expected<MemoPiece, Error> scan_piece(std::string_view text, std::size_t blank, std::size_t size) {
  MemoPiece piece;
  piece.text.assign(text);
  piece.blank = blank;
  piece.size = size;
  auto scanned = scan(text, blank);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  Events& all = *scanned;
  const bool last = size == text.size();
  bool opened = last;
  bool stands = true;
  // What starts on the line after the piece is left to the next piece; that
  // line must open an ATX heading or a top-level bullet item, and nothing of
  // the piece may reach into it.
  Events& out = piece.events;
  out.headings.reserve(all.headings.size());
  for (Heading& h : all.headings) {
    if (h.start >= size) {
      opened = opened || (h.start == size && !h.setext);
      continue;
    }
    // A heading's text is the one thing a definition in another piece can change.
    if (h.setext || text.substr(h.start, line_end(text, h.start) - h.start).find('[') != std::string_view::npos) {
      stands = false;
    }
    out.headings.push_back(std::move(h));
  }
  out.list_items.reserve(all.list_items.size());
  for (const ListItem& item : all.list_items) {
    if (item.span.start >= size) {
      opened = opened || (item.span.start == size && item.depth == 1 && !item.ordered);
      continue;
    }
    if (item.span.end > size) stands = false;
    out.list_items.push_back(item);
  }
  out.checkboxes.reserve(all.checkboxes.size());
  for (const Checkbox& box : all.checkboxes) {
    if (box.span.start >= size) continue;
    if (box.span.end > size) stands = false;
    out.checkboxes.push_back(box);
  }
  piece.stands = stands && opened;
  return piece;
}

}  // namespace

ScanMemo::ScanMemo() : ScanMemo(Limits{}) {}
ScanMemo::ScanMemo(Limits limits) : state_(std::make_unique<State>()) { state_->limits = limits; }
ScanMemo::~ScanMemo() = default;

ScanMemo::Counts ScanMemo::counts() const {
  const std::lock_guard lock(state_->mutex);
  return state_->counts;
}

std::expected<Events, Error> ScanMemo::scan(std::string_view text, std::size_t blank_prefix) {
  State& state = *state_;
  auto whole = [&] {
    state.counted_whole();
    return markdown::scan(text, blank_prefix);
  };
  if (text.size() < state.limits.whole_below || nesting_refused(text, blank_prefix)) return whole();

  // Where the pieces start: after the blank prefix, at lines that may start one
  // and whose bytes pick them, none too close to the last (a text of one line
  // repeated would otherwise be cut at every line).
  const std::size_t spacing = std::max<std::uint32_t>(state.limits.spacing, 1);
  const std::size_t first = std::max<std::size_t>(blank_prefix, 1);
  std::vector<std::size_t> starts{0};
  for (std::size_t lf = text.find('\n', first - 1); lf != std::string_view::npos && lf + 1 < text.size();
       lf = text.find('\n', lf + 1)) {
    const std::size_t start = lf + 1;
    if (start < first || start - starts.back() < state.limits.min_piece_bytes) continue;
    const std::string_view line = text.substr(start, line_end(text, start) - start);
    if (may_start_piece(line) && line_hash(line) % spacing == 0) starts.push_back(start);
  }
  if (starts.size() == 1) return whole();

  std::vector<State::Kept> pieces;
  pieces.reserve(starts.size());
  std::size_t headings = 0;
  std::size_t items = 0;
  std::size_t boxes = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t from = starts[i];
    const std::size_t to = i + 1 < starts.size() ? starts[i + 1] : text.size();
    const std::size_t with_next = i + 1 < starts.size() ? line_end(text, to) : to;
    const std::string_view piece_text = text.substr(from, with_next - from);
    const std::size_t blank = i == 0 ? blank_prefix : 0;
    State::Kept piece = state.find(State::Key{piece_text, blank, to - from});
    if (!piece) {
      auto scanned = scan_piece(piece_text, blank, to - from);
      if (!scanned) return whole();
      piece = std::make_shared<const State::Piece>(std::move(*scanned));
      state.keep(piece);
    }
    if (!piece->stands) return whole();
    headings += piece->events.headings.size();
    items += piece->events.list_items.size();
    boxes += piece->events.checkboxes.size();
    pieces.push_back(std::move(piece));
  }

  Events out;
  out.headings.reserve(headings);
  out.list_items.reserve(items);
  out.checkboxes.reserve(boxes);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t from = starts[i];
    const State::Kept& piece = pieces[i];
    for (Heading h : piece->events.headings) {
      h.start += from;
      out.headings.push_back(std::move(h));
    }
    for (ListItem item : piece->events.list_items) {
      item.span.start += from;
      item.span.end += from;
      out.list_items.push_back(item);
    }
    for (Checkbox box : piece->events.checkboxes) {
      box.span.start += from;
      box.span.end += from;
      out.checkboxes.push_back(box);
    }
  }
  return out;
}

}  // namespace vorn::markdown
