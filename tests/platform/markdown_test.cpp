#include "platform/markdown.hpp"

#include <cmark-gfm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vorn::markdown;
using Kind = TextPiece::Kind;

Events scan_ok(std::string_view text) {
  auto events = scan(text);
  EXPECT_TRUE(events.has_value()) << (events ? "" : events.error().message);
  return events ? *events : Events{};
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string show(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

// ----------------------------------------------------------------------------
// Headings
// ----------------------------------------------------------------------------

struct HeadingCase {
  std::string text;
  std::size_t start;
  int level;
  bool setext;
  std::vector<TextPiece> pieces;
};

TEST(MarkdownHeadings, StartLevelKindAndPieces) {
  const std::vector<HeadingCase> cases = {
      {"# Title\n", 0, 1, false, {{Kind::Text, "Title"}}},
      {"intro\n\n## Col *one* **two** `x  y` [lnk](http://u \"t\") <b>h</b> ![alt](i.png)\n", 7, 2,
       false,
       {{Kind::Text, "Col one two "}, {Kind::Code, "x  y"}, {Kind::Text, " lnk h alt"}}},
      {"  ## Indented ##\n", 2, 2, false, {{Kind::Text, "Indented"}}},
      {"## a &amp; b\\*\n", 0, 2, false, {{Kind::Text, "a & b*"}}},
      {"## `a`\n", 0, 2, false, {{Kind::Code, "a"}}},
      {"##\n", 0, 2, false, {}},
      {"Set *x*\nline two  \nthree\\\nfour\n---\n", 0, 2, true,
       {{Kind::Text, "Set x"},
        {Kind::SoftBreak, ""},
        {Kind::Text, "line two"},
        {Kind::LineBreak, ""},
        {Kind::Text, "three"},
        {Kind::LineBreak, ""},
        {Kind::Text, "four"}}},
      {"para\n\nSet\n===", 6, 1, true, {{Kind::Text, "Set"}}},
      // Not an ATX heading (no blank after '#'), so the underline makes a setext one.
      {"#foo\n--\n", 0, 2, true, {{Kind::Text, "#foo"}}},
      {"> ## Quoted\n", 2, 2, false, {{Kind::Text, "Quoted"}}},
      {"- item\n\n  Under\n  -----\n", 10, 2, true, {{Kind::Text, "Under"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.text));
    const Events events = scan_ok(c.text);
    ASSERT_EQ(events.headings.size(), 1u);
    const Heading& h = events.headings[0];
    EXPECT_EQ(h.start, c.start);
    EXPECT_EQ(h.level, c.level);
    EXPECT_EQ(h.setext, c.setext);
    EXPECT_EQ(h.pieces, c.pieces);
  }
}

TEST(MarkdownHeadings, TextJoinsTextAndCodeAndSkipsBreaks) {
  const Events events = scan_ok("A *b* `c`\nd\n---\n\n## Plain\n");
  ASSERT_EQ(events.headings.size(), 2u);
  EXPECT_EQ(events.headings[0].text(), "A b cd");
  EXPECT_EQ(events.headings[1].text(), "Plain");
  EXPECT_EQ(events.headings[1].start, 17u);
  // Paragraph text and list items around headings are not headings.
  EXPECT_TRUE(scan_ok("text\n\n- ## in item\n").headings.size() == 1);
  EXPECT_TRUE(scan_ok("    ## indented code\n```\n## fenced\n```\n").headings.empty());
}

// ----------------------------------------------------------------------------
// List items
// ----------------------------------------------------------------------------

struct ItemCase {
  std::string text;
  std::vector<std::pair<Span, int>> items;  // span, depth
  std::vector<bool> ordered;
};

TEST(MarkdownListItems, SpansDepthsAndKinds) {
  const std::vector<ItemCase> cases = {
      {"- a\n  - b\n1. c\n", {{{0, 9}, 1}, {{6, 9}, 2}, {{10, 14}, 1}}, {false, false, true}},
      // Blank lines after an item are not part of it.
      {"- a\n\n- b\n\n\npara\n", {{{0, 3}, 1}, {{5, 8}, 1}}, {false, false}},
      {"- a\r\n\r\n- b\r\n", {{{0, 3}, 1}, {{7, 10}, 1}}, {false, false}},
      // Continuation lines, a lazy line and a nested block belong to the item.
      {"- a\n  b\n\n  c\nlazy\n- d", {{{0, 17}, 1}, {{18, 21}, 1}}, {false, false}},
      {"-\n", {{{0, 1}, 1}}, {false}},
      {"> - a\n", {{{2, 5}, 1}}, {false}},
      {"1. a\n   - b\n     1) c\n", {{{0, 21}, 1}, {{8, 21}, 2}, {{17, 21}, 3}}, {true, false, true}},
      // A tab before a nested marker: offsets are bytes, not expanded columns.
      {"- a\n\t- b\n", {{{0, 8}, 1}, {{5, 8}, 2}}, {false, false}},
      {"    - code\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.text));
    const Events events = scan_ok(c.text);
    ASSERT_EQ(events.list_items.size(), c.items.size());
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(events.list_items[i].span, c.items[i].first) << i;
      EXPECT_EQ(events.list_items[i].depth, c.items[i].second) << i;
      EXPECT_EQ(events.list_items[i].ordered, c.ordered[i]) << i;
    }
  }
}

TEST(MarkdownListItems, TaskItemSpanCoversNoteAndChildren) {
  const std::string text =
      "- [ ] a <!--t:abc123-->\n"
      "  \xE2\x86\xB3 note <!--n:abc123-->\n"
      "  - [x] child\n"
      "\n"
      "- [ ] next\n";
  const Events events = scan_ok(text);
  ASSERT_EQ(events.list_items.size(), 3u);
  EXPECT_EQ(events.list_items[0].span, (Span{0, text.find("child") + 5}));
  EXPECT_EQ(events.list_items[1].span.start, text.find("- [x]"));
  EXPECT_EQ(events.list_items[2].span, (Span{text.find("- [ ] next"), text.size() - 1}));
  ASSERT_EQ(events.checkboxes.size(), 3u);
  EXPECT_EQ(events.checkboxes[1], (Checkbox{{text.find("[x]"), text.find("[x]") + 3}, true}));
}

// ----------------------------------------------------------------------------
// Checkboxes
// ----------------------------------------------------------------------------

struct BoxCase {
  std::string text;
  std::vector<Checkbox> boxes;
};

TEST(MarkdownCheckboxes, RangeIsTheBoxAndCheckedComesFromIt) {
  const std::vector<BoxCase> cases = {
      {"- [ ] a\n", {{{2, 5}, false}}},
      {"* [x] a\n", {{{2, 5}, true}}},
      {"+ [X] a", {{{2, 5}, true}}},
      {"1) [X] a\n", {{{3, 6}, true}}},
      {"10. [ ] ten\n", {{{4, 7}, false}}},
      {"  - [ ] nested\n", {{{4, 7}, false}}},
      {"-\t[ ] tab\n", {{{2, 5}, false}}},
      {"- \t [x]\ta\n", {{{4, 7}, true}}},
      {"-    [ ] four blanks\n", {{{5, 8}, false}}},
      {"- \f[ ] form feed\n", {{{3, 6}, false}}},
      {"- [ ] \n", {{{2, 5}, false}}},
      // cmark-gfm calls this item checked because "[x]" occurs later on the line.
      {"- [ ] see [x] here\n", {{{2, 5}, false}}},
      {"- [ ] a\n  - [x] b\n", {{{2, 5}, false}, {{12, 15}, true}}},
      {"- a\n\t- [X] b\n", {{{7, 10}, true}}},
      {"- [x] a\r- [ ] b\r", {{{2, 5}, true}, {{10, 13}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.text));
    const Events events = scan_ok(c.text);
    EXPECT_EQ(events.checkboxes, c.boxes);
  }
}

TEST(MarkdownCheckboxes, WhatTheExtensionDoesNotTakeAsATask) {
  const std::vector<std::string> texts = {
      "- [ ]",           // no blank after the box
      "- [ ]\n",         //
      "- [ ]a\n",        //
      "- [y] y\n",       // only ' ', 'x', 'X' between the brackets
      "- [\xC3\xA9] e\n",  // nor a multi-byte character
      std::string("- [\0] n\n", 8),
      "- [] e\n",
      "> - [ ] quoted\n",  // the extension only looks at items whose line starts with the marker
      "- - [ ] two markers\n",
      "1. - [ ] two markers\n",
      "-\n  [ ] box on the next line\n",
      "- a\n  [ ] continuation\n",
      "    - [ ] indented code\n",
      "text [ ] x\n",
      "```\n- [ ] fenced\n```\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(show(text));
    const Events events = scan_ok(text);
    EXPECT_TRUE(events.checkboxes.empty());
  }
}

// ----------------------------------------------------------------------------
// Offsets across line breaks, byte-order marks and non-ASCII text
// ----------------------------------------------------------------------------

void expect_offsets(const std::string& text) {
  SCOPED_TRACE(show(text));
  const Events events = scan_ok(text);
  ASSERT_EQ(events.headings.size(), 2u);
  EXPECT_EQ(events.headings[0].start, text.find("# A"));
  EXPECT_EQ(events.headings[1].start, text.find("## B"));
  EXPECT_EQ(events.headings[1].text(), "B");
  ASSERT_EQ(events.checkboxes.size(), 2u);
  EXPECT_EQ(events.checkboxes[0], (Checkbox{{text.find("[ ]"), text.find("[ ]") + 3}, false}));
  EXPECT_EQ(events.checkboxes[1], (Checkbox{{text.find("[x]"), text.find("[x]") + 3}, true}));
  ASSERT_EQ(events.list_items.size(), 2u);
  EXPECT_EQ(events.list_items[0].span.start, text.find("- [ ]"));
  EXPECT_EQ(events.list_items[1].span.start, text.find("- [x]"));
  EXPECT_EQ(events.list_items[1].span.end, text.find("b!") + 2);
}

TEST(MarkdownOffsets, LineBreaksOfEveryKind) {
  expect_offsets("# A\n- [ ] a\n\n## B\n- [x] b!\n");
  expect_offsets("# A\r\n- [ ] a\r\n\r\n## B\r\n- [x] b!\r\n");
  // cmark ends a line at a lone CR; the offsets must follow it.
  expect_offsets("# A\r- [ ] a\r\r## B\r- [x] b!\r");
  expect_offsets("# A\r\n\r- [ ] a\n\r\n## B\r- [x] b!");
}

TEST(MarkdownOffsets, ByteOrderMarkAndNonAscii) {
  expect_offsets("\xEF\xBB\xBF# A\n- [ ] a\n## B\n- [x] b!\n");
  expect_offsets("\xEF\xBB\xBF# A \xE2\x9C\x85\n\xE4\xB8\xAD\xE6\x96\x87\xE6\xAE\xB5\n\n- [ ] \xE4\xBB\xBB\xE5\x8A\xA1\n"
                 "## B\n\xC3\xBC\xC3\xA4\n\n- [x] b!\n");
  // After a mark, an item on the first line is still a task item.
  const Events events = scan_ok("\xEF\xBB\xBF- [x] first\n");
  EXPECT_EQ(events.checkboxes, (std::vector<Checkbox>{{{5, 8}, true}}));
  ASSERT_EQ(events.list_items.size(), 1u);
  EXPECT_EQ(events.list_items[0].span, (Span{3, 14}));
}

TEST(MarkdownOffsets, NulBytesDoNotShiftOffsets) {
  // cmark reads each NUL as the three bytes of U+FFFD when it counts columns.
  const char raw[] = "x\0y\n- a\0\0b\n- [x] c\0\n## h\0\n";
  const std::string text(raw, sizeof raw - 1);
  const Events events = scan_ok(text);
  ASSERT_EQ(events.list_items.size(), 2u);
  EXPECT_EQ(events.list_items[0].span, (Span{4, 10}));
  EXPECT_EQ(events.list_items[1].span, (Span{11, 19}));
  EXPECT_EQ(events.checkboxes, (std::vector<Checkbox>{{{13, 16}, true}}));
  ASSERT_EQ(events.headings.size(), 1u);
  EXPECT_EQ(events.headings[0].start, 20u);
  EXPECT_EQ(events.headings[0].text(), "h\xEF\xBF\xBD");
}

// A blank prefix stands for text that is not Markdown (a frontmatter block): it
// must open nothing, and every offset after it must still count its bytes.
TEST(MarkdownBlankPrefix, OpensNothingAndKeepsOffsets) {
  const std::string head = "---\n## Todo\n- [x] # x\n```\n" + repeat("> ", 150) + "q\n---\n";
  const std::string text = head + "## Real\n- [ ] b\n```\nc\n```\n";
  auto events = scan(text, head.size());
  ASSERT_TRUE(events.has_value()) << events.error().message;
  ASSERT_EQ(events->headings.size(), 1u);
  EXPECT_EQ(events->headings[0].start, head.size());
  EXPECT_EQ(events->headings[0].text(), "Real");
  EXPECT_EQ(events->checkboxes, (std::vector<Checkbox>{{{head.size() + 10, head.size() + 13}, false}}));

  // Without the prefix blanked, the same text reads very differently.
  auto unmasked = scan(text);
  ASSERT_FALSE(unmasked.has_value());
  EXPECT_EQ(unmasked.error().message, "Markdown nesting deeper than 100 levels is not supported (line 5)");
}

TEST(MarkdownBlankPrefix, EndingInsideALineWithNulsAndAMark) {
  // The prefix ends mid-line: the rest of that line is read after blanks. NULs
  // inside the prefix were blanked, so they widen no column.
  const char raw[] = "\xEF\xBB\xBF" "a\0- [x] c\0\n- [ ] d\n";
  const std::string text(raw, sizeof raw - 1);
  auto events = scan(text, 5);
  ASSERT_TRUE(events.has_value()) << events.error().message;
  EXPECT_EQ(events->checkboxes,
            (std::vector<Checkbox>{{{7, 10}, true}, {{16, 19}, false}}));
  ASSERT_EQ(events->list_items.size(), 2u);
  EXPECT_EQ(events->list_items[0].span, (Span{5, 13}));

  // A prefix longer than the text blanks all of it.
  auto all = scan(text, text.size() + 10);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->list_items.empty());
}

// ----------------------------------------------------------------------------
// Task texts cmark is not given
// ----------------------------------------------------------------------------

// Every field of the events, one line each, so a difference shows where it is.
std::string describe(const Events& events) {
  std::string out;
  for (const Heading& h : events.headings) {
    out += "heading " + std::to_string(h.start) + " h" + std::to_string(h.level) + (h.setext ? " setext" : "");
    for (const TextPiece& p : h.pieces) out += " [" + std::to_string(static_cast<int>(p.kind)) + ":" + show(p.text) + "]";
    out += "\n";
  }
  for (const ListItem& i : events.list_items)
    out += "item " + std::to_string(i.span.start) + "-" + std::to_string(i.span.end) + (i.ordered ? " ordered" : "") +
           " depth " + std::to_string(i.depth) + "\n";
  for (const Checkbox& c : events.checkboxes)
    out += "box " + std::to_string(c.span.start) + "-" + std::to_string(c.span.end) + (c.checked ? " x" : "") + "\n";
  return out;
}

// The events with the task texts elided must be those of the full text.
void expect_same_events(const std::string& text, std::size_t blank = 0) {
  auto elided = scan(text, blank, TaskText::Elide);
  auto full = scan(text, blank, TaskText::Full);
  ASSERT_EQ(elided.has_value(), full.has_value()) << show(text);
  if (!full) {
    EXPECT_EQ(elided.error().message, full.error().message);
    return;
  }
  EXPECT_EQ(describe(*elided), describe(*full)) << show(text);
}

TEST(MarkdownTaskText, ElidedTextsLeaveEveryEventAsItWas) {
  const std::vector<std::string> cases = {
      // Plain boards: siblings, children, notes under tasks, the last line.
      "## Todo\n\n- [ ] fix the flow #a <!--t:abc123-->\n  - [x] child task\n    - [ ] grandchild\n"
      "- [ ] next\n      \xE2\x86\xB3 note <!--n:abc123-->\n- [ ] last words",
      "- [ ] trailing blanks   \n- [x] b\t \n",
      "1. [ ] one\n1. [ ] two\n2. [ ] not a new item\n10) [x] ten\n",
      // A line after the task that only continues its paragraph (lazily, or as
      // a wide indent, or an ordered item that may not interrupt it).
      "- [ ] foo bar\nlazy line\n- [ ] after\n",
      "- [ ] foo bar\n      - [ ] too deep for an item\nlazy\n",
      "   -    [ ] wide gap text\n       - [ ] bar\nbaz\n",
      "- [ ] foo bar\n2. [ ] continues\n",
      // The next task line lands between two containers' columns: an indented
      // code line that cannot interrupt the paragraph, so a lazy line of it.
      "   -     [y] text\n      1)    [x] foo bar\n    1.    [x] baz qux\n",
      "- [ ] foo\t\tbar\n\t- [ ] tabbed child\n\tlazy\n",
      // A blank line inside the item, and a setext underline under the task.
      "- [ ] foo bar\n\n  still the item\n\n- [ ] next\n",
      "- [ ] heading text\n  ---\n- [ ] b\n",
      "- [ ] heading text\n  ===\n",
      "- [x] foo\n---\n",
      // HTML blocks whose end marker sits in a task's text.
      "<!--\n- [ ] old task -->\n- [ ] new task\n## After\n",
      "<script>\n- [ ] x </script>\n- [ ] y\n",
      "<?php\n- [ ] a ?>\n- [ ] b\n",
      "<![CDATA[\n- [ ] a ]]>\n- [ ] b\n",
      "<!X\n- [ ] a >\n- [ ] b\n",
      "<div>\n- [ ] inside > a div\n\n- [ ] outside\n",
      "<!--\n- [ ] a > b\n- [ ] c <!--t:abc123-->\n- [ ] d\n-->\n- [ ] e\n",
      "  <SCRIPT type=x>\n- [ ] a </script> b\n- [ ] c\n",
      "## a [b] c\n- [ ] x y\n- [ ] z\n",
      // Links whose definitions are in or near task texts.
      "## [Todo]\n\n- [ ] [Todo]: /url\n",
      "## [Todo]\n\n- [ ] x\n[Todo]: /url\n",
      "# a [b] c\n- [ ] [b]: /u \"t\"\n",
      "- [ ] x\n  [ref]: /u\n# [ref]\n",
      "[foo]: /url \"title\n- [ ] still title\" here\n# [foo]\n",
      "[foo]: /url \"title\n2. [ ] still title\"\n# [foo]\n",
      // The text's first byte would close the title, but the whole line then
      // goes on after it: no definition.
      "[foo]: /url \"t\n    1.    [x] \"t more\n# [foo]\n",
      // Code, quotes, other shapes.
      "```\n- [ ] in a fence ```\n```\n- [ ] out\n",
      "    - [ ] indented code\n- [ ] real\n",
      "> - [ ] quoted task\n- [ ] plain\n",
      "- [ ]\n- [ ]  \n- [ ] a\n- [ ] ab\n",
      "- [y] not a box\n- [] no\n- [ ]no blank\n* [X] star\n+ [ ] plus\n",
      "- [ ] a `code\n- [ ] span` b\n",
      "- [ ] **strong\n  more** text\n",
      // Line breaks of every kind, NULs in a text, a byte-order mark.
      "- [ ] a b\r\n- [ ] c d\r\n  \xE2\x86\xB3 n\r\n",
      "- [ ] a b\r- [ ] c d\r\rx\r",
      std::string("- [ ] a\0b\0c\n- [ ] \0d\n- [x] e\0\n## h\0\n", 33),
      "\xEF\xBB\xBF- [ ] first line\n- [ ] second\n",
  };
  for (const std::string& text : cases) expect_same_events(text);
  expect_same_events("---\n- [ ] in the prefix\n---\n- [ ] after it\n  lazy\n", 28);
}

// Random texts of the shapes that matter: task lines of every indent, marker,
// gap and box, in between the lines that end HTML blocks, fences, headings,
// link definitions, quotes and blank lines, with every line break.
TEST(MarkdownTaskText, RandomTextsGiveTheSameEvents) {
  const std::vector<std::string> indents = {"", "", " ", "  ", "   ", "    ", "      ", "\t", " \t"};
  const std::vector<std::string> markers = {"-", "-", "*", "+", "1.", "1)", "2.", "10."};
  const std::vector<std::string> gaps = {" ", " ", "  ", "    ", "     ", "\t"};
  const std::vector<std::string> boxes = {"[ ]", "[x]", "[X]", "[ ]", "[y]"};
  const std::vector<std::string> texts = {
      "", "a", "foo bar", "a -->", "b ?>", "x </script>", "c ]]>", "d >", "[ref]: /u", "`code", "code`",
      "<!-- c", "**b", "x\0y", "[x] [y]", "## h", "<div>", "[ref]", "\"title\" t", "text  ", "\xE6\x96\x87 #t"};
  const std::vector<std::string> others = {
      "", "", "bar", "---", "===", "***", "```", "~~~", "<!--", "-->", "<script>", "</script>", "<div>",
      "> quote", "> - [ ] q", "## Todo", "# [ref]", "[ref]: /x", "    code", "  \xE2\x86\xB3 note", "<?", "?>",
      "  lazy", "      deep", "<![CDATA[", "]]>", "<!X", ">", "[ref]:", "  /url", "  \"title\""};
  const std::vector<std::string> breaks = {"\n", "\n", "\n", "\r\n", "\r"};
  std::mt19937 rng(20261217);
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int lines = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int l = 0; l < lines; ++l) {
      if (rng() % 3 == 0) {
        text += pick(others);
      } else {
        text += pick(indents) + pick(markers) + pick(gaps) + pick(boxes) + (rng() % 4 ? " " : "\t") + pick(texts);
      }
      if (l + 1 < lines || rng() % 2) text += pick(breaks);
    }
    expect_same_events(text);
    if (HasFailure()) break;
  }
}

// The fallback: where an elided text could have mattered, the full text is
// parsed, and the events are those of the full text however it is spread.
TEST(MarkdownTaskText, FallsBackWhereATextMayMatter) {
  // The comment ends in the first task's text; eliding it would run the HTML
  // block over the second task.
  const std::string text = "<!--\n- [ ] done -->\n- [ ] open\n";
  const Events events = scan_ok(text);
  ASSERT_EQ(events.checkboxes.size(), 1u);
  EXPECT_EQ(events.checkboxes[0].span.start, text.find("- [ ] open") + 2);
  // A heading whose link is defined in a task's text keeps the link's text.
  const Events linked = scan_ok("- [ ] [Todo]: /u\n\n## [Todo]\n");
  ASSERT_EQ(linked.headings.size(), 1u);
  EXPECT_EQ(linked.headings[0].text(), "Todo");
}

// ----------------------------------------------------------------------------
// Inline markers given as letters
// ----------------------------------------------------------------------------

// The lines cmark reads blocks from, beside and around the bytes that become
// letters: the events must be those of the text as given.
TEST(MarkdownInlineLetters, BlockShapesAroundMarkersGiveTheSameEvents) {
  const std::vector<std::string> cases = {
      "[[[[[[[[\n[[[[\n", "a****b***\n* * *\n***\n_ _ _\n", "a ` b `` c\n```\n` in code\n```\n",
      // Setext headings over changed lines, and underlines that only look like one.
      "[a] *b*\n[[c]]\n===\n", "> [a] `b`\n> ---\n", "- x [a]\n  ---\n", "[a]\n-\n", "[a]\n- \n", "[a]\n\n---\n",
      "[a]\n= =\n", "[a]\n===   \n[b]\n---\n[c]\n", "* [a]\n  b\n===\n",
      // ATX headings and lines that are not headings.
      "# [a] *b* `c`\n#[a]\n####### [a]\n\t## <b> \\[c\n", "> # [q]\n- ## [r]\n",
      // Fences: a backtick in the info string means no fence.
      "``` a`b\n[x]\n```\n", "```a\n[x]\n", "~~~ a`b\n[x] *y*\n~~~\n- [ ] t\n", "  ``\n[a]\n",
      // HTML blocks that start, or end, on a line with markers.
      "<div>[a]\n[b]\n\n- [ ] t\n", "<a href=x>\n[b]\n- [ ] t\n", "x\n<a href=x>\n[b]\n",
      "<script>\nfoo [a] </script>\n- [ ] y\n", "<![CDATA[\n[a] ]]>\n- [ ] y\n", "<!--\n[a] -->\n- [ ] y\n",
      "<?x\n[a] ?>\n- [ ] y\n", "<!X\n[a] >\n- [ ] y\n", "<style>\n*a* </style> [b]\n# h\n", "<<a\n[b]\n", "< a\n",
      "<pre>\n[a]\n</pre>\n- [ ] z\n",
      // Boxes: kept after a marker, not elsewhere.
      "- [ ] a\n- [x]\n- [[] b\n- [] c\n-\t[ ]\tt\n- \f[ ] f\n[ ] no marker\n1. [X] n\n- - [ ] two\n",
      "> - [ ] [q] *r*\n",
      // Link reference definitions: labels over lines, titles with escapes, and
      // headings that use them.
      "# [foo]\n\n[foo]: /url\n", "# [re f]\n\n[re\nf]: /u \"t\\\"\n more\" \n", "[a]: /u\n[b]: /v 't'\n\n# [a] [b]\n",
      "# [x]\n[x]:\n  /u\n  \"t\"\n", "[x]: /u \"t\" junk [y]\n# [x]\n", "[x]: <a b> \"t\"\n# [x]\n",
      "# [x]\n\n- [ ] [x]: /u\n", "# [x]\n> [x]: /u\n", "[\nx]: /u\n# [ x ]\n",
      "# [x]\n\n" + std::string(980, 'a') + "\n[x]: /u\n",
      // Entities, escapes, images, NULs, every line break, a byte-order mark.
      "&amp; &#35; a\n# &amp; \\# h\n", "\\\\\\[a\\]\n", "![a](b) ![c]\n", std::string("[a\0b]\n# [\0]\n", 12),
      "[a]\r\n===\r\n[b]\r---\r", "\xEF\xBB\xBF[a]\n===\n- [ ] t\n",
  };
  for (const std::string& text : cases) expect_same_events(text);
  expect_same_events("---\nk: [a]\n---\n[b]\n===\n", 14);
}

// The repository's Markdown and the fuzz seeds, as they are and with markers
// sown into them, and random texts of block shapes and marker runs.
TEST(MarkdownInlineLetters, CorpusAndRandomTextsGiveTheSameEvents) {
  std::vector<std::string> corpus;
  for (const char* name : {"README.md", "frontend/README.md", "fuzz/seeds/basic.md", "fuzz/seeds/body.md",
                           "fuzz/seeds/tasks.md"}) {
    std::FILE* file = std::fopen((std::string(VORN_SOURCE_DIR) + "/" + name).c_str(), "rb");
    if (!file) continue;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    corpus.push_back(std::move(text));
  }
  ASSERT_GE(corpus.size(), 3u);
  const std::string markers = "[]*_`<&!\\";
  std::mt19937 rng(20260517);
  for (const std::string& text : corpus) {
    expect_same_events(text);
    for (int round = 0; round < 40 && !HasFailure(); ++round) {
      std::string sown = text;
      for (int i = 0; i < 50; ++i) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, sown.size())(rng);
        sown.insert(at, 1, markers[rng() % markers.size()]);
      }
      expect_same_events(sown);
    }
  }

  const std::vector<std::string> starts = {"", "", "", "> ", "- ", "- [ ] ", "1. ", "  ", "    ", "# ", "## ",
                                           "```", "~~~", "<div>", "<script>", "<!--", "[x]: ", "[x]:", "\t"};
  const std::vector<std::string> bodies = {"a", "[a]", "[[[", "***", "* * *", "---", "===", "-", "`a`", "``",
                                           "<a>", "</script>", "-->", "]]>", "?>", ">", "&amp;", "\\[", "![x]",
                                           "[x]", "[ ]", "/u \"t", "t\"", "\"t\\\"", "___", "# h", "<!X", ""};
  const std::vector<std::string> breaks = {"\n", "\n", "\n", "\r\n", "\r"};
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  for (int round = 0; round < 3000 && !HasFailure(); ++round) {
    std::string text;
    const int lines = std::uniform_int_distribution<int>(1, 10)(rng);
    for (int l = 0; l < lines; ++l) {
      text += pick(starts);
      const int parts = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int k = 0; k < parts; ++k) text += pick(bodies) + (rng() % 2 ? " " : "");
      if (l + 1 < lines || rng() % 2) text += pick(breaks);
    }
    expect_same_events(text);
  }
}

