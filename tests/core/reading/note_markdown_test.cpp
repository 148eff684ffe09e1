/*
 * Checks how the text of a note becomes its title, excerpt, counts and sanitised HTML.
 * render_note_markdown yields all of these at once, while markdown_plain_text and note_title are
 * also tested alone, since the title comes from a heading or else from the plain text. Limits are
 * in characters, so Han text is used to tell them from bytes.
 */
#include "core/reading/note_markdown.hpp"

#include <gtest/gtest.h>

#include "core/reading/sanitize.hpp"

using namespace vorn::reading;

TEST(NoteMarkdown, TitleExcerptAndCounts) {
  RenderedNote n = render_note_markdown("## Plan\nbuy milk");
  EXPECT_EQ(n.title, "Plan");
  EXPECT_EQ(n.excerpt, "buy milk");
  EXPECT_EQ(n.content_html, "<h2>Plan</h2>\n<p>buy milk</p>\n");
  // The source is counted, markers and line break included: 7 for "## Plan", 1 for the newline, 8
  // for "buy milk".
  EXPECT_EQ(n.word_count, 16u);
  EXPECT_EQ(n.reading_minutes, 1u);

  RenderedNote empty = render_note_markdown("");
  EXPECT_EQ(empty, (RenderedNote{"(随记)", "", "", 0, 1}));

  EXPECT_EQ(render_note_markdown("###\nplain words").title, "plain words");
  EXPECT_EQ(render_note_markdown(std::string(400, 'a')).reading_minutes, 1u);
  // 400 characters make a minute and a started minute counts whole, so 401 gives 2.
  EXPECT_EQ(render_note_markdown(std::string(401, 'a')).reading_minutes, 2u);
  // Characters, not bytes; cuts never split one.
  std::string han;
  for (int i = 0; i < 130; ++i) han += "字";
  RenderedNote wide = render_note_markdown(han);
  EXPECT_EQ(wide.word_count, 130u);
  // Each of these characters takes 3 bytes in UTF-8, hence the factor. A title from plain text
  // stops at 40 characters, one from a heading at 60.
  EXPECT_EQ(wide.title, han.substr(0, 40 * 3));
  EXPECT_EQ(wide.excerpt, han.substr(0, 120 * 3));
  EXPECT_EQ(render_note_markdown("# " + std::string(70, 'h')).title, std::string(60, 'h'));
}

TEST(NoteMarkdown, TaskBoxesSurviveInNotesOnly) {
  RenderedNote n = render_note_markdown("- [x] done\n- [ ] open\n");
  EXPECT_EQ(n.content_html,
            "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\"> done</li>\n"
            "<li><input type=\"checkbox\" disabled=\"\"> open</li>\n</ul>\n");
  // The general sanitiser drops the boxes but leaves the space after them.
  EXPECT_EQ(sanitize_html(n.content_html), "<ul>\n<li> done</li>\n<li> open</li>\n</ul>\n");
}

TEST(NoteMarkdown, RenderedHtmlIsSanitised) {
  RenderedNote n = render_note_markdown(
      "<script>alert(1)</script>\n\n[x](javascript:alert(1)) ~~s~~ <img src=x onerror=y>\n\n| a |\n|---|\n| 1 |\n");
  EXPECT_EQ(n.content_html.find("script"), std::string::npos);
  EXPECT_EQ(n.content_html.find("javascript"), std::string::npos);
  EXPECT_EQ(n.content_html.find("onerror"), std::string::npos);
  EXPECT_NE(n.content_html.find("<del>s</del>"), std::string::npos);
  EXPECT_NE(n.content_html.find("<td>1</td>"), std::string::npos);
  EXPECT_NE(n.content_html.find("<a rel=\"noopener noreferrer\">x</a>"), std::string::npos);
}

TEST(MarkdownPlainText, LineRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Headings, rules and fenced blocks vanish, and the lines left are joined by one space. Leading
  // markers go as a run that ends at the first other character, so "X" saves the "]" after it;
  // numbers and inline markup stay.
  const Case cases[] = {
      {"# Head\ntext\n---\nmore", "text more"},
      {"- [x] a\n* [ ] b\n>> c\n> - e\n+ [X] d", "a b c - e X] d"},  // one run of markers; only "[x]" goes whole
      {"```js\n# not a heading\n~~~\nafter", "after"},   // "```" opens, "~~~" closes
      {"1. one\n2. **two** [l](u)", "1. one 2. **two** [l](u)"},
      {"a\r\nb\r\n", "a b"},
      {"[ ][ ][x][x]]] task", "task"},
      {"  \n\t\n", ""},
      {"-->x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_plain_text(c.in), c.out) << c.in;
}

TEST(NoteTitle, HeadingsAnywhereEvenInFences) {
  // A heading here needs no space after "#", and fences are not tracked. Headings without text are
  // passed over in favour of the plain text.
  EXPECT_EQ(note_title("```\n#word\n```", ""), "word");
  EXPECT_EQ(note_title("text\n  ## Later  \n", "text"), "Later");
  EXPECT_EQ(note_title("#\n##\n", "x"), "x");
  EXPECT_EQ(note_title("", ""), "(随记)");
  EXPECT_EQ(render_note_markdown("```\ncode only\n```").title, "(随记)");
}
