/*
 * Pins down how the text of a task file becomes a `model::Document`: tokens, tasks, columns,
 * notes, front matter, byte ranges and refusals. The first half feeds small texts through
 * `parse_ok`, `parse_err` or `board` and compares fields, often by slicing the document's own text
 * with the ranges it reports. The second half covers parses that may reuse earlier work, with
 * `parse_uncached` as the reference: whatever is kept from one text to the next, the result must
 * equal a parse from nothing. What is kept outlives the single call, so in those tests the order
 * of calls matters.
 */
#include "core/taskfile/parse.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace vorn;
using model::TokenKind;
namespace v = model::value;

constexpr std::string_view kHeader =
    "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n  - id: done\n    name: Done\n"
    "    type: done\n---\n";

model::Document parse_ok(std::string text) {
  auto doc = parse::parse_inner(std::move(text));
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().display());
  // An `ASSERT_` macro cannot be used in a function that returns a value, so a failed parse is
  // recorded above and an empty document lets the test go on.
  if (!doc) return {};
  return std::move(*doc);
}

std::string parse_err(std::string text) {
  auto doc = parse::parse_inner(std::move(text));
  EXPECT_FALSE(doc.has_value());
  // The placeholder matches no expected message, so a text that parses by mistake also fails the
  // caller's comparison.
  return doc ? std::string("<parsed>") : doc.error().display();
}

model::Document board(std::string_view body) { return parse_ok(std::string(kHeader) + std::string(body)); }

// ---- Token classification ----------------------------------------------------------

TEST(ClassifyToken, TableOfKinds) {
  struct Case {
    std::string word;
    // Compared as a whole, so both the kind and the stored value must match: `!03` has to give
    // priority 3, not merely a priority.
    model::MetadataValue expected;
  };
  // The limits to keep: IDs are six lower-case letters or digits, dates are checked for shape
  // alone (`2024-13-45` passes), priority runs from 1 to 4, progress from 1 to 99, and an order
  // key must fit a signed 64-bit integer. Evidence splits at the first `..`, so `a..b..c` gives
  // `a` and `b..c`; a reference splits at the last `#`, so `x#ab#cdefgh` gives `x#ab` and
  // `cdefgh`. Literals are broken before a digit that follows `\x8F`, because the hex escape would
  // swallow it.
  const std::vector<Case> cases = {
      {"<!--t:abc123-->", v::StableId{"abc123"}},
      {"<!--t:abc12-->", v::Plain{}},
      {"<!--t:ABC123-->", v::Plain{}},
      {"<!--t:-->", v::Plain{}},
      {"#ops", v::Tag{"ops"}},
      {"#", v::Plain{}},
      {"@li", v::Assignee{"li"}},
      {"@", v::Plain{}},
      {"📅2024-05-01", v::Due{"2024-05-01"}},
      {"📅\xEF\xB8\x8F" "2024-05-01", v::Due{"2024-05-01"}},
      {"📅2024-13-45", v::Due{"2024-13-45"}},
      {"📅tomorrow", v::Plain{}},
      {"📅2024-5-01", v::Plain{}},
      {"✅2024-05-02", v::Done{"2024-05-02"}},
      {"!0", v::Plain{}},
      {"!5", v::Plain{}},
      {"!+", v::Plain{}},
      {"!+3", v::Priority{3}},
      {"!03", v::Priority{3}},
      {"!1", v::Priority{1}},
      {"!4", v::Priority{4}},
      {"!999999999999999999999", v::Plain{}},
      {"^-12", v::OrderKey{-12}},
      {"^+7", v::OrderKey{7}},
      {"^9223372036854775807", v::OrderKey{9223372036854775807LL}},
      {"^-9223372036854775808", v::OrderKey{std::numeric_limits<std::int64_t>::min()}},
      {"^9223372036854775808", v::Plain{}},
      {"^", v::Plain{}},
      {"🔗..abc", v::Plain{}},
      {"🔗abc..", v::Plain{}},
      {"🔗", v::Plain{}},
      {"🔗a..b..c", v::Evidence{"a", "b..c"}},
      {"🔗\xEF\xB8\x8F" "main..HEAD", v::Evidence{"main", "HEAD"}},
      {"⛔️abc123", v::BlockedBy{"abc123"}},
      {"⛔abc12", v::Plain{}},
      {"→#abcdef", v::Plain{}},
      {"→plan.md#abcdef", v::Reference{"plan.md", "abcdef"}},
      {"→x#ab#cdefgh", v::Reference{"x#ab", "cdefgh"}},
      {"→x#abcdef#ab", v::Plain{}},
      {"◐100", v::Plain{}},
      {"◐99", v::Progress{99}},
      {"◐️40", v::Progress{40}},
      {"◐0", v::Plain{}},
      {"⚠2024-05-03", v::Failed{"2024-05-03"}},
      {"⚠️2024-05-03", v::Failed{"2024-05-03"}},
      {"see:design", v::Plain{}},
      {"word", v::Plain{}},
      // U+FE0F is removed from the whole word for the emoji kinds, a leading one too;
      // the other kinds look at the word as written.
      {"\xEF\xB8\x8F📅2024-05-01", v::Due{"2024-05-01"}},
      {"📅2024\xEF\xB8\x8F-05-01", v::Due{"2024-05-01"}},
      {"\xEF\xB8\x8F✅2024-05-02", v::Done{"2024-05-02"}},
      {"\xEF\xB8\x8F🔗a..b", v::Evidence{"a", "b"}},
      {"🔗a\xEF\xB8\x8F..b", v::Evidence{"a", "b"}},
      {"\xEF\xB8\x8F⛔abc123", v::BlockedBy{"abc123"}},
      {"\xEF\xB8\x8F◐40", v::Progress{40}},
      {"\xEF\xB8\x8F⚠2024-05-03", v::Failed{"2024-05-03"}},
      {"\xEF\xB8\x8F!3", v::Plain{}},
      {"!\xEF\xB8\x8F" "3", v::Plain{}},
      {"\xEF\xB8\x8F#tag", v::Plain{}},
      {"#\xEF\xB8\x8F", v::Tag{"\xEF\xB8\x8F"}},
      {"→\xEF\xB8\x8Fx#abcdef", v::Reference{"\xEF\xB8\x8Fx", "abcdef"}},
      {"\xEF\xB8\x8F", v::Plain{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse::classify_token(c.word), c.expected) << c.word;
}

// ---- The token run -------------------------------------------------------------------

struct RunCase {
  std::string line;
  std::string body;
  std::vector<std::string> tokens;
};

TEST(TokenRun, WhichTrailingWordsJoin) {
  // Only the unbroken series of token words at the end of the line forms the run, so `10:30` in
  // `Meet at 10:30 today` stays in the body, cut off by `today`. A word may join and still
  // classify as plain, as `see:design` does, whereas a date sign before `tomorrow` does not join.
  // U+3000 does not part words here, and U+00A0 does not count as whitespace inside a comment.
  const std::vector<RunCase> cases = {
      {"- [ ] Fix login #ops @li", "Fix login", {"#ops", "@li"}},
      {"- [ ] Ship it see:design", "Ship it", {"see:design"}},
      {"- [ ] Meet at 10:30 today", "Meet at 10:30 today", {}},
      {"- [ ] Plan 📅tomorrow", "Plan 📅tomorrow", {}},
      {"- [ ] Pay rent #home 📅2024-05-01 ⛔️abc123", "Pay rent", {"#home", "📅2024-05-01", "⛔️abc123"}},
      {"- [ ] Buy milk<!--t:abc123-->", "Buy milk", {"<!--t:abc123-->"}},
      {"- [ ] Buy milk <!--t:abc12-->", "Buy milk", {"<!--t:abc12-->"}},
      {"- [ ] Buy milk<!--x y-->", "Buy milk<!--x y-->", {}},
      {"- [ ] #only", "", {"#only"}},
      {"- [ ] a !2 ^5 ◐40 <!--t:abc123-->", "a", {"!2", "^5", "◐40", "<!--t:abc123-->"}},
      {"- [ ]   padded  #x  ", "padded", {"#x"}},
      {"- [ ] text\xE3\x80\x80#x", "text\xE3\x80\x80#x", {}},
      // A word led by U+FE0F still classifies; its raw text keeps the selector.
      {"- [ ] Pay \xEF\xB8\x8F📅2024-05-01", "Pay", {"\xEF\xB8\x8F📅2024-05-01"}},
      // Glued comments: one word can give two tokens; a comment that is plain or holds
      // whitespace leaves the whole word to the ordinary rule.
      {"- [ ] a #x<!--t:abc123-->", "a", {"#x", "<!--t:abc123-->"}},
      {"- [ ] a #x<!--t:abc12-->", "a", {"#x<!--t:abc12-->"}},
      {"- [ ] milk<!--t:abc12-->", "", {"milk<!--t:abc12-->"}},
      {"- [ ] Buy <!--t:abc123 -->", "Buy <!--t:abc123 -->", {}},
      {"- [ ] Buy <!--t:abc123\xC2\xA0-->", "Buy", {"<!--t:abc123\xC2\xA0-->"}},
      {"- [ ] a #b--> #c--> #d-->", "a", {"#b-->", "#c-->", "#d-->"}},
  };
  for (const auto& c : cases) {
    const model::Document doc = board("## Todo\n" + c.line + "\n");
    // Indexing below needs exactly one task; a case that breaks this ends the whole test.
    ASSERT_EQ(doc.tasks.size(), 1u) << c.line;
    const model::Task& t = doc.tasks[0];
    EXPECT_EQ(t.body, c.body) << c.line;
    std::vector<std::string> raws;
    for (const auto& tok : t.tokens) raws.push_back(tok.raw);
    EXPECT_EQ(raws, c.tokens) << c.line;
    EXPECT_EQ(doc.slice(t.body_range), t.body) << c.line;
    // Body and raw token are stored as text and as a range; the two must name the same bytes,
    // whatever was trimmed or split off.
    for (const auto& tok : t.tokens) EXPECT_EQ(doc.slice(tok.range), tok.raw) << c.line;
  }
}

TEST(TokenRun, RangesAndPlainTokens) {
  const model::Document doc = board("- [ ] Ship it see:design #x  \n- [ ] nothing here\n- [ ] \xE3\x80\x80\n");
  ASSERT_EQ(doc.tasks.size(), 3u);
  const model::Task& a = doc.tasks[0];
  ASSERT_EQ(a.plain_tokens.size(), 1u);
  EXPECT_EQ(a.plain_tokens[0].raw, "see:design");
  EXPECT_EQ(doc.slice(a.tokens_range), "see:design #x  ") << "trailing blanks stay in tokens_range";
  // The blank between the body and the first token belongs to neither range.
  EXPECT_EQ(a.body_range.end, a.body_range.start + std::string_view("Ship it").size());

  const model::Task& b = doc.tasks[1];
  EXPECT_TRUE(b.tokens.empty());
  EXPECT_TRUE(b.tokens_range.empty());
  // An empty run still has a position, the end of the line, and not offset zero.
  EXPECT_EQ(b.tokens_range.start, b.line_range.end);
  EXPECT_EQ(b.body, "nothing here");

  // Nothing but whitespace after the checkbox: empty body, empty range at the body start.
  const model::Task& c = doc.tasks[2];
  EXPECT_EQ(c.body, "");
  EXPECT_TRUE(c.body_range.empty());
  EXPECT_TRUE(c.tokens.empty());
}

// ---- Tasks, levels, columns, notes --------------------------------------------------------

TEST(Tasks, PrefixFormsDecideWhatIsATask) {
  // The last two lines are not tasks: the checkbox must follow a single list marker, with nothing
  // but indentation before it.
  const model::Document doc = board(
      "## Todo\n"
      "- [ ] dash\n"
      "* [x] star\n"
      "+ [X] plus\n"
      "1) [x] done\n"
      "12. [ ] twelve\n"
      "> - [ ] quoted\n"
      "- - [ ] two bullets\n");
  std::vector<std::string> bodies;
  for (const auto& t : doc.tasks) bodies.push_back(t.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"dash", "star", "plus", "done", "twelve"}));
  EXPECT_TRUE(doc.tasks[3].checked);
  EXPECT_EQ(doc.tasks[2].checkbox, 'X');
  EXPECT_EQ(doc.tasks[0].checkbox, ' ');
  for (const auto& t : doc.tasks) EXPECT_EQ(doc.slice(t.checkbox_range).size(), 3u);
}

