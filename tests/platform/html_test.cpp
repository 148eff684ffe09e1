#include "platform/html.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace html = vorn::html;
using html::NodeId;

namespace {

// One line per node below `scope`, indented by depth: the shape a round trip
// must keep.
std::string dump(const html::Document& doc, NodeId scope) {
  std::string out;
  for (NodeId n = doc.next_in_order(scope, scope); n != html::no_node; n = doc.next_in_order(n, scope)) {
    int depth = 0;
    for (NodeId p = doc.parent(n); p != scope; p = doc.parent(p)) ++depth;
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    switch (doc.kind(n)) {
      case html::NodeKind::Element:
        out += (doc.ns(n) == html::Namespace::Svg ? "svg " : doc.ns(n) == html::Namespace::MathMl ? "math " : "");
        out += "<" + doc.name(n);
        for (const auto& a : doc.attributes(n)) out += " " + a.name + "=[" + a.value + "]";
        out += ">";
        break;
      case html::NodeKind::Text: out += "\"" + doc.text(n) + "\""; break;
      case html::NodeKind::Comment: out += "<!--" + doc.text(n) + "-->"; break;
      case html::NodeKind::Doctype: out += "<!DOCTYPE " + doc.name(n) + ">"; break;
      case html::NodeKind::Root: break;
    }
    out += "\n";
  }
  return out;
}
std::string dump(const html::Document& doc) { return dump(doc, doc.root()); }

std::string fragment(std::string_view in) {
  auto doc = html::parse_fragment(in);
  return html::serialize(doc, doc.root());
}

}  // namespace

TEST(HtmlParse, FragmentsAreBuiltAsABrowserBuildsThemInsideADiv) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"<p>a<div>b", "<p>a</p><div>b</div>"},
      {"<table><tr><td>x</table>", "<table><tbody><tr><td>x</td></tr></tbody></table>"},
      {"<table>x<tr><td>y", "x<table><tbody><tr><td>y</td></tr></tbody></table>"},  // foster parenting
      {"<b><p>x</b>y", "<b></b><p><b>x</b>y</p>"},                                 // adoption agency
      {"<li>a<li>b", "<li>a</li><li>b</li>"},
      {"</p>", "<p></p>"},
      {"<body><html>x", "x"},  // no second body in a fragment
      {"<svg><foreignobject><p>x</p></foreignobject></svg>", "<svg><foreignObject><p>x</p></foreignObject></svg>"},
      {"<svg><p>out", "<svg></svg><p>out</p>"},  // HTML breaks out of foreign content
      {"<noscript><b>x</b></noscript>", "<noscript><b>x</b></noscript>"},
      {"<template><td>x</td></template>", "<template><td>x</td></template>"},
      {"<math><mi><style><img></style></mi></math>", "<math><mi><style><img></style></mi></math>"},
      {"<![CDATA[x]]>", "<!---[CDATA[x]]-->"},
      {"<svg><![CDATA[b]]></svg><table><math><mi></><![CDATA[d]]>\n", "<svg><!---[CDATA[b]]--></svg><math><mi><!---[CDATA[d]]-->\n</mi></math><table></table>"},  // CDATA: see parse
      {"<textarea><b>&amp;</textarea>", "<textarea>&lt;b&gt;&amp;</textarea>"},
  };
  for (const Case& c : cases) EXPECT_EQ(fragment(c.in), c.out) << c.in;
}

TEST(HtmlParse, AFragmentIsWhatTheBodyOfAStandardsModePageHolds) {
  // Fragments are read in place where that gives the same tree, and behind a
  // doctype and <body> where it would not (HTML inside SVG or MathML, a
  // comment after a page's end tags); either way the tree is the body's.
  const char* inputs[] = {
      "<p>a<table><tr><td>b</table>c",
      "<b><p>x</b>y<i>z",
      "<table></table>x<select><option>a</select>b<template><tr></template>c",
      "\n  <title>t</title><meta charset=utf-8><style>p{}</style>lead",
      "<body a=1><html b=2><head>x<frameset><!DOCTYPE html>y",
      "<form><form><li>a<dd>b</form>",
      "<svg><p>out", "<math><mi></mi><b>x</b></math>", "<svg><font color=red>x</font></svg>",
      "<svg><font>in</font><path d=M0/></svg>", "<svg><desc><p>in</p></desc><b>out</b></svg>",
      "<svg><foreignObject><svg><img src=x></svg></foreignObject></svg>",
      "<math><annotation-xml encoding=text/html><p>y</p></annotation-xml><mi><div>z</div></mi></math>",
      "<SVG><TABLE>", "<svg><body x=1><head>",
      "a</body><!--c-->b", "x</HTML ><!--c--> y", "<table><tr><td>a</body>b</table><!--c-->",
      "<p>a</body>\n</html>b<i>c", "a</body><?pi>b</ x>c<!x>", "a</body>b</>c",
      "<svg><![CDATA[x]]><p>y</svg>", "<textarea>\nx</textarea><plaintext><b>",
      // Foreign content that reads alike in place, and markup that only looks like it.
      "<svg viewBox='0 0 1 1'><title>t</title><g><path d=M0/><svg/></g><!-- </svg><p> --></svg><p>after",
      "<svg><a title='</svg><p>'><desc>d<b>x</b></desc></a></svg>", "<svg/><p>x<math><mi>y</mi></math>",
      "<script>'<svg><a title=\"'</script><svg><p>\"x</svg>", "<svg><circle r=1 /><b>", "<svg><path",
      "<svg><head><title><table><table></body>",  // gumbo's fragment mode fails an assertion here

  };
  for (const char* in : inputs) {
    auto doc = html::parse_fragment(in);
    auto page = html::parse_document(std::string("<!DOCTYPE html><body>") + in);
    auto body = page.by_tag(page.root(), "body");
    ASSERT_FALSE(body.empty()) << in;
    EXPECT_EQ(dump(doc), dump(page, body[0])) << in;
  }
}

