#include "core/taskfile/parse.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <list>
#include <memory>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "platform/markdown.hpp"

namespace vorn::parse {

namespace {

using model::Range;
namespace v = model::value;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kVs16 = "\xEF\xB8\x8F";  // U+FE0F
constexpr std::string_view kCalendar = "\xF0\x9F\x93\x85";  // U+1F4C5
constexpr std::string_view kCheckMark = "\xE2\x9C\x85";     // U+2705
constexpr std::string_view kLink = "\xF0\x9F\x94\x97";      // U+1F517
constexpr std::string_view kNoEntry = "\xE2\x9B\x94";       // U+26D4
constexpr std::string_view kArrow = "\xE2\x86\x92";         // U+2192
constexpr std::string_view kHalfCircle = "\xE2\x97\x90";    // U+25D0
constexpr std::string_view kWarning = "\xE2\x9A\xA0";       // U+26A0
constexpr std::string_view kNoteArrow = "\xE2\x86\xB3";     // U+21B3

// Prefix and suffix tests for the short constant patterns of the token table,
// compared byte by byte inline (a library compare call per test costs more than
// the test itself on lines with many words).
constexpr bool has_prefix(std::string_view s, std::string_view p) noexcept {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (s[i] != p[i]) return false;
  return true;
}

constexpr bool has_suffix(std::string_view s, std::string_view p) noexcept {
  return s.size() >= p.size() && has_prefix(s.substr(s.size() - p.size()), p);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_date_shape(std::string_view s) {
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) {
      if (s[i] != '-') return false;
    } else if (!is_digit(s[i])) {
      return false;
    }
  }
  return true;
}

// An unsigned decimal with an optional leading "+", leading zeros allowed, that
// fits in 8 bits.
std::optional<std::uint8_t> parse_small_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  // Accumulate negatively so that INT64_MIN parses.
  std::int64_t value = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    const int d = c - '0';
    if (value < (min + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == min) return std::nullopt;
    value = -value;
  }
  return value;
}

// The word with every U+FE0F removed; `storage` holds the copy when one is needed.
std::string_view strip_vs16(std::string_view word, std::string& storage) {
  std::size_t i = 0;
  while (i < word.size() && !has_prefix(word.substr(i), kVs16)) ++i;
  if (i == word.size()) return word;
  storage.assign(word.substr(0, i));
  while (i < word.size()) {
    if (word.substr(i, 3) == kVs16) {
      i += 3;
      continue;
    }
    storage.push_back(word[i++]);
  }
  return storage;
}

bool starts_with_any_kept_prefix(std::string_view word) {
  if (word.empty()) return false;
  const char c = word.front();
  if (c == '!' || c == '#' || c == '@' || c == '^') return true;
  return has_prefix(word, kArrow) || has_prefix(word, kHalfCircle) || has_prefix(word, kWarning);
}

// ---- Line-oriented helpers ------------------------------------------------------

std::string_view content(std::string_view text, const Line& l) {
  return text.substr(l.start, l.end - l.start);
}

