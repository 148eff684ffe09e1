// CommonMark to HTML with cmark-gfm: the renderer behind notes, imported
// Markdown files, the knowledge index and the converter's checks.
//
// Raw HTML and every link address pass through unchanged (cmark's "unsafe"
// mode): the callers sanitise the result, and one sanitiser decides.
#pragma once

#include <string>
#include <string_view>

namespace vorn::markdown {

struct HtmlExtensions {
  bool tables = false;
  bool strikethrough = false;
  bool tasklist = false;
  bool footnotes = false;
};

std::string render_html(std::string_view markdown, HtmlExtensions extensions);

}  // namespace vorn::markdown