// Where a letter could have changed the events, they are still those of the
// text as given.
TEST(MarkdownInlineLetters, FallsBackWhereALetterMayMatter) {
  // The script block ends at a closing tag that a letter would have hidden.
  const Events closed = scan_ok("<script>\nfoo [a] </script>\n- [ ] y\n");
  EXPECT_EQ(closed.checkboxes.size(), 1u);
  // A setext heading over lines of brackets keeps its text; so does a heading
  // whose link a definition over two lines, with an escaped quote in its
  // title, resolves.
  const Events setext = scan_ok("[[a]] *b*\n[c]\n===\n");
  ASSERT_EQ(setext.headings.size(), 1u);
  EXPECT_EQ(setext.headings[0].text(), "[[a]] b[c]");
  const Events linked = scan_ok("# [re f]\n\n[re\nf]: /u \"t\\\"\n more\"\n");
  ASSERT_EQ(linked.headings.size(), 1u);
  EXPECT_EQ(linked.headings[0].text(), "re f");
}

// ----------------------------------------------------------------------------
// Nesting guard
// ----------------------------------------------------------------------------

std::string refusal(std::size_t line) {
  return "Markdown nesting deeper than 100 levels is not supported (line " + std::to_string(line) + ")";
}

std::string indented_list(std::size_t levels, std::string_view unit = "  ") {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += repeat(unit, i) + "- a\n";
  return out;
}