std::size_t skip_blanks(std::string_view s, std::size_t i = 0) {
  while (i < s.size() && text::is_blank(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Step 1: a line whose text after leading blanks begins with seven "<", "=" or
// ">".
bool is_conflict_marker_line(std::string_view line) {
  const std::size_t i = skip_blanks(line);
  if (line.size() - i < 7) return false;
  const char c = line[i];
  return (c == '<' || c == '=' || c == '>') &&
         line.substr(i, 7).find_first_not_of(c) == std::string_view::npos;
}

// The lines split at LF (a CR before the LF is not part of the line's text);
// `on_line(number, line)` sees each line as it is added, numbered from 1.
template <typename OnLine>
std::vector<Line> build_line_table(std::string_view text, OnLine&& on_line) {
  std::vector<Line> lines;
  std::size_t breaks = 0;
  for (const char c : text) breaks += c == '\n';  // a loop the compiler vectorises
  lines.reserve(breaks + 1);
  std::size_t start = 0;
  for (std::size_t p = text.find('\n'); p != std::string_view::npos; p = text.find('\n', p + 1)) {
    const std::size_t end = (p > start && text[p - 1] == '\r') ? p - 1 : p;
    lines.push_back({start, end, p + 1});
    on_line(lines.size(), lines.back());
    start = p + 1;
  }
  if (start < text.size()) {
    lines.push_back({start, text.size(), text.size()});
    on_line(lines.size(), lines.back());
  }
  return lines;
}

// The text before a checkbox: blanks, a bullet or an ordered-list number, then only
// ASCII whitespace, and at least two bytes after the blanks.
bool is_task_prefix(std::string_view prefix) {
  std::size_t i = skip_blanks(prefix);
  if (prefix.size() - i < 2) return false;
  const char c = prefix[i];
  if (c == '-' || c == '*' || c == '+') {
    ++i;
  } else if (is_digit(c)) {
    while (i < prefix.size() && is_digit(prefix[i])) ++i;
    if (i >= prefix.size() || (prefix[i] != '.' && prefix[i] != ')')) return false;
    ++i;
  } else {
    return false;
  }
  for (; i < prefix.size(); ++i)
    if (!text::is_ascii_white_space(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

// A body line that looks like a task but whose checkbox is not "[ ]", "[x]", "[X]".
bool is_unrecognized_task_like(std::string_view line) {
  std::size_t i = skip_blanks(line);
  if (i >= line.size()) return false;
  const char c = line[i];
  if (c == '-' || c == '*' || c == '+') {
    ++i;
  } else if (is_digit(c)) {
    while (i < line.size() && is_digit(line[i])) ++i;
    if (i >= line.size() || (line[i] != '.' && line[i] != ')')) return false;
    ++i;
  } else {
    return false;
  }
  const std::size_t ws_start = i;
  while (i < line.size() && text::is_ascii_white_space(static_cast<unsigned char>(line[i]))) ++i;
  if (i == ws_start || line.size() - i < 3) return false;
  const unsigned char inner = static_cast<unsigned char>(line[i + 1]);
  return line[i] == '[' && line[i + 2] == ']' && inner < 0x80 && inner != ' ' && inner != 'x' &&
         inner != 'X';
}

// Fenced code tracking for the unrecognized-line scan.
struct FenceTracker {
  char fence_char = 0;
  std::size_t fence_len = 0;

  // True when the line is a fence line or inside a fence (and must be skipped).
  bool skip(std::string_view line) {
    const std::size_t i = skip_blanks(line);
    std::size_t run = 0;
    char c = 0;
    if (i < line.size() && (line[i] == '`' || line[i] == '~')) {
      c = line[i];
      while (i + run < line.size() && line[i + run] == c) ++run;
    }
    if (fence_char == 0) {
      if (run >= 3) {
        fence_char = c;
        fence_len = run;
        return true;
      }
      return false;
    }
    if (run >= 3 && c == fence_char && run >= fence_len) fence_char = 0;
    return true;
  }
};

// ---- Frontmatter ---------------------------------------------------------------

struct FrontmatterData {
  const yaml::Value* format_version = nullptr;
  std::vector<model::ColumnDefinition> columns;
  model::CompletionPolicy policy = model::CompletionPolicy::Normal;
};

error::Result<model::ColumnDefinition> read_column(const yaml::Value& node, std::size_t index) {
  auto reader = yaml::MappingReader::open(node, "struct ColumnDefinition",
                                          fmt::format("columns[{}]: ", index));
  if (!reader) return error::fail(error::invalid_frontmatter(reader.error().message));
  model::ColumnDefinition def;
  auto id = reader->required_string("id");
  if (!id) return error::fail(error::invalid_frontmatter(id.error().message));
  auto name = reader->required_string("name");
  if (!name) return error::fail(error::invalid_frontmatter(name.error().message));
  auto type = reader->optional_string("type");
  if (!type) return error::fail(error::invalid_frontmatter(type.error().message));
  def.id = std::move(*id);
  def.name = std::move(*name);
  def.type = std::move(*type);
  return def;
}

// Reads the recognised keys in file order, so the first offending entry decides;
// a missing `vorn-spec` is reported after every entry was read.
error::Result<FrontmatterData> read_frontmatter(const yaml::Value& value) {
  static const yaml::Value empty_mapping = yaml::Value::mapping({});
  const yaml::Value& untagged = value.untagged();
  const yaml::Value& root = untagged.is_null() ? empty_mapping : untagged;
  auto reader = yaml::MappingReader::open(root, "struct FrontmatterData");
  if (!reader) return error::fail(error::invalid_frontmatter(reader.error().message));

  FrontmatterData data;
  bool seen_columns = false, seen_policy = false;
  for (const auto& [key, val] : *root.as_mapping()) {
    const std::string* name = key.untagged().as_string();
    if (name == nullptr) continue;
    if (*name == "vorn-spec") {
      if (data.format_version != nullptr)
        return error::fail(error::invalid_frontmatter(
            reader->error_at(key, "duplicate field `vorn-spec`").message));
      data.format_version = &val;
    } else if (*name == "columns") {
      if (seen_columns)
        return error::fail(error::invalid_frontmatter(
            reader->error_at(key, "duplicate field `columns`").message));
      seen_columns = true;
      const yaml::Value& list = val.untagged();
      if (list.is_null()) continue;
      const yaml::Sequence* items = list.as_sequence();
      if (items == nullptr)
        return error::fail(error::invalid_frontmatter(reader->invalid_type(list, "a sequence").message));
      for (std::size_t i = 0; i < items->size(); ++i) {
        auto def = read_column((*items)[i], i);
        if (!def) return error::fail(std::move(def.error()));
        data.columns.push_back(std::move(*def));
      }
    } else if (*name == "completion-policy") {
      if (seen_policy)
        return error::fail(error::invalid_frontmatter(
            reader->error_at(key, "duplicate field `completion-policy`").message));
      seen_policy = true;
      const yaml::Value& policy = val.untagged();
      const std::string* word = policy.as_string();
      if (word == nullptr)
        return error::fail(error::invalid_frontmatter(
            reader->invalid_type(policy, "`normal` or `strict`").message));
      if (*word == "normal") {
        data.policy = model::CompletionPolicy::Normal;
      } else if (*word == "strict") {
        data.policy = model::CompletionPolicy::Strict;
      } else {
        return error::fail(error::invalid_frontmatter(
            reader->error_at(policy, fmt::format("unknown variant `{}`, expected `normal` or `strict`",
                                                 *word))
                .message));
      }
    }
  }
  if (data.format_version == nullptr)
    return error::fail(error::invalid_frontmatter("missing field `vorn-spec`"));
  return data;
}

error::Status check_format_version(const yaml::Value& version) {
  if (!version.is_number())
    return error::fail(error::Error::with_text(error::Kind::UnsupportedSpec, render_yaml_value(version)));
  const auto integer = version.as_integer();
  if (!integer || integer->negative)
    return error::fail(error::invalid_frontmatter("vorn-spec must be a positive integer"));
  if (integer->magnitude != 1)
    return error::fail(
        error::Error::with_text(error::Kind::UnsupportedSpec, std::to_string(integer->magnitude)));
  return {};
}

// ---- Token classification ------------------------------------------------------

// What a word classifies as, without building the value: its kind, a number for
// the numeric kinds, and up to two parts as byte ranges into the word, or into
// the word with U+FE0F removed when `stripped` is set (the emoji kinds read that).
struct TokenShape {
  model::TokenKind kind = model::TokenKind::Plain;
  bool stripped = false;
  std::int64_t number = 0;
  std::uint32_t a = 0, a_end = 0, b = 0, b_end = 0;
};

TokenShape shape(model::TokenKind kind, std::size_t a = 0, std::size_t a_end = 0, std::size_t b = 0,
                 std::size_t b_end = 0) {
  TokenShape out;
  out.kind = kind;
  out.a = static_cast<std::uint32_t>(a);
  out.a_end = static_cast<std::uint32_t>(a_end);
  out.b = static_cast<std::uint32_t>(b);
  out.b_end = static_cast<std::uint32_t>(b_end);
  return out;
}

TokenShape number_shape(model::TokenKind kind, std::int64_t number) {
  TokenShape out;
  out.kind = kind;
  out.number = number;
  return out;
}

// Classifies one word by the token table. `storage` receives the word without
// U+FE0F when it has one (the shape's parts then point into it).
TokenShape token_shape(std::string_view word, std::string& storage) {
  using K = model::TokenKind;
  // Every kind starts with one of these bytes: "<", "#", "@", "!", "^", the lead
  // byte of the emoji (F0) and symbols (E2) of the token table, or that of U+FE0F
  // (EF), which the emoji kinds remove from the whole word before they look at it.
  if (word.empty() || word.size() > std::numeric_limits<std::uint32_t>::max()) return {};
  switch (static_cast<unsigned char>(word.front())) {
    case '<': case '#': case '@': case '!': case '^': case 0xE2: case 0xEF: case 0xF0:
      break;
    default:
      return {};
  }
  // 0: stable ID. A word with the frame but a bad ID is plain at once.
  if (word.size() >= 9 && has_prefix(word, "<!--t:") && has_suffix(word, "-->")) {
    if (model::is_valid_task_id(word.substr(6, word.size() - 9))) return shape(K::StableId, 6, word.size() - 3);
    return {};
  }
  if (word.size() > 1 && word.front() == '#') return shape(K::Tag, 1, word.size());
  if (word.size() > 1 && word.front() == '@') return shape(K::Assignee, 1, word.size());

  const std::string_view sw = strip_vs16(word, storage);
  const bool stripped = sw.data() != word.data();
  auto from_stripped = [stripped](TokenShape t) {
    t.stripped = stripped;
    return t;
  };
  if (sw.size() == 14 && has_prefix(sw, kCalendar) && is_date_shape(sw.substr(4)))
    return from_stripped(shape(K::Due, 4, 14));
  if (sw.size() == 13 && has_prefix(sw, kCheckMark) && is_date_shape(sw.substr(3)))
    return from_stripped(shape(K::Done, 3, 13));
  if (word.starts_with('!')) {
    if (auto n = parse_small_unsigned(word.substr(1)); n && *n >= 1 && *n <= 4) return number_shape(K::Priority, *n);
  }
  if (word.starts_with('^')) {
    if (auto n = parse_i64(word.substr(1))) return number_shape(K::OrderKey, *n);
  }
  if (has_prefix(sw, kLink)) {
    const std::size_t from = kLink.size();
    const std::size_t dots = sw.find("..", from);
    if (dots != std::string_view::npos && dots > from && dots + 2 < sw.size())
      return from_stripped(shape(K::Evidence, from, dots, dots + 2, sw.size()));
  }
  if (has_prefix(sw, kNoEntry) && model::is_valid_task_id(sw.substr(kNoEntry.size())))
    return from_stripped(shape(K::BlockedBy, kNoEntry.size(), sw.size()));
  if (has_prefix(word, kArrow)) {
    const std::string_view rest = word.substr(kArrow.size());
    const std::size_t hash = rest.rfind('#');
    if (hash != std::string_view::npos && hash > 0 && model::is_valid_task_id(rest.substr(hash + 1))) {
      const std::size_t at = kArrow.size() + hash;
      return shape(K::Reference, kArrow.size(), at, at + 1, word.size());
    }
  }
  if (has_prefix(sw, kHalfCircle)) {
    if (auto n = parse_small_unsigned(sw.substr(kHalfCircle.size())); n && *n >= 1 && *n <= 99)
      return number_shape(K::Progress, *n);
  }
  if (sw.size() == 13 && has_prefix(sw, kWarning) && is_date_shape(sw.substr(3)))
    return from_stripped(shape(K::Failed, 3, 13));
  return {};
}

// Builds the value a shape describes into `out`, in place. `text` is the word, or
// the word without U+FE0F when the shape is `stripped`.
void set_token_value(model::MetadataValue& out, std::string_view text, const TokenShape& t) {
  using K = model::TokenKind;
  const auto part_a = [&] { return std::string(text.substr(t.a, t.a_end - t.a)); };
  const auto part_b = [&] { return std::string(text.substr(t.b, t.b_end - t.b)); };
  switch (t.kind) {
    case K::StableId: out.emplace<v::StableId>(part_a()); break;
    case K::Tag: out.emplace<v::Tag>(part_a()); break;
    case K::Assignee: out.emplace<v::Assignee>(part_a()); break;
    case K::Due: out.emplace<v::Due>(part_a()); break;
    case K::Done: out.emplace<v::Done>(part_a()); break;
    case K::Priority: out.emplace<v::Priority>(static_cast<std::uint8_t>(t.number)); break;
    case K::OrderKey: out.emplace<v::OrderKey>(t.number); break;
    case K::Evidence: out.emplace<v::Evidence>(part_a(), part_b()); break;
    case K::BlockedBy: out.emplace<v::BlockedBy>(part_a()); break;
    case K::Reference: out.emplace<v::Reference>(part_a(), part_b()); break;
    case K::Progress: out.emplace<v::Progress>(static_cast<std::uint8_t>(t.number)); break;
    case K::Failed: out.emplace<v::Failed>(part_a()); break;
    case K::Plain: out.emplace<v::Plain>(); break;
  }
}

model::MetadataValue token_value(std::string_view text, const TokenShape& t) {
  model::MetadataValue value;
  set_token_value(value, text, t);
  return value;
}

// ---- Token run -------------------------------------------------------------------

// A metadata word of a task line: its range relative to the line, and its shape.
struct TokenSpan {
  std::size_t start = 0, end = 0;
  TokenShape shape;
};

// Reads the trailing metadata words of a task line. `line` is the line's content,
// `body_start` is relative to it. Fills `tokens` from the last word back (the
// order they are read in) and returns the offset (relative) where the run starts.
// Only shapes are taken here; the caller builds the tokens in their final place.
std::size_t read_token_run(std::string_view line, std::size_t body_start, std::vector<TokenSpan>& tokens,
                           std::string& storage) {
  const std::size_t b = body_start;
  std::size_t e = line.size();
  tokens.clear();
  for (;;) {
    std::size_t w = e;
    while (w > 0 && text::is_blank(static_cast<unsigned char>(line[w - 1]))) --w;
    if (w == 0 || b >= w) break;

    // A comment glued to the word before it. A "<!--" left of a blank would enclose
    // that blank, and one before the body start does not count, so the backward
    // search ends at the first blank or at the body start: no byte of the line is
    // searched twice, however many tokens the line carries.
    if (w > 2 && line[w - 1] == '>' && line[w - 2] == '-' && line[w - 3] == '-') {
      std::size_t c = std::string_view::npos;
      for (std::size_t k = w >= 4 ? w - 4 + 1 : 0; k-- > b;) {
        if (text::is_blank(static_cast<unsigned char>(line[k]))) break;
        if (line[k] == '<' && has_prefix(line.substr(k), "<!--")) {
          c = k;
          break;
        }
      }
      if (c != std::string_view::npos) {
        const std::string_view comment = line.substr(c, w - c);
        if (!text::contains_white_space(comment)) {
          const TokenShape shape = token_shape(comment, storage);
          if (shape.kind != model::TokenKind::Plain) {
            tokens.push_back({c, w, shape});
            e = c;
            if (c == 0) break;
            continue;
          }
        }
      }
    }

    std::size_t s = w;
    while (s > 0 && !text::is_blank(static_cast<unsigned char>(line[s - 1]))) --s;
    if (s == 0) s = b;  // no blank before the word anywhere on the line
    if (s < b) break;
    const std::string_view word = line.substr(s, w - s);
    const TokenShape shape = token_shape(word, storage);
    if (shape.kind == model::TokenKind::Plain && !has_prefix(word, "<!--") &&
        !starts_with_any_kept_prefix(word) && word.find(':') == std::string_view::npos)
      break;
    tokens.push_back({s, w, shape});
    e = s;
    if (s == 0) break;
  }
  return e;
}

// Builds the token a span describes at the end of `out`.
void append_token(std::vector<model::MetadataToken>& out, std::string_view line, std::size_t line_start,
                  const TokenSpan& span, std::string& storage) {
  const std::string_view word = line.substr(span.start, span.end - span.start);
  model::MetadataToken& token = out.emplace_back();
  token.raw.assign(word);
  token.range = {line_start + span.start, line_start + span.end};
  if (span.shape.stripped) {
    strip_vs16(word, storage);  // the parts point into the word without U+FE0F
    set_token_value(token.value, storage, span.shape);
  } else {
    set_token_value(token.value, word, span.shape);
  }
}

// ---- Notes ---------------------------------------------------------------------------

std::optional<model::Note> read_note(std::string_view text, const Line& line, std::string_view id) {
  const std::string_view c = content(text, line);
  if (c.empty()) return std::nullopt;
  const std::size_t indent_end = skip_blanks(c);
  std::string_view rest = c.substr(indent_end);
  if (rest.size() < 3 || !has_prefix(rest, kNoteArrow)) return std::nullopt;
  rest.remove_prefix(kNoteArrow.size());
  rest = rest.substr(text::skip_white_space(rest, 0, rest.size()));
  // The line must end with "<!--n:{id}-->".
  constexpr std::string_view open = "<!--n:", close = "-->";
  const std::size_t suffix = open.size() + id.size() + close.size();
  if (rest.size() < suffix || !has_suffix(rest, close)) return std::nullopt;
  const std::string_view tail = rest.substr(rest.size() - suffix);
  if (!has_prefix(tail, open) || tail.substr(open.size(), id.size()) != id) return std::nullopt;
  rest.remove_suffix(suffix);
  rest = rest.substr(0, text::trim_white_space_end(rest, 0, rest.size()));
  return model::Note{std::string(rest), std::string(c.substr(0, indent_end)),
                     Range{line.start, line.end}, Range{line.start, line.next}};
}

// ---- Task lines ----------------------------------------------------------------------

// What a task's own line gives it: indent, stable ID, box character, body and
// tokens, with the body's and the tokens' ranges. `c` is the line's content,
// the box starts at `rel_box` in it and ends at `box_end` in the text.
error::Status read_task_line(model::Task& task, std::string_view c, const Line& line, std::size_t rel_box,
                             std::size_t box_end, std::vector<TokenSpan>& tokens, std::string& scratch_text) {
  task.indent.assign(c.substr(0, skip_blanks(c)));
  const std::size_t rel_box_end = std::min(box_end - line.start, c.size());
  const std::size_t body_rel = text::skip_white_space(c, rel_box_end, c.size());

  // Read from the line's end back, so the lists below walk it in reverse.
  const std::size_t run_start = read_token_run(c, body_rel, tokens, scratch_text);
  const TokenSpan* stable = nullptr;
  std::size_t plain = 0;
  for (const TokenSpan& t : tokens) {
    if (t.shape.kind == model::TokenKind::Plain) ++plain;
    if (t.shape.kind != model::TokenKind::StableId) continue;
    if (stable != nullptr) return error::fail(error::invalid_task_line("multiple stable IDs on one task"));
    stable = &t;
  }
  if (!tokens.empty()) {
    // Each task gets exact-size lists, its tokens built in place.
    task.tokens.reserve(tokens.size());
    for (auto t = tokens.rbegin(); t != tokens.rend(); ++t) append_token(task.tokens, c, line.start, *t, scratch_text);
    if (plain > 0) {
      task.plain_tokens.reserve(plain);
      for (const model::MetadataToken& t : task.tokens)
        if (t.kind() == model::TokenKind::Plain) task.plain_tokens.push_back(t);
    }
  }
  if (stable != nullptr) {
    const TokenShape& id = stable->shape;
    task.id.emplace(c.substr(stable->start + id.a, id.a_end - id.a));
  }

  if (rel_box + 1 >= c.size()) return error::fail(error::invalid_task_line(std::string(c)));
  task.checkbox = c[rel_box + 1];

  std::size_t trimmed = run_start;
  while (trimmed > body_rel && text::is_blank(static_cast<unsigned char>(c[trimmed - 1]))) --trimmed;
  task.body.assign(c.substr(body_rel, trimmed - body_rel));
  task.body_range = {line.start + body_rel, line.start + trimmed};
  task.tokens_range = {task.tokens.empty() ? line.end : task.tokens.front().range.start, line.end};
  return {};
}

// A task of an earlier parse made ready to be filled as a new one: what the
// filling only sets in some cases is emptied; lists and strings keep their
// storage.
model::Task& reused(model::Task& task) {
  task.id.reset();
  task.parent.reset();
  task.children.clear();
  task.column.reset();
  task.tokens.clear();
  task.plain_tokens.clear();
  task.note.reset();
  return task;
}

// The same fields taken from `same`, a task read from the same line bytes at
// another place: only their ranges move, to the line's start `line_start`.
void take_line_fields(model::Task& task, const model::Task& same, std::size_t line_start) {
  const auto moved = [&](model::Range r) {
    return model::Range{r.start - same.line_range.start + line_start, r.end - same.line_range.start + line_start};
  };
  task.indent = same.indent;
  task.id = same.id;
  task.checkbox = same.checkbox;
  task.body = same.body;
  task.tokens = same.tokens;
  for (model::MetadataToken& token : task.tokens) token.range = moved(token.range);
  task.plain_tokens = same.plain_tokens;
  for (model::MetadataToken& token : task.plain_tokens) token.range = moved(token.range);
  task.body_range = moved(same.body_range);
  task.tokens_range = moved(same.tokens_range);
}

// Index of the last line whose start is at most `offset`.
std::size_t line_index_at(const std::vector<Line>& lines, std::size_t offset) {
  auto it = std::upper_bound(lines.begin(), lines.end(), offset,
                             [](std::size_t off, const Line& l) { return off < l.start; });
  return static_cast<std::size_t>(it - lines.begin()) - 1;
}

// Counts CR LF and LF breaks from the line table: a line's break is CR LF when it
// spans two bytes, LF when one, none for a last line without a break.
model::LineEnding classify_line_ending(const std::vector<Line>& lines) {
  std::size_t crlf = 0, lf = 0;
  for (const Line& l : lines) {
    if (l.next == l.end) continue;
    ++lf;
    if (l.next - l.end == 2) ++crlf;
  }
  if (lf == 0) return model::LineEnding::None;
  if (crlf == 0) return model::LineEnding::Lf;
  if (crlf == lf) return model::LineEnding::CrLf;
  return model::LineEnding::Mixed;
}

}  // namespace

std::vector<Line> line_table(std::string_view text) {
  return build_line_table(text, [](std::size_t, const Line&) {});
}

model::MetadataValue classify_token(std::string_view word) {
  std::string storage;
  const TokenShape shape = token_shape(word, storage);
  return token_value(shape.stripped ? std::string_view(storage) : word, shape);
}

std::string render_yaml_value(const yaml::Value& value) {
  return yaml::render(value).value_or("unknown");
}

namespace {

// Documents parsed lately, by their text. Parsing is a function of the text
// alone, so a text parsed again (one write reads, checks and re-reads the same
// bytes several times, and the board that follows reads them once more) is
// answered with a copy of the earlier result, which costs a fraction of the
// parse, for a file of a hundred tasks as for one of thousands (its Markdown
// and front matter cost several times the hash and the lookup). Only as many
// texts are kept as fit in `budget_bytes` (at most `capacity` of them), most
// recent first.
class ParseMemo {
 public:
  static constexpr std::size_t budget_bytes = 8 * 1024 * 1024;
  static constexpr std::size_t capacity = 8;

  static ParseMemo& instance() {
    static ParseMemo memo;
    return memo;
  }

  std::shared_ptr<const model::Document> find(std::uint64_t hash, std::string_view text) {
    const std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->hash != hash || it->document->text != text) continue;
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().document;
    }
    return nullptr;
  }

  // The entry whose text is `text`, found by its bytes alone (no hash is
  // computed): the hash and parse kept for those bytes. The parse's own text
  // is found by its address.
  struct Kept {
    std::uint64_t hash;
    std::shared_ptr<const model::Document> document;
  };
  std::optional<Kept> find_text(std::string_view text) {
    const std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const std::string& kept = it->document->text;
      if (kept.size() != text.size()) continue;
      if (kept.data() != text.data() && std::string_view(kept) != text) continue;
      entries_.splice(entries_.begin(), entries_, it);
      return Kept{entries_.front().hash, entries_.front().document};
    }
    return std::nullopt;
  }

  // Makes room for the parse of a text of `incoming` bytes: when keeping it
  // would put the last entry out, that entry goes now, and when nobody else
  // holds its parse, the parse's tasks are handed out for the new one to
  // fill (their strings and lists keep their storage).
  std::vector<model::Task> spare_tasks(std::size_t incoming) {
    std::shared_ptr<const model::Document> last;
    {
      const std::lock_guard lock(mutex_);
      if (entries_.empty()) return {};
      std::size_t bytes = incoming;
      for (const Entry& e : entries_) bytes += e.document->text.size();
      if (entries_.size() < capacity && bytes <= budget_bytes) return {};
      last = std::move(entries_.back().document);
      entries_.pop_back();
    }
    if (last.use_count() != 1) return {};
    // Out of the memo and held by no one else: the fence orders the last
    // reads of those who dropped it before the moves out of it. The memo's
    // parses are built as mutable values for this.
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::move(const_cast<model::Document&>(*last).tasks);
  }

  // Whether `document` repeats a stable ID, kept with its entry once known.
  // An entry is found by the document's address: the caller holds the
  // document, so no other one can have that address meanwhile.
  bool repeats_an_id(const model::Document& document) {
    {
      const std::lock_guard lock(mutex_);
      for (const Entry& e : entries_) {
        if (e.document.get() == &document) {
          if (e.repeats) return *e.repeats;
          break;
        }
      }
    }
    const bool repeats = document.repeats_an_id();
    const std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
      if (e.document.get() == &document) {
        e.repeats = repeats;
        break;
      }
    }
    return repeats;
  }

  void keep(std::uint64_t hash, std::shared_ptr<const model::Document> document) {
    const std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.hash == hash && e.document->text == document->text; });
    entries_.push_front(Entry{hash, std::move(document), std::nullopt});
    std::size_t bytes = 0;
    std::size_t kept = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      bytes += it->document->text.size();
      if (++kept > capacity || (kept > 1 && bytes > budget_bytes)) {
        entries_.erase(it, entries_.end());
        break;
      }
    }
  }

 private:
  struct Entry {
    std::uint64_t hash;
    std::shared_ptr<const model::Document> document;
    std::optional<bool> repeats;  // whether it repeats a stable ID, once asked
  };
  std::mutex mutex_;
  std::list<Entry> entries_;
};