TEST(HtmlParse, AFragmentIsInNoQuirksModeWhateverMemoryItGets) {
  // Gumbo never sets the quirks mode of a fragment's document; a block that
  // happened to hold 1 there would put a <table> inside an open <p>. Leave
  // freed memory full of 1s for the parser to be handed.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<std::uint32_t[]>> blocks;
    for (int i = 0; i < 256; ++i) {
      blocks.emplace_back(new std::uint32_t[4096]);
      std::fill_n(blocks.back().get(), 4096, 1u);
    }
    blocks.clear();
    EXPECT_EQ(fragment("<p>a<table><tr><td>b</table>"), "<p>a</p><table><tbody><tr><td>b</td></tr></tbody></table>");
  }
}

TEST(HtmlParse, DocumentsGetHtmlHeadBodyAndKeepTheDoctype) {
  auto doc = html::parse_document("<!doctype html><title>T</title><p class='x'>a");
  EXPECT_EQ(html::serialize(doc, doc.root()),
            "<!DOCTYPE html><html><head><title>T</title></head><body><p class=\"x\">a</p></body></html>");
  auto body = doc.by_tag(doc.root(), "body");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(html::serialize_children(doc, body[0]), "<p class=\"x\">a</p>");
}

TEST(HtmlSerialize, AttributesAreDoubleQuotedAndTextAndValuesEscaped) {
  // Entities are decoded by the parser and written back with the serialiser's
  // own escapes: "&", U+00A0 and '"' in values; "&", U+00A0, "<" and ">" in text.
  EXPECT_EQ(fragment("<a title='a&quot;b&nbsp;<>&#39;' data-x=1 hidden>&lt;&amp;&nbsp;&gt;\"'</a>"),
            "<a title=\"a&quot;b&nbsp;<>'\" data-x=\"1\" hidden=\"\">&lt;&amp;&nbsp;&gt;\"'</a>");
  EXPECT_EQ(fragment("<img src=a.png><br/><input disabled><hr>x"), "<img src=\"a.png\"><br><input disabled=\"\"><hr>x");
  // Raw text is written as it is; the parser's eaten line feed after <pre> comes back.
  EXPECT_EQ(fragment("<style>a>b{}</style><script>if(a<b&&c)x()</script>"),
            "<style>a>b{}</style><script>if(a<b&&c)x()</script>");
  EXPECT_EQ(fragment("<pre>\n\nx</pre>"), "<pre>\n\nx</pre>");
  EXPECT_EQ(fragment("<!--c--><p>x</p>"), "<!--c--><p>x</p>");
}

TEST(HtmlSerialize, ParseSerialiseParseKeepsTheTree) {
  const char* inputs[] = {
      "<p>a&amp;b<br>c</p><pre>\n\nindented\n  code</pre><textarea>\nkeep</textarea>",
      "<table><caption>c</caption><colgroup><col span=2></colgroup><tr><th scope=col>h<td>d</table>",
      "<ul><li>a<ul><li>b</ul><li>c</ul><ol start=3><li>x</ol>",
      "<svg viewBox='0 0 1 1'><a xlink:href='#x'><circle r=1 /></a><foreignObject><div>h</div></foreignObject></svg>",
      "<math><mi>x</mi><annotation-xml encoding='text/html'><p>y</p></annotation-xml></math>",
      "<select><option>a<option>b</select><form><input name=q></form>",
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
      "<style>p > a { color: red }</style><script>\"</script>\"</script>",
      "x&nbsp;y &lt;tag&gt; <a href='?a=1&b=2'>l</a><!-- note -->",
      "<template><tr><td>t</template><dl><dt>a<dd>b</dl>",
  };
  for (const char* in : inputs) {
    auto first = html::parse_fragment(in);
    auto again = html::parse_fragment(html::serialize(first, first.root()));
    EXPECT_EQ(dump(again), dump(first)) << in;
  }
}