TEST(MarkdownNesting, RefusesPastOneHundredLevels) {
  struct Case {
    std::string text;
    std::optional<std::size_t> refused_line;
  };
  const std::vector<Case> cases = {
      {repeat("> ", 100) + "a\n" + repeat("b\n", 50), std::nullopt},
      {repeat("> ", 101) + "a\n" + repeat("b\n", 50), 1},
      {repeat(">", 101) + "\n", 1},
      {"x\n" + repeat("- ", 101) + "a\n", 2},
      {repeat("1. ", 100) + "a\n", std::nullopt},
      {repeat("1) ", 101) + "a\n", 1},
      {repeat("> - ", 50) + "a\n", std::nullopt},
      {repeat("> - ", 50) + ">\n", 1},
      {indented_list(100), std::nullopt},
      {indented_list(101), 101},
      {indented_list(100, "    "), std::nullopt},
      {indented_list(101, "\t"), 101},
      // Quotes continued line by line, one more level on each.
      {[] {
         std::string s;
         for (std::size_t i = 1; i <= 101; ++i) s += repeat("> ", i) + "a\n";
         return s;
       }(),
       101},
      // Line numbers count LF breaks, as the rest of the system does.
      {"a\r\nb\rc\n" + repeat("> ", 101), 3},
      // The guard reads past a byte-order mark, as cmark does.
      {"\xEF\xBB\xBF" + repeat("> ", 101), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.text.substr(0, 60)));
    auto events = scan(c.text);
    if (c.refused_line) {
      ASSERT_FALSE(events.has_value());
      EXPECT_EQ(events.error().message, refusal(*c.refused_line));
    } else {
      EXPECT_TRUE(events.has_value()) << events.error().message;
    }
  }
}