TEST(Tasks, CheckedStateComesFromTheBox) {
  const model::Document doc = board("- [ ] see [x] here\n- [x] real\n");
  ASSERT_EQ(doc.tasks.size(), 2u);
  EXPECT_FALSE(doc.tasks[0].checked);
  EXPECT_EQ(doc.tasks[0].body, "see [x] here");
  EXPECT_TRUE(doc.tasks[1].checked);
}

TEST(Tasks, LevelsAndParents) {
  const model::Document doc = board("- [ ] a\n  - [ ] b\n    - [ ] c\n   - [ ] d\n- [ ] e\n\t- [ ] f\n");
  ASSERT_EQ(doc.tasks.size(), 6u);
  std::vector<std::size_t> levels;
  for (const auto& t : doc.tasks) levels.push_back(t.level);
  // Widths 0, 2, 4, 3, 0, 1 with unit 2: 3 is no multiple, so one more than the
  // nearest narrower task (b, level 1); a tab counts one, so f is 1 + level of e.
  EXPECT_EQ(levels, (std::vector<std::size_t>{0, 1, 2, 2, 0, 1}));
  // Parents and children are indexes into `doc.tasks`, and the two directions must agree: task 3
  // names 1 as its parent, so task 1 lists 2 and 3.
  EXPECT_EQ(doc.tasks[1].parent, 0u);
  EXPECT_EQ(doc.tasks[2].parent, 1u);
  EXPECT_EQ(doc.tasks[3].parent, 1u);
  EXPECT_EQ(doc.tasks[5].parent, 4u);
  EXPECT_EQ(doc.tasks[0].children, (std::vector<std::size_t>{1}));
  EXPECT_EQ(doc.tasks[1].children, (std::vector<std::size_t>{2, 3}));
  EXPECT_FALSE(doc.tasks[4].parent.has_value());
  EXPECT_EQ(doc.tasks[5].indent, "\t");
}