// The stretches a text shares with an earlier one it was made from by
// replacing ranges, and the earlier text's parse, whose tasks on those
// stretches hold for the new text as well.
class Earlier {
 public:
  // Nothing unless `replaced` makes `text` out of the document's text.
  static std::optional<Earlier> of(std::shared_ptr<const model::Document> document, std::string_view text,
                                   std::span<const Replaced> replaced) {
    const std::string_view old = document->text;
    std::vector<Stretch> stretches;
    auto keep = [&](std::size_t old_pos, std::size_t new_pos, std::size_t length) {
      if (length == 0) return true;
      if (old.substr(old_pos, length) != text.substr(new_pos, length)) return false;
      if (!stretches.empty()) {
        Stretch& last = stretches.back();
        if (last.end == new_pos && last.before + (last.end - last.start) == old_pos) {
          last.end += length;
          return true;
        }
      }
      stretches.push_back({new_pos, new_pos + length, old_pos});
      return true;
    };
    std::size_t old_pos = 0, new_pos = 0;
    for (const Replaced& r : replaced) {
      if (r.before.start < old_pos || r.before.end < r.before.start || r.before.end > old.size()) return std::nullopt;
      const std::size_t length = r.before.start - old_pos;
      if (length > text.size() - new_pos || !keep(old_pos, new_pos, length)) return std::nullopt;
      new_pos += length;
      if (r.length > text.size() - new_pos) return std::nullopt;
      new_pos += r.length;
      old_pos = r.before.end;
    }
    const std::size_t rest = old.size() - old_pos;
    if (text.size() - new_pos != rest || !keep(old_pos, new_pos, rest)) return std::nullopt;
    return Earlier(std::move(document), std::move(stretches), text.size());
  }

