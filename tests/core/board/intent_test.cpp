// Board intents applied to real task files: the text each intent writes, its
// refusals, the history restore points, the file lock and git evidence.
#include "core/board/intent.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/taskfile/history.hpp"
#include "core/taskfile/lock.hpp"
#include "core/taskfile/parse.hpp"
#include "platform/process.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The initialiser runs during static initialisation, so the git environment is registered before
// any test body starts. No code reads the variable afterwards, hence the attribute that silences
// the unused warning.
[[maybe_unused]] const auto* const kEnvironment = testing::add_git_environment();

// Both readings come from one date, with now_utc() giving midnight UTC of that day. Tests can
// therefore spell out the date that an intent writes instead of computing it.
class FixedClock final : public Clock {
 public:
  // The constructor is explicit so that a bare Date is not silently turned into a clock.
  explicit FixedClock(Date today) : today_(today) {}
  std::string debug() const override { return "FixedClock"; }
  Date local_today() const override { return today_; }
  Instant now_utc() const override { return std::chrono::sys_days{today_}; }

 private:
  Date today_;
};

// The failure case in the table below has ⚠2025-03-10 written out in its expected text, so
// changing this date means changing that case too.
constexpr Date kToday{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{10}};

const std::string kBoard =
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
    "---\n"
    "\n"
    "## Todo\n"
    "\n"
    "- [ ] Write plan <!--t:aaaaaa-->\n"
    "  - [ ] Draft !2 <!--t:bbbbbb-->\n"
    "- [ ] Partial ◐40 <!--t:cccccc-->\n"
    "      ↳ half way <!--n:cccccc-->\n"
    "- [ ] Two prios !1 !2 <!--t:dddddd-->\n"
    "- [ ] No id here\n"
    "\n"
    "## Doing\n"
    "\n"
    "- [ ] Review ⚠2025-01-01 <!--t:eeeeee-->\n"
    "- [ ] Polish <!--t:gggggg-->\n"
    "\n"
    "## Done\n"
    "\n"
    "- [x] Shipped <!--t:ffffff-->\n";

// The same board under the strict completion policy.
std::string strict_board() {
  // Works on a copy, because kBoard is shared by the other tests.
  std::string text = kBoard;
  // 13 is the length of "vorn-spec: 1\n" including the line break. If that line left kBoard,
  // find() would return npos and replace() would throw std::out_of_range rather than yield a board
  // with the wrong policy.
  text.replace(text.find("vorn-spec: 1\n"), 13, "vorn-spec: 1\ncompletion-policy: strict\n");
  return text;
}

// `text` with each `from` (which must occur exactly once) replaced by `to`.
std::string edited(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
  // Edits run in order, each on the result of the one before. A move is written as two of them:
  // the first replaces the old lines with nothing, the second repeats the neighbouring line with
  // the moved lines attached.
  for (const auto& [from, to] : edits) {
    const std::size_t at = text.find(from);
    // These are EXPECT checks because the function returns a value, and gtest's ASSERT macros work
    // only in functions returning void.
    EXPECT_NE(at, std::string::npos) << from;
    // Skips the edit after reporting it, since replace() at npos would throw and hide the message
    // above.
    if (at == std::string::npos) continue;
    // A second match would make the expected text depend on which one was meant. Searching from at
    // + 1 also finds a match that overlaps the first.
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "ambiguous: " << from;
    text.replace(at, from.size(), to);
  }
  return text;
}

// Builds the display text shared by refusals of the InvalidTaskLine kind. The "task not found" and
// "column not found" errors carry no such prefix, so the tests compare them as plain strings.
std::string refusal(std::string_view message) {
  return fmt::format("operation would create an invalid task line: {}", message);
}

// A task file in its own folder with a backend bound to it.
class Board {
 public:
  // The timeout is how long an intent waits for the file lock. Tests that provoke waiting pass
  // their own: 50ms to reach the timeout quickly, 30s where two processes compete. The file is
  // written before the path is set, so the backend is never bound to a missing file here.
  explicit Board(std::string_view text, std::chrono::nanoseconds timeout = 2s) {
    write_file(file(), text);
    backend_ = DesktopBackend::with_clock(timeout, std::make_shared<FixedClock>(kToday));
    backend_.path = file();
  }

  // The name also shows up in expectations elsewhere: the lock file is ".VORN.md.lock" and restore
  // points record "VORN.md".
  fs::path file() const { return dir_ / "VORN.md"; }
  const fs::path& dir() const { return dir_.path(); }
  std::string text() const { return read_file(file()); }
  DesktopBackend& backend() { return backend_; }
  // Opens the history folder anew on each call, so it also sees entries written by other
  // processes, which the two-process test needs.
  std::vector<history::HistoryEntry> history() const {
    return history::History{history::history_dir(file())}.entries();
  }

  // Takes the intent by value and moves it into the wrapper, so a caller can pass an entry of a
  // shared table without changing it.
  error::Result<AppliedIntent> apply(DesktopIntent::Value intent) const {
    return backend_.apply_intent(DesktopIntent{std::move(intent)});
  }

 private:
  TempDir dir_;
  DesktopBackend backend_;
};

using I = DesktopIntent;

using Edits = std::vector<std::pair<std::string, std::string>>;

// One row of the table. `edits` has three meaningful states: nullopt means the intent is refused
// with `error`, a filled list gives the changes to the starting text, and an empty list means the
// intent succeeds but leaves the text as it was. `error` is read only for refusals.
struct Case {
  std::string name;
  I::Value intent;
  // Selects strict_board() instead of kBoard as the starting text.
  bool strict = false;
  // Exact text afterwards ("{ID}" stands for the new task's ID), or nothing
  // when the intent is refused.
  std::optional<Edits> edits;
  std::string error;  // display text of the refusal
};