TEST(HtmlDom, InsertRemoveMoveUnwrapAndRename) {
  auto doc = html::parse_fragment("<div id=a><p>one</p><p>two</p></div><div id=b></div>");
  NodeId a = doc.by_id(doc.root(), "a");
  NodeId b = doc.by_id(doc.root(), "b");
  auto ps = doc.by_tag(doc.root(), "p");
  ASSERT_EQ(ps.size(), 2u);

  doc.append_child(b, ps[0]);  // a move: detached from a first
  EXPECT_EQ(html::serialize(doc, doc.root()), "<div id=\"a\"><p>two</p></div><div id=\"b\"><p>one</p></div>");
  doc.insert_before(b, ps[1], ps[0]);
  EXPECT_EQ(html::serialize(doc, b), "<div id=\"b\"><p>two</p><p>one</p></div>");
  EXPECT_EQ(doc.first_child(a), html::no_node);

  NodeId em = doc.create_element("em");
  doc.append_child(em, doc.create_text("new & <text>"));
  doc.insert_before(ps[0], em, doc.first_child(ps[0]));
  doc.rename(ps[1], "h2");
  doc.unwrap(ps[0]);
  EXPECT_EQ(html::serialize(doc, b), "<div id=\"b\"><h2>two</h2><em>new &amp; &lt;text&gt;</em>one</div>");
  EXPECT_EQ(doc.text_content(b), "twonew & <text>one");

  doc.remove(b);
  doc.remove(a);
  EXPECT_EQ(html::serialize(doc, doc.root()), "");
  doc.unwrap(em);  // a detached node: nothing happens
}

TEST(HtmlDom, AttributesAndQueries) {
  auto doc = html::parse_fragment(
      "<div class=' note  big' data-k=v><span class=notes>x</span><a id=l href=h class=big>y</a></div>");
  auto big = doc.by_class(doc.root(), "big");
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(doc.name(big[0]), "div");
  EXPECT_TRUE(doc.by_class(doc.root(), "note").size() == 1);  // whole words only
  EXPECT_EQ(doc.by_attribute(doc.root(), "data-k").size(), 1u);
  EXPECT_EQ(doc.by_attribute(doc.root(), "href", "h").size(), 1u);
  EXPECT_TRUE(doc.by_attribute(doc.root(), "href", "x").empty());
  EXPECT_EQ(doc.by_id(doc.root(), "nope"), html::no_node);

  NodeId a = doc.by_id(doc.root(), "l");
  doc.set_attribute(a, "href", "new\"");
  doc.set_attribute(a, "rel", "noopener");
  EXPECT_TRUE(doc.remove_attribute(a, "id"));
  EXPECT_FALSE(doc.remove_attribute(a, "id"));
  EXPECT_EQ(html::serialize(doc, a), "<a href=\"new&quot;\" class=\"big\" rel=\"noopener\">y</a>");
  ASSERT_NE(doc.attribute(a, "rel"), nullptr);
  EXPECT_EQ(*doc.attribute(a, "rel"), "noopener");
}

TEST(HtmlParse, DeepNestingNeitherRecursesNorLosesNodes) {
  // Gumbo's own tree destructor and a recursive serialiser would run out of
  // stack here.
  constexpr int depth = 200000;
  std::string in;
  for (int i = 0; i < depth; ++i) in += "<span>";
  in += "x";
  auto doc = html::parse_fragment(in);
  EXPECT_EQ(doc.size(), static_cast<std::size_t>(depth) + 2);
  std::string out = html::serialize(doc, doc.root());
  EXPECT_EQ(out.size(), in.size() + depth * std::string("</span>").size());
  EXPECT_EQ(doc.text_content(doc.root()), "x");
  // HTML inside SVG: the fragment is read a second time, and its first tree
  // is dropped without gumbo's recursive destructor.
  auto foreign = html::parse_fragment("<svg><p>" + in);
  EXPECT_EQ(foreign.size(), static_cast<std::size_t>(depth) + 4);
  EXPECT_EQ(foreign.name(foreign.first_child(foreign.root())), "svg");
  // A whole page: html, head and body around the same spans.
  auto page = html::parse_document(in);
  EXPECT_EQ(page.size(), static_cast<std::size_t>(depth) + 5);
  EXPECT_EQ(page.text_content(page.root()), "x");
}

TEST(HtmlParse, InvalidUtf8AndNulBytesAreReplacedNotFatal) {
  std::string in = "<p title=\"a\xff\">b\xc3</p>";
  in += std::string("<svg>\0</svg>", 12);
  auto out = fragment(in);
  EXPECT_EQ(out, "<p title=\"a\xEF\xBF\xBD\">b\xEF\xBF\xBD</p><svg>\xEF\xBF\xBD</svg>");
  // NUL bytes in attribute names, the first one too, and what is written reads back.
  constexpr char kNames[] = "<s \0=1 \0x=2 a\0=3>";
  std::string names(kNames, sizeof kNames - 1);
  EXPECT_EQ(fragment(names), "<s \xEF\xBF\xBD=\"1\" \xEF\xBF\xBDx=\"2\" a\xEF\xBF\xBD=\"3\"></s>");
  EXPECT_EQ(fragment(fragment(names)), fragment(names));
}