TEST(Tasks, ColumnsFollowNamedLevelTwoHeadings) {
  // The blank line before `Done` is needed: straight after a list item the word would continue
  // that item, and `---` would be a thematic break instead of a heading underline.
  const model::Document doc = board(
      "# Title\n- [ ] none\n## Todo\n- [ ] t1\n### Sub\n- [ ] t2\n## Backlog\n- [ ] b\n"
      "\nDone\n---\n- [x] d\n## *Todo*\n- [ ] again\n");
  ASSERT_EQ(doc.tasks.size(), 6u);
  EXPECT_FALSE(doc.tasks[0].column.has_value());
  EXPECT_EQ(doc.tasks[1].column, "todo");
  EXPECT_EQ(doc.tasks[2].column, "todo") << "a level-3 heading does not end a column";
  EXPECT_FALSE(doc.tasks[3].column.has_value()) << "an unnamed level-2 heading ends the area";
  EXPECT_EQ(doc.tasks[4].column, "done") << "setext heading names a column";
  EXPECT_EQ(doc.tasks[5].column, "todo");
  ASSERT_EQ(doc.columns.size(), 3u);
  EXPECT_EQ(doc.columns[0].id, "todo");
  EXPECT_EQ(doc.columns[1].id, "done");
  EXPECT_EQ(doc.columns[1].kind, "done");
  // For a setext heading the range holds the text line without its underline.
  EXPECT_EQ(doc.slice(doc.columns[1].heading_range), "Done\n");
  // A column's range runs to the next heading that names a column, so it includes the `Backlog`
  // section, although the task there has no column. Membership must be read from `column`, not
  // from the range.
  EXPECT_EQ(doc.columns[0].range.end, doc.columns[1].heading_range.start);
  EXPECT_EQ(doc.columns[2].id, "todo") << "emphasis markers drop out of the heading text";
  EXPECT_EQ(doc.columns[2].range.end, doc.text.size());
}

TEST(Tasks, TheFirstDefinitionOfANameWins) {
  // With few definitions and with many (over sixteen), whichever way names are looked up.
  for (const int extra : {0, 20}) {
    std::string text = "---\nvorn-spec: 1\ncolumns:\n";
    for (int i = 0; i < extra; ++i) text += fmt::format("  - {{id: x{0}, name: X{0}}}\n", i);
    // The type sits on the second `Same`, so a lookup that took the wrong definition would show up
    // in the id and in `kind`.
    text += "  - {id: first, name: Same}\n  - {id: second, name: Same, type: done}\n"
            "  - {id: other, name: Other}\n---\n## Same\n- [ ] a\n## Other\n- [ ] b\n## X3\n- [ ] c\n";
    const model::Document doc = parse_ok(text);
    ASSERT_EQ(doc.tasks.size(), 3u) << extra;
    EXPECT_EQ(doc.tasks[0].column, "first") << extra;
    EXPECT_EQ(doc.tasks[1].column, "other") << extra;
    // `X3` is defined just in the run with twenty extras. Without it the heading is unnamed and
    // ends the `Other` area, leaving the task without a column.
    EXPECT_EQ(doc.tasks[2].column, extra ? std::optional<std::string>("x3") : std::nullopt) << extra;
    ASSERT_EQ(doc.columns.size(), extra ? 3u : 2u) << extra;
    EXPECT_EQ(doc.columns[0].id, "first");
    EXPECT_EQ(doc.columns[0].name, "Same");
    EXPECT_FALSE(doc.columns[0].kind.has_value());
  }
}

TEST(Tasks, TwoColumnHeadingsOnOneLineKeepValidRanges) {
  // A lone CR ends a line for the CommonMark pass but not for the format.
  const model::Document doc = board("## Todo\r## Done\n- [ ] a\n");
  ASSERT_EQ(doc.columns.size(), 2u);
  for (const auto& c : doc.columns) EXPECT_LE(c.range.start, c.range.end);
  EXPECT_TRUE(doc.columns[0].range.empty());
  ASSERT_EQ(doc.tasks.size(), 1u);
  EXPECT_EQ(doc.tasks[0].column, "done");
}

TEST(Tasks, NotesAttachOnlyWithMatchingId) {
  // A note attaches when the line below a task carries that task's ID and ends with the comment.
  // So `b` gets none for a foreign ID, `c` for the blank after the comment and `d` because it has
  // no ID itself; indentation and text may both be missing, as under `e`.
  const model::Document doc = board(
      "- [ ] a <!--t:abc123-->\n"
      "  \t↳  hello there  <!--n:abc123-->\n"
      "- [ ] b <!--t:bbb111-->\n"
      "      ↳ wrong <!--n:abc123-->\n"
      "- [ ] c <!--t:ccc111-->\n"
      "      ↳ blank after <!--n:ccc111--> \n"
      "- [ ] d\n"
      "      ↳ no id <!--n:ddd111-->\n"
      "- [ ] e <!--t:eee111-->\n"
      "↳<!--n:eee111-->");
  ASSERT_EQ(doc.tasks.size(), 5u);
  ASSERT_TRUE(doc.tasks[0].note.has_value());
  EXPECT_EQ(doc.tasks[0].note->text, "hello there");
  EXPECT_EQ(doc.tasks[0].note->indent, "  \t");
  EXPECT_EQ(doc.slice(doc.tasks[0].note->line_with_break),
            "  \t↳  hello there  <!--n:abc123-->\n");
  EXPECT_FALSE(doc.tasks[1].note.has_value());
  EXPECT_FALSE(doc.tasks[2].note.has_value());
  EXPECT_FALSE(doc.tasks[3].note.has_value());
  ASSERT_TRUE(doc.tasks[4].note.has_value());
  EXPECT_EQ(doc.tasks[4].note->text, "");
  EXPECT_EQ(doc.tasks[4].note->line_with_break.end, doc.text.size());
}

TEST(Tasks, DuplicateIdsParseAndAreReported) {
  const model::Document doc = board("- [ ] a <!--t:abc123-->\n- [ ] b <!--t:abc123-->\n- [ ] c <!--t:zzz999-->\n");
  EXPECT_EQ(doc.duplicate_ids(), (std::vector<std::string>{"abc123"}));
  ASSERT_NE(doc.task("abc123"), nullptr);
  // Lookup by ID gives the first of the duplicates.
  EXPECT_EQ(doc.task("abc123")->body, "a");
  EXPECT_EQ(doc.task("nope00"), nullptr);
}

// The quick test for a repeated ID agrees with the list of repeated IDs,
// also where IDs share their first eight bytes or one is a prefix of another.
TEST(Tasks, RepeatedIdTestAgreesWithTheList) {
  // Builds documents by hand, since the parser gives a task no ID when its length is not six.
  auto with_ids = [](std::vector<std::optional<std::string>> ids) {
    model::Document doc;
    for (auto& id : ids) {
      model::Task task;
      task.id = std::move(id);
      doc.tasks.push_back(std::move(task));
    }
    return doc;
  };
  std::vector<std::optional<std::string>> many;
  for (int i = 0; i < 3000; ++i) many.push_back(fmt::format("t{:05}", i));
  std::vector<std::optional<std::string>> many_repeated = many;
  many_repeated.push_back("t01234");
  // Two tasks without an ID are no repeat. `abcdefgh1` and `abcdefgh2` differ only in the ninth
  // byte, `abc123` and `abc1234` only by an added one.
  const std::vector<std::vector<std::optional<std::string>>> cases = {
      {},
      {std::nullopt, std::nullopt},
      {"abc123", std::nullopt, "abc124"},
      {"abc123", std::nullopt, "abc123"},
      {"abcdefgh1", "abcdefgh2", "abcdefgh"},
      {"abcdefgh1", "abcdefgh2", "abcdefgh1"},
      {"abc123", "abc1234", "abc12"},
      many,
      many_repeated,
  };
  for (const auto& ids : cases) {
    const model::Document doc = with_ids(ids);
    EXPECT_EQ(doc.repeats_an_id(), !doc.duplicate_ids().empty()) << ids.size();
  }
  // Agreement alone would hold if both sides were wrong, so the large cases are pinned to known
  // answers.
  EXPECT_TRUE(with_ids(many_repeated).repeats_an_id());
  EXPECT_FALSE(with_ids(many).repeats_an_id());
}