  // The earlier task whose box is `box` on `line` of the new text: one
  // exists when the line, with the break before it, lies in one shared
  // stretch (it was the same line there, byte for byte) and the earlier
  // parse made a task of the box at that place. Asked in text order.
  const model::Task* same_task(const Line& line, const markdown::Span& box) {
    const std::size_t from = line.start == 0 ? 0 : line.start - 1;
    while (stretch_ < stretches_.size() && stretches_[stretch_].end <= from) ++stretch_;
    if (stretch_ == stretches_.size()) return nullptr;
    const Stretch& s = stretches_[stretch_];
    if (s.start > from || line.next > s.end) return nullptr;
    const auto before = [&s](std::size_t at) { return at - s.start + s.before; };
    const std::string_view old = document_->text;
    // The first line was the first line; a last line without a break
    // ended the earlier text as well.
    if (line.start == 0 && before(0) != 0) return nullptr;
    if (line.next == line.end && !(s.end == new_size_ && before(s.end) == old.size())) return nullptr;
    const std::vector<model::Task>& tasks = document_->tasks;
    const std::size_t at = before(box.start);
    while (task_ < tasks.size() && tasks[task_].checkbox_range.start < at) ++task_;
    if (task_ == tasks.size()) return nullptr;
    const model::Task& task = tasks[task_];
    if (task.checkbox_range.start != at || task.checkbox_range.end != before(box.end) ||
        task.line_range.start != before(line.start)) {
      return nullptr;
    }
    return &task;
  }

