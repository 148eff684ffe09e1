// The DOM round trip. Not every tree the parser builds from arbitrary input can
// be written so that it reads back the same (nested forms, for one, are built
// but never written legibly), so the input is first normalised by one
// parse-and-serialise; from there, parse, serialise, parse gives the same tree.
// Before that, the fragment's tree must be the one the body of a page behind
// a doctype holds (fragments are mostly read in gumbo's fragment mode).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "platform/html.hpp"

namespace html = vorn::html;

namespace {

std::string dump(const html::Document& doc, html::NodeId scope) {
  std::string out;
  for (html::NodeId n = doc.next_in_order(scope, scope); n != html::no_node; n = doc.next_in_order(n, scope)) {
    out += std::to_string(doc.parent(n) == scope ? 0 : 1);
    out += static_cast<char>('0' + static_cast<int>(doc.kind(n)));
    out += static_cast<char>('0' + static_cast<int>(doc.ns(n)));
    out += doc.name(n);
    for (const auto& a : doc.attributes(n)) out += "\x01" + a.name + "=" + a.value;
    out += '\x02';
    out += std::to_string(doc.first_child(n) == html::no_node ? 0 : 1);
    out += '\n';
  }
  return out;
}
std::string dump(const html::Document& doc) { return dump(doc, doc.root()); }

// Gumbo 0.10 matches an end tag of an unknown element by "unknown" alone, so
// "</y>" closes an open <x>; a tree with such elements need not read back.
bool unknown_html_element(const html::Document& doc) {
  for (html::NodeId n = doc.next_in_order(doc.root(), doc.root()); n != html::no_node;
       n = doc.next_in_order(n, doc.root()))
    if (doc.is_element(n) && doc.ns(n) == html::Namespace::Html &&
        gumbo_tag_enum(doc.name(n).c_str()) == GUMBO_TAG_UNKNOWN)
      return true;
  return false;
}

// Gumbo 0.10 resets its insertion mode at an element named "html" as if it
// were the page's root, whatever its namespace: below a MathML or SVG "html"
// it may open a body of its own ("<math><html><mi><b><table>"), which a
// browser never does, so a tree holding such an element need not read back.
// The sanitiser keeps no MathML or SVG, so its output never holds one.
bool foreign_html_element(const html::Document& doc) {
  for (html::NodeId n = doc.next_in_order(doc.root(), doc.root()); n != html::no_node;
       n = doc.next_in_order(n, doc.root()))
    if (doc.is_element(n) && doc.ns(n) != html::Namespace::Html && doc.name(n) == "html") return true;
  return false;
}

// Two trees the HTML standard says no writing can reproduce: a form inside a
// form (built when the parser's form pointer is lost across some nestings, but
// never read from markup) and anything after a <plaintext> start (whose end
// tag is text).
bool unwritable(const html::Document& doc) {
  for (html::NodeId n = doc.next_in_order(doc.root(), doc.root()); n != html::no_node;
       n = doc.next_in_order(n, doc.root())) {
    if (doc.is_html(n, "plaintext")) return true;
    if (!doc.is_html(n, "form")) continue;
    for (html::NodeId p = doc.parent(n); p != html::no_node; p = doc.parent(p))
      if (doc.is_html(p, "form")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  html::Document parsed = html::parse_fragment(in);
  // A fragment, however it is read, is what the body of a standards-mode page holds.
  html::Document page = html::parse_document("<!DOCTYPE html><body>" + std::string(in));
  std::vector<html::NodeId> body = page.by_tag(page.root(), "body");
  if (body.empty() || dump(parsed) != dump(page, body.front())) {
    std::fprintf(stderr, "the fragment is not the page's body\nfragment: %s\npage:     %s\n",
                 html::serialize(parsed, parsed.root()).c_str(), html::serialize(page, page.root()).c_str());
    std::abort();
  }
  html::Document first = html::parse_fragment(html::serialize(parsed, parsed.root()));
  if (unwritable(first) || unknown_html_element(first) || foreign_html_element(first)) return 0;
  std::string written = html::serialize(first, first.root());
  html::Document second = html::parse_fragment(written);
  if (dump(first) != dump(second)) {
    std::fprintf(stderr, "round trip changed the tree\nwritten: %s\nagain:   %s\n", written.c_str(),
                 html::serialize(second, second.root()).c_str());
    std::abort();
  }
  return 0;
}
