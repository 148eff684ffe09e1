/*
 * Checks the two escapers, the reference decoder and the tag stripper, which builds on decoding,
 * by comparing exact strings.
 */
#include "core/reading/html_text.hpp"

#include <gtest/gtest.h>

using namespace vorn::reading;

TEST(HtmlText, EscapesReplaceInOrderAndLeaveQuotesAsTheyAre) {
  // The ampersand has to be replaced first; done last, it would turn a fresh "&lt;" into
  // "&amp;lt;".
  EXPECT_EQ(escape_html_text("a&b<c>\"d'"), "a&amp;b&lt;c&gt;\"d'");
  EXPECT_EQ(escape_html_attr("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
  EXPECT_EQ(escape_html_text("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape_html_text(""), "");
}

TEST(HtmlText, DecodingKnowsSixReferencesAndRunsThemOneAfterAnother) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"&amp;lt;", "<"},  // "&amp;" first, so the result is decoded again
      {"&lt;b&gt; &quot;x&quot; &#39;y&#39;", "<b> \"x\" 'y'"},
      {"a&nbsp;b", "a b"},
      {"&#x27; &copy; &#60; &AMP;", "&#x27; &copy; &#60; &AMP;"},  // nothing else is decoded
      {"&amp;amp;", "&amp;"},  // one pass only
      {"&", "&"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_html_entities(c.in), c.out) << c.in;
}

TEST(HtmlText, HtmlToTextDropsTagsDecodesAndCollapses) {
  EXPECT_EQ(html_to_text("<p>a</p><p>b</p>"), "a b");
  EXPECT_EQ(html_to_text(""), "");
  EXPECT_EQ(html_to_text("x<br\n/>y<!-- c\n -->z"), "x y z");
  EXPECT_EQ(html_to_text("1 <> 2 and 3 < 4"), "1 <> 2 and 3 < 4");  // "<>" and an open "<" are text
  // Tags are dropped before decoding, so the "<b>" that decoding produces stays as text. The wide
  // space and the no-break space both end up as one plain space.
  EXPECT_EQ(html_to_text("a&amp;lt;b&gt;\u3000c\u00a0d"), "a<b> c d");
  EXPECT_EQ(html_to_text("<script>var a = 1;</script>T"), "var a = 1; T");
}