// Rows are independent, since each one gets a fresh board. Rows that name the absent task "zzzzzz"
// but expect a refusal about the value pin the order of checks: progress 0, for example, must be
// rejected before the task is looked up, or the message would be "task not found: zzzzzz".
const std::vector<Case>& cases() {
  // The expected lines also fix where tokens go. One that already exists is rewritten in place, so
  // ◐40 becomes ◐1 ahead of the ID marker, while a new one is appended after the marker, as with
  // ◐99 on aaaaaa. A blank note is treated differently by intent: a move within "doing" accepts "
  // " as no note, but completing a task with "   " is refused, with a message that depends on the
  // policy.
  static const std::vector<Case> all = {
      // add_task
      {"add at the end of a column", I::AddTask{"New thing", "todo"}, false,
       {{{"- [ ] No id here\n", "- [ ] No id here\n- [ ] New thing <!--t:{ID}-->\n"}}}, ""},
      {"add outside every column goes after the frontmatter", I::AddTask{" Loose ", std::nullopt}, false,
       {{{"---\n\n## Todo", "---\n- [ ]  Loose  <!--t:{ID}-->\n\n## Todo"}}}, ""},
      {"add at the end of the done column", I::AddTask{"Later", "done"}, false,
       {{{"- [x] Shipped <!--t:ffffff-->\n", "- [x] Shipped <!--t:ffffff-->\n- [ ] Later <!--t:{ID}-->\n"}}}, ""},
      {"add with a blank body", I::AddTask{" \t ", "todo"}, false, std::nullopt, refusal("task body cannot be empty")},
      {"add to an unknown column", I::AddTask{"x", "nope"}, false, std::nullopt, "column not found: nope"},
      {"add a body with a line break", I::AddTask{"a\nb", "todo"}, false, std::nullopt,
       refusal("task fields must remain on one line")},

      // set_completed
      {"check clears progress and failure tokens",
       I::SetCompleted{"cccccc", true, std::nullopt, std::nullopt}, false,
       {{{"- [ ] Partial ◐40 <!--t:cccccc-->", "- [x] Partial <!--t:cccccc-->"}}}, ""},
      {"uncheck keeps tokens", I::SetCompleted{"ffffff", false, std::nullopt, std::nullopt}, false,
       {{{"- [x] Shipped", "- [ ] Shipped"}}}, ""},
      {"check with a note", I::SetCompleted{"aaaaaa", true, "done now", std::nullopt}, false,
       {{{"- [ ] Write plan <!--t:aaaaaa-->\n",
          "- [x] Write plan <!--t:aaaaaa-->\n      ↳ done now <!--n:aaaaaa-->\n"}}},
       ""},
      {"uncheck with a note replaces the note", I::SetCompleted{"cccccc", false, "back to it", std::nullopt}, false,
       {{{"↳ half way <!--n:cccccc-->", "↳ back to it <!--n:cccccc-->"}}}, ""},
      {"normal policy needs no note", I::SetCompleted{"gggggg", true, std::nullopt, std::nullopt}, false,
       {{{"- [ ] Polish", "- [x] Polish"}}}, ""},
      {"strict policy refuses a blank note", I::SetCompleted{"gggggg", true, "   ", std::nullopt}, true,
       std::nullopt, refusal("strict completion requires a note for done")},
      {"strict policy refuses a missing note", I::SetCompleted{"gggggg", true, std::nullopt, std::nullopt}, true,
       std::nullopt, refusal("strict completion requires a note for done")},
      {"strict policy with a note", I::SetCompleted{"gggggg", true, "polished", std::nullopt}, true,
       {{{"- [ ] Polish <!--t:gggggg-->\n", "- [x] Polish <!--t:gggggg-->\n      ↳ polished <!--n:gggggg-->\n"}}},
       ""},
      {"strict policy lets unchecking pass without a note",
       I::SetCompleted{"ffffff", false, std::nullopt, std::nullopt}, true,
       {{{"- [x] Shipped", "- [ ] Shipped"}}}, ""},
      {"normal policy hands a blank note to the writer", I::SetCompleted{"gggggg", true, "   ", std::nullopt},
       false, std::nullopt, refusal("note text is empty")},
      {"unknown task", I::SetCompleted{"zzzzzz", true, std::nullopt, std::nullopt}, false, std::nullopt,
       "task not found: zzzzzz"},

      // set_partial
      {"partial 0 is refused before the lookup", I::SetPartial{"zzzzzz", 0, "x"}, false, std::nullopt,
       refusal("progress must be between 1 and 99")},
      {"partial 100", I::SetPartial{"zzzzzz", 100, "x"}, false, std::nullopt,
       refusal("progress must be between 1 and 99")},
      {"partial 255", I::SetPartial{"aaaaaa", 255, "x"}, false, std::nullopt,
       refusal("progress must be between 1 and 99")},
      {"partial needs a note", I::SetPartial{"aaaaaa", 50, " "}, false, std::nullopt,
       refusal("partial completion requires a note")},
      {"partial 99 appends the token and a note", I::SetPartial{"aaaaaa", 99, "started"}, false,
       {{{"- [ ] Write plan <!--t:aaaaaa-->\n",
          "- [ ] Write plan <!--t:aaaaaa--> ◐99\n      ↳ started <!--n:aaaaaa-->\n"}}},
       ""},
      {"partial 1 replaces the token and the note", I::SetPartial{"cccccc", 1, "barely"}, false,
       {{{"◐40", "◐1"}, {"half way", "barely"}}}, ""},

      // set_failed
      {"failure replaces an older date", I::SetFailed{"eeeeee", "still broken"}, false,
       {{{"- [ ] Review ⚠2025-01-01 <!--t:eeeeee-->\n",
          "- [ ] Review ⚠2025-03-10 <!--t:eeeeee-->\n      ↳ still broken <!--n:eeeeee-->\n"}}},
       ""},
      {"failure needs a note", I::SetFailed{"eeeeee", ""}, false, std::nullopt,
       refusal("failed attempt requires a note")},

      // set_body
      {"body is stored trimmed", I::SetBody{"aaaaaa", "  Write the plan \t"}, false,
       {{{"Write plan <!--t:aaaaaa", "Write the plan <!--t:aaaaaa"}}}, ""},
      {"body ending in a tag is refused", I::SetBody{"aaaaaa", "Fix #ops"}, false, std::nullopt,
       refusal("task body would be read back as metadata or another task; rephrase the ending")},
      {"body ending in an assignee is refused", I::SetBody{"aaaaaa", "Ask @li"}, false, std::nullopt,
       refusal("task body would be read back as metadata or another task; rephrase the ending")},
      {"body with a line break is refused before the lookup", I::SetBody{"zzzzzz", "a\nb"}, false, std::nullopt,
       refusal("task body must remain on one line")},
      {"body with a comment marker", I::SetBody{"zzzzzz", "x <!-- y"}, false, std::nullopt,
       refusal("task body must not contain HTML comment markers")},
      {"blank body", I::SetBody{"aaaaaa", "   "}, false, std::nullopt, refusal("task body cannot be empty")},

      // set_priority
      {"priority rewrites the first of two tokens", I::SetPriority{"dddddd", 3, PriorityScope::Task}, false,
       {{{"Two prios !1 !2 <!--t", "Two prios !3 <!--t"}}}, ""},
      {"absent priority clears every token", I::SetPriority{"dddddd", std::nullopt, PriorityScope::Task}, false,
       {{{"Two prios !1 !2 <!--t", "Two prios <!--t"}}}, ""},
      {"subtree scope stops at the next task of the same level",
       I::SetPriority{"aaaaaa", 1, PriorityScope::Subtree}, false,
       {{{"Write plan <!--t:aaaaaa-->", "Write plan <!--t:aaaaaa--> !1"}, {"Draft !2", "Draft !1"}}}, ""},
      {"priority 5", I::SetPriority{"aaaaaa", 5, PriorityScope::Task}, false, std::nullopt,
       refusal("priority must be between 1 and 4")},
      {"priority 0", I::SetPriority{"aaaaaa", 0, PriorityScope::Task}, false, std::nullopt,
       refusal("priority must be between 1 and 4")},

      // move_task
      {"partial task into done without a note",
       I::MoveTask{"eeeeee", "done", MoveTarget::column_end(), std::nullopt, std::nullopt}, false, std::nullopt,
       refusal("task has partial or failed state; record the outcome instead of moving into Done")},
      {"partial task into done with a note",
       I::MoveTask{"eeeeee", "done", MoveTarget::column_end(), "gave up", std::nullopt}, false,
       {{{"- [ ] Review ⚠2025-01-01 <!--t:eeeeee-->\n", ""},
         {"- [x] Shipped <!--t:ffffff-->\n",
          "- [x] Shipped <!--t:ffffff-->\n- [x] Review <!--t:eeeeee-->\n      ↳ gave up <!--n:eeeeee-->\n"}}},
       ""},
      {"strict policy refuses an unchecked task into done",
       I::MoveTask{"gggggg", "done", MoveTarget::column_start(), std::nullopt, std::nullopt}, true, std::nullopt,
       refusal("strict completion requires a note for done; record the outcome instead of moving into Done")},
      {"strict policy moves a checked task without a note",
       I::MoveTask{"ffffff", "done", MoveTarget::column_start(), std::nullopt, std::nullopt}, true,
       Edits{}, ""},
      {"a subtree moves to the end of another column",
       I::MoveTask{"aaaaaa", "doing", MoveTarget::column_end(), std::nullopt, std::nullopt}, false,
       {{{"- [ ] Write plan <!--t:aaaaaa-->\n  - [ ] Draft !2 <!--t:bbbbbb-->\n", ""},
         {"- [ ] Polish <!--t:gggggg-->\n",
          "- [ ] Polish <!--t:gggggg-->\n- [ ] Write plan <!--t:aaaaaa-->\n  - [ ] Draft !2 <!--t:bbbbbb-->\n"}}},
       ""},
      {"a move before an anchor", I::MoveTask{"gggggg", "doing", MoveTarget::before("eeeeee"), "  ", std::nullopt},
       false,
       {{{"- [ ] Review ⚠2025-01-01 <!--t:eeeeee-->\n- [ ] Polish <!--t:gggggg-->\n",
          "- [ ] Polish <!--t:gggggg-->\n- [ ] Review ⚠2025-01-01 <!--t:eeeeee-->\n"}}},
       ""},
      {"a move after an anchor's subtree", I::MoveTask{"dddddd", "todo", MoveTarget::after("aaaaaa"), std::nullopt,
                                                        std::nullopt},
       false,
       {{{"- [ ] Two prios !1 !2 <!--t:dddddd-->\n", ""},
         {"  - [ ] Draft !2 <!--t:bbbbbb-->\n",
          "  - [ ] Draft !2 <!--t:bbbbbb-->\n- [ ] Two prios !1 !2 <!--t:dddddd-->\n"}}},
       ""},
      {"a note needs a done destination",
       I::MoveTask{"gggggg", "todo", MoveTarget::column_end(), "note", std::nullopt}, false, std::nullopt,
       refusal("completion details require a done destination")},
      {"evidence needs a done destination",
       I::MoveTask{"gggggg", "todo", MoveTarget::column_end(), std::nullopt, EvidenceRange{"a", "b"}}, false,
       std::nullopt, refusal("completion details require a done destination")},
      {"a note on two lines", I::MoveTask{"gggggg", "done", MoveTarget::column_end(), "a\nb", std::nullopt}, false,
       std::nullopt, refusal("completion note must remain on one line")},
      {"an anchor of another column",
       I::MoveTask{"gggggg", "doing", MoveTarget::before("ffffff"), std::nullopt, std::nullopt}, false,
       std::nullopt, refusal("move target ffffff does not belong to column doing")},
      {"an anchor without a column", I::MoveTask{"gggggg", "doing", MoveTarget::after("ffffff"), std::nullopt,
                                                 std::nullopt},
       false, std::nullopt, refusal("move target ffffff does not belong to column doing")},
      {"an unknown anchor", I::MoveTask{"gggggg", "doing", MoveTarget::before("qqqqqq"), std::nullopt, std::nullopt},
       false, std::nullopt, "task not found: qqqqqq"},
      {"an anchor inside the moved subtree",
       I::MoveTask{"aaaaaa", "todo", MoveTarget::before("bbbbbb"), std::nullopt, std::nullopt}, false,
       std::nullopt, refusal("move target belongs to the task subtree")},
      {"an unknown destination", I::MoveTask{"gggggg", "later", MoveTarget::column_end(), std::nullopt, std::nullopt},
       false, std::nullopt, "column not found: later"},
  };
  return all;
}

