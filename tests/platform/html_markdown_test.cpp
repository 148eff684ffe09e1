/*
 * Checks the HTML to Markdown converter in two ways. Small snippets are converted and compared
 * with the exact Markdown expected. Whole pages are converted, rendered back to HTML and parsed
 * again, and both trees are reduced to a text outline that has to be equal, so wording and spacing
 * may differ while the structure may not. Further tests cover unsafe link addresses and very deep
 * nesting.
 */
#include "platform/html_markdown.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/html.hpp"
#include "platform/markdown_html.hpp"

namespace html = vorn::html;
using html::NodeId;

namespace {

// Converts from the root of a parsed fragment, so snippets need no html or body element. With the
// default options unsafe addresses are kept.
std::string md(std::string_view in, html::MarkdownOptions options = {}) {
  auto doc = html::parse_fragment(in);
  return html::to_markdown(doc, doc.root(), options);
}

// Reduces each run of whitespace to one space and drops it at both ends, so line breaks in the
// source do not count as differences: " a \n b " becomes "a b".
std::string collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      // The space is only noted here and written before the next visible character. A run at the
      // end is thus never written, and one at the start is not even noted.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The structure the converter must keep: headings with their text, lists with
// their kind, start and nesting, tables cell by cell, code blocks with their
// language and text.
std::string structure(const html::Document& doc, NodeId scope) {
  std::string out;
  // The language class may sit on the `pre` or on the `code` inside it, so both are tried. A class
  // of "language-js" gives "js", and a block without such a class gives an empty string.
  auto lang = [&](NodeId pre) {
    for (NodeId n : {pre, doc.first_child(pre)}) {
      if (n == html::no_node || !doc.is_element(n)) continue;
      if (const std::string* c = doc.attribute(n, "class")) {
        for (std::string_view p : {"language-", "lang-"})
          if (auto at = c->find(p); at != std::string::npos) return c->substr(at + p.size());
      }
    }
    return std::string();
  };
  // Walks the tree in document order, starting after `scope` itself. Elements whose whole text has
  // been written are skipped with their children, while lists are entered so that nested items
  // show up in order.
  for (NodeId n = doc.next_in_order(scope, scope); n != html::no_node;) {
    bool skip = false;
    if (doc.is_element(n) && doc.ns(n) == html::Namespace::Html) {
      const std::string& name = doc.name(n);
      // Testing the digit keeps `hr`, which also has two letters, from being taken for a heading.
      if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
        out += name + ":" + collapse(doc.text_content(n)) + "\n";
        skip = true;
      } else if (name == "ul" || name == "ol") {
        // Each list around this one indents it by two spaces, and a start number is appended, so a
        // list starting at nine appears as "ol@9".
        int depth = 0;
        for (NodeId p = doc.parent(n); p != html::no_node; p = doc.parent(p))
          depth += doc.is_html(p, "ul") || doc.is_html(p, "ol");
        const std::string* start = doc.attribute(n, "start");
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + name + (start ? "@" + *start : "") + "\n";
      } else if (name == "li") {
        // Only the presence of an item is recorded. Its text is not compared, apart from headings,
        // tables and code blocks inside it.
        out += "li\n";
      } else if (name == "tr") {
        out += "tr";
        for (NodeId c = doc.first_child(n); c != html::no_node; c = doc.next_sibling(c))
          if (doc.is_html(c, "td") || doc.is_html(c, "th")) out += fmt::format("|{}", collapse(doc.text_content(c)));
        out += "\n";
        skip = true;
      } else if (name == "pre") {
        // Rendered code blocks end with a newline that the source page may not have, so trailing
        // ones are removed on both sides.
        std::string text = doc.text_content(n);
        while (text.ends_with('\n')) text.pop_back();
        out += "pre(" + lang(n) + "):" + text + "\n";
        skip = true;
      }
    }
    n = doc.next_in_order(n, scope, skip);
  }
  return out;
}