TEST(MarkdownNesting, AcceptsOneHundredLevelsAndReportsThem) {
  const Events events = scan_ok(indented_list(100) + repeat("  ", 99) + "- [ ] deepest\n");
  ASSERT_EQ(events.list_items.size(), 101u);
  EXPECT_EQ(events.list_items[99].depth, 100);
  EXPECT_EQ(events.list_items[100].depth, 100);  // a sibling at the deepest level
  EXPECT_EQ(events.checkboxes.size(), 1u);
}

TEST(MarkdownNesting, OrdinaryDeepTextIsNotNesting) {
  std::string json_like = "```json\n";
  for (std::size_t i = 0; i < 300; ++i) json_like += repeat("  ", i) + "{\"k\": [\n";
  json_like += repeat(" ", 800) + "x\n```\n";
  std::string indented_code = "para\n\n";
  for (int round = 0; round < 10; ++round) {
    for (std::size_t i = 0; i < 40; ++i) indented_code += "    " + repeat("  ", i) + "- key:\n";
    indented_code += repeat(" ", 4 + 2 * 40 * (round + 1)) + "value\n";
  }
  const std::vector<std::string> texts = {
      json_like,
      indented_code,
      repeat("- a\n  - b\n    - c\n", 2000),
      repeat("> > quoted mail\n", 500),
      repeat("- ", 150) + "-\n",  // a thematic break
      " " + repeat("* ", 200) + "\n",
      "- " + repeat("* ", 200) + "\n",  // an item holding a thematic break
      repeat("+", 200) + "\n" + repeat("1", 200) + ". a\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(show(text.substr(0, 60)));
    EXPECT_TRUE(scan(text).has_value());
  }
}