// Runs every row against its own temporary board and compares whole files, so a stray change
// anywhere in the text fails the row. Refusals must leave both the file and the history untouched;
// successes must also agree with the returned document, hash and restore point.
TEST(DesktopIntent, WritesExactTextOrRefuses) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string before = c.strict ? strict_board() : kBoard;
    Board board(before);
    // Kept apart from the applied copy because op_word() is compared with the history entry
    // further down.
    const DesktopIntent intent{c.intent};
    auto applied = board.apply(c.intent);
    // Tests whether the optional is engaged, not whether the list is empty. Edits{} therefore
    // takes the success path below.
    if (!c.edits) {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().display(), c.error);
      EXPECT_EQ(board.text(), before) << "a refused intent leaves the file alone";
      EXPECT_TRUE(board.history().empty());
      continue;
    }
    ASSERT_TRUE(applied.has_value()) << applied.error().display();
    std::string expected = edited(before, *c.edits);
    const bool adds = std::holds_alternative<I::AddTask>(c.intent);
    // A new ID is reported for AddTask and must be absent for the other intents.
    ASSERT_EQ(applied->new_task_id.has_value(), adds);
    // The ID is generated and cannot be written in the table. It is read from the result, checked
    // for form and freshness, and then put in place of "{ID}". edited() also reports a row whose
    // expected text lacks the placeholder.
    if (adds) {
      EXPECT_TRUE(model::is_valid_task_id(*applied->new_task_id));
      EXPECT_EQ(before.find(*applied->new_task_id), std::string::npos) << "a fresh ID";
      expected = edited(expected, {{"{ID}", *applied->new_task_id}});
    }
    EXPECT_EQ(board.text(), expected);
    EXPECT_EQ(applied->document->text, expected) << "the document is the file as re-read";
    EXPECT_EQ(applied->source.hash, text::fnv1a64(expected)) << "the facts of that read";
    EXPECT_TRUE(applied->source.modified.has_value());

    const auto entries = board.history();
    // Reached by the strict row that moves ffffff to the start of "done". It is the only task in
    // that column, so it is already there.
    if (expected == before) {
      EXPECT_TRUE(entries.empty()) << "no restore point for a write that changes nothing";
      continue;
    }
    // The board was new, so one changing write gives exactly one entry. The ASSERT also protects
    // the entries[0] accesses that follow.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].op, intent.op_word());
    EXPECT_EQ(entries[0].file, "VORN.md");
    EXPECT_EQ(history::History{history::history_dir(board.file())}.read(entries[0].version).value(), before)
        << "the restore point holds the content before the write";
  }
}