 private:
  // [start, end) of the new text, which starts at `before` in the earlier one.
  struct Stretch {
    std::size_t start, end, before;
  };
  Earlier(std::shared_ptr<const model::Document> document, std::vector<Stretch> stretches, std::size_t new_size)
      : document_(std::move(document)), stretches_(std::move(stretches)), new_size_(new_size) {}

  std::shared_ptr<const model::Document> document_;
  std::vector<Stretch> stretches_;
  std::size_t new_size_;
  std::size_t stretch_ = 0;
  std::size_t task_ = 0;
};

std::atomic<std::size_t> taken_from_earlier{0};

// With `memo` false the Markdown pass neither uses nor fills the scan memo.
// With `earlier`, the tasks of the lines it shares are taken from it.
// Tasks in `spare` are filled again rather than built from nothing.
error::Result<model::Document> parse_text(std::string text_in, bool memo = true, Earlier* earlier = nullptr,
                                          std::vector<model::Task> spare = {});

// The parse of `text`, from the memo or parsed and kept there; a refused text
// is parsed again each time (its error is returned, nothing is kept).
error::Result<std::shared_ptr<const model::Document>> memo_parse(std::string text, std::uint64_t hash,
                                                                 Earlier* earlier = nullptr) {
  ParseMemo& memo = ParseMemo::instance();
  if (auto kept = memo.find(hash, text)) return kept;
  std::vector<model::Task> spare = memo.spare_tasks(text.size());
  auto parsed = parse_text(std::move(text), true, earlier, std::move(spare));
  if (!parsed) return error::fail(std::move(parsed.error()));
  // Mutable, so that its tasks may be filled again once it leaves the memo.
  std::shared_ptr<const model::Document> document = std::make_shared<model::Document>(std::move(*parsed));
  memo.keep(hash, document);
  return document;
}

}  // namespace

