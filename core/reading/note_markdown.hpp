// Notes and imported Markdown files: rendered to HTML with cmark-gfm (tables,
// strikethrough, task lists), sanitised with the note allow-list, and given a
// title, an excerpt, a character count and a reading time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::reading {

struct RenderedNote {
  std::string title;
  std::string excerpt;       // the first 120 characters of the plain text
  std::string content_html;  // sanitised with the note allow-list
  std::uint32_t word_count = 0;       // characters of the Markdown, syntax and white space included
  std::uint32_t reading_minutes = 1;  // word_count / 400 rounded up, at least 1
  friend bool operator==(const RenderedNote&, const RenderedNote&) = default;
};

RenderedNote render_note_markdown(std::string_view markdown);

// The note's text on one line: fenced blocks, headings and "---" lines left
// out, list and quote markers and task boxes taken off the front of each line,
// the lines joined by single spaces. Inline syntax stays as written.
std::string markdown_plain_text(std::string_view markdown);

// The first heading's text (60 characters at most), else the first 40
// characters of `plain`, else "(随记)".
std::string note_title(std::string_view markdown, std::string_view plain);

}  // namespace vorn::reading
