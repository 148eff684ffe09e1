/*
 * Checks changes to a Markdown task board by comparing complete output texts and exact error
 * messages. A fixture string is parsed into a model::Document, write::apply_changes turns a list
 * of changes into new text or an error, and small helpers hand back one or the other. Task indices
 * count tasks in document order from 0 and refer to the board before the changes. Table tests run
 * on LF text and again with CR LF. Later tests call the edit validators and rendering helpers
 * directly. Fixtures and expected texts share string constants, so altering one shifts indices and
 * results elsewhere.
 */
#include "core/taskfile/write.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/taskfile/parse.hpp"

namespace {

using namespace vorn;
using write::Change;
using write::Position;
namespace change = write::change;
namespace value = model::value;

// Parses a fixture and hands the Document to the caller by value. A fixture that does not parse
// throws rather than returning an empty result, because a gtest ASSERT macro needs a void function
// and cannot be used here. The uncaught exception fails the running test and carries the parser's
// message.
model::Document doc_of(std::string text) {
  auto doc = parse::parse_inner(std::move(text), std::nullopt);
  if (!doc) throw std::runtime_error("fixture does not parse: " + doc.error().display());
  // The Document lives inside the local result object, so a plain return of it would copy. The
  // explicit move takes it out, and the emptied result is destroyed right after.
  return std::move(*doc);
}

// Puts a carriage return before each line feed, so "a\n" becomes "a\r\n". The input must have LF
// breaks only: an existing "\r\n" would come out as "\r\r\n". Walking byte by byte is fine for the
// arrows and emoji in the fixtures, since no byte of a multi-byte UTF-8 character equals a line
// feed. Text without a final break stays without one.
std::string to_crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Returns the changed text and throws when the changes are refused, so a comparison against an
// expected text can be written in one expression. The text is parsed anew on each call, so nothing
// from an earlier change list carries over into the next one.
std::string apply_ok(const std::string& text, const std::vector<Change>& changes) {
  const model::Document doc = doc_of(text);
  auto out = write::apply_changes(doc, changes);
  if (!out) throw std::runtime_error("apply failed: " + out.error().display());
  return *out;
}

// The display text of the refusal, or "ok" when the changes applied.
std::string refusal(const std::string& text, const std::vector<Change>& changes) {
  // A fixture that fails to parse still throws here, so a broken fixture is not mistaken for the
  // refusal under test.
  const model::Document doc = doc_of(text);
  auto out = write::apply_changes(doc, changes);
  return out ? std::string("ok") : out.error().display();
}

// Builds the full message for errors that share the invalid-line prefix, so the tables spell out
// just the differing part. The result is compared for equality, so a change of wording in the
// prefix has to be made here as well.
std::string invalid_line(std::string_view message) {
  return "operation would create an invalid task line: " + std::string(message);
}

// Frontmatter with two columns, of which "done" has the type done. Namespace-scope strings in one
// source file are initialised from top to bottom, so this one has to stand above kBoard and the
// other constants built from it; used earlier, it would not be constructed yet.
const std::string kHead =
    "---\n"
    "vorn-spec: 1\n"
    "columns:\n"
    "  - id: todo\n"
    "    name: Todo\n"
    "  - id: done\n"
    "    name: Done\n"
    "    type: done\n"
    "---\n";

// Tasks: 0 Write plan, 1 Outline (with a note), 2 Review, 3 Ship it, 4 Old work, 5 No id.
const std::string kBoard = kHead +
                           "\n"
                           "## Todo\n"
                           "\n"
                           "- [ ] Write plan #docs <!--t:aaa111-->\n"
                           "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
                           "        ↳ first pass <!--n:aaa112-->\n"
                           "  - [x] Review <!--t:aaa113-->\n"
                           "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
                           "\n"
                           "## Done\n"
                           "\n"
                           "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
                           "- [ ] No id\n";

// One table row. The name goes into the failure trace, the changes are applied together in one
// call, and expected holds the complete file text rather than the altered line, so an unwanted
// change elsewhere in the board fails the row too.
struct Case {
  std::string name;
  std::vector<Change> changes;
  std::string expected;
};

// Rows for kBoard. Mind where the task index stands in each aggregate: it comes first in
// SetChecked and RemoveToken, but last in SetBody, UpsertToken, SetNote and MoveSubtree.
// RemoveToken{3, 0} is the first token of task 3, which drops 2024-05-01 and keeps 2024-06-01, and
// RemoveToken{0, 1} is the second token of task 0, its stable ID. The blank before a removed token
// goes with it, so no double or trailing blank is left.
std::vector<Case> board_cases() {
  // An upsert replaces the first token of the same kind or else appends at the end of the line,
  // even behind the stable ID. A note is indented six columns deeper than its task: 6 for task 0,
  // 8 for the child at indent 2, and back to 6 when that child moves to the top level. Inserting
  // after a task skips its note and children, and without a column the line lands directly behind
  // the closing fence. DeleteTask leaves children with their old indent, while DeleteSubtree takes
  // them along.
  return {
      {"SetCheckedTicks",
       {change::SetChecked{0, true}},
       kHead + "\n## Todo\n\n"
               "- [x] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"SetCheckedClears",
       {change::SetChecked{2, false}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [ ] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"SetBodyKeepsTokens",
       {change::SetBody{"Write the  plan", 0}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write the  plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"UpsertReplacesOnlyTheFirstTokenOfItsKind",
       {change::UpsertToken{"📅2024-07-01", value::Due{"2024-07-01"}, 3}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-07-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"UpsertAppendsAfterTheStableId",
       {change::UpsertToken{"📅2024-07-01", value::Due{"2024-07-01"}, 0}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111--> 📅2024-07-01\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"UpsertStableIdGivesAnIdToATaskWithout",
       {change::UpsertToken{"<!--t:eee555-->", value::StableId{"eee555"}, 5}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id <!--t:eee555-->\n"},
      {"RemoveTokenTakesTheBlankBeforeIt",
       {change::RemoveToken{3, 0}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"RemoveLastTokenLeavesNoTrailingBlank",
       {change::RemoveToken{0, 1}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"InsertAtColumnEnd",
       {change::InsertTaskLine{Position::column_end(), "- [ ] New <!--t:nnn111-->", "todo"}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "- [ ] New <!--t:nnn111-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"InsertAtColumnStart",
       {change::InsertTaskLine{Position::column_start(), "* [ ] New", "done"}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "* [ ] New\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"InsertBeforeATask",
       {change::InsertTaskLine{Position::before(1), "  - [ ] Sub", std::nullopt}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Sub\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"InsertAfterATaskWithANote",
       {change::InsertTaskLine{Position::after(1), "  + [ ] Sub", std::nullopt}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  + [ ] Sub\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"InsertAfterAParentGoesPastItsSubtree",
       {change::InsertTaskLine{Position::after(0), "- [ ] New", std::nullopt}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] New\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"InsertAfterTheLastTaskOfAColumn",
       {change::InsertTaskLine{Position::after(3), "- [ ] New", std::nullopt}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "- [ ] New\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"InsertWithoutColumnGoesAfterTheFrontmatter",
       {change::InsertTaskLine{Position::column_end(), "- [ ] Loose", std::nullopt}},
       kHead + "- [ ] Loose\n"
               "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"DeleteTaskKeepsItsChildren",
       {change::DeleteTask{0}},
       kHead + "\n## Todo\n\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"DeleteTaskTakesItsNote",
       {change::DeleteTask{1}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"DeleteSubtree",
       {change::DeleteSubtree{0}},
       kHead + "\n## Todo\n\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"SetNoteInsertsANoteLine",
       {change::SetNote{"remember  this", 0}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "      ↳ remember  this <!--n:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"SetNoteReplacesANote",
       {change::SetNote{"second pass", 1}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ second pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"RemoveNote",
       {change::RemoveNote{1}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"RemoveNoteWithoutANoteChangesNothing", {change::RemoveNote{0}}, kBoard},
      {"NoChangesReturnTheText", {}, kBoard},
      {"CompletionPolicyLineAddedBeforeTheClosingFence",
       {change::SetCompletionPolicy{model::CompletionPolicy::Strict}},
       "---\n"
       "vorn-spec: 1\n"
       "columns:\n"
       "  - id: todo\n"
       "    name: Todo\n"
       "  - id: done\n"
       "    name: Done\n"
       "    type: done\n"
       "completion-policy: strict\n"
       "---\n"
       "\n## Todo\n\n"
       "- [ ] Write plan #docs <!--t:aaa111-->\n"
       "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
       "        ↳ first pass <!--n:aaa112-->\n"
       "  - [x] Review <!--t:aaa113-->\n"
       "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
       "\n## Done\n\n"
       "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
       "- [ ] No id\n"},
      {"MoveSubtreeOutdentsTheNoteWithItsTask",
       {change::MoveSubtree{Position::before(0), "todo", std::nullopt, std::nullopt, 1}},
       kHead + "\n## Todo\n\n"
               "- [ ] Outline ◐40 <!--t:aaa112-->\n"
               "      ↳ first pass <!--n:aaa112-->\n"
               "- [ ] Write plan #docs <!--t:aaa111-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"SeveralChangesToOneTask",
       {change::SetChecked{0, true}, change::SetBody{"Spec", 0},
        change::UpsertToken{"!2", value::Priority{2}, 0}, change::SetNote{"ok", 0}},
       kHead + "\n## Todo\n\n"
               "- [x] Spec #docs <!--t:aaa111--> !2\n"
               "      ↳ ok <!--n:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      {"TouchingEditsAreAccepted",
       {change::SetBody{"Spec", 0}, change::RemoveToken{0, 0}},
       kHead + "\n## Todo\n\n"
               "- [ ] Spec <!--t:aaa111-->\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
      // An insertion at the end of a replaced range only touches it.
      {"InsertionTouchingTheEndOfARemoval",
       {change::RemoveToken{0, 1}, change::UpsertToken{"!2", value::Priority{2}, 0}},
       kHead + "\n## Todo\n\n"
               "- [ ] Write plan #docs !2\n"
               "  - [ ] Outline ◐40 <!--t:aaa112-->\n"
               "        ↳ first pass <!--n:aaa112-->\n"
               "  - [x] Review <!--t:aaa113-->\n"
               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
               "\n## Done\n\n"
               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
               "- [ ] No id\n"},
  };
}

// Every case holds for the LF board and, with CR LF everywhere, for the CR LF board.
// Each case on `board`, and with CR LF everywhere on the CR LF board.
void expect_on_lf_and_crlf(const std::string& board, const std::vector<Case>& cases) {
  // Rows do not depend on each other, since apply_ok starts from the board text again. The trace
  // names the row, which is needed because the EXPECT lines are the same for the whole table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_ok(board, c.changes), c.expected);
    // The expected text is converted as well, so a new line or note written with a bare LF into a
    // CR LF board fails here. The change texts themselves carry no break; the writer has to pick
    // it from the document.
    EXPECT_EQ(apply_ok(to_crlf(board), c.changes), to_crlf(c.expected));
  }
}

TEST(ApplyChanges, EachVariantOnLfAndCrLf) { expect_on_lf_and_crlf(kBoard, board_cases()); }

// A task whose body is empty has its first token right at the body start; the new
// body is kept apart from it by one space, so the token stays a token.
TEST(ApplyChanges, SetBodyOfAnEmptyBodyBeforeTokens) {
  // Each line under test is appended to this prefix and is the single task of the file, which is
  // why the changes below use index 0.
  const std::string head = kHead + "\n## Todo\n\n";
  // Rows hold the old line, the new body and the resulting line. A separating space is added only
  // where nothing parts the new body from the token: "Fix" before "#ops" needs one, "Fix " brings
  // its own, and "Old #ops" already has the blank behind the old body. An empty body adds nothing,
  // so that line stays as it was. In the tab row the body starts after the tab, which is therefore
  // kept.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"- [ ] #ops @li\n", "Fix login", "- [ ] Fix login #ops @li\n"},
      {"- [ ] <!--t:aaa111-->\n", "Fix", "- [ ] Fix <!--t:aaa111-->\n"},
      {"- [ ] \t#ops\n", "Fix", "- [ ] \tFix #ops\n"},
      {"- [ ] #ops\n", "Fix ", "- [ ] Fix #ops\n"},  // already apart
      {"- [ ] #ops\n", "", "- [ ] #ops\n"},
      {"- [ ] \n", "Fix", "- [ ] Fix\n"},  // no tokens
      {"- [ ] Old #ops\n", "New", "- [ ] New #ops\n"},
  };
  for (const auto& [line, body, expected] : cases) {
    // Line and body are joined in the trace because neither is unique in the table: "Fix" is used
    // with several lines and "- [ ] #ops" with several bodies.
    SCOPED_TRACE(line + body);
    EXPECT_EQ(apply_ok(head + line, {change::SetBody{body, 0}}), head + expected);
  }
}

// The insertion point before task 1 is also where the deleted range of task 1 begins. An insertion
// at the start of a replaced range counts as touching, not overlapping, and its text goes first.
// The new line thus stands where the deleted task and its note were.
TEST(ApplyChanges, InsertionAndReplacementAtOneOffsetInEitherOrder) {
  const std::string expected = kHead +
                               "\n## Todo\n\n"
                               "- [ ] Write plan #docs <!--t:aaa111-->\n"
                               "  - [ ] Sub\n"
                               "  - [x] Review <!--t:aaa113-->\n"
                               "- [ ] Ship it 📅2024-05-01 📅2024-06-01 <!--t:bbb222-->\n"
                               "\n## Done\n\n"
                               "- [x] Old work ✅2024-01-01 <!--t:ccc333-->\n"
                               "- [ ] No id\n";
  // The position refers to the board before the changes, so task 1 is a valid target although the
  // same change list deletes it.
  const Change insert = change::InsertTaskLine{Position::before(1), "  - [ ] Sub", std::nullopt};
  const Change remove = change::DeleteTask{1};
  // Both orders must give the same text, since the result depends on the ranges and not on the
  // position of a change in the list.
  EXPECT_EQ(apply_ok(kBoard, {insert, remove}), expected);
  EXPECT_EQ(apply_ok(kBoard, {remove, insert}), expected);
}

// Pairs a change list with the exact error text. A row may hold several changes, as the overlap
// rows at the end do, where each change alone would be accepted.
TEST(ApplyChanges, Refusals) {
  const std::string one_line = invalid_line("task fields must remain on one line");
  const std::string whitespace = invalid_line("metadata token contains whitespace");
  const std::string invalid_range = "invalid edit range";
  // kBoard has six tasks, so index 5 is the last valid one and 6 the first outside; task 0 has two
  // tokens, so token 2 is outside too. For stable IDs the token text and the value must agree:
  // text abc124 with value abc123 is refused with the message for a malformed ID, naming the
  // value. Overlap depends on the ranges and not on the result: ticking and clearing one checkbox
  // collides, and so does ticking task 2 while the subtree of task 0, which contains it, is
  // deleted.
  const std::vector<std::pair<std::vector<Change>, std::string>> cases = {
      {{change::SetBody{"a\nb", 0}}, one_line},
      {{change::SetBody{"a\rb", 99}}, one_line},  // text checks come before the index
      {{change::UpsertToken{"#a\n", value::Tag{"a"}, 0}}, one_line},
      {{change::UpsertToken{"#a b", value::Tag{"a b"}, 0}}, whitespace},
      {{change::UpsertToken{"", value::Tag{""}, 0}}, whitespace},
      {{change::UpsertToken{"<!--t:abc12-->", value::StableId{"abc12"}, 0}},
       "invalid task ID `abc12`; expected at least 6 lowercase base36 characters"},
      {{change::UpsertToken{"<!--t:abc124-->", value::StableId{"abc123"}, 0}},
       "invalid task ID `abc123`; expected at least 6 lowercase base36 characters"},
      {{change::UpsertToken{"<!--t:ABC123-->", value::StableId{"ABC123"}, 0}},
       "invalid task ID `ABC123`; expected at least 6 lowercase base36 characters"},
      {{change::InsertTaskLine{Position::column_end(), "- [ ] a\r\n", "todo"}}, one_line},
      {{change::InsertTaskLine{Position::column_end(), "Not a task", "todo"}},
       invalid_line("Not a task")},
      {{change::InsertTaskLine{Position::column_end(), "-[ ] tight", "todo"}},
       invalid_line("-[ ] tight")},
      {{change::InsertTaskLine{Position::column_start(), "- [ ] a", "later"}},
       "column not found: later"},
      {{change::SetNote{"a\nb", 0}}, one_line},
      {{change::SetNote{" \t\u3000", 0}}, invalid_line("note text is empty")},
      {{change::SetNote{"see <!-- here", 0}},
       invalid_line("note text must not contain HTML comment markers")},
      {{change::SetNote{"arrow --> there", 0}},
       invalid_line("note text must not contain HTML comment markers")},
      {{change::SetNote{"fine", 5}},
       "task has no stable ID; select it by index or assign an ID first"},
      // A task index equal to the task count is a range error, not an unknown task.
      {{change::SetChecked{6, true}}, invalid_range},
      {{change::SetBody{"x", 6}}, invalid_range},
      {{change::UpsertToken{"#x", value::Tag{"x"}, 6}}, invalid_range},
      {{change::RemoveToken{6, 0}}, invalid_range},
      {{change::RemoveToken{0, 2}}, invalid_range},
      {{change::InsertTaskLine{Position::before(6), "- [ ] a", std::nullopt}}, invalid_range},
      {{change::InsertTaskLine{Position::after(6), "- [ ] a", std::nullopt}}, invalid_range},
      {{change::DeleteTask{6}}, invalid_range},
      {{change::DeleteSubtree{6}}, invalid_range},
      {{change::SetNote{"x", 6}}, invalid_range},
      {{change::RemoveNote{6}}, invalid_range},
      {{change::MoveSubtree{Position::column_end(), "todo", std::nullopt, std::nullopt, 6}},
       invalid_range},
      // The re-parse refuses a line that would carry two stable IDs.
      {{change::SetBody{"x <!--t:bbb222-->", 0}},
       invalid_line("multiple stable IDs on one task")},
      {{change::InsertTaskLine{Position::column_end(), "- [ ] a", "todo"},
        change::InsertTaskLine{Position::column_end(), "- [ ] b", "todo"}},
       "edit ranges overlap"},
      {{change::SetChecked{0, true}, change::SetChecked{0, false}}, "edit ranges overlap"},
      {{change::SetBody{"x", 0}, change::SetBody{"y", 0}}, "edit ranges overlap"},
      {{change::DeleteSubtree{0}, change::SetChecked{2, true}}, "edit ranges overlap"},
  };
  for (const auto& [changes, expected] : cases) {
    SCOPED_TRACE(expected);
    // Comparing the message, not just the failure, shows which check refused the change. Several
    // rows would fail for more than one reason, and a different order of checks would otherwise go
    // unnoticed.
    EXPECT_EQ(refusal(kBoard, changes), expected);
  }
}

// ---- Completion policy ---------------------------------------------------------

TEST(ApplyChanges, CompletionPolicyEditsOnlyTheValue) {
  // Holds the frontmatter between the two fences before and after the change. The fences and the
  // task body are added in the loop and must come out unchanged.
  struct PolicyCase {
    std::string yaml_before;
    model::CompletionPolicy policy;
    std::string yaml_after;
  };
  // The value alone is replaced, together with its quotes: "normal" in double quotes followed by
  // two blanks and a comment becomes a bare strict with the same two blanks and comment. Blanks
  // between colon and value, trailing blanks and a quoted key stay as they are. In the last row
  // the word occurs only in a comment and inside a column entry, so neither is touched and a new
  // top-level line is added before the closing fence.
  const std::vector<PolicyCase> cases = {
      {"vorn-spec: 1\ncompletion-policy: normal\n", model::CompletionPolicy::Strict,
       "vorn-spec: 1\ncompletion-policy: strict\n"},
      {"vorn-spec: 1\ncompletion-policy: \"normal\"  # keep me\n", model::CompletionPolicy::Strict,
       "vorn-spec: 1\ncompletion-policy: strict  # keep me\n"},
      {"'completion-policy':   'strict'\t# c\nvorn-spec: 1\n", model::CompletionPolicy::Normal,
       "'completion-policy':   normal\t# c\nvorn-spec: 1\n"},
      {"vorn-spec: 1\ncompletion-policy: normal   # why\n", model::CompletionPolicy::Strict,
       "vorn-spec: 1\ncompletion-policy: strict   # why\n"},
      {"completion-policy: strict \t\nvorn-spec: 1\n", model::CompletionPolicy::Normal,
       "completion-policy: normal \t\nvorn-spec: 1\n"},
      // Nested keys and comments are not the key.
      {"vorn-spec: 1\n# completion-policy: normal\ncolumns:\n  - id: todo\n    name: Todo\n"
       "    completion-policy: normal\n",
       model::CompletionPolicy::Strict,
       "vorn-spec: 1\n# completion-policy: normal\ncolumns:\n  - id: todo\n    name: Todo\n"
       "    completion-policy: normal\ncompletion-policy: strict\n"},
  };
  const std::string body = "\n## Todo\n\n- [ ] a\n";
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.yaml_before);
    const std::vector<Change> changes = {change::SetCompletionPolicy{c.policy}};
    EXPECT_EQ(apply_ok("---\n" + c.yaml_before + "---\n" + body, changes),
              "---\n" + c.yaml_after + "---\n" + body);
    // The value sits at the end of its line in some rows, so the CR LF run also shows that the
    // carriage return is not taken as part of the value.
    EXPECT_EQ(apply_ok(to_crlf("---\n" + c.yaml_before + "---\n" + body), changes),
              to_crlf("---\n" + c.yaml_after + "---\n" + body));
  }
}

TEST(ApplyChanges, CompletionPolicyWithoutAUsableValueIsRefused) {
  // Such lines do not parse as a policy, so the fixtures are edited by hand after
  // parsing (same length, so every range stays valid).
  const std::string text = "---\nvorn-spec: 1\ncompletion-policy: normal\n---\n";
  // Each variant is 25 bytes long, like "completion-policy: normal": 18 for the key with its colon
  // and 7 for the rest. A new variant has to keep that length. They leave the key without a value,
  // either blank or with a comment in its place, and the change must then be refused instead of
  // guessing where a value belongs or adding a second key.
  for (std::string_view broken : {"completion-policy:       ", "completion-policy: #ormal",
                                  "completion-policy:\t#norma"}) {
    SCOPED_TRACE(broken);
    model::Document doc = doc_of(text);
    const std::size_t at = doc.text.find("completion-policy: normal");
    // Only the text is altered; the ranges recorded by the parser still describe the old line,
    // which is the state the writer has to cope with here.
    doc.text.replace(at, broken.size(), broken);
    auto out = write::apply_changes(doc, {change::SetCompletionPolicy{model::CompletionPolicy::Strict}});
    // An ASSERT is needed because the next line reads the error, which exists only when the call
    // failed.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "invalid frontmatter: completion-policy must be strict or normal");
  }
}

// ---- Line breaks ---------------------------------------------------------------

TEST(ApplyChanges, MixedFileFollowsTheBreakBeforeTheInsertion) {
  // One line ends in CR LF and the rest of the file in LF. That makes the two possible rules tell
  // apart: following the more frequent break would give LF after task A, while following the line
  // directly before the insertion gives CR LF.
  const std::string text = kHead +
                           "\n## Todo\n\n"
                           "- [ ] A <!--t:aaa111-->\r\n"
                           "- [ ] B <!--t:bbb111-->\n";
  EXPECT_EQ(apply_ok(text, {change::InsertTaskLine{Position::after(0), "- [ ] New", std::nullopt}}),
            kHead +
                "\n## Todo\n\n"
                "- [ ] A <!--t:aaa111-->\r\n"
                "- [ ] New\r\n"
                "- [ ] B <!--t:bbb111-->\n");
  // A note line follows the same rule as an inserted task: it stands behind A and takes A's break,
  // although the next line ends in LF.
  EXPECT_EQ(apply_ok(text, {change::SetNote{"n", 0}}),
            kHead +
                "\n## Todo\n\n"
                "- [ ] A <!--t:aaa111-->\r\n"
                "      ↳ n <!--n:aaa111-->\r\n"
                "- [ ] B <!--t:bbb111-->\n");
  // After an LF line a mixed file gets LF.
  EXPECT_EQ(apply_ok(text, {change::InsertTaskLine{Position::column_end(), "- [ ] New", "todo"}}),
            kHead +
                "\n## Todo\n\n"
                "- [ ] A <!--t:aaa111-->\r\n"
                "- [ ] B <!--t:bbb111-->\n"
                "- [ ] New\n");
}

// Tasks: 0 First (todo), 1 Last (done, the last line, no final break).
const std::string kNoFinalBreak = kHead +
                                  "\n## Todo\n\n"
                                  "- [ ] First <!--t:fff111-->\n"
                                  "\n## Done\n\n"
                                  "- [ ] Last ◐10 <!--t:zzz999-->";

// Covers insertions at the very end of a text that has no closing break. The new text then has to
// bring the break that separates it from the last line, and two insertions can meet at the same
// offset.
TEST(ApplyChanges, LastLineWithoutFinalBreak) {
  // Everything up to the last task line, so that the rows spell out just the end of the file.
  const std::string before = kHead + "\n## Todo\n\n- [ ] First <!--t:fff111-->\n\n## Done\n\n";
  // An inserted or moved task gets a break before it and one after it, so the file then ends with
  // a break. A note gets just the one before it, so the file still ends without one. A move that
  // stays in place rewrites the line and adds no break either: ticking Last drops its progress
  // token and leaves the end as it was. Removing the final token takes its blank along, so the
  // text ends right after ◐10.
  const std::vector<Case> cases = {
      {"InsertWritesBreakLineBreak",
       {change::InsertTaskLine{Position::column_end(), "- [ ] New", "done"}},
       before + "- [ ] Last ◐10 <!--t:zzz999-->\n- [ ] New\n"},
      {"SetNoteKeepsTheFileWithoutFinalBreak",
       {change::SetNote{"note", 1}},
       before + "- [ ] Last ◐10 <!--t:zzz999-->\n      ↳ note <!--n:zzz999-->"},
      // A token at the end of the line and a note after it: both insert at the end
      // of the text, the token first, in either change order.
      {"TokenAndNoteAtTheEnd",
       {change::UpsertToken{"⚠2024-05-05", value::Failed{"2024-05-05"}, 1}, change::SetNote{"why", 1}},
       before + "- [ ] Last ◐10 <!--t:zzz999--> ⚠2024-05-05\n      ↳ why <!--n:zzz999-->"},
      {"NoteAndTokenAtTheEnd",
       {change::SetNote{"why", 1}, change::UpsertToken{"⚠2024-05-05", value::Failed{"2024-05-05"}, 1}},
       before + "- [ ] Last ◐10 <!--t:zzz999--> ⚠2024-05-05\n      ↳ why <!--n:zzz999-->"},
      {"TokenAndInsertedLineAtTheEnd",
       {change::InsertTaskLine{Position::column_end(), "- [ ] New", "done"},
        change::UpsertToken{"#x", value::Tag{"x"}, 1}},
       before + "- [ ] Last ◐10 <!--t:zzz999--> #x\n- [ ] New\n"},
      {"InPlaceMoveAddsNoFinalBreak",
       {change::MoveSubtree{Position::column_end(), "done", std::nullopt, std::nullopt, 1}},
       before + "- [x] Last <!--t:zzz999-->"},
      {"MoveToTheEnd",
       {change::MoveSubtree{Position::column_end(), "done", std::nullopt, std::nullopt, 0}},
       kHead + "\n## Todo\n\n\n## Done\n\n- [ ] Last ◐10 <!--t:zzz999-->\n- [x] First <!--t:fff111-->\n"},
      {"RemoveTokenAtTheEnd",
       {change::RemoveToken{1, 1}},
       before + "- [ ] Last ◐10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_ok(kNoFinalBreak, c.changes), c.expected);
    // The converted fixture lacks a final break as well, so the break written by the change cannot
    // be copied from the last line and has to come from the rest of the file.
    EXPECT_EQ(apply_ok(to_crlf(kNoFinalBreak), c.changes), to_crlf(c.expected));
  }
  // Two new lines, or two same-line tokens, at one offset have no defined order.
  EXPECT_EQ(refusal(kNoFinalBreak, {change::InsertTaskLine{Position::column_end(), "- [ ] a", "done"},
                                    change::InsertTaskLine{Position::column_end(), "- [ ] b", "done"}}),
            "edit ranges overlap");
  // A tag and an assignee are different kinds, so neither replaces the other and both are appended
  // at the end of the line. Both texts continue the same line, which leaves their order open.
  EXPECT_EQ(refusal(kNoFinalBreak, {change::UpsertToken{"#a", value::Tag{"a"}, 1},
                                    change::UpsertToken{"@b", value::Assignee{"b"}, 1}}),
            "edit ranges overlap");
  // A note and a new task line both begin with a break here, so unlike a token combined with a
  // note there is nothing to tell which goes first.
  EXPECT_EQ(refusal(kNoFinalBreak, {change::SetNote{"n", 1},
                                    change::InsertTaskLine{Position::column_end(), "- [ ] b", "done"}}),
            "edit ranges overlap");
}

// ---- Edits and their validation ------------------------------------------------

using write::Edit;

TEST(Edits, ExpectedLines) {
  const std::string text = "ab\ncd\n€f\n";  // € is 3 bytes at offsets 6..8
  // Builds an edit with an empty replacement, since just the range matters here. The lines an edit
  // may change are worked out in make_edit from the old text and stored in the edit.
  auto lines = [&](std::size_t s, std::size_t e) {
    return write::make_edit(text, {s, e}, "").expected_lines;
  };
  EXPECT_EQ(lines(3, 3), (std::set<std::size_t>{2}));
  EXPECT_EQ(lines(0, 3), (std::set<std::size_t>{1}));
  EXPECT_EQ(lines(0, 4), (std::set<std::size_t>{1, 2}));
  EXPECT_EQ(lines(3, 11), (std::set<std::size_t>{2, 3}));
  EXPECT_EQ(lines(11, 11), (std::set<std::size_t>{4}));
  // An offset beyond the end is counted as the last line instead of failing, because make_edit
  // does not check ranges. Refusing such an edit is left to validate_edits.
  EXPECT_EQ(lines(40, 40), (std::set<std::size_t>{4}));
}

TEST(Edits, Validation) {
  const std::string text = "ab\ncd\n€f\n";
  // Shorthand for an edit on the text above. An empty replacement makes it a deletion, and equal
  // offsets make it an insertion.
  auto edit = [&](std::size_t s, std::size_t e, std::string t = "") {
    return write::make_edit(text, {s, e}, std::move(t));
  };
  // Turns the result into a string, so acceptance and both kinds of refusal can be compared in the
  // same way.
  auto verdict = [&](std::vector<Edit> edits) {
    auto s = write::validate_edits(text, edits);
    return s ? std::string("ok") : s.error().display();
  };
  // Offsets must lie between characters, not inside one. The euro sign takes bytes 6 to 8, so 7 is
  // refused as an insertion point and 8 as an end, while the range 6 to 9 further down covers it
  // fully and passes.
  EXPECT_EQ(verdict({edit(7, 7, "x")}), "invalid edit range");  // inside €
  EXPECT_EQ(verdict({edit(6, 8)}), "invalid edit range");
  EXPECT_EQ(verdict({edit(4, 2)}), "invalid edit range");
  // The text is 11 bytes long, so 12 lies one past the largest valid end. An insertion at 11 is
  // accepted in the next check.
  EXPECT_EQ(verdict({edit(0, 12)}), "invalid edit range");
  EXPECT_EQ(verdict({edit(6, 9), edit(11, 11, "x")}), "ok");
  // Range checks run over every edit before any overlap check.
  EXPECT_EQ(verdict({edit(0, 2), edit(1, 3), edit(7, 7)}), "invalid edit range");
  // The edits arrive in descending order and the shared byte 1 is still found, so callers need not
  // sort them. Touching ranges such as 0 to 2 and 2 to 3 share no byte and pass in the same
  // unsorted form.
  EXPECT_EQ(verdict({edit(1, 3), edit(0, 2)}), "edit ranges overlap");
  EXPECT_EQ(verdict({edit(2, 3), edit(0, 2)}), "ok");  // touching
  // An insertion strictly inside a replaced range conflicts with it, here at 2 within 0 to 4. At
  // the start of a range, as in the next check, it is accepted.
  EXPECT_EQ(verdict({edit(0, 4), edit(2, 2, "x")}), "edit ranges overlap");
  EXPECT_EQ(verdict({edit(2, 4), edit(2, 2, "x")}), "ok");  // insertion, then replacement
  // Two insertions at one offset are told apart by how their text begins. Two that continue the
  // line, or two that begin with a break, have no defined order and collide. One of each is
  // accepted in either list order, because the text that continues the line belongs before the one
  // that starts a new line. Both "\n" and "\r\n" count as such a break.
  EXPECT_EQ(verdict({edit(3, 3, "x"), edit(3, 3, "y")}), "edit ranges overlap");
  EXPECT_EQ(verdict({edit(3, 3, "\nx"), edit(3, 3, "\ny")}), "edit ranges overlap");
  EXPECT_EQ(verdict({edit(3, 3, "\r\nx"), edit(3, 3, "y")}), "ok");
  EXPECT_EQ(verdict({edit(3, 3, "y"), edit(3, 3, "\nx")}), "ok");
  // One valid pair at an offset does not excuse a third edit: the two texts starting with a break
  // still collide with each other.
  EXPECT_EQ(verdict({edit(3, 3, "y"), edit(3, 3, "\nx"), edit(3, 3, "\nz")}), "edit ranges overlap");
  EXPECT_EQ(verdict({}), "ok");
}

// Edits that were not validated get an error, never a read past either text.
TEST(Edits, ChangedLinesRefuseUnvalidatedEdits) {
  const std::string old_text = "abc\n";
  // Makes the new text much longer than the old one, so a walk with wrong offsets would still find
  // characters in the new text and has to be stopped by the range check instead of by a plain
  // mismatch.
  const std::string tail(64, 'x');
  // Each row gives the edits and a new text in which the parts before the faulty range do match,
  // so the comparison reaches that range. The reversed edit is filled in field by field, with an
  // empty set of expected lines.
  const std::vector<std::pair<std::vector<Edit>, std::string>> cases = {
      // Overlapping: the second edit starts before the first one ends.
      {{write::make_edit(old_text, {0, 2}, "Y"), write::make_edit(old_text, {1, 3}, "Z")}, "Yc\n" + tail},
      {{write::make_edit(old_text, {2, 9}, "")}, "ab" + tail},  // past the end
      {{Edit{"", {3, 1}, {}}}, "abc" + tail},                  // reversed
  };
  for (const auto& [edits, new_text] : cases) {
    SCOPED_TRACE(new_text);
    auto s = write::validate_changed_lines(old_text, new_text, edits);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "invalid edit range");
  }
}

TEST(Edits, ChangedLinesMustStayInsideTheEdits) {
  const std::string old_text = "ab\ncd\nef\n";
  const std::vector<Edit> edits = {write::make_edit(old_text, {3, 5}, "XY"),
                                   write::make_edit(old_text, {9, 9}, "g\n")};
  auto verdict = [&](std::string_view new_text) {
    auto s = write::validate_changed_lines(old_text, new_text, edits);
    return s ? std::string("ok") : s.error().display();
  };
  EXPECT_EQ(verdict("ab\nXY\nef\ng\n"), "ok");
  EXPECT_EQ(verdict("aB\nXY\nef\ng\n"),
            "write validation failed: changed lines [1] exceeded expected lines [2, 4]");
  EXPECT_EQ(verdict("ab\nXY\nEf\ng\n"),
            "write validation failed: changed lines [3] exceeded expected lines [2, 4]");
  EXPECT_EQ(verdict("ab\nXY\nef\ng\n!"),
            "write validation failed: changed lines [4] exceeded expected lines [2, 4]");
  EXPECT_EQ(verdict("ab\nXY\n"),
            "write validation failed: changed lines [3] exceeded expected lines [2, 4]");
}

// ---- Moves ---------------------------------------------------------------------

const std::string kMoveHead =
    "---\n"
    "vorn-spec: 1\n"
    "columns:\n"
    "  - id: todo\n"
    "    name: Todo\n"
    "  - id: doing\n"
    "    name: Doing\n"
    "  - id: done\n"
    "    name: Done\n"
    "    type: done\n"
    "---\n";

// The move board is assembled from one string per column, so expected texts can reuse the columns
// a move leaves alone. The trailing numbers are task indices, which run on across columns; a task
// added here shifts the ones in kDoing and kDone and the indices used in the tables below.
const std::string kTodo =
    "\n## Todo\n\n"
    "- [ ] Parent ◐30 <!--t:ppp111-->\n"               // 0
    "      ↳ half way <!--n:ppp111-->\n"
    "  - [x] Child done ⚠2024-03-01 <!--t:ppp112-->\n"  // 1
    "  - [ ] Child open ◐20 <!--t:ppp113-->\n"          // 2
    "    - [ ] Grandchild <!--t:ppp114-->\n"            // 3
    "- [ ] Next <!--t:nnn111-->\n";                     // 4
// What stays in the column once task 0 has moved away: its subtree is tasks 0 to 3 together with
// the note line, so Next alone remains.
const std::string kTodoWithoutParent =
    "\n## Todo\n\n"
    "- [ ] Next <!--t:nnn111-->\n";
const std::string kDoing =
    "\n## Doing\n\n"
    "- [x] Finished <!--t:fff111-->\n"  // 5
    "      ↳ keep me <!--n:fff111-->\n"
    "- [ ] Wip 🔗old..older ◐40 <!--t:www111-->\n";  // 6
const std::string kDone =
    "\n## Done\n\n"
    "- [x] Shipped 🔗aaa..bbb <!--t:ddd111-->\n"  // 7
    "  - [x] Shipped child <!--t:ddd112-->\n"      // 8
    "  - [ ] Open child ◐50 <!--t:ddd113-->\n";    // 9
const std::string kMoveBoard = kMoveHead + kTodo + kDoing + kDone;

// Builds the change with the task first and the optional completion details last, whereas the
// aggregate starts with the position and ends with the task. Evidence is a pair that is rendered
// as one token: "abc" and "def" become 🔗abc..def.
change::MoveSubtree move(std::size_t task, Position position, std::string column,
                         std::optional<std::string> note = std::nullopt,
                         std::optional<std::pair<std::string, std::string>> evidence = std::nullopt) {
  return change::MoveSubtree{position, std::move(column), std::move(note), std::move(evidence), task};
}

// Moving an open subtree into done ticks its tasks and removes progress and failure tokens. An
// open task also loses its note, as Parent loses "half way", while the checked task Finished keeps
// its own unless a completion note replaces it. Moving to an open column clears the moved task's
// box, and the children's too if they come from done. Between open columns a checked child stays
// checked but loses its failure token. Evidence replaces the first such token or is appended.
std::vector<Case> move_cases() {
  return {
      {"OpenSubtreeIntoDoneIsTickedAndStripped",
       {move(0, Position::column_end(), "done")},
       kMoveHead + kTodoWithoutParent + kDoing + kDone +
           "- [x] Parent <!--t:ppp111-->\n"
           "  - [x] Child done <!--t:ppp112-->\n"
           "  - [x] Child open <!--t:ppp113-->\n"
           "    - [x] Grandchild <!--t:ppp114-->\n"},
      {"CompletionNoteAndEvidence",
       {move(0, Position::column_start(), "done", "all done", std::pair{"abc", "def"})},
       kMoveHead + kTodoWithoutParent + kDoing +
           "\n## Done\n\n"
           "- [x] Parent <!--t:ppp111--> 🔗abc..def\n"
           "      ↳ all done <!--n:ppp111-->\n"
           "  - [x] Child done <!--t:ppp112-->\n"
           "  - [x] Child open <!--t:ppp113-->\n"
           "    - [x] Grandchild <!--t:ppp114-->\n"
           "- [x] Shipped 🔗aaa..bbb <!--t:ddd111-->\n"
           "  - [x] Shipped child <!--t:ddd112-->\n"
           "  - [ ] Open child ◐50 <!--t:ddd113-->\n"},
      {"CheckedTaskKeepsItsNoteIntoDone",
       {move(5, Position::column_start(), "done")},
       kMoveHead + kTodo +
           "\n## Doing\n\n"
           "- [ ] Wip 🔗old..older ◐40 <!--t:www111-->\n"
           "\n## Done\n\n"
           "- [x] Finished <!--t:fff111-->\n"
           "      ↳ keep me <!--n:fff111-->\n"
           "- [x] Shipped 🔗aaa..bbb <!--t:ddd111-->\n"
           "  - [x] Shipped child <!--t:ddd112-->\n"
           "  - [ ] Open child ◐50 <!--t:ddd113-->\n"},
      {"CompletionNoteReplacesAnExistingNote",
       {move(5, Position::column_end(), "done", "shipped it")},
       kMoveHead + kTodo +
           "\n## Doing\n\n"
           "- [ ] Wip 🔗old..older ◐40 <!--t:www111-->\n" + kDone +
           "- [x] Finished <!--t:fff111-->\n"
           "      ↳ shipped it <!--n:fff111-->\n"},
      {"OutOfDoneUnchecksTheChildren",
       {move(7, Position::column_start(), "todo")},
       kMoveHead +
           "\n## Todo\n\n"
           "- [ ] Shipped 🔗aaa..bbb <!--t:ddd111-->\n"
           "  - [ ] Shipped child <!--t:ddd112-->\n"
           "  - [ ] Open child ◐50 <!--t:ddd113-->\n"
           "- [ ] Parent ◐30 <!--t:ppp111-->\n"
           "      ↳ half way <!--n:ppp111-->\n"
           "  - [x] Child done ⚠2024-03-01 <!--t:ppp112-->\n"
           "  - [ ] Child open ◐20 <!--t:ppp113-->\n"
           "    - [ ] Grandchild <!--t:ppp114-->\n"
           "- [ ] Next <!--t:nnn111-->\n" +
           kDoing + "\n## Done\n\n"},
      {"BetweenOpenColumnsCheckedChildrenLoseProgress",
       {move(0, Position::column_end(), "doing")},
       kMoveHead + kTodoWithoutParent + kDoing +
           "- [ ] Parent ◐30 <!--t:ppp111-->\n"
           "      ↳ half way <!--n:ppp111-->\n"
           "  - [x] Child done <!--t:ppp112-->\n"
           "  - [ ] Child open ◐20 <!--t:ppp113-->\n"
           "    - [ ] Grandchild <!--t:ppp114-->\n" +
           kDone},
      {"EvidenceReplacesTheFirstEvidenceToken",
       {move(6, Position::column_end(), "done", std::nullopt, std::pair{"new", "newer"})},
       kMoveHead + kTodo +
           "\n## Doing\n\n"
           "- [x] Finished <!--t:fff111-->\n"
           "      ↳ keep me <!--n:fff111-->\n" +
           kDone + "- [x] Wip 🔗new..newer <!--t:www111-->\n"},
      {"BeforeAnIndentedTaskTakesItsIndent",
       {move(5, Position::before(8), "done")},
       kMoveHead + kTodo +
           "\n## Doing\n\n"
           "- [ ] Wip 🔗old..older ◐40 <!--t:www111-->\n"
           "\n## Done\n\n"
           "- [x] Shipped 🔗aaa..bbb <!--t:ddd111-->\n"
           "  - [x] Finished <!--t:fff111-->\n"
           "        ↳ keep me <!--n:fff111-->\n"
           "  - [x] Shipped child <!--t:ddd112-->\n"
           "  - [ ] Open child ◐50 <!--t:ddd113-->\n"},
      {"ChildMovedOutToTopLevel",
       {move(9, Position::before(4), "todo")},
       kMoveHead +
           "\n## Todo\n\n"
           "- [ ] Parent ◐30 <!--t:ppp111-->\n"
           "      ↳ half way <!--n:ppp111-->\n"
           "  - [x] Child done ⚠2024-03-01 <!--t:ppp112-->\n"
           "  - [ ] Child open ◐20 <!--t:ppp113-->\n"
           "    - [ ] Grandchild <!--t:ppp114-->\n"
           "- [ ] Open child ◐50 <!--t:ddd113-->\n"
           "- [ ] Next <!--t:nnn111-->\n" +
           kDoing +
           "\n## Done\n\n"
           "- [x] Shipped 🔗aaa..bbb <!--t:ddd111-->\n"
           "  - [x] Shipped child <!--t:ddd112-->\n"},
      {"AfterATaskSkipsItsSubtree",
       {move(5, Position::after(0), "todo")},
       kMoveHead + "\n## Todo\n\n"
           "- [ ] Parent ◐30 <!--t:ppp111-->\n"
           "      ↳ half way <!--n:ppp111-->\n"
           "  - [x] Child done ⚠2024-03-01 <!--t:ppp112-->\n"
           "  - [ ] Child open ◐20 <!--t:ppp113-->\n"
           "    - [ ] Grandchild <!--t:ppp114-->\n"
           "- [ ] Finished <!--t:fff111-->\n"
           "      ↳ keep me <!--n:fff111-->\n"
           "- [ ] Next <!--t:nnn111-->\n"
           "\n## Doing\n\n"
           "- [ ] Wip 🔗old..older ◐40 <!--t:www111-->\n" +
           kDone},
      {"SubtreeKeepsItsRelativeNesting",
       {move(2, Position::before(4), "todo")},
       kMoveHead +
           "\n## Todo\n\n"
           "- [ ] Parent ◐30 <!--t:ppp111-->\n"
           "      ↳ half way <!--n:ppp111-->\n"
           "  - [x] Child done ⚠2024-03-01 <!--t:ppp112-->\n"
           "- [ ] Child open ◐20 <!--t:ppp113-->\n"
           "  - [ ] Grandchild <!--t:ppp114-->\n"
           "- [ ] Next <!--t:nnn111-->\n" +
           kDoing + kDone},
      // In-place moves.
      {"AlreadyLastInDoneNoEdit", {move(7, Position::column_end(), "done")}, kMoveBoard},
      {"AlreadyLastInTodoNoEdit", {move(4, Position::column_end(), "todo")}, kMoveBoard},
      {"BeforeItselfIsInPlace",
       {move(0, Position::before(0), "todo")},
       kMoveHead +
           "\n## Todo\n\n"
           "- [ ] Parent ◐30 <!--t:ppp111-->\n"
           "      ↳ half way <!--n:ppp111-->\n"
           "  - [x] Child done <!--t:ppp112-->\n"
           "  - [ ] Child open ◐20 <!--t:ppp113-->\n"
           "    - [ ] Grandchild <!--t:ppp114-->\n"
           "- [ ] Next <!--t:nnn111-->\n" +
           kDoing + kDone},
      {"AfterItselfIsInPlace",
       {move(0, Position::after(0), "done")},
       kMoveHead +
           "\n## Todo\n\n"
           "- [x] Parent <!--t:ppp111-->\n"
           "  - [x] Child done <!--t:ppp112-->\n"
           "  - [x] Child open <!--t:ppp113-->\n"
           "    - [x] Grandchild <!--t:ppp114-->\n"
           "- [ ] Next <!--t:nnn111-->\n" +
           kDoing + kDone},
  };
}

// The board ends with a break, so moves to the end of the last column need no extra one. The case
// without a final break is covered by the kNoFinalBreak table.
TEST(MoveSubtree, StateTableOnLfAndCrLf) { expect_on_lf_and_crlf(kMoveBoard, move_cases()); }

// Looks at the edits themselves, because the resulting text alone cannot show whether a move was
// written as one replacement or as a removal plus an insertion.
TEST(MoveSubtree, InPlaceProducesOneEditOrNone) {
  const model::Document doc = doc_of(kMoveBoard);
  auto none = write::edits_for_change(doc, move(7, Position::column_end(), "done"));
  ASSERT_TRUE(none);
  // An empty list is a success with nothing to do, so it has to be told apart from an error by the
  // ASSERT before it.
  EXPECT_TRUE(none->empty());
  // The task stays where it is, yet one edit is needed: its checked child loses the failure token.
  auto one = write::edits_for_change(doc, move(0, Position::before(0), "todo"));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  // A real change of place takes the lines out at the source and writes them at the destination,
  // which makes two edits.
  auto two = write::edits_for_change(doc, move(0, Position::column_end(), "doing"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

TEST(MoveSubtree, Refusals) {
  const std::string needs_done = invalid_line("completion details require a done destination");
  const std::string in_subtree = invalid_line("move target belongs to the task subtree");
  const std::vector<std::pair<change::MoveSubtree, std::string>> cases = {
      {move(0, Position::column_end(), "nope"), "column not found: nope"},
      {move(0, Position::column_end(), "todo", "note"), needs_done},
      {move(0, Position::column_end(), "doing", std::nullopt, std::pair{"a", "b"}), needs_done},
      {move(0, Position::before(3), "todo"), in_subtree},
      {move(0, Position::after(1), "todo"), in_subtree},
      {move(0, Position::before(10), "todo"), "invalid edit range"},
      {move(10, Position::column_end(), "todo"), "invalid edit range"},
      {move(0, Position::column_end(), "done", "a\nb"),
       invalid_line("task fields must remain on one line")},
      {move(0, Position::column_end(), "done", "   "), invalid_line("note text is empty")},
      {move(0, Position::column_end(), "done", "x-->"),
       invalid_line("note text must not contain HTML comment markers")},
      {move(0, Position::column_end(), "done", std::nullopt, std::pair{"a b", "c"}),
       invalid_line("metadata token contains whitespace")},
      // The first failing step decides: index, destination, completion details,
      // target, insertion offset, then the rendering of the lines.
      {move(10, Position::column_end(), "nope"), "invalid edit range"},
      {move(0, Position::column_end(), "nope", "note"), "column not found: nope"},
      {move(0, Position::before(3), "todo", "note"), needs_done},
      {move(0, Position::before(3), "done", "   "), invalid_line("note text is empty")},
      {move(0, Position::before(10), "done", std::nullopt, std::pair{"a b", "c"}), "invalid edit range"},
  };
  for (const auto& [m, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(refusal(kMoveBoard, {m}), expected);
  }
  // A completion note needs the task's stable ID; without a note the move works.
  EXPECT_EQ(refusal(kBoard, {move(5, Position::column_start(), "done", "done")}),
            "task has no stable ID; select it by index or assign an ID first");
  // Task 5 of kBoard has no stable ID, and the note line has to carry that ID to be tied to its
  // task. The row without a note shows that the missing ID alone does not block the move.
  EXPECT_EQ(refusal(kBoard, {move(5, Position::column_start(), "done")}), "ok");
}

TEST(MoveSubtree, RenderingAnUnknownTaskIsARangeError) {
  const model::Document doc = doc_of(kMoveBoard);
  const write::MoveSettings settings;
  // Puts the bad index once in the root and once in the task, with the other one valid, so both
  // have to be checked. The function is called directly because a move through apply_changes
  // already refuses an unknown task before any line is rendered.
  for (const auto& [root, task] : {std::pair<std::size_t, std::size_t>{10, 0}, {0, 10}}) {
    auto lines = write::render_moved_task_line(doc, root, task, settings);
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().display(), "invalid edit range");
  }
}

// A checked task keeps its checkbox into done but still loses progress and failure.
TEST(MoveSubtree, CheckedTaskIntoDoneLosesProgressAndFailure) {
  // The capital X shows that the checkbox of a checked task is not rewritten, since a fresh tick
  // would be a small x. The child is indented with a tab and has another tab before its progress
  // token: the indent stays, and the tab before the token disappears with it.
  const std::string text = kHead +
                           "\n## Todo\n\n"
                           "- [X] Shipped ◐80 #ops ⚠2024-01-02 <!--t:aaa111-->\n"
                           "\t- [x] Sub\t◐10 <!--t:aaa112-->\n"
                           "\n## Done\n";
  EXPECT_EQ(apply_ok(text, {move(0, Position::column_end(), "done")}),
            kHead +
                "\n## Todo\n\n"
                "\n## Done\n"
                "- [X] Shipped #ops <!--t:aaa111-->\n"
                "\t- [x] Sub <!--t:aaa112-->\n");
}

TEST(MoveSubtree, BlankLinesInsideTheSubtreeAreDropped) {
  // The blank line belongs to neither task. A move builds the new block from task lines and their
  // notes, so the blank has no place in it. Losing a blank is accepted, while real text in the
  // same spot makes the move fail, as a later test shows.
  const std::string text = kHead +
                           "\n## Todo\n\n"
                           "- [ ] Parent <!--t:ppp111-->\n"
                           "\n"
                           "  - [ ] Child <!--t:ppp112-->\n"
                           "- [ ] Other <!--t:ooo111-->\n"
                           "\n## Done\n";
  EXPECT_EQ(apply_ok(text, {move(0, Position::column_end(), "done")}),
            kHead +
                "\n## Todo\n\n"
                "- [ ] Other <!--t:ooo111-->\n"
                "\n## Done\n"
                "- [x] Parent <!--t:ppp111-->\n"
                "  - [x] Child <!--t:ppp112-->\n");
  // Also in place, when the move only changes checkboxes.
  EXPECT_EQ(apply_ok(text, {move(0, Position::before(0), "done")}),
            kHead +
                "\n## Todo\n\n"
                "- [x] Parent <!--t:ppp111-->\n"
                "  - [x] Child <!--t:ppp112-->\n"
                "- [ ] Other <!--t:ooo111-->\n"
                "\n## Done\n");
}

// A deeper task under the next column heading is not part of the subtree: the
// heading and that task stay where they are.
TEST(MoveSubtree, NextColumnHeadingSurvives) {
  // The task below the Doing heading is indented and follows Alpha directly in task order, so by
  // nesting alone it looks like Alpha's child.
  const std::string text = kMoveHead +
                           "\n## Todo\n\n"
                           "- [ ] Alpha <!--t:aaa111-->\n"
                           "\n## Doing\n\n"
                           "  - [ ] Indented <!--t:bbb111-->\n"
                           "- [ ] Beta <!--t:bbb222-->\n"
                           "\n## Done\n";
  const model::Document doc = doc_of(text);
  ASSERT_EQ(doc.tasks.size(), 3u);
  // Confirms the premise of the test: the parser does link the two tasks across the heading.
  // Without that link the checks below would pass no matter how the subtree's end is found.
  ASSERT_EQ(doc.tasks[1].parent, std::optional<std::size_t>(0));  // levels run across columns
  // Alpha's line alone is moved. Taking the parent link at face value would carry the Doing
  // heading along or drop it, and Beta would end up under the wrong column.
  EXPECT_EQ(apply_ok(text, {move(0, Position::column_end(), "done")}),
            kMoveHead +
                "\n## Todo\n\n"
                "\n## Doing\n\n"
                "  - [ ] Indented <!--t:bbb111-->\n"
                "- [ ] Beta <!--t:bbb222-->\n"
                "\n## Done\n"
                "- [x] Alpha <!--t:aaa111-->\n");
  EXPECT_EQ(apply_ok(text, {change::DeleteSubtree{0}}),
            kMoveHead +
                "\n## Todo\n\n"
                "\n## Doing\n\n"
                "  - [ ] Indented <!--t:bbb111-->\n"
                "- [ ] Beta <!--t:bbb222-->\n"
                "\n## Done\n");
  EXPECT_EQ(apply_ok(text, {change::InsertTaskLine{Position::after(0), "- [ ] New", std::nullopt}}),
            kMoveHead +
                "\n## Todo\n\n"
                "- [ ] Alpha <!--t:aaa111-->\n"
                "- [ ] New\n"
                "\n## Doing\n\n"
                "  - [ ] Indented <!--t:bbb111-->\n"
                "- [ ] Beta <!--t:bbb222-->\n"
                "\n## Done\n");
}

// An empty column takes a new task on the line after its heading; a heading in
// the underlined form keeps its underline above the new task.
TEST(InsertionOffset, EmptyColumns) {
  const std::string todo = "\n## Todo\n\n- [ ] A <!--t:aaa111-->\n";
  // Start and end of a column mean the same place when it has no tasks, so the rows use either
  // one.
  const Change insert_doing = change::InsertTaskLine{Position::column_start(), "- [ ] New", "doing"};
  const Change insert_done = change::InsertTaskLine{Position::column_end(), "- [ ] New", "done"};
  const Change move_to_doing = move(0, Position::column_end(), "doing");
  // Rows hold the old text, the change and the expected text. The line after the heading is not
  // enough where the heading has an underline: a task placed between "Doing" and its hyphens would
  // split the heading. Hence the offset must skip an underline that is indented, a single hyphen,
  // below a two-line heading or inside a quote. After "## Doing" a row of hyphens is separate
  // content, and the task goes before it.
  const std::vector<std::tuple<std::string, Change, std::string>> cases = {
      {kMoveHead + todo + "\n## Doing\n\n## Done\n", insert_doing,
       kMoveHead + todo + "\n## Doing\n- [ ] New\n\n## Done\n"},
      {kMoveHead + todo + "\nDoing\n-----\n\n## Done\n", insert_doing,
       kMoveHead + todo + "\nDoing\n-----\n- [ ] New\n\n## Done\n"},
      {kMoveHead + todo + "\nDoing\n-----\n\n## Done\n", move_to_doing,
       kMoveHead + "\n## Todo\n\n\nDoing\n-----\n- [ ] A <!--t:aaa111-->\n\n## Done\n"},
      // An underline of one hyphen, indented, with blanks after it.
      {kMoveHead + todo + "\nDoing\n  - \t\n\n## Done\n", insert_doing,
       kMoveHead + todo + "\nDoing\n  - \t\n- [ ] New\n\n## Done\n"},
      // The heading text runs over two lines.
      {kMoveHead + todo + "\nDo\ning\n---\n\n## Done\n", insert_doing,
       kMoveHead + todo + "\nDo\ning\n---\n- [ ] New\n\n## Done\n"},
      {kMoveHead + todo + "\n> Doing\n> ---\n\n## Done\n", insert_doing,
       kMoveHead + todo + "\n> Doing\n> ---\n- [ ] New\n\n## Done\n"},
      // A heading on the last line without a final break.
      {kMoveHead + todo + "\n## Doing\n\n## Done", insert_done,
       kMoveHead + todo + "\n## Doing\n\n## Done\n- [ ] New\n"},
      {kMoveHead + todo + "\n## Doing\n\nDone\n----", insert_done,
       kMoveHead + todo + "\n## Doing\n\nDone\n----\n- [ ] New\n"},
      // A thematic break after an ATX heading is not an underline.
      {kMoveHead + todo + "\n## Doing\n---\n\n## Done\n", insert_doing,
       kMoveHead + todo + "\n## Doing\n- [ ] New\n---\n\n## Done\n"},
  };
  for (const auto& [text, c, expected] : cases) {
    SCOPED_TRACE(text);
    // Checked before the change, so a heading form that upsets the column setup shows up as a
    // fixture problem and not as a wrong offset.
    ASSERT_EQ(doc_of(text).columns.size(), 3u);
    EXPECT_EQ(apply_ok(text, {c}), expected);
    EXPECT_EQ(apply_ok(to_crlf(text), {c}), to_crlf(expected));
    // The new or moved task sits in the column it was meant for.
    const model::Document after = doc_of(expected);
    // Reads the intended column from whichever change the row holds. An insertion must name its
    // column here, since the optional is read without a check, and any change other than an
    // insertion has to be a MoveSubtree or std::get throws.
    const std::string column = std::holds_alternative<change::InsertTaskLine>(c)
                                   ? *std::get<change::InsertTaskLine>(c).column
                                   : std::get<change::MoveSubtree>(c).column;
    const auto placed = std::find_if(after.tasks.begin(), after.tasks.end(), [&](const model::Task& t) {
      return t.body == "New" || (t.body == "A" && std::holds_alternative<change::MoveSubtree>(c));
    });
    // Must stop the test when nothing was found, because the next line reads through the iterator.
    ASSERT_NE(placed, after.tasks.end());
    EXPECT_EQ(placed->column, std::optional<std::string>(column));
  }
}

// Text between the moved tasks would not travel with them: the move is refused.
TEST(MoveSubtree, TextBetweenTheMovedTasksRefusesTheMove) {
  const std::string drops = invalid_line("move would drop text between the moved tasks");
  // Four kinds of content between parent and child: a continuation line, a paragraph, a
  // subheading, and a note whose ID is not the parent's. The last one looks like a note but
  // belongs to no moved task, so it would be lost like the others.
  for (std::string_view between : {"  continuation of the parent\n",
                                   "\n  A paragraph in the item.\n\n",
                                   "\n### Details\n\n",
                                   "      ↳ a note for someone else <!--n:zzz999-->\n"}) {
    SCOPED_TRACE(between);
    const std::string text = kHead + "\n## Todo\n\n- [ ] Parent <!--t:ppp111-->\n" +
                             std::string(between) +
                             "  - [ ] Child <!--t:ppp112-->\n- [ ] Other <!--t:ooo111-->\n"
                             "\n## Done\n";
    // Makes sure that the inserted text neither adds nor swallows a task, so that index 1 below is
    // still the child.
    ASSERT_EQ(doc_of(text).tasks.size(), 3u);
    EXPECT_EQ(refusal(text, {move(0, Position::column_end(), "done")}), drops);
    // Staying in place does not help, since the subtree's lines are written anew there as well and
    // the text between them would vanish.
    EXPECT_EQ(refusal(text, {move(0, Position::before(0), "done")}), drops);
    // Moving the child alone carries nothing but its own line.
    EXPECT_EQ(refusal(text, {move(1, Position::column_end(), "done")}), "ok");
  }
}

// Deleting differs from moving here: the range from the first to the last line of the subtree goes
// as a whole, including the subheading, the blank lines and the child's note. Content between the
// tasks is meant to go and causes no refusal.
TEST(DeleteSubtree, RemovesHeadingsBetweenItsTasks) {
  const std::string text = kHead +
                           "\n## Todo\n\n"
                           "- [ ] Parent <!--t:ppp111-->\n"
                           "\n### Details\n\n"
                           "  - [ ] Child <!--t:ppp112-->\n"
                           "      ↳ note <!--n:ppp112-->\n"
                           "- [ ] Other <!--t:ooo111-->\n";
  EXPECT_EQ(apply_ok(text, {change::DeleteSubtree{0}}),
            kHead + "\n## Todo\n\n- [ ] Other <!--t:ooo111-->\n");
}

// Calls the text checks directly with values close to the limit on both sides.
TEST(Helpers, SingleLineTokenAndNoteChecks) {
  EXPECT_TRUE(write::ensure_single_line("a b\tc"));
  EXPECT_FALSE(write::ensure_single_line("a\rb"));
  // Plain text may contain blanks; the ban on whitespace applies to metadata tokens, where a blank
  // would end the token and turn the rest into body text.
  EXPECT_TRUE(write::validate_token(value::Plain{}, "any thing"));
  EXPECT_TRUE(write::validate_token(value::Tag{"x"}, "#x"));
  EXPECT_FALSE(write::validate_token(value::Tag{"x"}, "#x\u3000y"));  // ideographic space
  EXPECT_TRUE(write::validate_token(value::StableId{"abc123"}, "<!--t:abc123-->"));
  // One blank after an otherwise correct stable ID is enough for refusal, so the text has to match
  // the token exactly and is not trimmed.
  EXPECT_FALSE(write::validate_token(value::StableId{"abc123"}, "<!--t:abc123--> "));
  // Only the complete comment markers are barred. Broken-up pieces such as "- >" or "<!-" cannot
  // open or close the comment that holds the note's ID.
  EXPECT_TRUE(write::validate_note_text("a - > b <!- c"));
  // A no-break space counts as blank too, so a note made of nothing else is treated as empty.
  EXPECT_FALSE(write::validate_note_text("\u00a0"));
}

// Checks the choice of line break for an insertion at a given offset, on pure LF, pure CR LF and
// mixed text.
TEST(Helpers, LineBreakBefore) {
  const model::Document lf = doc_of(kBoard);
  const model::Document crlf = doc_of(to_crlf(kBoard));
  const model::Document mixed = doc_of(kHead + "- [ ] a\r\n- [ ] b\n");
  EXPECT_EQ(write::line_break_before(lf, 4), "\n");
  // Offset 5 is the start of the second line: three hyphens and two break bytes. The LF board has
  // the same place at offset 4.
  EXPECT_EQ(write::line_break_before(crlf, 5), "\r\n");
  // Nothing precedes offset 0, so there is no earlier line to follow and the break used in the
  // file decides.
  EXPECT_EQ(write::line_break_before(crlf, 0), "\r\n");
  const std::size_t after_a = mixed.text.find("- [ ] b");
  EXPECT_EQ(write::line_break_before(mixed, after_a), "\r\n");
  // At the end of the mixed text the line before is the LF one, so the answer differs from the
  // check above although the document is the same.
  EXPECT_EQ(write::line_break_before(mixed, mixed.text.size()), "\n");
}

}  // namespace