error::Result<model::Document> parse_inner(std::string text, std::optional<model::SourceInfo> source) {
  const std::uint64_t hash = text::fnv1a64(text);
  auto shared = memo_parse(std::move(text), hash);
  if (!shared) return error::fail(std::move(shared.error()));
  model::Document document = **shared;
  document.source = std::move(source);
  return document;
}

error::Result<model::Document> parse_uncached(std::string text) { return parse_text(std::move(text), false); }

error::Result<std::shared_ptr<const model::Document>> parse_shared(std::string text, std::uint64_t hash) {
  return memo_parse(std::move(text), hash);
}

error::Result<std::shared_ptr<const model::Document>> parse_shared(std::string text) {
  const std::uint64_t hash = text::fnv1a64(text);
  return parse_shared(std::move(text), hash);
}

std::optional<std::uint64_t> known_hash(std::string_view text) {
  if (auto kept = ParseMemo::instance().find_text(text)) return kept->hash;
  return std::nullopt;
}

error::Status check_text(std::string_view text) {
  auto shared = memo_parse(std::string(text), text::fnv1a64(text));
  if (!shared) return error::fail(std::move(shared.error()));
  return {};
}

bool repeats_an_id(const model::Document& document) { return ParseMemo::instance().repeats_an_id(document); }

std::size_t tasks_taken_from_earlier() noexcept { return taken_from_earlier.load(std::memory_order_relaxed); }