// Block quotes and list items on the deepest path of cmark's own tree.
int cmark_depth(const std::string& text) {
  struct Free {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
  };
  std::unique_ptr<cmark_node, Free> doc(cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT));
  int deepest = 0;
  cmark_iter* iter = cmark_iter_new(doc.get());
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    int depth = 0;
    for (cmark_node* n = cmark_iter_get_node(iter); n; n = cmark_node_parent(n)) {
      const auto type = cmark_node_get_type(n);
      if (type == CMARK_NODE_BLOCK_QUOTE || type == CMARK_NODE_ITEM) ++depth;
    }
    deepest = std::max(deepest, depth);
  }
  cmark_iter_free(iter);
  return deepest;
}

// Visual width of `s` written from `column` on (tabs stop at multiples of 4).
int width_at(std::string_view s, int column) {
  int c = column;
  for (char ch : s) c = ch == '\t' ? (c / 4 + 1) * 4 : c + 1;
  return c - column;
}

// Random texts that nest block quotes and list items of many forms to a target
// depth near the limit, line by line, with blank lines inside, lazy lines and
// every kind of line break. Some lose their structure on the way (a marker after
// a tab becomes indented code, for one), which makes the guard's task harder.
// Whatever the guard lets through, cmark nests at most 100 levels deep; and when
// cmark builds the whole structure, the guard's answer is exact.
TEST(MarkdownNesting, NeverLetsDeeperTextThrough) {
  const std::vector<std::string> openers = {"> ", ">", " > ", ">\t", "- ", "* ", "+   ",
                                            "1. ", "1) ", " - ", "-\t", "1.\t"};
  const std::vector<std::string> breaks = {"\n", "\r\n", "\r"};
  std::mt19937 rng(20240611);
  int whole_accepted = 0, whole_refused = 0;
  for (int round = 0; round < 1000; ++round) {
    const int target = 70 + static_cast<int>(rng() % 50);
    std::string text;
    std::vector<std::string> continuations;  // how each open container continues
    bool after_blank = true;
    while (static_cast<int>(continuations.size()) < target) {
      std::string line;
      for (const auto& c : continuations) line += c;
      const auto roll = rng() % 16;
      if (roll == 0) {  // a blank line inside everything
        text += line + breaks[rng() % breaks.size()];
        after_blank = true;
        continue;
      }
      if (roll == 1 && !after_blank) {
        text += "lazy" + breaks[rng() % breaks.size()];
        continue;
      }
      for (auto k = 1 + rng() % 3; k > 0 && static_cast<int>(continuations.size()) < target; --k) {
        const std::string& opener = openers[rng() % openers.size()];
        const int width = width_at(opener, width_at(line, 0));
        const auto quote = opener.find('>');
        // A quote continues with its marker, an item with blanks up to its content.
        continuations.push_back(quote == std::string::npos
                                    ? std::string(width, ' ')
                                    : opener.substr(0, quote + 1) + std::string(width - quote - 1, ' '));
        line += opener;
      }
      text += line + "x" + breaks[rng() % breaks.size()];
      after_blank = false;
    }
    text += "end\n";

    const auto events = scan(text);
    const int depth = cmark_depth(text);
    if (events) {
      EXPECT_LE(depth, max_nesting_depth) << show(text);
    }
    if (depth == target) {
      EXPECT_EQ(events.has_value(), depth <= max_nesting_depth) << show(text);
      ++(events ? whole_accepted : whole_refused);
    }
  }
  EXPECT_GT(whole_accepted, 0);
  EXPECT_GT(whole_refused, 0);
}

}  // namespace

