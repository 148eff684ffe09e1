/*
 * Checks the HTML filters of the reading code from the smallest piece up: one style text, one
 * attribute, one URL, then whole fragments. The tables pair an input with the exact text expected
 * back, and a random test covers mixtures that no table lists. Sanitising a result again must
 * leave it unchanged, because output that a parser rebuilds differently would no longer be the
 * tree that was filtered. drop_local_sources is held to a further rule: HTML with no local source
 * must come back byte for byte.
 */
#include "core/reading/sanitize.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace vorn::reading;

namespace {
struct Case {
  const char* in;
  const char* out;
};
}  // namespace

TEST(FilterStyle, DropsDangerousDeclarationsAndKeepsTheRestAsWritten) {
  // A declaration is kept or dropped whole, and the kept ones are trimmed and joined with "; ".
  // Matching ignores case but the output keeps the case as written: "COLOR: Red;; font-size: 12px"
  // loses its empty middle piece and becomes "COLOR: Red; font-size: 12px".
  const Case cases[] = {
      {"color: red; background: URL(x.png)", "color: red"},
      {"POSITION : FIXED; top: 0", "top: 0"},
      {"position: sticky", "position: sticky"},
      {"position: fixed!important; left: 0", "position: fixed!important; left: 0"},
      {" ; ;; ", ""},
      {"@import 'x.css'", ""},
      {"COLOR: Red;; font-size: 12px", "COLOR: Red; font-size: 12px"},
      {"width: expression(alert(1)); height: 1px", "height: 1px"},
      {"background: url (x)", "background: url (x)"},  // plain substring tests
      {"-moz-binding: x; behavior: javascript:y", ""},
      // CSS escapes and the image functions that load from the network.
      {"background: \\75 rl(x); color: blue", "color: blue"},
      {"background-image: image-set('a.png' 1x)", ""},
      {"background-image: -webkit-image-set('a.png' 1x)", ""},
      {"background: image('a.png')", ""},
      {"background: cross-fade(a, b)", ""},
      {"\u3000margin: 0\u00a0", "margin: 0"},  // Unicode white space is trimmed
      {"font-family: \"A B\"; content: 'x'", "font-family: \"A B\"; content: 'x'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter_style(c.in), c.out) << c.in;
    // A second pass must change nothing, so trimming and joining have to produce text that splits
    // into the same declarations again.
    EXPECT_EQ(filter_style(filter_style(c.in)), filter_style(c.in)) << c.in;
  }
}

TEST(FilterAttribute, OnlyStyleIsTouched) {
  // The attribute name is matched without regard to case, so STYLE is filtered like style.
  EXPECT_EQ(filter_attribute("p", "STYLE", "color: red;; top: 0"), "color: red; top: 0");
  // The same characters in another attribute are plain text: neither the semicolon nor url( means
  // anything in a title.
  EXPECT_EQ(filter_attribute("p", "title", "a; url(x)"), "a; url(x)");
  EXPECT_EQ(filter_attribute("p", "lang", " zh "), " zh ");
}

TEST(UrlAllowed, SchemesAreReadAsTheUrlParserReadsThem) {
  // A colon makes a scheme only when what stands before it has the shape of one: in a/b:c and
  // ?q=a:b a slash or question mark comes first, so both are relative. The leading control
  // character and space of the last entry are stripped before the scheme is read.
  const char* allowed[] = {"https://x.org/a", "HTTP://x",   "mailto:a@b", "tel:1",  "/path:x", "?q=a:b",
                           "#frag",           "//host/x",   "a/b:c",      "",       "images/1.png",
                           "openpgp4fpr:ab",  "\x01 http://x"};
  // A URL parser removes tabs and line breaks inside the text and strips control characters and
  // spaces at its start, so java, tab, script: is still javascript:. The entry x:y shows that an
  // unknown scheme is refused as well: the check is a list of what may pass.
  const char* refused[] = {"javascript:alert(1)", "JavaScript:x",     "java\tscript:x", "java\nscript:x",
                           " javascript:x",       "\x01javascript:x", "javascript:x\x1f", "vbscript:x",
                           "data:text/html,x",    "data:image/png;base64,AA", "x:y", "file:///etc/passwd",
                           "jav&#x09;ascript:x" /* not decoded here: the parser does that */};
  for (const char* v : allowed) EXPECT_TRUE(url_allowed(v)) << v;
  for (const char* v : refused) {
    // The one entry with an ampersand is expected to pass, unlike its neighbours in this table, so
    // it is checked the other way round.
    if (std::string_view(v).find('&') != std::string_view::npos) {
      EXPECT_TRUE(url_allowed(v)) << v;  // "jav&" has no scheme shape: relative
      continue;
    }
    EXPECT_FALSE(url_allowed(v)) << v;
  }
}

TEST(SanitizeHtml, AllowListTable) {
  // Removing an element can change how the rest is parsed: without its tfoot the row stands
  // directly in the table, where a parser adds a tbody, so the output has one. Links get
  // rel="noopener noreferrer" whatever their own rel says, and a refused address takes away the
  // attribute but leaves the element and its text.
  const Case cases[] = {
      // Elements: kept, unwrapped, dropped with content.
      {"<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
      {"<style>p{}</style><font color=red>t</font>", "t"},
      {"<table><tfoot><tr><td>x</td></tr></tfoot></table>", "<table><tbody><tr><td>x</td></tr></tbody></table>"},
      {"<section lang=en title=t style='color: red' class=c id=i onclick=x()>s</section>",
       "<section lang=\"en\" title=\"t\" style=\"color: red\">s</section>"},
      {"<video src=v.mp4 poster=p.png controls autoplay><source src=a.webm type=video/webm></video>",
       "<video src=\"v.mp4\" poster=\"p.png\" controls=\"\"><source src=\"a.webm\" type=\"video/webm\"></video>"},
      {"<audio src=a.mp3 controls loop></audio>", "<audio src=\"a.mp3\" controls=\"\"></audio>"},
      {"<!-- c --><p>x<!--y--></p>", "<p>x</p>"},
      {"<div><iframe src=x></iframe><object data=x>o</object><embed src=x></div>", "<div>o</div>"},
      {"<input type=checkbox checked disabled>x", "x"},
      // URLs.
      {"<img src='data:image/png;base64,AA' alt=a>", "<img alt=\"a\">"},
      {"<img src='images/1.png' srcset='x 2x' onerror=x>", "<img src=\"images/1.png\">"},
      {"<a href='java&#9;script:alert(1)'>l</a>", "<a rel=\"noopener noreferrer\">l</a>"},
      {"<a href='java\nscript:alert(1)'>l</a>", "<a rel=\"noopener noreferrer\">l</a>"},
      {"<a href=' javascript:alert(1)'>l</a>", "<a rel=\"noopener noreferrer\">l</a>"},
      {"<a href='&#1;javascript:alert(1)'>l</a>", "<a rel=\"noopener noreferrer\">l</a>"},
      {"<a href='&#x6A;avascript&colon;alert(1)'>l</a>", "<a rel=\"noopener noreferrer\">l</a>"},
      {"<blockquote cite='vbscript:x'>q</blockquote><q cite=https://c>q</q>",
       "<blockquote>q</blockquote><q cite=\"https://c\">q</q>"},
      {"<a href='../x?a=1&amp;b=2' target=_blank rel=opener hreflang=en>l</a>",
       "<a href=\"../x?a=1&amp;b=2\" hreflang=\"en\" rel=\"noopener noreferrer\">l</a>"},
      {"<a href=\"mailto:a@b\">m</a>", "<a href=\"mailto:a@b\" rel=\"noopener noreferrer\">m</a>"},
      // Foreign content is unwrapped; its style and script go with their text.
      {"<svg><style>@import 'x'</style><a xlink:href=javascript:x><text>t</text></a></svg>", "t"},
      {"<math><mtext><p>m</p></mtext></math>", "<p>m</p>"},
      // Escaping of what stays.
      {"<p title='a\"b'>1 &lt; 2 &amp;&nbsp;3</p>", "<p title=\"a&quot;b\">1 &lt; 2 &amp;&nbsp;3</p>"},
  };
  for (const Case& c : cases) {
    std::string out = sanitize_html(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // The output must also be what the sanitiser makes of itself; this catches escaping done
    // twice, such as &amp; growing into &amp;amp;.
    EXPECT_EQ(sanitize_html(out), out) << c.in;
  }
}

// The web view loads pictures and media on its own, so a source on a local
// or private host would make the reader itself contact the LAN or loopback:
// such a source goes, as the browser would read it (after entity decoding,
// URL clean-up and resolution, scheme-relative too); links stay.
TEST(SanitizeHtml, SourcesOnLocalHostsAreDropped) {
  const Case cases[] = {
      {"<img src='http://192.168.1.1/cgi?x=1' alt=a>", "<img alt=\"a\">"},
      {"<img src='http://127.0.0.1:5173/a.png'>", "<img>"},
      {"<img src='HTTPS://LOCALHOST./a.png'>", "<img>"},
      {"<img src='//10.0.0.8/a.png'>", "<img>"},
      {"<img src='\\\\10.0.0.8/a.png'>", "<img>"},
      {"<img src='http:192.168.0.9/a.png'>", "<img>"},
      {"<img src='https:192.168.0.9/a.png'>", "<img>"},
      {"<img src=' http://[::ffff:7f00:1]/a.png '>", "<img>"},
      {"<img src='http://0x7f.1/a.png'>", "<img>"},
      {"<img src='http://&#49;92.168.1.1/a.png'>", "<img>"},
      {"<img src='http://printer.local/a.png'>", "<img>"},
      {"<img src='ftp://192.168.1.1/a.png'>", "<img>"},
      {"<video src='http://10.1.1.1/v.mp4' poster='http://169.254.169.254/p.png' controls></video>",
       "<video controls=\"\"></video>"},
      {"<audio src='http://[fd00::1]/a.mp3'></audio><video><source src='http://100.64.0.1/v.webm'></video>",
       "<audio></audio><video><source></video>"},
      // Kept: public hosts, relative sources, links to anywhere.
      {"<img src='https://cdn.example.com/a.png'>", "<img src=\"https://cdn.example.com/a.png\">"},
      {"<img src='http://172.32.0.1/a.png'>", "<img src=\"http://172.32.0.1/a.png\">"},
      {"<img src='images/1.png'><img src='/a/b.png'><img src='a.png?x=1'>",
       "<img src=\"images/1.png\"><img src=\"/a/b.png\"><img src=\"a.png?x=1\">"},
      {"<a href='http://192.168.1.1/'>router</a>",
       "<a href=\"http://192.168.1.1/\" rel=\"noopener noreferrer\">router</a>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_html(c.in), c.out) << c.in;
    // The list for notes must give the same results, so the choice of list does not open a way to
    // local hosts.
    EXPECT_EQ(sanitize_html(c.in, AllowList::Note), c.out) << c.in;
  }
}

TEST(DropLocalSources, LeavesCleanHtmlAsItIsAndCleansTheRest) {
  // What the display path does to stored HTML: nothing at all to HTML
  // without such a source, not even a re-serialisation.
  for (const std::string clean : {"<p title='t'>a<img src='images/1.png'><input type=checkbox checked></p>",
                                   "<p>src=http://10.0.0.1/ in text</p><img SRC = https://cdn.example/a.png>",
                                   "<img src=\"a.png?x=1&amp;y=2\">"}) {
    // The second text would show a re-serialisation at once: its upper-case SRC, the spaces around
    // the equals sign and the missing quotes would all be normalised. Its first half has src= in
    // running text, which is no attribute and must not count.
    EXPECT_EQ(drop_local_sources(clean), clean);
  }
  // &sol; is a slash and &#49; the digit 1, so a plain search of the raw text for a local address
  // would miss these sources; the values have to be decoded before the host is judged.
  const Case cases[] = {
      {"<p>x <img src=\"http://192.168.1.1/a.png\" alt=\"a\"> <video poster=\"//127.0.0.1/p\" controls=\"\"></video></p>",
       "<p>x <img alt=\"a\"> <video controls=\"\"></video></p>"},
      {"<img src=\"http://&#49;92.168.1.1/a.png\">", "<img>"},
      {"<img SRC = 'http:&sol;&sol;10.0.0.1/a.png'>", "<img>"},
      {"<img src=http://[::1]/a.png alt=a>", "<img alt=\"a\">"},
  };
  for (const Case& c : cases) EXPECT_EQ(drop_local_sources(c.in), c.out) << c.in;
}

// In the last input, unwrapping the object leaves a line break right after the pre tag, and a
// parser drops a line break in that place. The sanitiser therefore has to go on until its text
// reads back as itself.
TEST(SanitizeHtml, UnwrappingThatWouldReadBackDifferentlyIsSettled) {
  // The removed element shielded a block in a paragraph, a link in a link, a
  // table cell's text: one pass writes what a parser would rebuild otherwise.
  const char* inputs[] = {
      "<p><object><div>x</div></object></p>",
      "<a href=1><object><a href=2>y</a></object></a>",
      "<table><tr><td><template><p>x</template></td></tr></table>",
      "<ul><marquee><li>a</li></marquee></ul><p><applet><h1>h</h1></applet>",
      "<p><svg><foreignObject><div>f</div></foreignObject></svg></p>",
      "<pre><object>\nx</object></pre>",
  };
  for (const char* in : inputs) {
    std::string out = sanitize_html(in);
    EXPECT_EQ(sanitize_html(out), out) << in;
    EXPECT_EQ(out.find("object"), std::string::npos) << in;
  }
  // With the object gone, the div would sit in the paragraph. A parser closes the p when the div
  // opens, and the leftover closing tag then makes an empty p of its own, which gives this text.
  EXPECT_EQ(sanitize_html("<p><object><div>x</div></object></p>"), "<p></p><div>x</div><p></p>");
}

TEST(SanitizeHtml, NoteListKeepsTaskBoxesAndTheReadingListDoesNot) {
  // The closing slash goes from the output because void elements are written without one.
  const char* box = "<ul><li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li></ul>";
  EXPECT_EQ(sanitize_html(box, AllowList::Note),
            "<ul><li><input type=\"checkbox\" checked=\"\" disabled=\"\"> done</li></ul>");
  EXPECT_EQ(sanitize_html(box), "<ul><li> done</li></ul>");
  // An input of another type stays under the note list too, but stripped of the attributes that
  // would load a picture or name a target to submit to.
  EXPECT_EQ(sanitize_html("<input type=image src=x formaction=y>", AllowList::Note), "<input type=\"image\">");
}

TEST(SanitizeHtml, OutputIsAFixedPointOverRandomMarkup) {
  // Random soup of the constructs that make parsers disagree with themselves.
  const char* pieces[] = {"<p>",     "</p>",     "<a href=x>", "</a>",     "<table>", "<tr>",    "<td>",
                          "</table>", "<object>", "</object>",  "<div>",    "<svg>",   "<math>",  "<mi>",
                          "<style>",  "<script>", "<template>", "</template>", "<noscript>", "<li>", "<ul>",
                          "<pre>\n",  "<textarea>", "<b>",      "</b>",     "<i>",     "x",       "&amp;",
                          "<!--",     "-->",      "<h1>",       "<form>",   "<select>", "<option>", "\"",
                          "<img src=a>", "<foreignObject>", "<desc>", "<caption>", "<col>", "<br>", "</br>",
                          "<frameset>", "<plaintext>", "<xmp>", "<iframe>", "<dd>", "<button>", "<marquee>"};
  // A fixed seed with a generator whose sequence the C++ standard defines gives the same inputs in
  // each run, so a failing round can be repeated.
  std::mt19937 rng(20240521);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    // Between 1 and 24 pieces; tags are left open, closed twice or nested wrongly as chance has
    // it.
    int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) in += pieces[rng() % std::size(pieces)];
    std::string out = sanitize_html(in);
    // Stops at the first failing input, since later rounds would add little but noise.
    ASSERT_EQ(sanitize_html(out), out) << in;
  }
}