// The answer kept with a parse is that parse's own: kept parses that do and
// do not repeat an ID, asked in turn and again, and a copy the memo does not
// hold, answer as the document itself does.
TEST(Tasks, RepeatedIdAnswerKeptWithItsParse) {
  std::string unique = std::string(kHeader) + "## Todo\n\n";
  for (int i = 0; i < 50; ++i) unique += fmt::format("- [ ] task {} <!--t:r{:05}-->\n", i, i);
  const std::string repeated = unique + "- [ ] again <!--t:r00007-->\n";
  const std::string other = unique + "- [ ] new <!--t:r99999-->\n";
  std::vector<std::shared_ptr<const model::Document>> kept;
  for (const std::string* text : std::vector<const std::string*>{&unique, &repeated, &other}) {
    auto doc = parse::parse_shared(*text);
    ASSERT_TRUE(doc) << doc.error().display();
    kept.push_back(*doc);
  }
  // The second round asks after the other documents have been answered, when a single remembered
  // answer would belong to the wrong one.
  for (int round = 0; round < 2; ++round) {
    for (const auto& doc : kept) EXPECT_EQ(parse::repeats_an_id(*doc), doc->repeats_an_id()) << round;
  }
  EXPECT_FALSE(parse::repeats_an_id(*kept[0]));
  EXPECT_TRUE(parse::repeats_an_id(*kept[1]));
  // The copy has the same `text` as the kept parse but repeats its first task, so an answer looked
  // up by text would be wrong.
  model::Document copy = *kept[0];
  copy.tasks.push_back(copy.tasks.front());
  EXPECT_TRUE(parse::repeats_an_id(copy));
}

TEST(Tasks, PartialMeansUncheckedWithProgressOrFailure) {
  const model::Document doc = board("- [ ] a ◐40\n- [x] b ◐40\n- [ ] c ⚠2024-01-01\n- [ ] d #x\n");
  std::vector<bool> partial;
  for (const auto& t : doc.tasks) partial.push_back(t.partial());
  EXPECT_EQ(partial, (std::vector<bool>{true, false, true, false}));
}

TEST(Tasks, UnrecognizedTaskLikeLinesOutsideFences) {
  const model::Document doc = board(
      "- [?] what\n"
      "* [-] dash\n"
      "3. [~] n\n"
      "- [ ] fine\n"
      "- [xx] two\n"
      "- [中] wide\n"
      "```\n- [?] in fence\n~~~\n- [?] still in fence\n```\n"
      "  - [!] after\n");
  std::vector<std::size_t> lines;
  for (const auto& u : doc.unrecognized) lines.push_back(u.line);
  // Header is 9 lines; body starts on line 10.
  EXPECT_EQ(lines, (std::vector<std::size_t>{10, 11, 12, 21}));
  EXPECT_EQ(doc.unrecognized[0].text, "- [?] what");
  EXPECT_EQ(doc.slice(doc.unrecognized[3].range), "  - [!] after");
}

TEST(Tasks, AFenceClosesOnlyWithItsOwnCharacterAndAtLeastItsLength) {
  const model::Document doc = board(
      "````\n- [?] a\n```\n- [?] b\n````\n"  // a shorter run stays inside
      "- [?] c\n"
      "  ~~~\n- [?] d\n~~~~~\n"                 // indented opening, longer closing
      "- [?] e\n");
  std::vector<std::size_t> lines;
  for (const auto& u : doc.unrecognized) lines.push_back(u.line);
  EXPECT_EQ(lines, (std::vector<std::size_t>{15, 19}));
}

// ---- Frontmatter --------------------------------------------------------------------------