// ----------------------------------------------------------------------------
// The scan memo
// ----------------------------------------------------------------------------

namespace {

// Every line start that may start a piece does, and every text is cut.
ScanMemo::Limits every_piece() { return ScanMemo::Limits{1024 * 1024, 0, 1, 0}; }

// The memo's answer must be `scan`'s, events or error, byte for byte.
void expect_memo_agrees(ScanMemo& memo, const std::string& text, std::size_t blank = 0) {
  auto pieced = memo.scan(text, blank);
  auto whole = scan(text, blank);
  ASSERT_EQ(pieced.has_value(), whole.has_value()) << show(text);
  if (!whole) {
    EXPECT_EQ(pieced.error().message, whole.error().message) << show(text);
    return;
  }
  EXPECT_EQ(describe(*pieced), describe(*whole)) << show(text);
  EXPECT_TRUE(*pieced == *whole) << show(text);
}

}  // namespace

// Texts where a line that looks like a piece's start is not one, or where a
// piece's events would differ from the whole text's: the answer is the whole
// text's.
TEST(MarkdownScanMemo, LinesThatOnlyLookLikeAStartGiveTheWholeTextsEvents) {
  const std::vector<std::string> cases = {
      // Inside a fence, an HTML block, a comment, a script.
      "```\n- [ ] in a fence\n# not a heading\n```\n- [ ] out\n",
      "~~~~\n- [ ] a\n~~~\n# b\n~~~~\n",
      "<div>\n- [ ] in the block\n# still\n\n- [ ] out\n",
      "<!--\n- [ ] commented\n# too -->\n- [ ] live\n",
      "<script>\n# x\n- [ ] y </script>\n- [ ] z\n",
      "<pre>\n- [ ] a\n</pre>\n# b\n",
      // A heading whose link is defined in another piece, each way round.
      "# [foo]\n- [ ] x\n[foo]: /url\n",
      "[foo]: /url\n\n- [ ] x\n## [foo] and *b*\n- [ ] y\n",
      "- [ ] [bar]: /u\n# [bar]\n",
      // Setext headings, underlines near piece starts.
      "Title\n=====\n- [ ] a\n# b\nText\n---\n- [ ] c\n",
      "Intro line\n[foo] more\n===\n- [ ] x\n\n[foo]: /u\n",
      "- [ ] a\n---\n- [ ] b\n",
      // Lazy lines, nested items and quotes around the starts.
      "> quote\n- [ ] after a quote\n> - [ ] quoted\n- [ ] plain\n",
      "- [ ] a\n  - [ ] child\n    lazy child text\n- [ ] b\ncontinued lazily\n# h\n",
      "1. [ ] ordered\n- [ ] bullet\n2. [ ] ordered again\n* [ ] star\n+ [x] plus\n",
      "    - [ ] indented code\n- [ ] item\n\t- [ ] tab child\n- [ ]\n- [ ] x\n",
      "- - [ ] two markers\n- [ ] one\n#NoSpace\n####### seven\n# ok\n",
      // Blank lines inside and between items; an item that ends at the text's end.
      "- [ ] a\n\n  para of a\n\n- [ ] b\n\n\n# c\n\n- [ ] d",
      // Every kind of line break, NUL bytes and a byte-order mark.
      "- [ ] a\r\n# b\r\n- [x] c\r\n",
      "- [ ] a\r# b\n- [x] c\r- [ ] d\n",
      std::string("- [ ] a\0b\n# h\0\n- [x] c\0\n", 25),
      "\xEF\xBB\xBF- [ ] first\n- [ ] second\n# third\n",
  };
  for (const std::string& text : cases) {
    ScanMemo memo(every_piece());
    expect_memo_agrees(memo, text);
  }
  ScanMemo memo(every_piece());
  expect_memo_agrees(memo, "---\n- [ ] in the prefix\n# h\n---\n- [ ] after it\n# x\n  lazy\n", 28);
  expect_memo_agrees(memo, "---\nk: v\n---\n", 13);

  // The nesting guard's error counts lines over the whole text.
  std::string deep = "- [ ] a\n# h\n- [ ] b\n";
  for (int i = 0; i < 101; ++i) deep += "> ";
  deep += "x\n- [ ] c\n";
  expect_memo_agrees(memo, deep);
  ASSERT_FALSE(memo.scan(deep, 0).has_value());
  EXPECT_EQ(memo.scan(deep, 0).error().message, refusal(4));
  // The guard bounds what lines before a piece's start left open: a piece
  // read alone would pass where the whole text is refused.
  const std::string built_up = indented_list(100) + "- [ ] x\n" + std::string(200, ' ') + "- a\n";
  ASSERT_FALSE(scan(built_up).has_value());
  expect_memo_agrees(memo, built_up);
}

