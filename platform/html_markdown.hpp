// HTML to Markdown (CommonMark with the GFM table and strikethrough
// extensions) for article extraction and export.
//
// ATX headings, paragraphs, hard breaks as "\" at the end of a line, "**",
// "*" and "~~", code spans fenced longer than the longest backtick run inside,
// fenced code blocks from <pre> with the language of a "language-x" or
// "lang-x" class, nested bullet and numbered lists (numbered from `start`),
// block quotes, links, GFM pipe tables (with "|" escaped in cells), rules,
// figures with their captions as paragraphs. Text outside <pre> has its white
// space collapsed and the Markdown punctuation that would change its meaning
// escaped. Images are written "![alt](url)" without a title, with spaces and
// parentheses in the address percent-encoded.
#pragma once

#include <string>
#include <string_view>

#include "platform/html.hpp"

namespace vorn::html {

struct MarkdownOptions {
  // Links and images whose address uses the javascript or vbscript scheme, and
  // links and non-image data: addresses, are left out (a link keeps its text).
  bool drop_unsafe_urls = false;
};

std::string to_markdown(const Document& doc, NodeId n, const MarkdownOptions& options = {});
std::string to_markdown(std::string_view html, const MarkdownOptions& options = {});

}  // namespace vorn::html