error::Status check_edited(const model::Document& earlier, std::string_view text,
                           std::span<const Replaced> replaced) {
  const std::uint64_t hash = text::fnv1a64(text);
  ParseMemo& memo = ParseMemo::instance();
  if (memo.find(hash, text)) return {};
  // Only the parse the memo keeps is known to be the parse of its text.
  std::optional<Earlier> base;
  if (auto kept = memo.find_text(earlier.text)) base = Earlier::of(std::move(kept->document), text, replaced);
  auto shared = memo_parse(std::string(text), hash, base ? &*base : nullptr);
  if (!shared) return error::fail(std::move(shared.error()));
  return {};
}

namespace {

// The Markdown pass keeps the events of the pieces of the texts it read: a text
// changed in a few lines (the file after a write or an editor's save) costs
// cmark only the pieces those lines are in.
markdown::ScanMemo& scan_memo() {
  static markdown::ScanMemo memo;
  return memo;
}

error::Result<model::Document> parse_text(std::string text_in, bool memo, Earlier* earlier,
                                          std::vector<model::Task> spare) {
  model::Document doc;
  doc.text = std::move(text_in);
  const std::string_view text = doc.text;

  // One line table serves the conflict check (made while the table is built),
  // the format's lines and the line ending.
  std::optional<std::size_t> conflict;
  const std::vector<Line> lines = build_line_table(text, [&](std::size_t number, const Line& line) {
    if (!conflict && is_conflict_marker_line(content(text, line))) conflict = number;
  });
  if (conflict) return error::fail(error::Error::conflict_marker(*conflict));
  doc.has_bom = has_prefix(text, kBom);
  if (text.empty()) return error::fail(error::Error::simple(error::Kind::MissingFrontmatter));

  std::string_view first = content(text, lines[0]);
  if (doc.has_bom) first.remove_prefix(kBom.size());
  if (first != "---" || lines.size() < 2)
    return error::fail(error::Error::simple(error::Kind::MissingFrontmatter));
  std::size_t closing = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (content(text, lines[i]) == "---") {
      closing = i;
      break;
    }
  }
  if (closing == 0) return error::fail(error::Error::simple(error::Kind::MissingFrontmatter));
  const Range yaml_range{lines[1].start, lines[closing].start};
  const std::size_t body_start = lines[closing].next;

  auto parsed = yaml::parse(text.substr(yaml_range.start, yaml_range.size()));
  if (!parsed) return error::fail(error::invalid_frontmatter(std::move(parsed.error().message)));
  auto data = read_frontmatter(*parsed);
  if (!data) return error::fail(std::move(data.error()));
  if (auto ok = check_format_version(*data->format_version); !ok) return error::fail(std::move(ok.error()));

  // The CommonMark pass must not see the frontmatter: it reads it as blanks, byte
  // for byte (line breaks kept), so that offsets stay exact.
  auto events = memo ? scan_memo().scan(text, body_start) : markdown::scan(text, body_start);
  if (!events) return error::fail(error::invalid_task_line(std::move(events.error().message)));