// Random texts made of the lines that matter, edited line by line as a board
// and an editor edit them, each version scanned through one memo that keeps the
// pieces of the earlier ones.
TEST(MarkdownScanMemo, EditedTextsGiveTheWholeTextsEvents) {
  const std::vector<std::string> starts = {
      "- [ ] task a", "- [x] done b", "* [ ] star", "+ [X] plus", "# Head", "## Todo", "### [link] h", "- [ ]",
      "- [ ] [link]: /x", "- [ ] task `code", "# h *em*", "- [ ] x <!--t:abc-->"};
  const std::vector<std::string> others = {
      "",          "",           "text line", "  - [ ] child", "    - [ ] grandchild", "  continuation",
      "```",       "~~~",        "<div>",     "</div>",        "<!--",                 "-->",
      "<script>",  "</script>",  "> quote",   "> - [ ] quoted", "---",                 "===",
      "[link]: /url", "[link]:", "  /u",      "1. [ ] ordered", "2) [x] ord",          "    code",
      "\t- [ ] tab", "- - [ ] two", "* * *",  "<pre>",         "</pre>",               "#NoSpace",
      "  \xE2\x86\xB3 note",     "lazy [link] text", "\"title\""};
  const std::vector<std::string> breaks = {"\n", "\n", "\n", "\n", "\r\n", "\r"};
  std::mt19937 rng(20261218);
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  auto line = [&] { return (rng() % 2 ? pick(starts) : pick(others)) + pick(breaks); };
  for (int round = 0; round < 400 && !HasFailure(); ++round) {
    ScanMemo memo(ScanMemo::Limits{1024 * 1024, 0, static_cast<std::uint32_t>(1 + rng() % 3), rng() % 2 ? 0u : 40u});
    std::vector<std::string> lines;
    const int count = std::uniform_int_distribution<int>(3, 40)(rng);
    for (int i = 0; i < count; ++i) lines.push_back(line());
    const std::string prefix = rng() % 3 == 0 ? "---\nk: v\n---\n" : "";
    for (int edit = 0; edit < 12 && !HasFailure(); ++edit) {
      std::string text = prefix;
      for (const std::string& l : lines) text += l;
      expect_memo_agrees(memo, text, prefix.size());
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, lines.size() - 1)(rng);
      switch (rng() % 5) {
        case 0: lines[at] = line(); break;
        case 1: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line()); break;
        case 2: if (lines.size() > 1) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
        case 3: std::swap(lines[at], lines[std::uniform_int_distribution<std::size_t>(0, lines.size() - 1)(rng)]); break;
        default: {
          // Tick or untick a box, as a write does.
          std::string& l = lines[at];
          if (const auto box = l.find("[ ]"); box != std::string::npos) l[box + 1] = 'x';
          else if (const auto done = l.find("[x]"); done != std::string::npos) l[done + 1] = ' ';
        }
      }
    }
  }
}