TEST(Frontmatter, ErrorsAndPrecedence) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string missing = "not a VORN.md task file: missing frontmatter with vorn-spec: 1";
  const std::vector<Case> cases = {
      {"", missing},
      {"---", missing},
      {"---\nvorn-spec: 1\n", missing},
      {"--- \nvorn-spec: 1\n---\n", missing},
      {"# title\n---\nvorn-spec: 1\n---\n", missing},
      {"---\n---\n", "invalid frontmatter: missing field `vorn-spec`"},
      {"---\nvorn-spec: 2\n---\n", "unsupported vorn-spec version 2; upgrade required"},
      {"---\nvorn-spec: 0\n---\n", "unsupported vorn-spec version 0; upgrade required"},
      {"---\nvorn-spec: 1.0\n---\n", "invalid frontmatter: vorn-spec must be a positive integer"},
      {"---\nvorn-spec: -1\n---\n", "invalid frontmatter: vorn-spec must be a positive integer"},
      {"---\nvorn-spec: \"1\"\n---\n", "unsupported vorn-spec version '1'; upgrade required"},
      {"---\nvorn-spec:\n---\n", "unsupported vorn-spec version null; upgrade required"},
      {"---\nvorn-spec: 1\n---\n- [ ] a <!--t:abc123--> <!--t:def456-->\n",
       "operation would create an invalid task line: multiple stable IDs on one task"},
      // A conflict marker wins over a broken frontmatter, also inside code.
      {"no frontmatter\n```\n=======\n```\n", "git conflict marker found on line 3; file is read-only"},
      {"---\nvorn-spec: 1\n---\nTitle\n=======\n", "git conflict marker found on line 5; file is read-only"},
      {"  <<<<<<< ours\n", "git conflict marker found on line 1; file is read-only"},
      {std::string("---\nk\0:\0 \0v\0\nvorn-spec: 1\n---\n", 29),
       "invalid frontmatter: control character U+0000 is not allowed in YAML at line 1 column 2"},
      {"---\nvorn-spec: 1\nx: " + std::string(3000, '[') + "\n---\n",
       "invalid frontmatter: YAML nesting deeper than 500 levels is not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_err(c.text), c.error) << c.text;
}

TEST(Frontmatter, FieldMessagesComeFromTheYamlLayer) {
  struct Case {
    std::string yaml;
    // A fragment only; the fixed prefix of the message is checked on its own below.
    std::string needle;
  };
  const std::vector<Case> cases = {
      {"vorn-spec: 1\nvorn-spec: 1\n", "duplicate field `vorn-spec`"},
      {"vorn-spec: 1\ncolumns:\n  - id: a\n", "missing field `name`"},
      {"vorn-spec: 1\ncolumns: 5\n", "invalid type: integer `5`, expected a sequence"},
      {"vorn-spec: 1\ncompletion-policy: lax\n", "unknown variant `lax`"},
      {"- a\n- b\n", "invalid type"},
      {"vorn-spec: [1\n", "invalid frontmatter: "},
  };
  for (const auto& c : cases) {
    const std::string err = parse_err("---\n" + c.yaml + "---\n");
    EXPECT_NE(err.find(c.needle), std::string::npos) << err;
    EXPECT_TRUE(err.starts_with("invalid frontmatter: ")) << err;
  }
}

TEST(Frontmatter, KeptValueAndDefaults) {
  const model::Document doc =
      parse_ok("---\nvorn-spec: 1\nextra: {a: 1}\ncompletion-policy: strict\n---\nbody\n");
  EXPECT_EQ(doc.frontmatter.completion_policy, model::CompletionPolicy::Strict);
  EXPECT_TRUE(doc.frontmatter.column_definitions.empty());
  EXPECT_NE(doc.frontmatter.value.get("extra"), nullptr);
  EXPECT_EQ(doc.frontmatter.yaml, "vorn-spec: 1\nextra: {a: 1}\ncompletion-policy: strict\n");
  // `range` takes in both fence lines up to the first byte of the body, while `yaml_range` holds
  // what lies between them.
  EXPECT_EQ(doc.frontmatter.range, (model::Range{0, doc.text.find("body")}));
  EXPECT_EQ(doc.slice(doc.frontmatter.yaml_range), doc.frontmatter.yaml);
  EXPECT_EQ(model::to_string(doc.frontmatter.completion_policy), "Strict");
}

TEST(Frontmatter, MarkdownPassNeverSeesTheFrontmatter) {
  // A YAML comment that looks like a heading, a task inside a block scalar and a
  // code fence inside a block scalar must not change the board.
  const model::Document doc = parse_ok(
      "---\nvorn-spec: 1\n## Todo\ncolumns:\n  - id: todo\n    name: Todo\nnotes: |\n  - [x] # x\n"
      "  ```\n---\n- [ ] loose\n## Todo\n- [ ] inside\n");
  ASSERT_EQ(doc.tasks.size(), 2u);
  EXPECT_EQ(doc.tasks[0].body, "loose");
  EXPECT_FALSE(doc.tasks[0].column.has_value());
  EXPECT_EQ(doc.tasks[1].column, "todo");
  ASSERT_EQ(doc.columns.size(), 1u);
}

// ---- Text facts ------------------------------------------------------------------------

TEST(TextFacts, LineEndingsBomAndFinalBreak) {
  struct Case {
    std::string text;
    model::LineEnding ending;
    bool bom;
    bool final_break;
  };
  // A byte order mark may stand before the opening fence. The last case ends in a lone CR: it
  // counts as a final break but not toward the line ending, which stays `Lf`.
  const std::vector<Case> cases = {
      {"---\nvorn-spec: 1\n---\n", model::LineEnding::Lf, false, true},
      {"---\r\nvorn-spec: 1\r\n---\r\n", model::LineEnding::CrLf, false, true},
      {"---\r\nvorn-spec: 1\n---\r\n", model::LineEnding::Mixed, false, true},
      {"\xEF\xBB\xBF---\nvorn-spec: 1\n---", model::LineEnding::Lf, true, false},
      {"---\nvorn-spec: 1\n---\n- [ ] x\r", model::LineEnding::Lf, false, true},
  };
  for (const auto& c : cases) {
    const model::Document doc = parse_ok(c.text);
    EXPECT_EQ(doc.line_ending, c.ending) << c.text;
    EXPECT_EQ(doc.has_bom, c.bom) << c.text;
    EXPECT_EQ(doc.ends_with_newline, c.final_break) << c.text;
  }
}

TEST(TextFacts, CrLfRangesExcludeTheCarriageReturn) {
  const model::Document doc = parse_ok(
      "---\r\nvorn-spec: 1\r\ncolumns:\r\n  - {id: todo, name: Todo}\r\n---\r\n## Todo\r\n"
      "- [ ] a #x <!--t:abc123-->\r\n      ↳ note <!--n:abc123-->\r\n- [x] b\r\n");
  ASSERT_EQ(doc.tasks.size(), 2u);
  // `line_range` leaves out both bytes of the break, and `line_with_break` holds them.
  EXPECT_EQ(doc.slice(doc.tasks[0].line_range), "- [ ] a #x <!--t:abc123-->");
  EXPECT_EQ(doc.slice(doc.tasks[0].line_with_break), "- [ ] a #x <!--t:abc123-->\r\n");
  ASSERT_TRUE(doc.tasks[0].note.has_value());
  EXPECT_EQ(doc.tasks[0].note->text, "note");
  EXPECT_EQ(doc.slice(doc.tasks[0].note->line_range), "      ↳ note <!--n:abc123-->");
  EXPECT_EQ(doc.tasks[0].column, "todo");
  EXPECT_EQ(doc.slice(doc.tasks[1].line_range), "- [x] b");
  EXPECT_EQ(doc.line_ending, model::LineEnding::CrLf);
}

TEST(TextFacts, BomAndLoneCarriageReturnKeepOffsetsExact) {
  // Both oddities can shift positions: the mark takes three bytes, and the lone CR ends a line for
  // the Markdown pass only. Ranges must still count from the first byte of the file, or the slices
  // below would be off.
  const model::Document doc = parse_ok(
      "\xEF\xBB\xBF---\nvorn-spec: 1\ncolumns: [{id: t, name: T}]\n---\nintro\rmore\n## T\n- [ ] 中文 #x\n");
  ASSERT_EQ(doc.tasks.size(), 1u);
  EXPECT_EQ(doc.tasks[0].body, "中文");
  EXPECT_EQ(doc.slice(doc.tasks[0].checkbox_range), "[ ]");
  EXPECT_EQ(doc.tasks[0].column, "t");
  EXPECT_EQ(doc.slice(doc.columns[0].heading_range), "## T\n");
}

TEST(TextFacts, LineTable) {
  const auto lines = parse::line_table("a\r\nb\n\nc");
  ASSERT_EQ(lines.size(), 4u);
  // The three numbers are the start, the end without the break, and the start of the next line.
  // For `a\r\n` that is 0, 1 and 3.
  EXPECT_EQ(lines[0], (parse::Line{0, 1, 3}));
  EXPECT_EQ(lines[1], (parse::Line{3, 4, 5}));
  EXPECT_EQ(lines[2], (parse::Line{5, 5, 6}));
  EXPECT_EQ(lines[3], (parse::Line{6, 7, 7}));
  // A final break does not open another, empty line.
  EXPECT_EQ(parse::line_table("x\n").size(), 1u);
  EXPECT_TRUE(parse::line_table("").empty());
}

TEST(Nesting, DeepNestingIsRefusedWithAClearError) {
  std::string body;
  for (int i = 0; i < 150; ++i) body += "> ";
  body += "- [ ] deep\n";
  const std::string err = parse_err("---\nvorn-spec: 1\n---\n" + body);
  EXPECT_NE(err.find("nesting"), std::string::npos) << err;
}

// ---- parse_file ------------------------------------------------------------------------

TEST(ParseFile, RecordsSourceFactsAndReportsIoAndUtf8Errors) {
  vorn::testing::TempDir dir;
  const auto path = dir / "VORN.md";
  const std::string text = "---\nvorn-spec: 1\n---\n- [ ] a\n";
  vorn::testing::write_file(path, text);
  auto doc = parse::parse_file(path);
  ASSERT_TRUE(doc) << doc.error().display();
  ASSERT_TRUE(doc->source.has_value());
  EXPECT_EQ(doc->source->path, path);
  EXPECT_EQ(doc->source->hash, text::fnv1a64(text));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(doc->source->modified.has_value());
  // The time is kept to the nanosecond, not rounded to seconds.
  EXPECT_EQ(doc->source->modified->seconds, st.st_mtim.tv_sec);
  EXPECT_EQ(doc->source->modified->nanoseconds, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));

  auto missing = parse::parse_file(dir / "nope.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
  EXPECT_TRUE(missing.error().display().starts_with("I/O error for " + (dir / "nope.md").string() + ": "));

  // Not UTF-8 is reported before any format error.
  vorn::testing::write_file(dir / "bad.md", "\xFF no frontmatter");
  auto bad = parse::parse_file(dir / "bad.md");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "file is not valid UTF-8");

  // A directory opens but cannot be read: an I/O error naming the path.
  auto folder = parse::parse_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), error::Kind::Io);
  EXPECT_EQ(folder.error().path(), dir.path());
}

