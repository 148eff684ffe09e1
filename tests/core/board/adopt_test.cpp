// In-memory adoption of task lists and their loose reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/board/project.hpp"
#include "core/error.hpp"

namespace {

using namespace vorn;

// The three bytes of a UTF-8 byte-order mark. The rows wrap it in std::string because a
// string_view cannot be joined to a literal with +.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// ---- adopt_text ------------------------------------------------------------------

struct AdoptCase {
  std::string name;
  std::string input;
  std::string adopted;  // the document's text
  // True needs both halves: the spec key was already in the frontmatter and no task lacks an ID.
  // Adding the key during adoption does not count, as the row "key added, IDs everywhere" shows.
  bool managed;
};

TEST(AdoptText, AddsWhatIsMissingAndTellsManagedFiles) {
  // Added lines copy the newline style of the text, and a single CR LF anywhere is enough to
  // choose it. In "# T\n- [ ] a\r\nb\n" the second line ends in CR LF, so the three added lines do
  // too, while the existing lines keep their own breaks. Where frontmatter exists, only the key
  // line goes in, right after the opening "---". The two managed rows must come back byte for
  // byte.
  const std::vector<AdoptCase> cases = {
      {"empty text", "", "---\nvorn-spec: 1\n---\n", false},
      {"plain list", "- [ ] a\n", "---\nvorn-spec: 1\n---\n- [ ] a\n", false},
      {"no final newline", "- [ ] a", "---\nvorn-spec: 1\n---\n- [ ] a", false},
      {"one CR LF decides the newline", "# T\n- [ ] a\r\nb\n",
       "---\r\nvorn-spec: 1\r\n---\r\n# T\n- [ ] a\r\nb\n", false},
      {"byte-order mark stays first", std::string(kBom) + "- [ ] a\n",
       std::string(kBom) + "---\nvorn-spec: 1\n---\n- [ ] a\n", false},
      {"first line with a blank is no frontmatter", "--- \ntitle: x\n",
       "---\nvorn-spec: 1\n---\n--- \ntitle: x\n", false},
      {"frontmatter without the key gets it first", "---\ntitle: x\nlist: [1, 2]\n---\n- [ ] a\n",
       "---\nvorn-spec: 1\ntitle: x\nlist: [1, 2]\n---\n- [ ] a\n", false},
      {"key added with the CR LF of the text", "---\r\ntitle: x\r\n---\r\n",
       "---\r\nvorn-spec: 1\r\ntitle: x\r\n---\r\n", false},
      {"key added after a byte-order mark", std::string(kBom) + "---\ntitle: x\n---\n",
       std::string(kBom) + "---\nvorn-spec: 1\ntitle: x\n---\n", false},
      {"managed, every task with an ID",
       "---\nvorn-spec: 1\n---\n- [ ] a <!--t:abc123-->\n  - [x] b <!--t:def456-->\n",
       "---\nvorn-spec: 1\n---\n- [ ] a <!--t:abc123-->\n  - [x] b <!--t:def456-->\n", true},
      {"managed without tasks", "---\r\nvorn-spec: 1\r\n---\r\n", "---\r\nvorn-spec: 1\r\n---\r\n", true},
      {"one task without an ID", "---\nvorn-spec: 1\n---\n- [ ] a <!--t:abc123-->\n- [ ] b\n",
       "---\nvorn-spec: 1\n---\n- [ ] a <!--t:abc123-->\n- [ ] b\n", false},
      {"IDs but no frontmatter", "- [ ] a <!--t:abc123-->\n",
       "---\nvorn-spec: 1\n---\n- [ ] a <!--t:abc123-->\n", false},
      {"key added, IDs everywhere", "---\ntitle: x\n---\n- [ ] a <!--t:abc123-->\n",
       "---\nvorn-spec: 1\ntitle: x\n---\n- [ ] a <!--t:abc123-->\n", false},
      // Lines are read as the parser reads them: one CR before an LF is the
      // line end, any other CR is text. So these first lines are no "---".
      {"a last line ending in CR opens no frontmatter", "---\r", "---\nvorn-spec: 1\n---\n---\r", false},
      {"a first line ending in two CRs opens no frontmatter", "---\r\r\n- [ ] a\n",
       "---\r\nvorn-spec: 1\r\n---\r\n---\r\r\n- [ ] a\n", false},
      {"a closing line without a break closes", "---\ntitle: x\n---", "---\nvorn-spec: 1\ntitle: x\n---", false},
  };
  for (const AdoptCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto adopted = project::adopt_text(c.input);
    // This stops the whole test at the first refused row, because the checks below read the
    // adopted value.
    ASSERT_TRUE(adopted.has_value()) << adopted.error().display();
    EXPECT_EQ(adopted->document.text, c.adopted);
    EXPECT_EQ(adopted->already_managed, c.managed);
    // The text came from memory, so the document must not claim a file or a file hash as its
    // source.
    EXPECT_FALSE(adopted->document.source.has_value());
  }
}

TEST(AdoptText, RefusalsCarryTheirExactTexts) {
  // One text that adoption must refuse. A row fills either display or prefix and leaves the other
  // empty; the loop below picks its check by which one is set.
  struct Case {
    std::string name;
    std::string input;
    error::Kind kind;
    std::string display;  // exact; empty: only the prefix below is checked
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"unterminated", "---\ntitle: x\n- [ ] a\n", error::Kind::InvalidFrontmatter,
       "invalid frontmatter: unterminated frontmatter", ""},
      {"only the opening line", "---", error::Kind::InvalidFrontmatter,
       "invalid frontmatter: unterminated frontmatter", ""},
      {"a closing line with a blank does not close", "---\ntitle: x\n--- \n",
       error::Kind::InvalidFrontmatter, "invalid frontmatter: unterminated frontmatter", ""},
      {"a closing line ending in two CRs does not close", "---\r\ntitle: x\r\n---\r\r\n- [ ] a\r\n",
       error::Kind::InvalidFrontmatter, "invalid frontmatter: unterminated frontmatter", ""},
      {"a last line ending in CR does not close", "---\ntitle: x\n---\r", error::Kind::InvalidFrontmatter,
       "invalid frontmatter: unterminated frontmatter", ""},
      {"a list", "---\n- a\n- b\n---\n", error::Kind::InvalidFrontmatter,
       "invalid frontmatter: frontmatter must be a mapping", ""},
      {"a scalar", "---\njust words\n---\n", error::Kind::InvalidFrontmatter,
       "invalid frontmatter: frontmatter must be a mapping", ""},
      {"empty frontmatter", "---\n---\n", error::Kind::InvalidFrontmatter,
       "invalid frontmatter: frontmatter must be a mapping", ""},
      {"broken YAML", "---\ntitle: [open\n---\n", error::Kind::InvalidFrontmatter, "",
       "invalid frontmatter: "},
      {"spec version 2 kept and refused", "---\nvorn-spec: 2\n---\n- [ ] a\n", error::Kind::UnsupportedSpec,
       "unsupported vorn-spec version 2; upgrade required", ""},
      // The parser's own errors pass through; line numbers count the added lines.
      {"conflict marker", "- [ ] a\n<<<<<<< HEAD\n", error::Kind::ConflictMarker,
       "git conflict marker found on line 5; file is read-only", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto adopted = project::adopt_text(c.input);
    // The error is read further down, so a text that was adopted after all has to end the test
    // here.
    ASSERT_FALSE(adopted.has_value());
    EXPECT_EQ(adopted.error().kind(), c.kind);
    // The wording after the prefix is not pinned for the broken YAML row. The size check still
    // demands that some detail follows the prefix.
    if (c.display.empty()) {
      EXPECT_TRUE(adopted.error().display().starts_with(c.prefix)) << adopted.error().display();
      EXPECT_GT(adopted.error().display().size(), c.prefix.size());
    } else {
      EXPECT_EQ(adopted.error().display(), c.display);
    }
  }
}

TEST(AdoptText, FrontmatterKeysOtherThanTheSpecAreKept) {
  // The text has frontmatter without the spec key, so adoption inserts the key above the others.
  // The checks read the parsed document and not its text, which shows that the kept keys also take
  // effect.
  auto adopted = project::adopt_text(
      "---\ncompletion-policy: strict\ncolumns:\n  - id: todo\n    name: Todo\n---\n## Todo\n- [ ] a\n");
  ASSERT_TRUE(adopted.has_value()) << adopted.error().display();
  EXPECT_EQ(adopted->document.frontmatter.completion_policy, model::CompletionPolicy::Strict);
  // The size is asserted first because the next check indexes the list.
  ASSERT_EQ(adopted->document.tasks.size(), 1u);
  EXPECT_EQ(adopted->document.tasks[0].column, std::optional<std::string>("todo"));
}

// ---- loosen ----------------------------------------------------------------------

TEST(Loosen, RewritesPlainBulletsOnly) {
  // One text and what loosen makes of it. Where both are equal, the row guards against rewriting
  // something that is no plain bullet.
  struct Case {
    std::string name;
    std::string input;
    std::string output;
  };
  // A bullet needs a marker, a blank and some text; the blanks between marker and text shrink to
  // one space before the box. Brackets holding a single character count as a box whatever it is,
  // so "- [a]" stays while "- [ab](x.md)" becomes an item. Rules are judged by what follows the
  // marker: "- ---" stays, but "- --" has two dashes there and is rewritten. Inside frontmatter
  // and fences nothing changes, and a fence closes on a run of its own character that is not
  // shorter and has no text behind it.
  const std::vector<Case> cases = {
      {"dash and space", "- buy milk\n", "- [ ] buy milk\n"},
      {"star and tab", "*\tbuy milk\n", "* [ ] buy milk\n"},
      {"plus, several blanks, indent kept", "  +  \t buy milk\n", "  + [ ] buy milk\n"},
      {"CR LF kept", "- a\r\n- b", "- [ ] a\r\n- [ ] b"},
      {"trailing blanks of the item kept", "- a  \n", "- [ ] a  \n"},
      {"valid box stays", "- [ ] a\n- [x] b\n", "- [ ] a\n- [x] b\n"},
      {"any bracketed box stays", "- [?] a\n- [-]\n", "- [?] a\n- [-]\n"},
      {"link with a long label is an item", "- [ab](x.md)\n", "- [ ] [ab](x.md)\n"},
      {"short bracket text is a box", "- [a]\n", "- [a]\n"},
      {"numbered items stay", "1. a\n2) b\n", "1. a\n2) b\n"},
      {"marker without a blank stays", "-a\n*b\n", "-a\n*b\n"},
      {"marker with only blanks stays", "- \n-\t \n-\n", "- \n-\t \n-\n"},
      {"rules stay", "- ---\n* ***\n- --\n", "- ---\n* ***\n- [ ] --\n"},
      {"plain text stays", "text\n\n  \n", "text\n\n  \n"},
      {"leading frontmatter stays", "---\n- a: 1\n---\n- b\n", "---\n- a: 1\n---\n- [ ] b\n"},
      {"frontmatter after byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF---\n- a\n---\n- b\n",
       "\xEF\xBB\xBF\xEF\xBB\xBF---\n- a\n---\n- [ ] b\n"},
      {"a later rule opens no frontmatter", "x\n---\n- a\n---\n", "x\n---\n- [ ] a\n---\n"},
      // The frontmatter lines are those the parser takes for them.
      {"a first line ending in two CRs opens no frontmatter", "---\r\r\n- a\n---\r\r\n- b\n",
       "---\r\r\n- [ ] a\n---\r\r\n- [ ] b\n"},
      {"a closing line ending in two CRs does not close", "---\r\n- a\r\n---\r\r\n- b\r\n",
       "---\r\n- a\r\n---\r\r\n- b\r\n"},
      {"a CR LF frontmatter closes", "---\r\n- a\r\n---\r\n- b\r\n", "---\r\n- a\r\n---\r\n- [ ] b\r\n"},
      {"fenced block stays", "```\n- a\n```\n- b\n", "```\n- a\n```\n- [ ] b\n"},
      {"tilde fence with info", "~~~ md\n- a\n~~~\n- b\n", "~~~ md\n- a\n~~~\n- [ ] b\n"},
      {"four backquotes are not closed by three", "````\n- a\n```\n- b\n````\n- c\n",
       "````\n- a\n```\n- b\n````\n- [ ] c\n"},
      {"other fence character does not close", "```\n~~~\n- a\n```\n- b\n", "```\n~~~\n- a\n```\n- [ ] b\n"},
      {"closing line with text does not close", "```\n``` x\n- a\n```\n- b\n",
       "```\n``` x\n- a\n```\n- [ ] b\n"},
      {"indented fence", "  ```\n  - a\n  ```\n  - b\n", "  ```\n  - a\n  ```\n  - [ ] b\n"},
      {"blank line inside a fence", "```\n\n- a\n```\n", "```\n\n- a\n```\n"},
      {"two backquotes open nothing", "``x``\n- a\n", "``x``\n- [ ] a\n"},
      {"unclosed fence runs to the end", "```\n- a\n- b\n", "```\n- a\n- b\n"},
      {"empty text", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // loosen returns plain text and has no refusal to check first. Comparing whole strings also
    // proves that indents, line ends and trailing blanks survive.
    EXPECT_EQ(project::loosen(c.input), c.output);
  }
}

TEST(Loosen, LooseTextAdoptsToTasks) {
  // Loosening has to come before adoption, since it turns the bullets into the boxes that are read
  // as tasks. The heading is left alone, so three bullets give three tasks.
  auto adopted = project::adopt_text(project::loosen("# Groceries\n- milk\n  - oat\n* bread\n"));
  ASSERT_TRUE(adopted.has_value()) << adopted.error().display();
  ASSERT_EQ(adopted->document.tasks.size(), 3u);
  EXPECT_EQ(adopted->document.tasks[0].body, "milk");
  // The parent is an index into the task list, not an ID: "oat" is indented below "milk", which is
  // task 0. None of these tasks has an ID yet.
  EXPECT_EQ(adopted->document.tasks[1].parent, std::optional<std::size_t>(0));
  EXPECT_EQ(adopted->document.tasks[2].body, "bread");
  // Neither the frontmatter nor the IDs were in the loosened text, so it counts as unmanaged.
  EXPECT_FALSE(adopted->already_managed);
}

// ---- invalid ---------------------------------------------------------------------

TEST(Invalid, BuildsTheProjectRefusal) {
  // text() gives back the bare reason, while display() puts the wording of the error kind in
  // front. Callers supply the reason alone, or the prefix would appear twice.
  const error::Error e = project::invalid("source is read-only");
  EXPECT_EQ(e.kind(), error::Kind::InvalidTaskLine);
  EXPECT_EQ(e.text(), "source is read-only");
  EXPECT_EQ(e.display(), "operation would create an invalid task line: source is read-only");
}

}  // namespace
