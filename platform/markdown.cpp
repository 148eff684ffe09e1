#include "platform/markdown.hpp"

#include <algorithm>
#include <cassert>
#include <memory>
#include <optional>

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

// Maps cmark's 1-based line/column source positions to byte offsets.
//
// cmark's columns are byte columns into the line as it received it (tabs are not
// expanded in positions), with one exception: it replaces every NUL byte by
// U+FFFD, three bytes, before it counts. The table keeps the NUL offsets to undo
// that shift.
class LineTable {
 public:
  // `text` is what cmark was fed and `starts` its line starts; `base` is added to
  // every offset (the length of a byte-order mark stripped in front of it). cmark
  // saw the first `blank` bytes as spaces, so NULs there were not widened.
  LineTable(std::string_view text, std::vector<std::size_t> starts, std::size_t base, std::size_t blank)
      : text_(text), base_(base), starts_(std::move(starts)) {
    if (starts_.empty()) starts_.push_back(0);
    for (std::size_t i = text.find('\0', blank); i != std::string_view::npos; i = text.find('\0', i + 1))
      nuls_.push_back(i);
  }

  // Offset of the byte that cmark reports at (line, column).
  std::size_t start_offset(int line, int column) const {
    if (column <= 0) return base_ + line_start(line);
    return base_ + byte_at(line, static_cast<std::size_t>(column) - 1);
  }

  // Offset just after the byte that cmark reports as a node's last one. Column 0
  // (a node that ends on an empty line) gives the start of that line.
  std::size_t end_offset(int line, int column) const {
    if (column <= 0) return base_ + line_start(line);
    return base_ + byte_at(line, static_cast<std::size_t>(column) - 1) + 1;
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
  std::vector<std::size_t> starts_;  // line starts, lines split as cmark splits them
  std::vector<std::size_t> nuls_;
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

// One pass over the lines before cmark runs: the nesting guard, the line starts
// for the position table, and a count of list markers (a bound on the list items
// cmark can make, so the event lists are sized once).
struct LinePass {
  std::optional<std::size_t> refused_line;  // 1-based, counted by LF as the rest
                                            // of the system counts lines
  std::vector<std::size_t> starts;
  std::size_t list_markers = 0;
};

// The first `blank` bytes read as spaces.
LinePass read_lines(std::string_view text, std::size_t blank) {
  LinePass pass;
  std::size_t breaks = 0;
  for (const char c : text) breaks += c == '\n';  // a loop the compiler vectorises
  pass.starts.reserve(breaks + 1);
  NestingGuard guard;
  std::size_t lf_line = 1;
  std::string partly_blank;
  for_each_line(text, [&](std::size_t start, std::size_t end, std::size_t next) {
    pass.starts.push_back(start);
    std::string_view line = text.substr(start, end - start);
    if (start < blank) {
      // A line of blanks opens and continues nothing, like an empty one.
      if (end <= blank) {
        line = {};
      } else {
        partly_blank.assign(blank - start, ' ');
        partly_blank.append(text.substr(blank, end - blank));
        line = partly_blank;
      }
    }
    if (!guard.read_line(line)) {
      pass.refused_line = lf_line;
      return false;
    }
    if (next > end && text[next - 1] == '\n') ++lf_line;
    return true;
  });
  pass.list_markers = guard.list_markers();
  return pass;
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

}  // namespace

std::expected<Events, Error> scan(std::string_view text) { return scan(text, 0); }

std::expected<Events, Error> scan(std::string_view text, std::size_t blank_prefix) {
  // cmark skips a leading byte-order mark when it reads blocks, but the task-list
  // extension then fails to see an item on the first line; it gets the text
  // without the mark, and the offsets are shifted back.
  const std::size_t base = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
  const std::string_view body = text.substr(base);
  const std::size_t blank = std::min(std::max(blank_prefix, base) - base, body.size());

  LinePass pass = read_lines(body, blank);
  if (pass.refused_line) {
    return std::unexpected(Error{fmt::format("Markdown nesting deeper than {} levels is not supported (line {})",
                                             max_nesting_depth, *pass.refused_line)});
  }

  cmark_syntax_extension* const tasklist = tasklist_extension();
  ParserPtr parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) return std::unexpected(Error{"Markdown parser could not be created"});
  if (tasklist) cmark_parser_attach_syntax_extension(parser.get(), tasklist);
  if (blank > 0) {
    // Only the blanked part is copied; cmark takes the text in pieces.
    std::string head(body.substr(0, blank));
    for (char& c : head)
      if (c != '\r' && c != '\n') c = ' ';
    cmark_parser_feed(parser.get(), head.data(), head.size());
  }
  cmark_parser_feed(parser.get(), body.data() + blank, body.size() - blank);
  NodePtr document(cmark_parser_finish(parser.get()));
  if (!document) return std::unexpected(Error{"Markdown parser failed"});

  // A hint, not a promise: at most one item per line is reserved for, so a text
  // of many markers on few lines cannot claim much memory up front.
  const std::size_t expected_items = std::min(pass.list_markers, pass.starts.size());
  const LineTable lines(body, std::move(pass.starts), base, blank);
  Events events;
  events.list_items.reserve(expected_items);
  events.checkboxes.reserve(expected_items);

  // A walk over the block tree: containers (lists, items, block quotes) are
  // entered, a heading gives its inline pieces, and every other block (a
  // paragraph, above all) is passed over with its inline content unvisited.
  auto enter_heading = [&](cmark_node* node) -> bool {
    Heading h;
    h.start = lines.start_offset(cmark_node_get_start_line(node), cmark_node_get_start_column(node));
    h.level = cmark_node_get_heading_level(node);
    // An ATX heading is one line; a setext heading spans its text and underline.
    h.setext = cmark_node_get_end_line(node) > cmark_node_get_start_line(node);
    IterPtr iter(cmark_iter_new(node));
    if (!iter) return false;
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
    events.headings.push_back(std::move(h));
    return true;
  };
  auto enter_item = [&](cmark_node* node, int depth) {
    ListItem item;
    item.span.start = lines.start_offset(cmark_node_get_start_line(node), cmark_node_get_start_column(node));
    std::size_t end = lines.end_offset(cmark_node_get_end_line(node), cmark_node_get_end_column(node));
    // cmark lets an item run over the blank lines after it; the span stops at
    // its last non-blank byte.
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
  };

  cmark_node* const root = document.get();
  cmark_node* node = cmark_node_first_child(root);
  int item_depth = 0;
  while (node != nullptr) {
    const cmark_node_type type = cmark_node_get_type(node);
    bool descend = false;
    if (type == CMARK_NODE_HEADING) {
      if (!enter_heading(node)) return std::unexpected(Error{"Markdown parser failed"});
    } else if (type == CMARK_NODE_ITEM) {
      ++item_depth;
      enter_item(node, item_depth);
      descend = true;
    } else if (type == CMARK_NODE_LIST || type == CMARK_NODE_BLOCK_QUOTE) {
      descend = true;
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
  return events;
}

}  // namespace vorn::markdown