// ---- parsing the same text again ------------------------------------------------------

// A file large enough that its parse is kept and answered again.
std::string large_file(bool first_checked) {
  std::string text(kHeader);
  text += "## Todo\n\n";
  for (int i = 0; i < 2000; ++i) {
    // Checked or not, the text has the same length: one byte differs, in the first task.
    text += fmt::format("- [{}] task number {} #tag !2 <!--t:t{:05}-->\n", i == 0 && first_checked ? 'x' : ' ', i, i);
  }
  return text;
}

// The same text parsed again reads as before, with the source facts of the
// parse that asked, never those of an earlier one; one changed byte is a new
// text; a refused text stays refused, by parse_inner and check_text alike.
TEST(ParseAgain, SameTextSameDocumentWithItsOwnSource) {
  const std::string text = large_file(false);
  // A shorter text might not be kept, and the test would pass without any reuse taking place.
  ASSERT_GT(text.size(), 64u * 1024);
  vorn::testing::TempDir dir;
  const auto path = dir / "VORN.md";
  vorn::testing::write_file(path, text);

  auto from_file = parse::parse_file(path);
  ASSERT_TRUE(from_file) << from_file.error().display();
  ASSERT_TRUE(from_file->source);
  EXPECT_EQ(from_file->source->path, path);

  model::Document plain = parse_ok(text);
  EXPECT_FALSE(plain.source);
  EXPECT_EQ(plain.tasks, from_file->tasks);
  EXPECT_EQ(plain.text, text);

  // The 7 is arbitrary: the facts given must come back unchanged, not be worked out from the text.
  const model::SourceInfo other{dir / "other.md", std::nullopt, 7};
  auto with_other = parse::parse_inner(text, other);
  ASSERT_TRUE(with_other);
  EXPECT_EQ(with_other->source, other);
  EXPECT_EQ(parse_ok(text).source, std::nullopt);

  model::Document checked = parse_ok(large_file(true));
  ASSERT_EQ(checked.tasks.size(), 2000u);
  EXPECT_TRUE(checked.tasks[0].checked);
  // The unchecked text is parsed again after its near twin, so each must find its own document.
  EXPECT_FALSE(parse_ok(text).tasks[0].checked);

  std::string refused = text + "- [ ] two ids <!--t:zzzzz1--> <!--t:zzzzz2-->\n";
  const std::string message = parse_err(refused);
  EXPECT_EQ(message, "operation would create an invalid task line: multiple stable IDs on one task");
  // The second refusal may be answered from the first and has to read the same.
  EXPECT_EQ(parse_err(refused), message);
  auto checked_text = parse::check_text(refused);
  ASSERT_FALSE(checked_text);
  EXPECT_EQ(checked_text.error().display(), message);
  EXPECT_TRUE(parse::check_text(text));
}

// A read whose bytes were parsed lately takes their hash from that parse
// instead of hashing them: it must still be the hash of the bytes read,
// however little the file differs from a text parsed before.
TEST(ParseAgain, ReadOfBytesParsedLatelyKeepsTheirOwnHash) {
  const std::string text = large_file(false);
  std::string one_byte_off = text;
  // Changes a byte in the last task line and keeps the length, so neither size nor a look at the
  // beginning tells the two texts apart.
  one_byte_off[one_byte_off.rfind("task")] = 'T';
  ASSERT_EQ(one_byte_off.size(), text.size());
  vorn::testing::TempDir dir;
  const auto path = dir / "VORN.md";

  // Must come before anything parses this text, or a hash would be known.
  EXPECT_FALSE(parse::known_hash(one_byte_off));
  EXPECT_FALSE(parse::known_hash("short text, never kept"));
  ASSERT_TRUE(parse::check_text(text));
  EXPECT_EQ(parse::known_hash(text), text::fnv1a64(text));
  // The first text comes back at the end, after the file held the other one. The cast gives the
  // list one element type, since `one_byte_off` is not const.
  for (const std::string* bytes : {&text, static_cast<const std::string*>(&one_byte_off), &text}) {
    vorn::testing::write_file(path, *bytes);
    auto read = parse::read_file(path);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->source.hash, text::fnv1a64(*bytes));
    EXPECT_EQ(read->document->text, *bytes);
    EXPECT_EQ(read->document->tasks, parse_ok(*bytes).tasks);
    EXPECT_EQ(parse::known_hash(*bytes), text::fnv1a64(*bytes));
  }
}

// A board large enough that the Markdown pass keeps its pieces, edited the
// ways writes and editors edit it: every version parses as it would with no
// memo at all.
TEST(ParseMemo, EditedBoardsParseAsAFreshParseDoes) {
  std::vector<std::string> lines = {"# Board", "", "## Todo", ""};
  for (int i = 0; i < 700; ++i) {
    lines.push_back(fmt::format("- [ ] task {} with `code` #tag{} !{} <!--t:t{:05}-->", i, i % 7, 1 + i % 4, i));
    if (i % 9 == 0) lines.push_back(fmt::format("  - [ ] child of {} <!--t:c{:05}-->", i, i));
    if (i % 13 == 0) lines.push_back(fmt::format("      \xE2\x86\xB3 note <!--n:t{:05}-->", i));
    if (i == 350) {
      lines.insert(lines.end(), {"", "## Done", ""});
    }
  }
  // Several of these change how their neighbours are read: a lone fence turns what follows into
  // code, and `===` makes a heading of the paragraph above.
  const std::vector<std::string> inserts = {"- [ ] new task <!--t:znew01-->", "```", "## [see] more", "> quoted",
                                            "<div>", "", "- [x] done one", "lazy text", "### Sub", "Title", "==="};
  // A fixed seed repeats the same edits on each run, so a failure can be reproduced.
  std::mt19937 rng(20261217);
  for (int edit = 0; edit < 40; ++edit) {
    std::string text(kHeader);
    for (const std::string& l : lines) text += l + "\n";
    // May reuse pieces from the text of the round before; `parse_uncached` may not.
    auto memo = parse::parse_inner(text);
    auto fresh = parse::parse_uncached(text);
    ASSERT_EQ(memo.has_value(), fresh.has_value()) << "edit " << edit;
    if (memo) {
      EXPECT_EQ(memo->tasks, fresh->tasks) << "edit " << edit;
      EXPECT_EQ(memo->columns, fresh->columns) << "edit " << edit;
      EXPECT_EQ(memo->unrecognized, fresh->unrecognized) << "edit " << edit;
    } else {
      EXPECT_EQ(memo.error().display(), fresh.error().display());
    }
    // Later rounds build on this text, so one mismatch could repeat itself in each of them.
    if (HasFailure()) break;
    const std::size_t at = std::uniform_int_distribution<std::size_t>(4, lines.size() - 1)(rng);
    switch (rng() % 4) {
      case 0:  // tick or untick, as a write does
        if (const auto box = lines[at].find("[ ]"); box != std::string::npos) lines[at][box + 1] = 'x';
        else if (const auto done = lines[at].find("[x]"); done != std::string::npos) lines[at][done + 1] = ' ';
        break;
      case 1: {  // a line moved elsewhere, as a completion moves it
        const std::string moved = lines[at];
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        // The line is already gone here, so `lines.size()` is the position after the last one and
        // puts it at the end.
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(std::uniform_int_distribution<std::size_t>(4, lines.size())(rng)), moved);
        break;
      }
      case 2:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), inserts[rng() % inserts.size()]);
        break;
      default:
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
}