// A file that cannot be opened gives an empty string, which the calling test checks for.
std::string read_page(const char* name) {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/tests/support/html_pages/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(HtmlToMarkdown, BlocksAndInlines) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Some results follow from how Markdown is read back. A code span is fenced with more backticks
  // than it contains, and padded with spaces where its text starts or ends with a backtick or a
  // space, since one space on each side is removed in reading. Nested blocks are indented by the
  // width of the marker above them: two columns under "- " but four under "10. ". Headings, links
  // and strikethroughs without text disappear.
  const Case cases[] = {
      {"<h1>A <em>b</em></h1><h3>c</h3><h2> </h2>", "# A *b*\n\n### c\n"},
      {"<p>one\n   two</p><p>three<br>four<br></p>", "one two\n\nthree\\\nfour\n"},
      {"<b>bold</b> <i> it </i><del>x</del><s></s>", "**bold** *it* ~~x~~\n"},
      {"<code>a`b</code> <code>``</code> <code> x </code>", "``a`b`` ``` `` ``` `  x  `\n"},
      {"<pre class='language-js'>let a = `x`;\n  b();\n</pre>", "```js\nlet a = `x`;\n  b();\n```\n"},
      {"<pre><code class='lang-md'>```\ninner\n```</code></pre>", "````md\n```\ninner\n```\n````\n"},
      {"<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "- a\n  - b\n- c\n"},
      {"<ol start=9><li>nine<li>ten<ol><li>x</ol></ol>", "9. nine\n10. ten\n    1. x\n"},
      {"<ul><li><p>p1</p><p>p2</p></li><li></li></ul>", "- p1\n\n  p2\n-\n"},
      {"<blockquote><p>q1</p><blockquote>q2</blockquote></blockquote>", "> q1\n> >\n> > q2\n"},
      {"<a href='/x y(1)'>link</a> <a>plain</a> <a href=u></a>", "[link](/x%20y%281%29) plain\n"},
      {"<img src='a b).png' alt='x [y]' title=t>", "![x \\[y\\]](a%20b%29.png)\n"},
      {"<p>a</p><hr><p>b</p>", "a\n\n---\n\nb\n"},
      {"<table><tr><th>h|1</th><th>h2</th></tr><tr><td>c</td></tr></table>", "| h\\|1 | h2 |\n| --- | --- |\n| c |  |\n"},
      {"<figure><img src=f.png alt=F><figcaption>Cap</figcaption></figure>", "![F](f.png)\n\nCap\n"},
      // Text that would read as Markdown is escaped; nothing else.
      {"<p># no * _ [a] `c` ~s~ &lt;b&gt; a\\b &amp;copy; 3 &gt; 2</p>",
       "\\# no \\* \\_ \\[a\\] \\`c\\` \\~s\\~ \\<b> a\\\\b \\&copy; 3 > 2\n"},
      {"<p>- a</p><p>+ b</p><p>1. c</p><p>2) d</p><p>&gt; e</p><p>= f</p>",
       "\\- a\n\n\\+ b\n\n1\\. c\n\n2\\) d\n\n\\> e\n\n\\= f\n"},
      {"<div>x<script>s()</script><style>p{}</style><!--c--><svg><text>t</text></svg></div>y", "x\n\ny\n"},
      {"<ul><li><pre>code</pre></li></ul>", "- ```\n  code\n  ```\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(md(c.in), c.out) << c.in;
}

TEST(HtmlToMarkdown, UnsafeAddressesAreDroppedWhenAsked) {
  // The schemes are disguised by a tab, a leading space and mixed case. A refused link leaves its
  // text behind, while a refused image goes entirely, with its alternative text. Data addresses
  // pass only for an image type used in an image.
  const char* in =
      "<a href='java\tscript:x()'>j</a> <a href=' VBScript:x'>v</a> <a href='data:text/html,x'>d</a> "
      "<img src='data:image/png;base64,AA' alt=ok><img src='data:text/html,x' alt=bad><img src='javascript:x' alt=js>"
      "<a href='https://ok'>h</a>";
  EXPECT_EQ(md(in, {.drop_unsafe_urls = true}), "j v d ![ok](data:image/png;base64,AA)[h](https://ok)\n");
  EXPECT_NE(md(in).find("[j](javascript:x%28%29)"), std::string::npos);  // tab removed, kept by default
}

TEST(HtmlToMarkdown, CmarkReadsBackTheStructureOfRealPages) {
  for (const char* page : {"article.html", "docs.html", "news.html"}) {
    std::string source = read_page(page);
    ASSERT_FALSE(source.empty()) << page;
    html::Document doc = html::parse_document(source);
    NodeId body = doc.by_tag(doc.root(), "body").at(0);
    std::string markdown = html::to_markdown(doc, body);
    // Tables and strikethrough are extensions to plain Markdown. Without the first, tables would
    // come back as paragraphs and the outlines would differ.
    std::string rendered = vorn::markdown::render_html(markdown, {.tables = true, .strikethrough = true});
    html::Document back = html::parse_fragment(rendered);
    // One scope is a fragment root and the other a body element. That does not matter, because the
    // outline leaves out the scope itself.
    EXPECT_EQ(structure(back, back.root()), structure(doc, body)) << page << "\n" << markdown;
  }
}

TEST(HtmlToMarkdown, DeepNestingIsFlattenedNotOverflowed) {
  std::string in;
  // This opens 6000 nested elements and closes none, leaving that to the parser. A converter that
  // went one call deeper for each level could run out of stack, so all that is asked is that it
  // returns and keeps the text.
  for (int i = 0; i < 3000; ++i) in += "<blockquote><div>";
  in += "deep";
  std::string out = md(in);
  EXPECT_NE(out.find("deep"), std::string::npos);
}
