// Putting text into HTML and reading text back out of it: the three escapes
// and the small entity decoder that fetching, extraction, X posts and export
// share, and the tag-stripping plain-text reader built on them.
#pragma once

#include <string>
#include <string_view>

namespace vorn::reading {

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;". Quotes stay.
std::string escape_html_text(std::string_view text);

// The three replacements of escape_html_text, then '"' -> "&quot;". The
// apostrophe stays.
std::string escape_html_attr(std::string_view text);

// Replaces, one after the other over the whole text, "&amp;" by "&", "&lt;"
// by "<", "&gt;" by ">", "&quot;" by '"', "&#39;" by "'" and "&nbsp;" by one
// ordinary space. Because "&amp;" goes first, "&amp;lt;" ends up as "<".
// No other reference is decoded.
std::string decode_html_entities(std::string_view text);

// Every "<...>" run (at least one character between the brackets, line breaks
// included) becomes one space; then the entities above are decoded and the
// white-space-separated words are joined by single spaces.
std::string html_to_text(std::string_view html);

}  // namespace vorn::reading
