/*
 * Turns Markdown into the fields an article row stores, without touching the database or keeping
 * state between calls. Two separate paths run over the same source: the rendered HTML goes through
 * the sanitiser to become the content, while a line-by-line scan yields plain text. That plain
 * text must be ready before the title is chosen, since the title falls back on it when no heading
 * has text. Lengths are counted in UTF-8 characters, not bytes.
 */
#include "core/reading/note_markdown.hpp"

#include <vector>

#include "base/text.hpp"
#include "core/reading/sanitize.hpp"
#include "platform/markdown_html.hpp"

namespace vorn::reading {

namespace {

// The pieces between "\n"s, one "\r" before a "\n" dropped; a newline at the
// very end opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // "a\r\n\nb\n" gives "a", "" and "b". The pieces are views into `text`, so it must outlive them.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes (10xxxxxx) are skipped, so "随记", six bytes long, counts as 2.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The first `n` characters.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    auto d = text::decode_utf8(s, i);
    // A byte that does not decode counts as one character, so malformed input still moves the loop
    // on.
    i += d ? d->length : 1;
    --n;
  }
  return s.substr(0, i);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string markdown_plain_text(std::string_view markdown) {
  std::string out;
  bool in_fence = false;
  for (std::string_view line : split_lines(markdown)) {
    line = text::trim_white_space(line);
    if (starts_with(line, "```") || starts_with(line, "~~~")) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence || starts_with(line, "#") || starts_with(line, "---")) continue;
    // "- [ ] milk" becomes "[ ] milk" here, then " milk" once the box is gone, and "milk" after
    // the last trim.
    std::size_t i = line.find_first_not_of("*+->");
    line.remove_prefix(i == std::string_view::npos ? line.size() : i);
    line = line.substr(text::skip_white_space(line, 0, line.size()));
    while (starts_with(line, "[ ]")) line.remove_prefix(3);
    while (starts_with(line, "[x]")) line.remove_prefix(3);
    i = line.find_first_not_of("[]");
    line.remove_prefix(i == std::string_view::npos ? line.size() : i);
    line = text::trim_white_space(line);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

std::string note_title(std::string_view markdown, std::string_view plain) {
  for (std::string_view line : split_lines(markdown)) {
    line = text::trim_white_space(line);
    if (!starts_with(line, "#")) continue;
    std::size_t i = line.find_first_not_of('#');
    // A line of "#" alone gives npos, which substr would throw on; the line's size gives an empty
    // rest, and the search goes on to the next heading.
    std::string_view rest = text::trim_white_space(line.substr(i == std::string_view::npos ? line.size() : i));
    if (!rest.empty()) return std::string(first_chars(rest, 60));
  }
  if (!plain.empty()) return std::string(first_chars(plain, 40));
  return "(随记)";
}

RenderedNote render_note_markdown(std::string_view markdown) {
  RenderedNote note;
  std::string rendered =
      markdown::render_html(markdown, {.tables = true, .strikethrough = true, .tasklist = true});
  note.content_html = sanitize_html(rendered, AllowList::Note);
  std::string plain = markdown_plain_text(markdown);
  note.title = note_title(markdown, plain);
  note.excerpt = std::string(first_chars(plain, 120));
  std::size_t chars = char_count(markdown);
  note.word_count = static_cast<std::uint32_t>(chars);
  // 400 characters give 1 minute and 401 give 2; empty text gives 0, raised to 1 below.
  std::size_t minutes = (chars + 399) / 400;
  note.reading_minutes = static_cast<std::uint32_t>(minutes == 0 ? 1 : minutes);
  return note;
}

}  // namespace vorn::reading