// The word depends on the intent alone, so the IDs and columns here need not exist and no board is
// created. SetCompleted is the one intent with two words, chosen by its checked flag.
TEST(DesktopIntent, OpWords) {
  const std::vector<std::pair<I::Value, std::string_view>> words = {
      {I::AddTask{"x", std::nullopt}, "board-add"},
      {I::SetCompleted{"a", true, std::nullopt, std::nullopt}, "board-done"},
      {I::SetCompleted{"a", false, std::nullopt, std::nullopt}, "board-undone"},
      {I::SetPartial{"a", 5, "n"}, "board-partial"},
      {I::SetFailed{"a", "n"}, "board-fail"},
      {I::SetBody{"a", "b"}, "board-edit"},
      {I::SetPriority{"a", 1, PriorityScope::Task}, "board-priority"},
      {I::MoveTask{"a", "c", MoveTarget::column_end(), std::nullopt, std::nullopt}, "board-move"},
  };
  for (const auto& [intent, word] : words) EXPECT_EQ(DesktopIntent{intent}.op_word(), word);
}

// An intent that leads to the same text still succeeds, as callers may repeat an action without
// getting an error.
TEST(DesktopIntent, UnchangedTextIsRewrittenWithoutRestorePoint) {
  // Each entry meets its goal in a different way. The body " Write plan ", for example, is trimmed
  // to "Write plan", which aaaaaa already has, and bbbbbb already carries !2 as its single
  // priority token.
  const std::vector<I::Value> no_ops = {
      I::SetCompleted{"ffffff", true, std::nullopt, std::nullopt},  // already checked, no partial tokens
      I::SetCompleted{"cccccc", false, std::nullopt, std::nullopt},  // unchecking touches no token
      I::SetBody{"aaaaaa", " Write plan "},                          // the current body
      I::SetPriority{"bbbbbb", 2, PriorityScope::Task},              // exactly that one token already
      I::MoveTask{"ffffff", "done", MoveTarget::column_end(), std::nullopt, std::nullopt},  // already last
  };
  for (const I::Value& intent : no_ops) {
    Board board(kBoard);
    auto applied = board.apply(intent);
    ASSERT_TRUE(applied.has_value()) << DesktopIntent{intent}.op_word() << ": " << applied.error().display();
    EXPECT_EQ(board.text(), kBoard);
    // Checking for the folder is stricter than checking for an empty entry list: an unchanged
    // write must not even create .vorn.
    EXPECT_FALSE(fs::exists(board.dir() / ".vorn")) << DesktopIntent{intent}.op_word();
  }
}

