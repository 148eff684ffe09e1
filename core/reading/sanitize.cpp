/*
 * Reduces HTML to allow-lists of elements, attributes, URL schemes and style declarations, and
 * refuses media addresses that lead to a private host. sanitize_html runs sanitize_once until the
 * output stops changing; inside a pass every kept element has its attributes put through
 * attribute_allowed, url_allowed, source_allowed and filter_style, in that order.
 * drop_local_sources applies the private host rule alone: it scans the raw text first and parses
 * only when the scan leaves a doubt. The only state that outlives a call is the pair of parsed
 * base addresses in source_allowed.
 */
#include "core/reading/sanitize.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.hpp"
#include "core/reading/fetch.hpp"
#include "platform/html.hpp"
#include "platform/url.hpp"

namespace vorn::reading {

namespace {

using html::NodeId;

// Sorted, for binary search.
constexpr std::array<std::string_view, 79> reading_elements = {
    "a",      "abbr",    "acronym", "area",   "article", "aside",  "audio",      "b",      "bdi",
    "bdo",    "blockquote", "br",   "caption", "center", "cite",   "code",       "col",    "colgroup",
    "data",   "dd",      "del",     "details", "dfn",    "div",    "dl",         "dt",     "em",
    "figcaption", "figure", "footer", "h1",   "h2",      "h3",     "h4",         "h5",     "h6",
    "header", "hgroup",  "hr",      "i",      "img",     "ins",    "kbd",        "li",     "map",
    "mark",   "nav",     "ol",      "p",      "pre",     "q",      "rp",         "rt",     "rtc",
    "ruby",   "s",       "samp",    "section", "small",  "source", "span",       "strike", "strong",
    "sub",    "summary", "sup",     "table",  "tbody",   "td",     "th",         "thead",  "time",
    "tr",     "tt",      "u",       "ul",     "var",     "video",  "wbr"};

// The Note list is the reading list plus input, so anything added to the array is accepted for
// both lists.
bool element_allowed(std::string_view name, AllowList list) {
  if (std::binary_search(reading_elements.begin(), reading_elements.end(), name)) return true;
  return list == AllowList::Note && name == "input";
}

// A linear search, so unlike reading_elements these small sets need no particular order.
template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The three attributes accepted on every element are tested first; the rest depend on the element.
// Switching on the name's length only saves comparisons, so a new element must go under the case
// for its length: a two-letter name placed under default would never be reached. Elements without
// a line of their own, such as p or span, keep just lang, title and style.
bool attribute_allowed(std::string_view el, std::string_view attr) {
  if (attr == "lang" || attr == "title" || attr == "style") return true;
  static constexpr std::array<std::string_view, 3> aligned = {"align", "char", "charoff"};
  static constexpr std::array<std::string_view, 4> cells = {"colspan", "headers", "rowspan", "align"};
  switch (el.size()) {
    case 1:
      if (el == "a") return attr == "href" || attr == "hreflang";
      if (el == "q") return attr == "cite";
      break;
    case 2:
      if (el == "hr") return attr == "align" || attr == "size" || attr == "width";
      if (el == "ol") return attr == "start";
      if (el == "tr") return one_of(attr, aligned);
      if (el == "td") return one_of(attr, aligned) || one_of(attr, cells);
      if (el == "th") return one_of(attr, aligned) || one_of(attr, cells) || attr == "scope";
      break;
    default:
      if (el == "audio") return attr == "src" || attr == "controls";
      if (el == "bdo") return attr == "dir";
      if (el == "blockquote") return attr == "cite";
      if (el == "col" || el == "colgroup") return one_of(attr, aligned) || attr == "span";
      if (el == "del" || el == "ins") return attr == "cite" || attr == "datetime";
      if (el == "img") {
        static constexpr std::array<std::string_view, 6> img = {"align", "alt",   "height",
                                                                "src",   "width", "loading"};
        return one_of(attr, img);
      }
      if (el == "source") return attr == "src" || attr == "type";
      if (el == "table") return one_of(attr, aligned) || attr == "summary";
      if (el == "tbody" || el == "thead") return one_of(attr, aligned);
      if (el == "video") return attr == "src" || attr == "poster" || attr == "controls";
      // There is no list to consult here: element_allowed has already unwrapped input for any list
      // but Note.
      if (el == "input") return attr == "type" || attr == "checked" || attr == "disabled";
      break;
  }
  return false;
}

// These values must pass url_allowed. An attribute that holds an address and is newly accepted in
// attribute_allowed has to be added here as well, or its scheme goes unchecked.
bool is_url_attribute(std::string_view attr) {
  return attr == "href" || attr == "src" || attr == "poster" || attr == "cite";
}

// The attributes whose address the web view loads by itself.
bool is_source_attribute(std::string_view attr) { return attr == "src" || attr == "poster"; }

// Entries must be in lower case, because url_allowed lowers the scheme before it looks here.
// Schemes such as javascript, data and file are absent and so refused.
constexpr std::array<std::string_view, 25> allowed_schemes = {
    "bitcoin", "ftp",  "ftps", "geo",    "http", "https",       "im",  "irc",  "ircs",
    "magnet",  "mailto", "mms", "mx",    "news", "nntp",        "openpgp4fpr", "sip", "sms",
    "smsto",   "ssh",  "tel",  "url",    "webcal", "wtai",      "xmpp"};

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte UTF-8 characters as
// they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// One pass of the allow-list over a parsed fragment.
std::string sanitize_once(std::string_view input, AllowList list) {
  html::Document doc = html::parse_fragment(input);
  const NodeId root = doc.root();
  NodeId n = doc.first_child(root);
  while (n != html::no_node) {
    switch (doc.kind(n)) {
      case html::NodeKind::Text: n = doc.next_in_order(n, root); continue;
      case html::NodeKind::Element: break;
      default: {
        // The successor is taken before the removal, while the node is still linked into the tree,
        // and it lies past the node's whole subtree, which goes too.
        NodeId next = doc.next_in_order(n, root, true);
        doc.remove(n);
        n = next;
        continue;
      }
    }
    const std::string& name = doc.name(n);
    // These go together with their content. Unwrapping them like other refused elements would
    // leave their code in the article as text.
    if (name == "script" || name == "style") {
      NodeId next = doc.next_in_order(n, root, true);
      doc.remove(n);
      n = next;
      continue;
    }
    // The namespace is tested as well as the name, so an a element inside an svg is unwrapped
    // although the name is on the list.
    if (doc.ns(n) != html::Namespace::Html || !element_allowed(name, list)) {
      // Its children take its place and are visited next.
      NodeId next = doc.first_child(n);
      // An element without children leaves nothing in its place, so the walk goes on after it.
      if (next == html::no_node) next = doc.next_in_order(n, root, true);
      doc.unwrap(n);
      n = next;
      continue;
    }
    auto& attrs = doc.attributes(n);
    // A src or poster must pass both the scheme test and the host test. A style attribute is
    // rewritten rather than refused, so it stays even when its filtered value is empty.
    std::erase_if(attrs, [&](html::Attribute& a) {
      if (!attribute_allowed(name, a.name)) return true;
      if (is_url_attribute(a.name) && !url_allowed(a.value)) return true;
      if (is_source_attribute(a.name) && !source_allowed(a.value)) return true;
      if (a.name == "style") a.value = filter_style(a.value);
      return false;
    });
    // Any rel from the input was erased above, as attribute_allowed does not list it. Each link
    // thus ends up with exactly one, and a repeated pass gives the same text.
    if (name == "a") attrs.push_back(html::Attribute{"rel", "noopener noreferrer"});
    n = doc.next_in_order(n, root);
  }
  return html::serialize_children(doc, root);
}

}  // namespace

bool url_allowed(std::string_view value) {
  // The URL parser's clean-up: C0 controls and spaces trimmed at both ends,
  // then every tab, line feed and carriage return removed.
  std::size_t begin = 0, end = value.size();
  while (begin < end && static_cast<unsigned char>(value[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(value[end - 1]) <= 0x20) --end;
  std::string scheme;
  for (std::size_t i = begin; i < end; ++i) {
    char c = value[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') {
      // An absolute URL: its scheme decides.
      return !scheme.empty() && one_of(std::string_view(scheme), allowed_schemes);
    }
    // A scheme starts with a letter; digits, plus, minus and dot may only follow. "3d:x" therefore
    // fails on its first character and is taken as relative.
    bool fits = scheme.empty() ? ascii_alpha(c) : (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.');
    if (!fits) return true;  // no scheme: a relative URL
    scheme += ascii_lower(c);
  }
  // The value ended without a colon, so it is relative; this includes an empty value.
  return true;
}

bool source_allowed(std::string_view value) {
  // Where the value leads from an http and from an https page ("http:host"
  // is relative on the one and absolute on the other). A value that does not
  // parse leads nowhere.
  static const auto http_page = url::parse("http://page.invalid/");
  // Both bases are parsed once, on the first call, and then shared. Names under .invalid are
  // reserved and belong to no real site.
  static const auto https_page = url::parse("https://page.invalid/");
  for (const auto* page : {&http_page, &https_page}) {
    if (!*page) continue;
    auto resolved = url::parse(value, &**page);
    // One private result is enough to refuse the value, whichever page it came from. "//host/x"
    // takes its host from the value itself, while "x.png" gets the base's host.
    if (resolved && resolved->has_host() && is_private_host(*resolved)) return false;
  }
  return true;
}

namespace {

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The caller passes the word in lower case, as only the text is lowered. The position must not
// exceed the text's size, or the unsigned subtraction wraps round.
bool starts_with_ascii_ci(std::string_view text, std::size_t at, std::string_view lower_word) {
  if (text.size() - at < lower_word.size()) return false;
  for (std::size_t k = 0; k < lower_word.size(); ++k) {
    if (ascii_lower(text[at + k]) != lower_word[k]) return false;
  }
  return true;
}

// A scan of the raw text, without parsing, over every place where an
// attribute named src or poster could stand ("src" or "poster" in any case,
// then "=" after optional white space). True only when every value found
// there is allowed as written; a value holding a character reference or a
// NUL, which the parser would change, counts as doubtful. Text that merely
// looks like an attribute costs only a parse.
bool sources_plainly_allowed(std::string_view html) {
  // The scan moves on by one character even after a match, so the text inside a value is examined
  // too, and so is the tail of a name such as data-src.
  for (std::size_t i = 0; i < html.size(); ++i) {
    std::size_t j = i;
    if (starts_with_ascii_ci(html, i, "src")) {
      j += 3;
    } else if (starts_with_ascii_ci(html, i, "poster")) {
      j += 6;
    } else {
      continue;
    }
    while (j < html.size() && html_space(html[j])) ++j;
    // This also passes over srcset: after "src" comes an "s", not "=".
    if (j >= html.size() || html[j] != '=') continue;
    ++j;
    while (j < html.size() && html_space(html[j])) ++j;
    std::string_view value;
    if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
      const auto close = html.find(html[j], j + 1);
      // Without a closing quote the value's extent is unknown, so the decision is left to the
      // parser.
      if (close == std::string_view::npos) return false;
      value = html.substr(j + 1, close - j - 1);
    } else {
      std::size_t end = j;
      while (end < html.size() && !html_space(html[end]) && html[end] != '>') ++end;
      value = html.substr(j, end - j);
    }
    // The length 2 is given explicitly because a view built from the bare literal would end at the
    // NUL and search for the ampersand only.
    if (value.find_first_of(std::string_view("&\0", 2)) != std::string_view::npos) return false;
    if (!source_allowed(value)) return false;
  }
  return true;
}

}  // namespace

// When nothing has to go, the input comes back byte for byte, even after a parse; it is
// reserialized only if an attribute was actually dropped. No element is removed: an img that loses
// its src stays.
std::string drop_local_sources(std::string_view html) {
  if (sources_plainly_allowed(html)) return std::string(html);
  html::Document doc = html::parse_fragment(html);
  const NodeId root = doc.root();
  bool dropped = false;
  for (NodeId n = doc.first_child(root); n != html::no_node; n = doc.next_in_order(n, root)) {
    if (!doc.is_element(n)) continue;
    dropped |= std::erase_if(doc.attributes(n), [](const html::Attribute& a) {
                 return is_source_attribute(a.name) && !source_allowed(a.value);
               }) > 0;
  }
  return dropped ? html::serialize_children(doc, root) : std::string(html);
}

// Only style is rewritten, its name matched in any ASCII case. The length is compared first, which
// spares a lowered copy of every other name.
std::string filter_attribute(std::string_view, std::string_view attribute, std::string_view value) {
  if (attribute.size() == 5 && lower_ascii(attribute) == "style") return filter_style(value);
  return std::string(value);
}

// Filters declaration by declaration: "Color: Red; background: url(x); top: 0" gives "Color: Red;
// top: 0". Tests run on a lowered copy, but the original spelling is what is kept. The backslash
// is banned because CSS escapes could spell the other banned words in a form the search would not
// find.
std::string filter_style(std::string_view value) {
  static constexpr std::array<std::string_view, 8> banned = {
      "url(", "expression(", "javascript:", "-moz-binding", "\\", "image-set(", "image(", "cross-fade("};
  std::string out;
  std::size_t start = 0;
  // With no semicolon left, start becomes size + 1 and ends the loop. A trailing semicolon leaves
  // start equal to size, which gives one more, empty piece that is skipped.
  while (start <= value.size()) {
    std::size_t semi = value.find(';', start);
    if (semi == std::string_view::npos) semi = value.size();
    std::string_view piece = text::trim_white_space(value.substr(start, semi - start));
    start = semi + 1;
    if (piece.empty()) continue;
    std::string copy = lower_ascii(piece);
    if (copy.front() == '@') continue;
    if (std::any_of(banned.begin(), banned.end(),
                    [&](std::string_view b) { return copy.find(b) != std::string::npos; }))
      continue;
    std::string_view whole = copy;
    std::size_t colon = whole.find(':');
    std::string_view property = text::trim_white_space(whole.substr(0, colon));
    std::string_view val = colon == std::string_view::npos ? std::string_view{} : text::trim_white_space(whole.substr(colon + 1));
    if (property == "position") {
      bool fixed = false;
      std::size_t i = 0;
      // Compares the value word by word, so "fixed !important" is dropped at its first word, while
      // "absolute" runs to the end and is kept. A byte that does not decode as UTF-8 advances by
      // one, so the loop still ends.
      while (i < val.size() && !fixed) {
        i = text::skip_white_space(val, i, val.size());
        std::size_t w = i;
        while (i < val.size()) {
          auto d = text::decode_utf8(val, i);
          if (d && text::is_white_space(d->code_point)) break;
          i += d ? d->length : 1;
        }
        fixed = val.substr(w, i - w) == "fixed";
      }
      if (fixed) continue;
    }
    if (!out.empty()) out += "; ";
    out += piece;
  }
  return out;
}

std::string sanitize_html(std::string_view html, AllowList list) {
  // One pass can leave a tree the parser would not build (an unwrapped
  // element may have shielded a block inside a <p>, or a link inside a link),
  // which reads back differently. Passes repeat until the output reads back
  // as itself; a page that never settles keeps only its text.
  constexpr int max_passes = 4;
  std::string out = sanitize_once(html, list);
  // One first pass and at most three more. Output that is already stable costs two passes, since
  // the second is what proves it.
  for (int pass = 1; pass < max_passes; ++pass) {
    std::string again = sanitize_once(out, list);
    if (again == out) return out;
    out = std::move(again);
  }
  // Reached when the fourth pass still changed something. The text is escaped again because
  // text_content yields plain characters, and a literal "<" would otherwise read back as markup.
  html::Document doc = html::parse_fragment(out);
  std::string text;
  html::append_escaped_text(text, doc.text_content(doc.root()));
  return text;
}

}  // namespace vorn::reading
