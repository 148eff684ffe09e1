/*
 * Renders small Markdown texts to HTML and searches the output for fragments, showing that each
 * extension acts only when its option is set and that raw HTML comes through unescaped.
 */
#include "platform/markdown_html.hpp"

#include <gtest/gtest.h>

namespace md = vorn::markdown;

TEST(MarkdownHtml, ExtensionsAreOnlyThoseAskedFor) {
  // One sample per extension, so the three renders below differ only in their options.
  const char* text = "| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~\n\n- [x] done\n\nx[^1]\n\n[^1]: note\n";
  std::string plain = md::render_html(text, {});
  EXPECT_EQ(plain.find("<table>"), std::string::npos);
  EXPECT_EQ(plain.find("<del>"), std::string::npos);
  EXPECT_EQ(plain.find("checkbox"), std::string::npos);

  std::string note = md::render_html(text, {.tables = true, .strikethrough = true, .tasklist = true});
  EXPECT_NE(note.find("<td>1</td>"), std::string::npos);
  EXPECT_NE(note.find("<del>gone</del>"), std::string::npos);
  EXPECT_NE(note.find("<input type=\"checkbox\" checked=\"\" disabled=\"\" /> done"), std::string::npos);
  // The input holds "note" but not "footnote", so a match could come only from generated footnote
  // markup.
  EXPECT_EQ(note.find("footnote"), std::string::npos);

  std::string knowledge = md::render_html(text, {.tables = true, .strikethrough = true, .footnotes = true});
  EXPECT_NE(knowledge.find("footnote"), std::string::npos);
}

TEST(MarkdownHtml, RawHtmlAndAnyLinkPassForTheSanitiserToJudge) {
  // Covers both an HTML block (script) and inline HTML (b).
  std::string out = md::render_html("<script>x</script>\n\n[l](javascript:alert(1)) <b>b</b>\n", {});
  EXPECT_NE(out.find("<script>x</script>"), std::string::npos);
  EXPECT_NE(out.find("href=\"javascript:alert(1)\""), std::string::npos);
  EXPECT_NE(out.find("<b>b</b>"), std::string::npos);
  EXPECT_EQ(md::render_html("", {}), "");
}