// Four intents give three entries. The partial adds ◐30 and a note, the body edit matches the
// current body, the check sets the box and drops ◐30, and the uncheck clears the box again.
TEST(DesktopIntent, HistoryCountsChangingWritesInOrder) {
  Board board(kBoard);
  ASSERT_TRUE(board.apply(I::SetPartial{"aaaaaa", 30, "begun"}));
  ASSERT_TRUE(board.apply(I::SetBody{"aaaaaa", "Write plan"}));  // no change
  ASSERT_TRUE(board.apply(I::SetCompleted{"aaaaaa", true, std::nullopt, std::nullopt}));
  ASSERT_TRUE(board.apply(I::SetCompleted{"aaaaaa", false, std::nullopt, std::nullopt}));
  const auto entries = board.history();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].op, "board-partial");
  EXPECT_EQ(entries[1].op, "board-done");
  EXPECT_EQ(entries[2].op, "board-undone");
  // Version 3 for the third entry shows that the unchanged write did not use up a number.
  EXPECT_EQ(entries[2].version, 3u);
}

// mutate() applies the intent and returns a snapshot of the whole board, so the snapshot has to
// reflect the text after the write, not the text before it.
TEST(DesktopIntent, MutateDerivesTheWrittenBoard) {
  Board board(kBoard);
  auto snapshot = board.backend().mutate(DesktopIntent{I::SetPriority{"gggggg", 1, PriorityScope::Task}});
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  // The revision is the hex form of the hash of the file on disk, which ties the snapshot to that
  // exact content.
  EXPECT_EQ(snapshot->revision, text::fnv1a64_hex(board.text()));
  const auto polish = std::ranges::find_if(snapshot->tasks, [](const DesktopTask& t) { return t.id == "gggggg"; });
  // Must be an ASSERT, since the lines below dereference the iterator.
  ASSERT_NE(polish, snapshot->tasks.end());
  EXPECT_EQ(polish->priority, 1);
  // Guards front(), which is undefined on an empty list.
  ASSERT_FALSE(snapshot->today.next.empty());
  EXPECT_EQ(snapshot->today.next.front().id, "gggggg") << "the only priority 1 task ranks first";
}

// The returned ID is inserted into the expected line and the whole file is compared, so an ID that
// differs from the one written fails the test.
TEST(DesktopIntent, CreateTaskReturnsTheIdOnTheNewLine) {
  Board board(kBoard);
  CaptureProject capture(board.backend());
  auto id = capture.create_task("From the feed", "doing");
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(board.text(), edited(kBoard, {{"- [ ] Polish <!--t:gggggg-->\n",
                                           fmt::format("- [ ] Polish <!--t:gggggg-->\n- [ ] From the feed <!--t:{}-->\n",
                                                       *id)}}));
  // Creating a task this way leaves the same restore point word as an AddTask intent. at() throws
  // if no entry was written, where operator[] would read out of bounds.
  EXPECT_EQ(board.history().at(0).op, "board-add");

  // The refusal of the underlying intent must reach the caller with its text intact.
  auto refused = capture.create_task("", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), refusal("task body cannot be empty"));
}

// A backend whose path was never set must refuse before touching any file. The direct call is
// checked by its message, the one through CaptureProject by its error kind.
TEST(DesktopIntent, UnboundBackendHasNoProject) {
  const DesktopBackend backend = DesktopBackend::with_clock(2s, std::make_shared<FixedClock>(kToday));
  auto applied = backend.apply_intent(DesktopIntent{I::AddTask{"x", std::nullopt}});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().display(), "no project is open");
  auto created = CaptureProject(backend).create_task("x", std::nullopt);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), error::Kind::NoProjectOpen);
}

// Files that cannot be edited are reported with the reason and left byte for byte as they were.
TEST(DesktopIntent, FileErrorsAreReturnedUnwritten) {
  struct FileCase {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<FileCase> files = {
      {"no frontmatter", "- [ ] a <!--t:aaaaaa-->\n", "not a VORN.md task file: missing frontmatter with vorn-spec: 1"},
      {"conflict markers", kBoard + "<<<<<<< ours\n", "git conflict marker found on line 30; file is read-only"},
      {"not UTF-8", "---\nvorn-spec: 1\n---\n- [ ] \xff <!--t:aaaaaa-->\n", "file is not valid UTF-8"},
  };
  for (const FileCase& f : files) {
    SCOPED_TRACE(f.name);
    Board board(f.text);
    // All three texts contain the ID aaaaaa, so a missing task cannot be the cause of the failure.
    auto applied = board.apply(I::SetCompleted{"aaaaaa", true, std::nullopt, std::nullopt});
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().display(), f.error);
    EXPECT_EQ(board.text(), f.text);
  }
  // A deleted file gives an Io error. Adding a task must not bring the file back, which the last
  // check confirms.
  Board missing(kBoard);
  fs::remove(missing.file());
  auto applied = missing.apply(I::AddTask{"x", std::nullopt});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind(), error::Kind::Io);
  EXPECT_FALSE(fs::exists(missing.file()));
}