// ---- parsing a text made from an earlier one -----------------------------------------

// A board whose parse check_edited may build on: columns, nesting, notes,
// tokens, a fence and a task without an ID, long enough to be kept.
std::string edit_fixture() {
  std::string text(kHeader);
  text += "# Board\n\n## Todo\n\n";
  for (int i = 0; i < 300; ++i) {
    // Tasks come in fives indented by 0, 2, 4, 0 and 0 blanks, giving levels 0, 1, 2, 0 and 0.
    const std::string indent((i % 5 == 1 || i % 5 == 2) ? 2 * (i % 5) : 0, ' ');
    // The edits below search for pieces of this line. For `i` = 9 it reads `task 9 #t0 !2`,
    // thirteen bytes that one edit replaces by count, so a change here must be carried over there.
    text += fmt::format("{}- [{}] task {}{} #t{} !{} \xF0\x9F\x93\x85" "2026-01-{:02} <!--t:t{:05}-->\n", indent,
                        i % 11 == 0 ? 'x' : ' ', i, i % 4 == 0 ? " see:docs" : "", i % 3, 1 + i % 4, 1 + i % 28, i);
    if (i % 7 == 0) text += fmt::format("{}      \xE2\x86\xB3 note {} <!--n:t{:05}-->\n", indent, i, i);
    if (i == 40) text += "- [ ] no id here\n";
    if (i == 90) text += "\n```\n- [ ] fenced, not a task\n```\n\n";
    if (i == 150) text += "\n## Done\n\n";
  }
  // Without a final break, edits at the very end of the text touch a task line.
  text += "- [ ] last line without a break <!--t:zlast1-->";
  return text;
}

// `after` is `before` with each (range, replacement) applied; the ranges are
// in text order and do not overlap.
struct Edit {
  std::string_view name;
  // Offsets refer to `before`, not to the text as changed so far. An empty range inserts, an empty
  // string deletes.
  std::vector<std::pair<model::Range, std::string>> replacements;
};

std::pair<std::string, std::vector<parse::Replaced>> edited(const std::string& before, const Edit& edit) {
  std::string after;
  std::vector<parse::Replaced> replaced;
  std::size_t pos = 0;
  // Copies what lies between the edits and notes the old range with the new length. Replacing {1,
  // 3} of `abcdef` by `X` gives `aXdef` and records {1, 3} with length 1. Ranges out of order
  // would make `range.start - pos` wrap around.
  for (const auto& [range, text] : edit.replacements) {
    after.append(before, pos, range.start - pos);
    after += text;
    pos = range.end;
    replaced.push_back({range, text.size()});
  }
  after.append(before, pos);
  return {after, replaced};
}

// The document check_edited keeps for `after` is the one a parse without any
// memo makes, field by field; a refusal is the same refusal.
void expect_parses_as_fresh(const model::Document& before, const std::string& after,
                            const std::vector<parse::Replaced>& replaced, std::string_view name) {
  SCOPED_TRACE(name);
  // Must run before `parse_shared` below, which would otherwise parse `after` on its own and leave
  // nothing of the edited path to compare.
  auto checked = parse::check_edited(before, after, replaced);
  auto fresh = parse::parse_uncached(after);
  ASSERT_EQ(checked.has_value(), fresh.has_value()) << (fresh ? checked.error().display() : fresh.error().display());
  if (!fresh) {
    EXPECT_EQ(checked.error().display(), fresh.error().display());
    return;
  }
  auto kept = parse::parse_shared(after);
  ASSERT_TRUE(kept);
  const model::Document& doc = **kept;
  EXPECT_EQ(doc.text, fresh->text);
  ASSERT_EQ(doc.tasks.size(), fresh->tasks.size());
  for (std::size_t i = 0; i < doc.tasks.size(); ++i) {
    // Stops at the first difference, as a wrong offset could spoil each task after it.
    if (doc.tasks[i] == fresh->tasks[i]) continue;
    ADD_FAILURE() << "task " << i << " differs from a fresh parse: " << fresh->slice(fresh->tasks[i].line_range);
    break;
  }
  EXPECT_EQ(doc.columns, fresh->columns);
  EXPECT_EQ(doc.unrecognized, fresh->unrecognized);
  EXPECT_EQ(doc.frontmatter.yaml, fresh->frontmatter.yaml);
  EXPECT_EQ(doc.frontmatter.column_definitions, fresh->frontmatter.column_definitions);
  EXPECT_EQ(doc.frontmatter.completion_policy, fresh->frontmatter.completion_policy);
  EXPECT_EQ(doc.frontmatter.range, fresh->frontmatter.range);
  EXPECT_EQ(doc.frontmatter.yaml_range, fresh->frontmatter.yaml_range);
  EXPECT_EQ(doc.has_bom, fresh->has_bom);
  EXPECT_EQ(doc.ends_with_newline, fresh->ends_with_newline);
  EXPECT_EQ(doc.line_ending, fresh->line_ending);
}

model::Range at(const std::string& text, std::string_view what, std::size_t length) {
  // Finds by a longer text but covers only `length` bytes from its start: `[ ] task 5 ` with 3
  // names just the box, and 0 gives a place to insert.
  const std::size_t p = text.find(what);
  EXPECT_NE(p, std::string::npos) << what;
  return {p, p + length};
}

model::Range line_of(const std::string& text, std::string_view what) {
  const std::size_t p = text.find(what);
  EXPECT_NE(p, std::string::npos) << what;
  // On the first line `rfind` finds nothing and `npos + 1` wraps to 0, the right start. The line
  // itself must end in a break, since the same wrap would spoil the end.
  const std::size_t start = text.rfind('\n', p) + 1;
  return {start, text.find('\n', p) + 1};
}

model::Range point(std::size_t p) { return {p, p}; }