// A board edited in one task's box: the memo scans only the piece the box is
// in (and the one before it, which reads the changed line as its next), and
// the events are the whole text's.
TEST(MarkdownScanMemo, ReusesTheUnchangedPiecesOfAnEditedText) {
  std::string text = "---\nvorn-spec: 1\n---\n\n# Board\n\n## Todo\n\n";
  for (int i = 0; i < 400; ++i) {
    text += "- [ ] task " + std::to_string(i) + " with `code` and **bold** #tag <!--t:t" + std::to_string(i) + "-->\n";
    if (i % 7 == 0) text += "  - [ ] child of " + std::to_string(i) + "\n";
    if (i == 200) text += "\n## Done\n\n";
  }
  const std::size_t blank = text.find("\n---\n") + 5;
  ScanMemo memo(ScanMemo::Limits{1024 * 1024, 0, 8, 0});
  expect_memo_agrees(memo, text, blank);
  const ScanMemo::Counts first = memo.counts();
  EXPECT_EQ(first.whole_scans, 0u);
  EXPECT_GT(first.pieces_scanned, 20u);

  for (int tick = 0; tick < 5; ++tick) {
    const std::size_t box = text.find("- [ ] task " + std::to_string(50 + tick * 60) + " ");
    ASSERT_NE(box, std::string::npos);
    text[box + 3] = 'x';
    const ScanMemo::Counts before = memo.counts();
    expect_memo_agrees(memo, text, blank);
    const ScanMemo::Counts after = memo.counts();
    EXPECT_EQ(after.whole_scans, before.whole_scans);
    EXPECT_LE(after.pieces_scanned - before.pieces_scanned, 2u);
    EXPECT_GE(after.pieces_reused - before.pieces_reused, first.pieces_scanned - 2);
  }

  // A heading with a "[" anywhere makes every scan a whole one, with the same
  // events.
  text.insert(text.find("## Done"), "## [see] notes\n\n");
  const std::size_t wholes = memo.counts().whole_scans;
  expect_memo_agrees(memo, text, blank);
  EXPECT_EQ(memo.counts().whole_scans, wholes + 1);
}

// The pieces kept stay within the budget, least recently used out first.
TEST(MarkdownScanMemo, KeepsPiecesWithinItsBudget) {
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) lines.push_back("- [ ] task number " + std::to_string(i) + "\n");
  auto join = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += lines[i];
    return out;
  };
  ScanMemo memo(ScanMemo::Limits{8192, 0, 4, 0});
  expect_memo_agrees(memo, join(0, lines.size()));
  // The last pieces read are kept: a text of the last lines reuses them ...
  std::size_t reused = memo.counts().pieces_reused;
  expect_memo_agrees(memo, join(lines.size() - 20, lines.size()));
  EXPECT_GT(memo.counts().pieces_reused, reused);
  // ... and the first ones are gone.
  reused = memo.counts().pieces_reused;
  const std::size_t scanned = memo.counts().pieces_scanned;
  expect_memo_agrees(memo, join(0, 60));
  EXPECT_EQ(memo.counts().pieces_reused, reused);
  EXPECT_GT(memo.counts().pieces_scanned, scanned);
}

// A text of one line repeated, every copy picked as a start: the pieces stay
// at least the least piece size apart, so the text is not cut at every line.
TEST(MarkdownScanMemo, PiecesKeepTheirLeastSize) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "- [ ] same\n";
  ScanMemo memo(ScanMemo::Limits{16 * 1024 * 1024, 0, 1, 1024});
  expect_memo_agrees(memo, text);
  const ScanMemo::Counts counts = memo.counts();
  // (Equal pieces are scanned once.)
  EXPECT_GT(counts.pieces_scanned + counts.pieces_reused, 10u);
  EXPECT_LE(counts.pieces_scanned + counts.pieces_reused, text.size() / 1024 + 1);
}