// A write whose result would pass the 2 MiB read limit would leave a board
// that every later read and write refuses: it is refused and nothing is written.
TEST(DesktopIntent, ResultOverTheReadLimitIsRefusedUnwritten) {
  // 3 MiB, so that this body or note alone is past the limit whatever the rest of the board
  // weighs.
  const std::string big(3u << 20, 'x');
  // A file that ends exactly at the limit after the write is still written.
  const std::string added_line_overhead = "- [ ]  <!--t:123456-->\n";
  // The overhead line is the added line without its body: 23 bytes, with six digits in place of
  // any six-character ID. The body fills what is left of 2097152 bytes after the board and those
  // 23. The size of the board is taken from kBoard, so editing that text does not break the sum.
  const std::size_t exact_body = (2u << 20) - kBoard.size() - added_line_overhead.size();
  struct Case {
    std::string name;
    DesktopIntent::Value intent;
    bool refused;
  };
  // The refusals cover three ways to grow the file: a new line, a longer body and a longer note.
  // The last row shows that the limit itself is still allowed.
  const std::vector<Case> cases = {
      {"add_task", I::AddTask{big, std::nullopt}, true},
      {"set_body", I::SetBody{"aaaaaa", big}, true},
      {"set_partial note", I::SetPartial{"aaaaaa", 40, big}, true},
      {"add_task to exactly the limit", I::AddTask{std::string(exact_body, 'y'), std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(kBoard);
    auto applied = board.apply(c.intent);
    if (!c.refused) {
      ASSERT_TRUE(applied.has_value()) << applied.error().display();
      // Exactly 2 MiB proves that the body length above was computed correctly; a smaller file
      // would pass without testing the boundary.
      EXPECT_EQ(board.text().size(), 2u << 20);
      continue;
    }
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().display(), refusal("source would exceed 2 MiB read limit"));
    EXPECT_EQ(board.text(), kBoard);
    EXPECT_TRUE(board.history().empty()) << "no restore point for a refused write";
    // The board stays writable.
    EXPECT_TRUE(board.apply(I::SetCompleted{"aaaaaa", true, std::nullopt, std::nullopt}).has_value());
  }
}

// A clock that lets an editor save the file at the moment the intent reads
// today's date: after the parse under the lock, before the write.
class EditorClock final : public Clock {
 public:
  // Takes the complete text that the simulated editor saves, not a change to the present content.
  EditorClock(fs::path file, std::string text) : file_(std::move(file)), text_(std::move(text)) {}
  std::string debug() const override { return "EditorClock"; }
  // The save is a side effect of a const getter, which is the only hook the test has between parse
  // and write. Repeated calls save the same text, so the number of times the date is read does not
  // matter.
  Date local_today() const override {
    write_file(file_, text_);
    return kToday;
  }
  Instant now_utc() const override { return {}; }

 private:
  fs::path file_;
  std::string text_;
};

// The lock only holds back writers that ask for it. The intent must therefore notice that the file
// no longer matches what it parsed, and give up instead of overwriting the newer content.
TEST(DesktopIntent, WriterThatIgnoresTheLockIsCaught) {
  Board board(kBoard);
  // The added line makes the saved text differ from the parsed one. Saving kBoard again would
  // leave nothing to detect.
  const std::string edited_by_hand = kBoard + "- [ ] Typed by hand <!--t:hhhhhh-->\n";
  // A copy keeps the path and timeout of the board's backend while only its clock is exchanged.
  DesktopBackend backend = board.backend();
  backend.clock = std::make_shared<EditorClock>(board.file(), edited_by_hand);
  auto applied = backend.apply_intent(DesktopIntent{I::SetCompleted{"aaaaaa", true, std::nullopt, std::nullopt}});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind(), error::Kind::OptimisticLock);
  EXPECT_EQ(board.text(), edited_by_hand) << "the editor's save survives";
  EXPECT_TRUE(board.history().empty()) << "no restore point for a refused write";
}

// The lock is taken by the same process through a separate LockedWriter, so the intent has to fail
// even when the holder is not another program.
TEST(DesktopIntent, LockHeldElsewhereTimesOut) {
  Board board(kBoard, 50ms);
  // A timeout of 0ns means one try without waiting. The result has to stay alive until the end of
  // the test, because destroying it would release the lock and let the intent through.
  auto held = lock::LockedWriter(board.file(), 0ns).lock();
  ASSERT_TRUE(held.has_value());
  auto applied = board.apply(I::AddTask{"x", std::nullopt});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind(), error::Kind::LockTimeout);
  // The message names the configured timeout and the lock file, a hidden file beside the board.
  EXPECT_EQ(applied.error().display(),
            fmt::format("timed out after 50ms waiting for advisory lock {}", (board.dir() / ".VORN.md.lock").string()));
  EXPECT_EQ(board.text(), kBoard);
  EXPECT_TRUE(board.history().empty());
}

// Covers both sides of the lock: an intent that fails gives it back, and an intent that finds it
// taken waits for it.
TEST(DesktopIntent, LockIsReleasedOnErrorsAndAWaiterProceeds) {
  Board board(kBoard, 2s);
  // A refusal after the lock was taken must release it: a zero-timeout lock succeeds.
  ASSERT_FALSE(board.apply(I::SetCompleted{"zzzzzz", true, std::nullopt, std::nullopt}).has_value());
  // The returned guard is a temporary destroyed at the end of this statement, so the lock is free
  // again for the thread below.
  EXPECT_TRUE(lock::LockedWriter(board.file(), 0ns).lock().has_value());

  // Another thread holds the lock for a while; the intent waits for it.
  std::atomic<bool> locked{false};
  // The thread keeps the lock for 200ms, well within the 2s the intent may wait. The intent should
  // therefore be delayed but not time out.
  std::thread holder([&] {
    auto guard = lock::LockedWriter(board.file(), 0ns).lock();
    // Tells the main thread that the lock is really taken. Without this signal the intent could
    // run first and nothing would be waited for.
    locked = guard.has_value();
    std::this_thread::sleep_for(200ms);
  });
  while (!locked) std::this_thread::sleep_for(1ms);
  auto applied = board.apply(I::SetCompleted{"gggggg", true, std::nullopt, std::nullopt});
  // Joins before the assertions, because a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable calls std::terminate.
  holder.join();
  ASSERT_TRUE(applied.has_value()) << applied.error().display();
  EXPECT_NE(board.text().find("- [x] Polish"), std::string::npos);
}