  // The definition a heading names: the first one of that name. A linear scan serves
  // the usual handful of columns; a file that declares many gets a sorted index, so
  // that many headings over many definitions stay cheap.
  const auto& defs = data->columns;
  std::vector<const model::ColumnDefinition*> by_name;
  if (defs.size() > 16) {
    by_name.reserve(defs.size());
    for (const auto& d : defs) by_name.push_back(&d);
    std::stable_sort(by_name.begin(), by_name.end(),
                     [](const auto* a, const auto* b) { return a->name < b->name; });
  }
  auto definition_named = [&](std::string_view name) -> const model::ColumnDefinition* {
    if (by_name.empty()) {
      for (const auto& d : defs)
        if (d.name == name) return &d;
      return nullptr;
    }
    auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                               [](const auto* d, std::string_view n) { return d->name < n; });
    return it != by_name.end() && (*it)->name == name ? *it : nullptr;
  };

  // Level-2 headings with the column definition their text names (the first one
  // of that name), resolved once here rather than again for every task below.
  struct H2 {
    std::size_t start;
    const model::ColumnDefinition* def;
  };
  std::vector<H2> h2;
  for (auto& h : events->headings)
    if (h.level == 2) h2.push_back({h.start, definition_named(h.text())});

  // Unrecognized task-like lines in the body.
  FenceTracker fences;
  for (std::size_t i = line_index_at(lines, body_start); i < lines.size(); ++i) {
    if (lines[i].start < body_start) continue;
    const std::string_view c = content(text, lines[i]);
    if (fences.skip(c)) continue;
    if (is_unrecognized_task_like(c))
      doc.unrecognized.push_back({std::string(c), i + 1, Range{lines[i].start, lines[i].end}});
  }

  // Columns: level-2 headings that name a definition.
  for (const H2& h : h2) {
    const model::ColumnDefinition* def = h.def;
    if (def == nullptr) continue;
    const std::size_t li = line_index_at(lines, h.start);
    if (h.start >= lines[li].next) continue;
    doc.columns.push_back({def->id, def->name, def->type, Range{lines[li].start, lines[li].next},
                           Range{lines[li].next, 0}});
  }
  std::stable_sort(doc.columns.begin(), doc.columns.end(), [](const auto& a, const auto& b) {
    return a.heading_range.start < b.heading_range.start;
  });
  // Two headings can share one line (cmark ends a line at a lone CR, the format does
  // not); the earlier column then gets an empty range rather than a reversed one.
  for (std::size_t i = 0; i < doc.columns.size(); ++i) {
    model::Range& r = doc.columns[i].range;
    r.end = i + 1 < doc.columns.size() ? doc.columns[i + 1].heading_range.start : text.size();
    r.end = std::max(r.end, r.start);
  }

  // Tasks.
  struct Open {
    std::size_t index;
    std::size_t key;
  };
  std::vector<Open> by_width;  // previous-smaller stack over indent widths
  std::vector<Open> by_level;  // previous-smaller stack over levels
  std::optional<std::size_t> unit;
  // The spare tasks are filled in place, one by one; what is left of them
  // after the last task goes.
  doc.tasks = std::move(spare);
  doc.tasks.reserve(events->checkboxes.size());
  std::size_t made = 0;
  // Parent links, gathered compactly so the children lists are filled without a
  // second walk over every task.
  std::vector<std::uint32_t> child_count(events->checkboxes.size(), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> child_links;
  child_links.reserve(events->checkboxes.size());
  // Scratch space reused by every task line.
  std::vector<TokenSpan> scratch_tokens;
  scratch_tokens.reserve(16);
  std::string scratch_text;
  std::size_t taken = 0;  // tasks taken from `earlier`
  std::size_t li = 0;  // the boxes come in text order, so the line only moves forward
  for (const markdown::Checkbox& marker : events->checkboxes) {
    while (li + 1 < lines.size() && lines[li + 1].start <= marker.span.start) ++li;
    const Line& line = lines[li];
    if (!(marker.span.start < line.next || line.start == line.end))
      return error::fail(error::invalid_task_line("marker outside a source line"));
    const std::string_view c = content(text, line);
    const std::size_t rel_marker = marker.span.start - line.start;
    if (rel_marker > c.size() || !is_task_prefix(c.substr(0, rel_marker))) continue;

    model::Task& task = made < doc.tasks.size() ? reused(doc.tasks[made]) : doc.tasks.emplace_back();
    const std::size_t index = made++;
    if (const model::Task* same = earlier != nullptr ? earlier->same_task(line, marker.span) : nullptr) {
      take_line_fields(task, *same, line.start);
      ++taken;
    } else if (auto read = read_task_line(task, c, line, rel_marker, marker.span.end, scratch_tokens, scratch_text);
               !read) {
      return error::fail(std::move(read.error()));
    }
    task.checked = marker.checked;

    // Column: the nearest level-2 heading above the task line.
    auto h = std::lower_bound(h2.begin(), h2.end(), line.start,
                              [](const H2& x, std::size_t off) { return x.start < off; });
    // Every heading that names a definition made a column with that definition's id
    // (a heading always starts on a line of the text).
    if (h != h2.begin() && std::prev(h)->def != nullptr) task.column = std::prev(h)->def->id;

    // Level and parent.
    const std::size_t width = task.indent.size();
    while (!by_width.empty() && by_width.back().key >= width) by_width.pop_back();
    if (width == 0) {
      task.level = 0;
    } else {
      if (!unit) unit = width;
      if (width % *unit == 0) {
        task.level = width / *unit;
      } else {
        task.level = by_width.empty() ? 1 : doc.tasks[by_width.back().index].level + 1;
      }
    }
    by_width.push_back({index, width});
    while (!by_level.empty() && by_level.back().key >= task.level) by_level.pop_back();
    if (task.level > 0 && !by_level.empty()) {
      task.parent = by_level.back().index;
      ++child_count[by_level.back().index];
      child_links.push_back({static_cast<std::uint32_t>(by_level.back().index), static_cast<std::uint32_t>(index)});
    }
    by_level.push_back({index, task.level});

    if (task.id && li + 1 < lines.size()) task.note = read_note(text, lines[li + 1], *task.id);

    task.line_range = {line.start, line.end};
    task.line_with_break = {line.start, line.next};
    task.checkbox_range = {marker.span.start, marker.span.end};
  }

  doc.tasks.erase(doc.tasks.begin() + static_cast<std::ptrdiff_t>(made), doc.tasks.end());
  if (taken > 0) taken_from_earlier.fetch_add(taken, std::memory_order_relaxed);

  // Children lists, each allocated once at its final size (the links come in
  // child order, so each list ends up in document order).
  for (const auto& [parent, child] : child_links) {
    std::vector<std::size_t>& children = doc.tasks[parent].children;
    if (children.empty()) children.reserve(child_count[parent]);
    children.push_back(child);
  }

  doc.ends_with_newline = text.back() == '\n' || text.back() == '\r';
  doc.line_ending = classify_line_ending(lines);
  doc.frontmatter.yaml = std::string(text.substr(yaml_range.start, yaml_range.size()));
  doc.frontmatter.value = std::move(*parsed);
  doc.frontmatter.spec_version = 1;
  doc.frontmatter.column_definitions = std::move(data->columns);
  doc.frontmatter.completion_policy = data->policy;
  doc.frontmatter.range = {0, body_start};
  doc.frontmatter.yaml_range = yaml_range;
  return doc;
}

}  // namespace

namespace {

// The bytes of the file at `path` (valid UTF-8) and the facts of that read,
// the hash left out.
error::Result<std::pair<std::string, model::SourceInfo>> read_unhashed(const std::filesystem::path& path) {
  const fsio::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return error::fail(error::io_error(path, errno));
  const int fd = file.get();

  auto read = fsio::read_all(fd);
  if (!read) return error::fail(error::io_error(path, read.error()));
  std::string bytes = std::move(*read);
  struct stat st {};
  if (!text::is_valid_utf8(bytes)) return error::fail(error::Error::simple(error::Kind::NotUtf8));
  if (::fstat(fd, &st) != 0) return error::fail(error::io_error(path, errno));

  model::SourceInfo info;
  info.path = path;
  info.modified = model::FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  return std::pair{std::move(bytes), std::move(info)};
}

// The bytes of the file at `path` (valid UTF-8) and the facts of that read.
error::Result<std::pair<std::string, model::SourceInfo>> read_source_bytes(const std::filesystem::path& path) {
  auto read = read_unhashed(path);
  if (read) read->second.hash = text::fnv1a64(read->first);
  return read;
}

}  // namespace

error::Result<model::Document> parse_file(const std::filesystem::path& path) {
  auto read = read_source_bytes(path);
  if (!read) return error::fail(std::move(read.error()));
  return parse_inner(std::move(read->first), std::move(read->second));
}

error::Result<ReadFile> read_file(const std::filesystem::path& path) {
  auto read = read_unhashed(path);
  if (!read) return error::fail(std::move(read.error()));
  // Bytes parsed lately (the file as a write left it, or as the last read
  // found it) have their hash and parse kept: equal bytes, equal hash.
  if (auto kept = ParseMemo::instance().find_text(read->first)) {
    read->second.hash = kept->hash;
    return ReadFile{std::move(read->second), std::move(kept->document)};
  }
  const std::uint64_t hash = text::fnv1a64(read->first);
  read->second.hash = hash;
  auto shared = memo_parse(std::move(read->first), hash);
  if (!shared) return error::fail(std::move(shared.error()));
  return ReadFile{std::move(read->second), std::move(*shared)};
}

}  // namespace vorn::parse
