/*
 * Escapes and unescapes HTML by whole-text replacements run one after another, so each pass sees
 * the output of the one before and their order decides the result. The plain-text reader cuts tags
 * out first, then hands the rest to the same decoder. An unclosed "<" stays as text.
 */
#include "core/reading/html_text.hpp"

#include "base/text.hpp"

namespace vorn::reading {

namespace {

// `from` must not be empty, or the search would never advance. Inserted text is not searched again
// within the call.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    if (out.empty()) out.reserve(text.size());
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  if (start == 0) return std::string(text);
  out.append(text, start, text.size() - start);
  return out;
}

// The ampersand goes first; done last, it would turn a fresh "&lt;" into "&amp;lt;".
std::string escape_three(std::string_view text) {
  return replace_all(replace_all(replace_all(text, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
}

}  // namespace

std::string escape_html_text(std::string_view text) { return escape_three(text); }

std::string escape_html_attr(std::string_view text) { return replace_all(escape_three(text), "\"", "&quot;"); }

std::string decode_html_entities(std::string_view text) {
  std::string s = replace_all(text, "&amp;", "&");
  s = replace_all(s, "&lt;", "<");
  s = replace_all(s, "&gt;", ">");
  s = replace_all(s, "&quot;", "\"");
  s = replace_all(s, "&#39;", "'");
  return replace_all(s, "&nbsp;", " ");
}

std::string html_to_text(std::string_view html) {
  std::string stripped;
  stripped.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t open = html.find('<', i);
    if (open == std::string_view::npos) break;
    // A tag needs at least one character before its ">"; "<>" is text.
    std::size_t close = html.find('>', open + 1);
    if (close == std::string_view::npos) break;  // no later "<" can close either
    if (close == open + 1) {
      stripped.append(html, i, close + 1 - i);
      i = close + 1;
      continue;
    }
    stripped.append(html, i, open - i);
    // The space keeps neighbours apart: "<p>a</p><p>b</p>" reads "a b", not "ab".
    stripped += ' ';
    i = close + 1;
  }
  stripped.append(html, i, html.size() - i);
  // Decoding only after the tags are gone lets "&lt;b&gt;" survive as the text "<b>".
  return text::collapse_white_space(decode_html_entities(stripped));
}

}  // namespace vorn::reading