// Two processes, each applying 300 intents to one file through the lock.
TEST(DesktopIntent, TwoProcessesNeverLoseAnIntent) {
  // The long timeout allows for many waits: with both processes competing, a short one could fail
  // an intent that is merely queued.
  Board board(kBoard, 30s);
  constexpr int kPairs = 150;  // an add and a check per pair: 300 intents per process
  std::vector<pid_t> children;
  // The prefix makes the bodies unique across processes, from "p-0" to "q-149", so a lost intent
  // can be traced to its writer.
  for (const char* who : {"p", "q"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, since gtest failures recorded there would not
    // reach the parent: 0 for success, 1 for a failed add, 2 for a failed check. It leaves with
    // _exit(), which skips destructors. Otherwise its copy of `board` would remove the temporary
    // folder that the others are still using.
    if (pid == 0) {
      int status = 0;
      for (int k = 0; k < kPairs && status == 0; ++k) {
        // Add and check are separate intents, so the other process can write between them. The
        // check has to find its task by the returned ID in whatever the file has become.
        auto added = board.apply(I::AddTask{fmt::format("{}-{}", who, k), "todo"});
        if (!added || !added->new_task_id) {
          status = 1;
          break;
        }
        if (!board.apply(I::SetCompleted{*added->new_task_id, true, std::nullopt, std::nullopt})) status = 2;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  // Both children are awaited before the file is read, so the checks below see its final state.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS is meaningful only for a normal exit, so WIFEXITED is tested first. A child
    // killed by a signal fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  auto document = parse::parse_file(board.file());
  ASSERT_TRUE(document.has_value()) << document.error().display();
  // No ID may be given out twice, although both children start as copies of the same process.
  EXPECT_TRUE(document->duplicate_ids().empty());
  for (const char* who : {"p", "q"}) {
    for (int k = 0; k < kPairs; ++k) {
      const std::string body = fmt::format("{}-{}", who, k);
      // Looks tasks up by body, because the generated IDs are known only inside the children.
      const auto task = std::ranges::find_if(document->tasks, [&](const model::Task& t) { return t.body == body; });
      ASSERT_NE(task, document->tasks.end()) << body;
      EXPECT_TRUE(task->checked) << body;
      EXPECT_EQ(task->column, "todo") << body;
    }
  }
  const auto entries = board.history();
  // Two processes times 150 pairs times two writes gives 600 entries.
  ASSERT_EQ(entries.size(), 4u * kPairs) << "one restore point per changing write";
  // Versions must run from 1 to 600 without a gap or repeat, which shows that numbering restore
  // points is covered by the lock as well.
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].version, i + 1);
  EXPECT_EQ(std::ranges::count_if(entries, [](const auto& e) { return e.op == "board-add"; }), 2 * kPairs);
  EXPECT_EQ(std::ranges::count_if(entries, [](const auto& e) { return e.op == "board-done"; }), 2 * kPairs);
}

// ---------------------------------------------------------------------------
// Evidence against a real repository

// The board in a repository with three commits; the task file is committed
// in the first.
class EvidenceBoard : public ::testing::Test {
 protected:
  // Each commit needs something new to record, as commit() passes allow_empty = false. The first
  // picks up the task file written by the Board constructor, and each later one follows a change
  // to notes.txt.
  void SetUp() override {
    first = commit("board");
    write_file(board.dir() / "notes.txt", "one\n");
    second = commit("notes");
    write_file(board.dir() / "notes.txt", "two\n");
    head = commit("more notes");
  }
  std::string commit(const std::string& message) { return repo.commit(message, /*allow_empty=*/false); }

  // Must stay ahead of `repo`: members are initialised in declaration order, and the repository is
  // created in the folder this board owns.
  Board board{kBoard};
  testing::GitRepo repo{board.dir()};
  // The three strings hold what commit() returned, oldest first, and serve as revisions in the
  // evidence ranges. `head` is the commit that HEAD points to.
  std::string first;
  std::string second;
  std::string head;
};

// A range is accepted only if both ends resolve, it is not empty and its end is the current HEAD.
TEST_F(EvidenceBoard, RangesAreCheckedBeforeTheyAreWritten) {
  struct EvidenceCase {
    std::string name;
    EvidenceRange range;
    std::string error;  // empty: accepted
  };
  // The end may be spelled in different ways as long as it resolves to the commit at HEAD, so
  // `head` works as well as "HEAD". In the option case the start looks like a git flag. It must be
  // treated as an unknown revision, and the file it names must not appear.
  const std::vector<EvidenceCase> ranges = {
      {"first commit to HEAD", {first, "HEAD"}, ""},
      {"abbreviated start, full end", {first.substr(0, 10), head}, ""},
      {"empty range", {head, "HEAD"}, refusal("evidence range must not be empty")},
      {"ends before HEAD", {first, second}, refusal("evidence range must end at current HEAD")},
      {"unknown start", {"nosuchrev", "HEAD"}, refusal("fatal: Needed a single revision")},
      {"an option is no option", {"--output=" + (board.dir() / "leak").string(), "HEAD"},
       refusal("fatal: Needed a single revision")},
  };
  for (const EvidenceCase& c : ranges) {
    SCOPED_TRACE(c.name);
    // The fixture's board is shared by all rows, and an accepted one changes it, so the starting
    // text is restored each time.
    write_file(board.file(), kBoard);
    auto applied = board.apply(I::SetCompleted{"gggggg", true, std::nullopt, c.range});
    if (!c.error.empty()) {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().display(), c.error);
      EXPECT_EQ(board.text(), kBoard);
      continue;
    }
    ASSERT_TRUE(applied.has_value()) << applied.error().display();
    // The short start stays short in the file: ranges are resolved for the check but not rewritten
    // into full hashes.
    EXPECT_EQ(board.text(), edited(kBoard, {{"- [ ] Polish <!--t:gggggg-->",
                                             fmt::format("- [x] Polish <!--t:gggggg--> 🔗{}..{}", c.range.from,
                                                         c.range.to)}}))
        << "the range is written as given";
  }
  // Checked once after the loop, when every range has been passed to git.
  EXPECT_FALSE(fs::exists(board.dir() / "leak"));
}

TEST_F(EvidenceBoard, EvidenceReplacesAnEarlierRangeAndTravelsWithAMove) {
  // Evidence can be recorded with checked = false, so the box stays empty while the range is
  // stored.
  ASSERT_TRUE(board.apply(I::SetCompleted{"gggggg", false, std::nullopt, EvidenceRange{second, "HEAD"}}));
  ASSERT_TRUE(board.apply(I::SetCompleted{"gggggg", false, std::nullopt, EvidenceRange{first, "HEAD"}}));
  // Comparing the whole file proves that the second range took the place of the first and was not
  // added next to it.
  EXPECT_EQ(board.text(),
            edited(kBoard, {{"Polish <!--t:gggggg-->", fmt::format("Polish <!--t:gggggg--> 🔗{}..HEAD", first)}}));

  // "main" is accepted as the end because the branch points to the same commit as HEAD. The move
  // also checks the box, drops the ⚠ date and puts the task ahead of ffffff, as column_start()
  // asks.
  auto moved = board.apply(I::MoveTask{"eeeeee", "done", MoveTarget::column_start(), "fixed", EvidenceRange{first, "main"}});
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_NE(board.text().find(fmt::format("- [x] Review <!--t:eeeeee--> 🔗{}..main\n      ↳ fixed <!--n:eeeeee-->\n"
                                          "- [x] Shipped",
                                          first)),
            std::string::npos)
      << board.text();

  // The note alone would be enough for this move, so the refusal comes from the range, whose end
  // is one commit behind HEAD.
  auto stale = board.apply(I::MoveTask{"aaaaaa", "done", MoveTarget::column_end(), "ok", EvidenceRange{first, second}});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().display(), refusal("evidence range must end at current HEAD"));
}

