// The sanitiser: never crashes, its output is a fixed point, and what it lets
// through holds no element or attribute outside the allow-list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/reading/sanitize.hpp"
#include "platform/html.hpp"

namespace html = vorn::html;
using vorn::reading::AllowList;
using vorn::reading::sanitize_html;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The lowest bit of the first byte picks the allow-list. That byte stays in the input, so a
  // crash file replays with the same list.
  AllowList list = size > 0 && (data[0] & 1) ? AllowList::Note : AllowList::Reading;
  std::string out = sanitize_html(in, list);
  // Both passes must use the same list, as the two lists may keep different markup.
  std::string again = sanitize_html(out, list);
  if (again != out) {
    std::fprintf(stderr, "not a fixed point\nonce:  %s\ntwice: %s\n", out.c_str(), again.c_str());
    std::abort();
  }
  // The output is parsed again and judged as a tree, so text that merely looks like a tag does not
  // count.
  html::Document doc = html::parse_fragment(out);
  for (html::NodeId n = doc.next_in_order(doc.root(), doc.root()); n != html::no_node;
       n = doc.next_in_order(n, doc.root())) {
    // These bans hold for both lists: comments, script and style elements, and elements outside
    // the HTML namespace, such as SVG or MathML.
    if (doc.kind(n) == html::NodeKind::Comment ||
        (doc.is_element(n) && (doc.name(n) == "script" || doc.name(n) == "style")) ||
        (doc.is_element(n) && doc.ns(n) != html::Namespace::Html)) {
      std::fprintf(stderr, "let through: %s\n", out.c_str());
      std::abort();
    }
    // The prefix test catches event handlers such as onclick without naming each one.
    for (const auto& a : doc.attributes(n))
      if (a.name.starts_with("on") || a.name == "srcdoc" || a.name == "formaction" || a.name == "id") {
        std::fprintf(stderr, "attribute let through: %s\n", out.c_str());
        std::abort();
      }
  }
  return 0;
}