TEST(ParseEdited, EditsOfAKeptBoardParseAsAFreshParseDoes) {
  const std::string base = edit_fixture();
  auto kept = parse::parse_shared(base);
  ASSERT_TRUE(kept);
  // Refers into `kept`, which must live as long as the edits are tried.
  const model::Document& before = **kept;
  const std::string last = "- [ ] last line without a break <!--t:zlast1-->";
  // The move is two edits, a removal here and an insertion further down, both given as offsets in
  // `base`.
  const model::Range moved = line_of(base, "task 17 ");
  const std::string moved_text = base.substr(moved.start, moved.size());
  const std::size_t end = base.size();
  // Several edits reach beyond the changed bytes: a fence or heading changes the tasks below it,
  // the first indent can change levels elsewhere, and a renamed column strips `## Done` of its
  // meaning. The second stable ID and the conflict marker have to end in the same refusal as a
  // fresh parse. `end - 16` cuts the last ID, fifteen bytes, with the blank before it. In the last
  // entry the insertion stands first because both start at the same offset.
  const std::vector<Edit> edits = {
      {"tick a box", {{at(base, "[ ] task 5 ", 3), "[x]"}}},
      {"untick the first box", {{at(base, "[x] task 0 ", 3), "[ ]"}}},
      {"add a task at a column's end", {{point(line_of(base, "## Done").start - 1), "- [ ] added <!--t:znew01-->\n"}}},
      {"remove a task with its note", {{{line_of(base, "task 14 ").start, line_of(base, "note 14 ").end}, ""}}},
      {"move a line down, as a move does", {{moved, ""}, {point(line_of(base, "task 200 ").start), moved_text}}},
      {"a body and tokens rewritten", {{at(base, "task 9 #t0 !2", 13), "task nine @me #x"}}},
      {"a note rewritten under an unchanged task", {{at(base, "note 21", 7), "changed note"}}},
      {"a note's ID broken", {{at(base, "<!--n:t00028-->", 15), "<!--n:t99999-->"}}},
      {"a fence opened above tasks", {{point(line_of(base, "task 60 ").start), "```\n"}}},
      {"a fence closed early", {{line_of(base, "fenced, not a task"), "```\n"}}},
      {"a heading that names a column", {{point(line_of(base, "task 30 ").start), "## Done\n\n"}}},
      {"a heading removed", {{line_of(base, "## Done"), ""}}},
      {"the first indent changed", {{at(base, "  - [ ] task 1 ", 2), "   "}}},
      {"a column renamed in the front matter", {{at(base, "name: Done", 10), "name: Closed"}}},
      {"a second stable ID on a line", {{at(base, "<!--t:t00003-->", 0), "<!--t:zzzzz9--> "}}},
      {"a conflict marker", {{point(line_of(base, "task 99 ").start), "=======\n"}}},
      {"the last line extended", {{point(end), " more"}}},
      {"the last line cut short", {{{end - 16, end}, ""}}},
      {"a break added after the last line", {{point(end), "\n"}}},
      {"the last line's break removed", {{{line_of(base, "task 299 ").end - 1, line_of(base, "task 299 ").end}, ""}}},
      {"text glued to the start of a line", {{point(line_of(base, "task 77 ").start), "x"}}},
      {"a break inside a task line", {{at(base, "task 120 ", 4), "ta\nsk"}}},
      {"two edits far apart", {{at(base, "[ ] task 3 ", 3), "[x]"}, {at(base, "[ ] task 250 ", 3), "[x]"}}},
      {"everything replaced", {{{0, end}, last}}},
      {"insert and delete at one place", {{point(line_of(base, "task 12 ").start), "- [ ] new <!--t:znew02-->\n"},
                                          {line_of(base, "task 12 "), ""}}},
  };
  const std::size_t taken_before = parse::tasks_taken_from_earlier();
  for (const Edit& edit : edits) {
    auto [after, replaced] = edited(base, edit);
    expect_parses_as_fresh(before, after, replaced, edit.name);
  }
  // The unchanged lines did come from the earlier parse.
  EXPECT_GT(parse::tasks_taken_from_earlier() - taken_before, 10u * 290);

  // Ranges that do not make the new text, and a document that is not the
  // parse of its text, change nothing of the outcome.
  auto [after, replaced] = edited(base, edits[0]);
  // The real replacement `[x]` has three bytes, so the claimed ranges no longer add up to `after`.
  replaced[0].length = 2;
  expect_parses_as_fresh(before, after, replaced, "ranges that do not describe the text");
  model::Document altered = before;
  // The text stays as it was while the tasks no longer match it; if they were taken over
  // unchecked, `altered` would turn up in the result.
  altered.tasks[3].body = "altered";
  altered.tasks[4].tokens.clear();
  auto [after2, replaced2] = edited(base, edits[1]);
  expect_parses_as_fresh(altered, after2, replaced2, "a document altered after its parse");
}

// Random replacements of a kept board, each text built on the one before.
TEST(ParseEdited, RandomEditsParseAsAFreshParseDoes) {
  // `=` under a paragraph makes a heading, `\r\n` mixes the line endings, and an ID set into a
  // task line can give it a second one.
  const std::vector<std::string> pieces = {"", "\n", "x", "- [ ] ", "[x]", "[ ]", " #tag", " <!--t:abc123-->",
                                           "## Done\n", "## Todo\n", "```\n", "  ", "\t", "\r\n", "> ",
                                           "      \xE2\x86\xB3 a note <!--n:t00004-->\n", "1. [x] ", "=\n",
                                           "- [ ] fresh task <!--t:fresh1-->\n", "!2"};
  std::mt19937 rng(17);
  std::string text = edit_fixture();
  const std::size_t taken_before = parse::tasks_taken_from_earlier();
  for (int round = 0; round < 120 && !HasFailure(); ++round) {
    auto kept = parse::parse_shared(text);
    // A refused text cannot serve as the base of a further edit, so the next round starts over
    // from the fixture.
    if (!kept) {
      text = edit_fixture();
      continue;
    }
    // One to three replacements at character boundaries, in text order.
    std::vector<std::size_t> cuts;
    const std::size_t count = 1 + rng() % 3;
    while (cuts.size() < 2 * count) {
      // One past the end is allowed, for appending. The loop below then steps over UTF-8
      // continuation bytes (binary 10xxxxxx), so that no character is cut and the text stays
      // valid.
      std::size_t p = rng() % (text.size() + 1);
      while (p < text.size() && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) ++p;
      // Mostly short ranges: a byte, a word, a line.
      cuts.push_back(p);
      // True each time, as `p` has just made the count odd; a second position closes the pair.
      // About one time in three the range is empty, otherwise it takes 0 to 39 bytes, or a few
      // more to reach the end of a character.
      if (cuts.size() % 2 == 1) {
        std::size_t q = std::min(text.size(), p + (rng() % 3 == 0 ? 0 : rng() % 40));
        while (q < text.size() && (static_cast<unsigned char>(text[q]) & 0xC0) == 0x80) ++q;
        cuts.push_back(q);
      }
    }
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t k = 0; k < cuts.size(); k += 2) ranges.push_back({cuts[k], cuts[k + 1]});
    std::ranges::sort(ranges);
    Edit edit{"random", {}};
    std::size_t last_end = 0;
    for (const auto& [from, to] : ranges) {
      // Drops a range that overlaps the one before, as `edited` needs them apart: after {5, 20},
      // {10, 12} is skipped but {20, 25} is kept.
      if (from < last_end) continue;
      edit.replacements.push_back({{from, to}, pieces[rng() % pieces.size()]});
      last_end = to;
    }
    auto [after, replaced] = edited(text, edit);
    expect_parses_as_fresh(**kept, after, replaced, fmt::format("round {}", round));
    text = std::move(after);
  }
  // Shows that tasks really were taken from earlier parses in these rounds.
  EXPECT_GT(parse::tasks_taken_from_earlier() - taken_before, 1000u);
}

TEST(RenderYamlValue, WritesValuesBackAsYaml) {
  auto v = yaml::parse("a: \"1\"\nb: 2\nc: ~\n");
  ASSERT_TRUE(v.has_value());
  // The string must stay quoted, or it would read back as the integer 1; `~` comes out as `null`.
  EXPECT_EQ(parse::render_yaml_value(*v->get("a")), "'1'");
  EXPECT_EQ(parse::render_yaml_value(*v->get("b")), "2");
  EXPECT_EQ(parse::render_yaml_value(*v->get("c")), "null");
}

}  // namespace