// The plain temporary folder is not a repository, so git itself fails. Its message is passed on
// inside an InvalidTaskLine error and matched by a fragment, since the rest of the wording belongs
// to git.
TEST(DesktopIntentEvidence, OutsideARepositoryGitsErrorIsTheRefusal) {
  Board board(kBoard);
  auto applied = board.apply(I::SetCompleted{"gggggg", true, std::nullopt, EvidenceRange{"a", "b"}});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind(), error::Kind::InvalidTaskLine);
  EXPECT_NE(applied.error().display().find("not a git repository"), std::string::npos) << applied.error().display();
  EXPECT_EQ(board.text(), kBoard);
}

// ---------------------------------------------------------------------------
// The change builders on their own

TEST(SetPriorityChanges, BuildsRemovalsLastFirstThenOneUpsert) {
  auto document = parse::parse_inner(kBoard);
  ASSERT_TRUE(document.has_value());
  // dddddd carries !1 at token index 0 and !2 at index 1. The surplus token is removed first, and
  // the upsert then turns the remaining one into !3.
  auto changes = set_priority_changes(*document, "dddddd", 3, PriorityScope::Task);
  ASSERT_TRUE(changes.has_value());
  // Index of dddddd in file order, after aaaaaa, bbbbbb and cccccc.
  const std::size_t t = 3;
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ(std::get<write::change::RemoveToken>((*changes)[0]).index, 1u);
  const auto& upsert = std::get<write::change::UpsertToken>((*changes)[1]);
  EXPECT_EQ(upsert.token, "!3");
  EXPECT_EQ(upsert.task, t);

  // Without a priority both tokens go, index 1 before index 0. In the opposite order the removal
  // of 0 would shift the second token down and leave index 1 pointing past it.
  auto cleared = set_priority_changes(*document, "dddddd", std::nullopt, PriorityScope::Task);
  ASSERT_TRUE(cleared.has_value());
  ASSERT_EQ(cleared->size(), 2u);
  EXPECT_EQ(std::get<write::change::RemoveToken>((*cleared)[0]).index, 1u);
  EXPECT_EQ(std::get<write::change::RemoveToken>((*cleared)[1]).index, 0u);

  EXPECT_EQ(set_priority_changes(*document, "zzzzzz", 1, PriorityScope::Task).error().display(),
            "task not found: zzzzzz");
}

TEST(SetPriorityChanges, SubtreeStaysInsideTheColumn) {
  // The deeper task under a heading of another column is not part of the run.
  const std::string text =
      "---\nvorn-spec: 1\ncolumns:\n  - id: a\n    name: A\n  - id: b\n    name: B\n---\n"
      "## A\n- [ ] Root <!--t:root00-->\n  - [ ] Kid <!--t:kid000-->\n## B\n  - [ ] Other <!--t:other0-->\n";
  // Root, Kid and Other become tasks 0, 1 and 2. Other is indented deeper than Root and would
  // count as its child if indentation alone decided.
  auto document = parse::parse_inner(text);
  ASSERT_TRUE(document.has_value());
  auto changes = set_priority_changes(*document, "root00", 2, PriorityScope::Subtree);
  ASSERT_TRUE(changes.has_value());
  // One upsert each for Root and Kid. Neither has a priority yet, so there are no removals, and a
  // third change would mean that Other was included.
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ(std::get<write::change::UpsertToken>((*changes)[0]).task, 0u);
  EXPECT_EQ(std::get<write::change::UpsertToken>((*changes)[1]).task, 1u);
}

// Turns anchor IDs into task indexes and checks that the anchor lies in the destination column.
TEST(CheckMoveTarget, Positions) {
  auto document = parse::parse_inner(kBoard);
  ASSERT_TRUE(document.has_value());
  const auto& tasks = document->tasks;
  EXPECT_EQ(check_move_target(tasks, "todo", MoveTarget::column_start()), write::Position::column_start());
  // The start and end targets have no anchor to check, so even an unknown column passes here. The
  // table above shows that a complete move to such a column is still refused.
  EXPECT_EQ(check_move_target(tasks, "nope", MoveTarget::column_end()), write::Position::column_end());
  EXPECT_EQ(check_move_target(tasks, "todo", MoveTarget::before("bbbbbb")), write::Position::before(1));
  // gggggg has index 6 because the task without an ID takes up index 4.
  EXPECT_EQ(check_move_target(tasks, "doing", MoveTarget::after("gggggg")), write::Position::after(6));
  EXPECT_EQ(check_move_target(tasks, "todo", MoveTarget::after("gggggg")).error().display(),
            refusal("move target gggggg does not belong to column todo"));
}

}  // namespace
}  // namespace vorn::desktop
