/*
 * Checks how a parsed task list becomes the desktop board: today's buckets, their ranking, the
 * evidence verdicts drawn from git history, and the JSON form. A text is parsed into a document, a
 * DesktopBackend bound to a file path and a test clock derives a DesktopSnapshot from it, and the
 * snapshot is compared with literal values, with the projection's rows or with the board of a
 * backend whose derive cache was dropped. The caches live in the backend and are shared by its
 * copies, so tests of reuse derive repeatedly through one backend. Tests about evidence must
 * commit before they derive, because the verdicts depend on HEAD and not on the working file
 * alone.
 */
#include "core/board/board.hpp"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/text.hpp"
#include "core/taskfile/parse.hpp"
#include "core/taskfile/projection.hpp"
#include "platform/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using desktop::Date;
using desktop::DesktopBackend;
using desktop::DesktopSnapshot;
using desktop::DesktopTask;
using desktop::EvidenceAvailability;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// Two columns, of which "done" has the type done. The text ends right after the closing line's
// newline, so a body can be appended directly.
constexpr std::string_view kHeader =
    "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n  - id: done\n    name: Done\n"
    "    type: done\n---\n";

// Pins today, so that the buckets do not depend on the day the tests run.
class FixedClock final : public desktop::Clock {
 public:
  explicit FixedClock(Date today) : today_(today) {}
  std::string debug() const override { return "FixedClock"; }
  Date local_today() const override { return today_; }
  // Noon UTC of the pinned date, so that the instant and the date agree.
  desktop::Instant now_utc() const override { return std::chrono::sys_days{today_} + 12h; }

 private:
  Date today_;
};

// Nothing here checks that the day exists in the month; callers pass real dates.
Date ymd(int y, unsigned m, unsigned d) { return Date{year{y}, month{m}, day{d}}; }

// Parses a text that is expected to be valid. The ASSERT macros need a function returning void, so
// a failure is recorded with EXPECT and an empty document is returned; the test then runs on, and
// later checks may fail as a consequence.
model::Document parse_ok(std::string text) {
  auto doc = parse::parse_inner(std::move(text));
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().display());
  if (!doc) return {};
  return std::move(*doc);
}

// Puts the two-column header before the body. Line numbers in the parsed document therefore count
// the header as well.
model::Document board(std::string_view body) {
  return parse_ok(std::string(kHeader) + std::string(body));
}

// The file need not exist, since derive works on the document it is given and several tests never
// write one. The default date puts the last upcoming day at 2025-03-17.
DesktopBackend backend_at(const std::filesystem::path& file, Date today = ymd(2025, 3, 10)) {
  DesktopBackend b = DesktopBackend::with_clock(2s, std::make_shared<FixedClock>(today));
  b.path = file;
  return b;
}

// Works like parse_ok: a refusal is recorded and an empty snapshot returned, so that callers can
// go on without a check of their own.
DesktopSnapshot derive_ok(const DesktopBackend& b, const model::Document& doc) {
  auto snap = b.derive(doc);
  EXPECT_TRUE(snap.has_value()) << (snap ? "" : snap.error().display());
  return snap ? std::move(*snap) : DesktopSnapshot{};
}

// Reduces a list to its bodies in order, so that one comparison covers both membership and
// ranking.
std::vector<std::string> bodies(const std::vector<DesktopTask>& tasks) {
  std::vector<std::string> out;
  for (const DesktopTask& t : tasks) out.push_back(t.body);
  return out;
}

// Runs a command in `dir`; the test fails when it does not succeed.
std::string run(const std::filesystem::path& dir, const std::string& command) {
  // The directory is quoted for the shell, so it must not hold a single quote itself. The two
  // variables keep the user's and the system's git settings out of the first program of the
  // command; a program chained after && has to bring its own settings, as git_commit does with -c.
  const std::string full = fmt::format(
      "cd '{}' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 {} 2>&1", dir.string(), command);
  std::string out;
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen failed";
    return out;
  }
  // The output is read to its end before the pipe is closed. Closing earlier could kill a command
  // that is still writing and turn its status into a failure.
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is a wait status, not a plain exit code, but it is 0 exactly when the shell exited with
  // 0. A failed cd also makes it nonzero.
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Trailing newlines are gone by now, so the output of "git rev-parse HEAD" can be compared
  // directly with a commit hash.
  return out;
}

// Stages everything in the directory, so a file written beforehand is part of the commit. Name and
// address are given because a commit needs an identity, and signing is off so that no key is asked
// for. The message is put in single quotes and must not contain one.
void git_commit(const std::filesystem::path& dir, std::string_view message) {
  run(dir,
      fmt::format("git add -A && git -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false "
                  "commit -q -m '{}'",
                  message));
}

// ---- Today buckets -------------------------------------------------------------------

TEST(TodayBuckets, DueDatesAroundTheWeekEdge) {
  vorn::testing::TempDir dir;
  // With today at 2025-03-10 the week runs up to and including 03-17, seven days on; 03-18 falls
  // into no bucket. A date that does not exist is treated like a missing one. When a line has two
  // due dates the last counts, so the final task is due on 03-09 and overdue.
  const model::Document doc = board(
      "## Todo\n"
      "- [ ] yesterday 📅2025-03-09 <!--t:aaaaa1-->\n"
      "- [ ] today 📅2025-03-10 <!--t:aaaaa2-->\n"
      "- [ ] tomorrow 📅2025-03-11 <!--t:aaaaa3-->\n"
      "- [ ] week end 📅2025-03-17 <!--t:aaaaa4-->\n"
      "- [ ] past week end 📅2025-03-18 <!--t:aaaaa5-->\n"
      "- [ ] no due <!--t:aaaaa6-->\n"
      "- [ ] impossible 📅2025-02-30 <!--t:aaaaa7-->\n"
      "- [x] done yesterday 📅2025-03-09 <!--t:aaaaa8-->\n"
      "- [ ] last due wins 📅2025-03-10 📅2025-03-09\n");
  const DesktopSnapshot s = derive_ok(backend_at(dir / "VORN.md"), doc);

  EXPECT_EQ(s.tasks.size(), 9u);
  // Both tasks are due on the same day and have no priority or progress, so their bodies decide:
  // "l" sorts before "y".
  EXPECT_EQ(bodies(s.today.overdue), (std::vector<std::string>{"last due wins", "yesterday"}));
  EXPECT_EQ(bodies(s.today.today), (std::vector<std::string>{"today"}));
  EXPECT_EQ(bodies(s.today.upcoming), (std::vector<std::string>{"tomorrow", "week end"}));
  EXPECT_EQ(bodies(s.today.next), (std::vector<std::string>{"impossible", "no due"}));
  // The completed task is listed but in no bucket.
  EXPECT_EQ(s.tasks[7].body, "done yesterday");
  EXPECT_TRUE(s.tasks[7].completed);
}

TEST(TodayBuckets, WeekEdgeAcrossMonthsAndYears) {
  // One task's due date, seen from a given today, and the bucket it must land in; "none" stands
  // for no bucket.
  struct Case {
    Date today;
    std::string due;
    std::string bucket;
  };
  // The edge is counted in calendar days. From 2024-12-28 seven days lead to 2025-01-04. From
  // 2024-02-28 they pass the leap day and end on 03-06, so 03-07 is out. 2025-02-29 does not exist
  // and goes to next, as do a two-digit year and trailing text, while a month written with one
  // digit is read.
  const std::vector<Case> cases = {
      {ymd(2024, 12, 28), "2025-01-04", "upcoming"},
      {ymd(2024, 12, 28), "2025-01-05", "none"},
      {ymd(2024, 12, 28), "2024-12-27", "overdue"},
      {ymd(2024, 2, 28), "2024-02-29", "upcoming"},
      {ymd(2024, 2, 28), "2024-03-06", "upcoming"},
      {ymd(2024, 2, 28), "2024-03-07", "none"},
      {ymd(2025, 2, 28), "2025-02-29", "next"},
      {ymd(2025, 3, 10), "2025-3-10", "today"},
      {ymd(2025, 3, 10), "25-03-10", "next"},
      {ymd(2025, 3, 10), "2025-03-10x", "next"},
      {ymd(2025, 3, 10), "1999-12-31", "overdue"},
  };
  const desktop::DefaultRanker ranker;
  for (const Case& c : cases) {
    // The task is built by hand, so the due text reaches the buckets exactly as written, without
    // the parser in between.
    DesktopTask t;
    t.body = std::string(1, 't');
    t.due = c.due;
    const auto b = DesktopBackend::today_buckets({t}, c.today, ranker);
    // The checks overwrite one another, so a task in two buckets would show just the last. The
    // size check at the end of the loop rules that out.
    std::string_view got = "none";
    if (!b.overdue.empty()) got = "overdue";
    if (!b.today.empty()) got = "today";
    if (!b.upcoming.empty()) got = "upcoming";
    if (!b.next.empty()) got = "next";
    EXPECT_EQ(got, c.bucket) << c.due;
    EXPECT_LE(b.overdue.size() + b.today.size() + b.upcoming.size() + b.next.size(), 1u);
  }
}

// ---- Ranking -----------------------------------------------------------------------

TEST(Ranking, UrgencyOrder) {
  // A pair in which first must rank before second.
  struct Case {
    std::string name;
    DesktopTask first;
    DesktopTask second;
  };
  // Takes only the fields that ranking looks at; the others keep their defaults.
  auto task = [](std::string body, std::optional<std::uint8_t> priority,
                 std::optional<std::string> due, std::optional<std::uint8_t> progress) {
    DesktopTask t;
    t.body = std::move(body);
    t.priority = priority;
    t.due = std::move(due);
    t.progress = progress;
    return t;
  };
  // The keys are priority, then due date, then whether there is progress, then the body. In the
  // rows about the first three, the later keys favour the second task where they can: "Zed" with
  // priority 1 beats "Alpha" with priority 2 despite Alpha's earlier date, progress and body. As
  // plain text "2025-3-5" would sort after "2025-03-06", so that row proves dates are compared as
  // dates.
  const std::vector<Case> cases = {
      {"progress first", task("Zed", {}, {}, 50), task("Alpha", {}, {}, {})},
      {"any priority before none", task("Zed", 4, {}, {}), task("Alpha", {}, "2020-01-01", 1)},
      {"lower priority value first", task("Zed", 1, "2030-01-01", {}), task("Alpha", 2, "2020-01-01", 1)},
      {"earlier due first", task("Zed", 2, "2025-01-01", {}), task("Alpha", 2, "2025-01-02", 1)},
      {"due dates written back", task("Zed", {}, "2025-3-5", {}), task("Alpha", {}, "2025-03-06", 1)},
      {"real date before unreadable", task("Zed", {}, "2099-12-31", {}), task("Alpha", {}, "2025-02-30", 1)},
      {"real date before none", task("Zed", {}, "2099-12-31", {}), task("Alpha", {}, {}, 1)},
      {"body order", task("Alpha", 3, "2025-01-01", {}), task("Beta", 3, "2025-01-01", {})},
      {"prefix first", task("Ab", {}, {}, {}), task("Abc", {}, {}, {})},
      {"bytes, not letters", task("Zed", {}, {}, {}), task("alpha", {}, {}, {})},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(desktop::sort_by_urgency(c.first, c.second)) << c.name;
    // Checking the reverse as well catches a comparison that says yes both ways, which a sort must
    // not be given.
    EXPECT_FALSE(desktop::sort_by_urgency(c.second, c.first)) << c.name;
  }
  // Equal keys: neither sorts before the other.
  const DesktopTask a = task("Same", 2, "2025-3-5", 7);
  // The same day in another spelling and a different progress value still tie: 7 and 9 both just
  // mean that the task has been started.
  const DesktopTask b = task("Same", 2, "2025-03-05", 9);
  EXPECT_FALSE(desktop::sort_by_urgency(a, b));
  EXPECT_FALSE(desktop::sort_by_urgency(b, a));
}

TEST(Ranking, DefaultRankerIsStable) {
  std::vector<DesktopTask> tasks(4);
  for (std::size_t i = 0; i < tasks.size(); ++i) tasks[i].body = "same";
  // The IDs tell the otherwise equal tasks apart, so the result reveals the order of the ties.
  for (std::size_t i = 0; i < tasks.size(); ++i) tasks[i].id = fmt::format("id{}", i);
  // The task in the middle moves to the front, and id0, id1 and id3 must keep their order behind
  // it.
  tasks[2].priority = 1;
  desktop::DefaultRanker ranker;
  EXPECT_EQ(ranker.debug(), "DefaultRanker");
  ranker.rank(tasks);
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(*t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"id2", "id0", "id1", "id3"}));
}

TEST(Ranking, DefaultRankerMatchesAStableSortByUrgency) {
  // Few distinct values per key, so that many tasks tie on some keys.
  const std::vector<std::optional<std::uint8_t>> priorities = {std::nullopt, 1, 2, 4};
  // "2025-3-9" and "2025-03-09" are one day in two spellings, two entries are no dates at all, and
  // the last two lie at the far ends of four-digit years.
  const std::vector<std::optional<std::string>> dues = {std::nullopt, "2025-03-10", "2025-3-9",
                                                        "2025-03-09", "2025-02-30", "junk",
                                                        "2025-04-01", "9999-12-31", "0001-01-01"};
  // Bodies that share their first eight bytes or more, differ only past them,
  // hold bytes above 0x7F or a NUL, or are prefixes of one another.
  const std::vector<std::string> names = {"Alpha", "Ab", "Abc", "", "beta", "Beta",
                                          "Release notes", "Release notes v2", "Release n",
                                          "Releases", "Release", "\xc3\xa9" "crire", "a\xc3\xa9", "\x7f",
                                          std::string("ab\0c", 4), std::string("ab\0", 3), "ab"};
  std::vector<DesktopTask> tasks;
  // The start value is fixed, so each run ranks the same list and a failure can be repeated.
  std::uint64_t seed = 7;
  // Steps a linear congruential generator, whose unsigned multiplication wraps at 64 bits by
  // definition. The upper bits are used because the low bits of such a generator repeat quickly.
  // The result lies between 0 and n - 1, so n must not be 0.
  auto next = [&seed](std::size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((seed >> 33) % n);
  };
  for (int i = 0; i < 300; ++i) {
    DesktopTask t;
    t.id = fmt::format("id{:04}", i);
    t.body = names[next(names.size())];
    t.priority = priorities[next(priorities.size())];
    t.due = dues[next(dues.size())];
    // About a third of the tasks get a progress from 1 to 99.
    if (next(3) == 0) t.progress = static_cast<std::uint8_t>(1 + next(99));
    tasks.push_back(std::move(t));
  }
  // Copied before ranking, so both sorts start from the same order. The tasks are compared whole,
  // IDs included, so a ranker that reorders ties differs from the stable sort.
  std::vector<DesktopTask> expected = tasks;
  std::stable_sort(expected.begin(), expected.end(), desktop::sort_by_urgency);
  desktop::DefaultRanker().rank(tasks);
  EXPECT_EQ(tasks, expected);
}

TEST(Ranking, BucketsAreRankedButTasksKeepDocumentOrder) {
  vorn::testing::TempDir dir;
  // Among the three tasks without a due date none has a priority, so progress puts "Progressing"
  // first and the bodies order the other two.
  const model::Document doc = board(
      "- [ ] Beta\n"
      "- [ ] Alpha\n"
      "- [ ] Progressing ◐40\n"
      "- [ ] Low !4 📅2025-03-30\n");
  const DesktopSnapshot s = derive_ok(backend_at(dir / "VORN.md"), doc);
  EXPECT_EQ(bodies(s.tasks), (std::vector<std::string>{"Beta", "Alpha", "Progressing", "Low"}));
  // Low is due after the week end: in no bucket.
  EXPECT_EQ(bodies(s.today.next), (std::vector<std::string>{"Progressing", "Alpha", "Beta"}));
}

// ---- Derive ------------------------------------------------------------------------

TEST(Derive, TaskWithoutIdIsFilledFromItsLine) {
  vorn::testing::TempDir dir;
  // Several tokens appear twice to show which one counts: the last due date and the last priority,
  // but the first progress, the first failure date and the first evidence range. So 4 then 2 gives
  // priority 2, while 5 then 9 gives progress 5.
  const std::string line = "Parent task #x #y 📅2025-01-02 📅2025-03-12 !4 !2 ◐5 ◐9 ⚠2025-01-01 "
                           "⚠2025-02-02 🔗abc1234..def5678 🔗z..w @li";
  // The same line stands twice below one parent, once with an ID and a note and once without. That
  // makes the two tasks directly comparable.
  const model::Document doc = board(
      "## Todo\n"
      "- [ ] Parent <!--t:parent1-->\n"
      "  - [x] " + line + " <!--t:withid-->\n"
      "  ↳ the note <!--n:withid-->\n"
      "  - [x] " + line + "\n");
  const DesktopSnapshot s = derive_ok(backend_at(dir / "VORN.md"), doc);
  ASSERT_EQ(s.tasks.size(), 3u);
  const DesktopTask& with_id = s.tasks[1];
  const DesktopTask& without = s.tasks[2];

  EXPECT_EQ(with_id.id, "withid");
  EXPECT_EQ(with_id.body, "Parent task");
  EXPECT_EQ(with_id.column, "todo");
  EXPECT_EQ(with_id.parent_id, "parent1");
  EXPECT_EQ(with_id.due, "2025-03-12");
  EXPECT_EQ(with_id.priority, 2);
  EXPECT_EQ(with_id.progress, 5);
  EXPECT_EQ(with_id.failed_on, "2025-01-01");
  EXPECT_EQ(with_id.evidence, "abc1234..def5678");
  EXPECT_EQ(with_id.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(with_id.note, "the note");

  EXPECT_EQ(without.id, std::nullopt);
  EXPECT_EQ(without.evidence_availability, EvidenceAvailability::unavailable("task has no stable ID"));
  // Everything but the ID, the note (only tasks with an ID have one) and the verdict matches.
  DesktopTask expected = with_id;
  expected.id.reset();
  expected.note.reset();
  expected.evidence_availability = without.evidence_availability;
  EXPECT_EQ(without, expected);
}

TEST(Derive, NoProjectOpen) {
  // with_clock leaves the path unset. derive needs one and must refuse, even though the document
  // itself is fine.
  const DesktopBackend b = DesktopBackend::with_clock(2s, std::make_shared<desktop::SystemClock>());
  EXPECT_FALSE(b.path.has_value());
  auto s = b.derive(board("- [ ] a <!--t:aaaaaa-->\n"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), error::Kind::NoProjectOpen);
  EXPECT_EQ(s.error().display(), "no project is open");
}

TEST(Derive, RepeatedIdFailsWithTheProjectionError) {
  vorn::testing::TempDir dir;
  // One repeated ID refuses the whole board; neither task is dropped to save the other. The text
  // expected below is the one the projection reports.
  auto s = backend_at(dir / "VORN.md").derive(board("- [ ] a <!--t:aaaaaa-->\n- [ ] b <!--t:aaaaaa-->\n"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().display(), "SQLite projection error: UNIQUE constraint failed: tasks.id");
}

// The board is built from the parsed tasks by the projection's rules: every
// task with a stable ID carries exactly the fields of its projected row, and
// a document with a repeated key is derived or refused as the projection does.
TEST(Derive, TasksCarryTheirProjectedRows) {
  vorn::testing::TempDir dir;
  const std::filesystem::path file = dir / "VORN.md";
  // The child without an ID has no projected row, so six tasks give five rows. Its grandchild is
  // the awkward case, because its direct parent has no ID that could be named. The repeated tokens
  // in "Parent" test that both sides choose the same one.
  const model::Document doc = board(
      "- [ ] Before any column #loose <!--t:loo001-->\n"
      "## Todo\n"
      "- [ ] Parent #ops #ui @ann 📅2025-03-01 📅2025-03-12 !3 !1 ◐20 ◐40 ⚠2025-03-02 ⚠2025-03-03 "
      "🔗a1..b2 🔗c3..d4 <!--t:par001-->\n"
      "  - [ ] Child without ID !2\n"
      "    - [x] Grandchild 📅2025-02-30 <!--t:gra001-->\n"
      "      ↳ a note <!--n:gra001-->\n"
      "  - [ ] Second child <!--t:chi002-->\n"
      "## Done\n"
      "- [x] Finished 写 <!--t:fin001-->\n");
  ASSERT_EQ(doc.tasks.size(), 6u);
  const DesktopSnapshot s = derive_ok(backend_at(file), doc);
  auto rows = projection::project_document(file, doc);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 5u);
  for (const projection::ProjectedTask& row : *rows) {
    const auto task = std::ranges::find(s.tasks, std::optional<std::string>(row.id), &DesktopTask::id);
    // An ID missing from the board must end the test here, since the iterator is dereferenced in
    // the lines below.
    ASSERT_NE(task, s.tasks.end()) << row.id;
    EXPECT_EQ(task->body, row.body) << row.id;
    EXPECT_EQ(task->completed, row.completed) << row.id;
    EXPECT_EQ(task->column, row.column_id) << row.id;
    EXPECT_EQ(task->indent_level, row.indent_level) << row.id;
    EXPECT_EQ(task->parent_id, row.parent_id) << row.id;
    EXPECT_EQ(task->due, row.due) << row.id;
    EXPECT_EQ(task->priority, row.priority) << row.id;
    EXPECT_EQ(task->tags, row.tags) << row.id;
    EXPECT_EQ(task->progress, row.progress) << row.id;
    EXPECT_EQ(task->failed_on, row.failed_on) << row.id;
    EXPECT_EQ(task->note, row.note) << row.id;
    // A row lists the evidence ranges of its line, but a board task holds at most one: the first,
    // or nothing when the list is empty.
    EXPECT_EQ(task->evidence, row.evidence.empty() ? std::nullopt : std::optional(row.evidence.front())) << row.id;
  }

  struct Repeated {
    std::string name;
    std::string text;
  };
  // No outcome is written down for these two. The board merely has to agree with the projection,
  // so the test holds whichever way a repeated key is handled.
  for (const Repeated& c : std::vector<Repeated>{
           {"a repeated stable ID", std::string(kHeader) + "- [ ] a <!--t:aaaaaa-->\n- [ ] b <!--t:aaaaaa-->\n"},
           {"a repeated column id",
            "---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n  - {id: todo, name: Again}\n---\n"
            "## Todo\n- [ ] a <!--t:aaaaaa-->\n"},
       }) {
    auto parsed = parse::parse_inner(c.text);
    if (!parsed) continue;  // the parser already refuses it
    auto projected = projection::project_document(file, *parsed);
    auto derived = backend_at(file).derive(*parsed);
    // Success or refusal must match first; only then can the two error texts be compared.
    ASSERT_EQ(derived.has_value(), projected.has_value()) << c.name;
    if (!projected) {
      EXPECT_EQ(derived.error().display(), projected.error().display()) << c.name;
    }
  }
}

TEST(Derive, SnapshotFieldsAndDeriveAt) {
  vorn::testing::TempDir dir;
  // The headings stand in a different order from the columns in the frontmatter, and the board
  // follows the headings. The type "Done" with a capital is not the type done, so "later" is not a
  // done column.
  const std::string text = std::string(
                               "---\nvorn-spec: 1\ncompletion-policy: strict\ncolumns:\n"
                               "  - id: todo\n    name: Todo\n  - id: shipped\n    name: Shipped\n"
                               "    type: done\n  - id: later\n    name: Later\n    type: Done\n---\n") +
                           "## Shipped\n## Todo\n## Later\n- [ ] a\n";
  model::Document doc = parse_ok(text);
  const DesktopBackend unbound = DesktopBackend::with_clock(2s, std::make_shared<FixedClock>(ymd(2025, 3, 10)));

  // derive_at takes the path for this one call, which is why the backend can stay without one.
  auto s = unbound.derive_at(dir / "VORN.md", doc);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_FALSE(unbound.path.has_value());  // the caller's backend stays unbound
  EXPECT_EQ(s->project_path, (dir / "VORN.md").string());
  // The document was parsed from memory and has no recorded hash, so the revision is computed from
  // its text.
  EXPECT_EQ(s->revision, text::fnv1a64_hex(text));
  EXPECT_EQ(s->completion_policy, model::CompletionPolicy::Strict);
  EXPECT_EQ(s->columns, (std::vector<desktop::DesktopColumn>{
                            {"shipped", "Shipped", true}, {"todo", "Todo", false}, {"later", "Later", false}}));

  // A document read from a file carries the file's hash as the revision.
  doc.source = model::SourceInfo{dir / "VORN.md", std::nullopt, 0x0123456789abcdefULL};
  auto from_file = unbound.derive_at(dir / "VORN.md", doc);
  ASSERT_TRUE(from_file.has_value());
  // The leading zero stays: a revision is 16 hex digits wide.
  EXPECT_EQ(from_file->revision, "0123456789abcdef");

  // Copies share the clock, the ranker and the cache.
  DesktopBackend copy = unbound;
  EXPECT_EQ(copy.clock, unbound.clock);
  EXPECT_EQ(copy.ranker, unbound.ranker);
  EXPECT_EQ(copy.evidence_cache, unbound.evidence_cache);
  EXPECT_EQ(copy.lock_timeout, 2s);
  EXPECT_EQ(copy.ranker->debug(), "DefaultRanker");
}

// This relies on the temporary directory not lying inside any git repository.
TEST(Derive, FolderOutsideGitStillDerives) {
  vorn::testing::TempDir dir;
  const model::Document doc = board("- [ ] with id <!--t:aaaaaa-->\n- [ ] without id\n");
  const DesktopSnapshot s = derive_ok(backend_at(dir / "VORN.md"), doc);
  ASSERT_EQ(s.tasks.size(), 2u);
  const auto* reason = s.tasks[0].evidence_availability.if_unavailable();
  ASSERT_NE(reason, nullptr);
  // Only the start of git's message is compared, since the rest is not pinned here. The failed
  // lookup affects the verdict alone; the board itself is still derived.
  EXPECT_TRUE(reason->reason.starts_with("fatal: not a git repository")) << reason->reason;
  EXPECT_EQ(s.tasks[1].evidence_availability, EvidenceAvailability::no_stable_id());
}

TEST(Derive, EvidenceFromRepositoryHistory) {
  vorn::testing::TempDir dir;
  run(dir.path(), "git init -q .");
  const std::filesystem::path file = dir / "VORN.md";
  vorn::testing::write_file(file, std::string(kHeader) + "- [ ] old <!--t:old001-->\n");
  git_commit(dir.path(), "first");
  // Each hash is noted right after its commit, because the verdicts name full commit hashes.
  const std::string first = run(dir.path(), "git rev-parse HEAD");
  vorn::testing::write_file(file, vorn::testing::read_file(file) + "- [ ] new <!--t:new001-->\n");
  git_commit(dir.path(), "second");
  const std::string head = run(dir.path(), "git rev-parse HEAD");
  // These three lines are in the working file but in no commit, so the first of them cannot be
  // found in the history. The second names its own start with nine digits of the first commit's
  // hash, and the third names a start that does not exist.
  vorn::testing::write_file(file, vorn::testing::read_file(file) +
                                "- [ ] uncommitted <!--t:unc001-->\n"
                                "- [ ] ranged 🔗" + first.substr(0, 9) + "..x <!--t:rng001-->\n"
                                "- [ ] bad range 🔗nosuchrev..x <!--t:bad001-->\n");

  auto doc = parse::parse_file(file);
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  const DesktopBackend b = backend_at(file);
  const DesktopSnapshot s = derive_ok(b, *doc);
  ASSERT_EQ(s.tasks.size(), 5u);
  // A range runs from the commit that brought in the ID to HEAD. "old" came with the first commit,
  // which gives first to head. "new" came with HEAD itself, so its range would be empty.
  EXPECT_EQ(s.tasks[0].evidence_availability, EvidenceAvailability::available(first, head));
  EXPECT_EQ(s.tasks[1].evidence_availability,
            EvidenceAvailability::unavailable("evidence would be an empty HEAD..HEAD range"));
  EXPECT_EQ(s.tasks[2].evidence_availability,
            EvidenceAvailability::unavailable(
                "stable ID unc001 was not found in the task file's git history"));
  // The shortened start is resolved to the full hash, and the end written in the line, "x", gives
  // way to HEAD.
  EXPECT_EQ(s.tasks[3].evidence_availability, EvidenceAvailability::available(first, head));
  EXPECT_EQ(s.tasks[4].evidence_availability,
            EvidenceAvailability::unavailable(
                "existing evidence start nosuchrev is not a commit in this repository"));
  // parse_file recorded the file's hash, and the revision is that number in hex.
  EXPECT_EQ(s.revision, text::hex16(doc->source->hash));

  // Copies deriving at once see the same board.
  std::vector<DesktopSnapshot> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    // Each thread has its own copy of the backend and its own result slot; the copies still share
    // the caches, which is what is being tested. A failed derive leaves the slot empty, and the
    // comparison below then reports it.
    threads.emplace_back([&r, b, &doc] {
      auto got = b.derive(*doc);
      if (got) r = std::move(*got);
    });
  }
  // The joins must come before the comparison, as the threads write to the results and read the
  // document.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, s);
}

// A clock whose date the test moves.
class MovableClock final : public desktop::Clock {
 public:
  explicit MovableClock(Date today) : today_(today) {}
  std::string debug() const override { return "MovableClock"; }
  Date local_today() const override { return today_.load(); }
  desktop::Instant now_utc() const override { return std::chrono::sys_days{today_.load()}; }
  void set(Date today) { today_.store(today); }

 private:
  // Atomic, so the date can be set while a backend reads it. The backend holds the same clock
  // object, so a new date takes effect at its next derive.
  std::atomic<Date> today_;
};

// A board derived again from unchanged inputs is the same board; a change of
// any input (the text, today, HEAD, what git knows) gives the board those
// inputs give a backend that never derived before.
TEST(Derive, ReusedOnlyWhileItsInputsAreUnchanged) {
  vorn::testing::TempDir dir;
  run(dir.path(), "git init -q .");
  const std::filesystem::path file = dir / "VORN.md";
  // Due one day after the first date of the clock, so moving the clock by one day moves the task
  // from upcoming to today.
  const std::string text = std::string(kHeader) + "- [ ] due 📅2025-03-11 <!--t:due001-->\n";
  vorn::testing::write_file(file, text);
  git_commit(dir.path(), "first");
  auto clock = std::make_shared<MovableClock>(ymd(2025, 3, 10));
  DesktopBackend b = DesktopBackend::with_clock(2s, clock);
  b.path = file;
  // A backend with no reuse at all, for the expected boards.
  auto fresh = [&](const model::Document& doc) {
    DesktopBackend plain = DesktopBackend::with_clock(2s, clock);
    plain.path = file;
    // Without the cache derive has nothing earlier to return. The clock is the shared one, so both
    // backends see the same today.
    plain.derive_cache.reset();
    return derive_ok(plain, doc);
  };

  model::Document doc = parse_ok(text);
  const DesktopSnapshot first = derive_ok(b, doc);
  EXPECT_EQ(derive_ok(b, doc), first);
  ASSERT_EQ(first.today.upcoming.size(), 1u);
  // The file as read (with its recorded hash) and the same text parsed
  // elsewhere are one input.
  auto read = parse::parse_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(derive_ok(b, *read), first);
  EXPECT_EQ(first.revision, text::fnv1a64_hex(text));

  clock->set(ymd(2025, 3, 11));
  const DesktopSnapshot next_day = derive_ok(b, doc);
  EXPECT_EQ(next_day, fresh(doc));
  EXPECT_EQ(next_day.today.today.size(), 1u);

  // A longer text and then the shorter one again: neither may receive the board that was derived
  // for the other.
  model::Document edited = parse_ok(text + "- [ ] more <!--t:more01-->\n");
  EXPECT_EQ(derive_ok(b, edited), fresh(edited));
  EXPECT_EQ(derive_ok(b, doc), next_day);

  // HEAD moves to a commit that adds the second task: its evidence turns available.
  vorn::testing::write_file(file, edited.text);
  git_commit(dir.path(), "second");
  const DesktopSnapshot committed = derive_ok(b, edited);
  EXPECT_EQ(committed, fresh(edited));
  // The second task first appears in the commit that is now HEAD, so its reason changes from not
  // found to an empty range.
  EXPECT_EQ(committed.tasks.at(1).evidence_availability.if_unavailable()->reason,
            "evidence would be an empty HEAD..HEAD range");
  const DesktopSnapshot old_text_new_head = derive_ok(b, doc);
  // The text is unchanged, yet the verdict differs: the first task came in with what was then HEAD
  // and had an empty range, and now a later commit gives it a range.
  EXPECT_NE(old_text_new_head.tasks.at(0).evidence_availability, next_day.tasks.at(0).evidence_availability);
  EXPECT_EQ(old_text_new_head, fresh(doc));
}

// A derive of a shared parse takes the tasks that read as before from the
// file's earlier board. For every kind of change (a task's own line, its
// note, its place, its parent, a hand-written task without an ID, HEAD
// moving) the board equals the one a backend that never derived gives, held
// elsewhere or not.
TEST(Derive, EarlierBoardServesOnlyTasksThatReadTheSame) {
  vorn::testing::TempDir dir;
  run(dir.path(), "git init -q .");
  const std::filesystem::path file = dir / "VORN.md";
  // The board holds one task for each thing a change can touch: a parent with a child, a task
  // without an ID, a note and a second column.
  const std::string before = std::string(kHeader) +
                             "\n## Todo\n\n"
                             "- [ ] parent !2 📅2025-03-11 <!--t:par001-->\n"
                             "  - [ ] child #x <!--t:chi001-->\n"
                             "- [ ] hand written\n"
                             "- [ ] noted <!--t:not001-->\n"
                             "  keep this <!--n:not001-->\n"
                             "- [ ] last ◐40 <!--t:las001-->\n"
                             "\n## Done\n\n"
                             "- [x] shipped <!--t:shi001-->\n";
  vorn::testing::write_file(file, before);
  git_commit(dir.path(), "first");
  // Returns a changed copy and leaves the base text alone, so the cases do not build on one
  // another. A pattern that is not found is a failure, since the case would otherwise silently
  // test an unchanged board.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = before;
    const std::size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  struct Case {
    const char* name;
    std::string after;
  };
  // Each row is derived right after the base text. In the row that changes the parent's ID the
  // child's own line stays the same, yet its parent_id must change. In the row for another column
  // the line is appended at the end of the text and so falls under "Done".
  const std::vector<Case> cases = {
      {"unchanged", before},
      {"checked", replaced("- [ ] last", "- [x] last")},
      {"body", replaced("noted <!--t:not001-->", "noted again <!--t:not001-->")},
      {"note", replaced("keep this", "keep that")},
      {"token", replaced("!2 📅2025-03-11", "!1 📅2025-03-11")},
      {"parent id", replaced("<!--t:par001-->", "<!--t:par002-->")},
      {"level", replaced("  - [ ] child", "- [ ] child")},
      {"hand-written task", replaced("- [ ] hand written", "- [ ] hand written too")},
      {"line above the hand-written task", replaced("- [ ] parent", "- [ ] first <!--t:fir001-->\n- [ ] parent")},
      {"moved to another column", replaced("- [ ] last ◐40 <!--t:las001-->\n", "") +
                                      "- [x] last ◐40 <!--t:las001-->\n"},
      {"swapped", replaced("- [ ] noted <!--t:not001-->\n  keep this <!--n:not001-->\n- [ ] last ◐40 <!--t:las001-->",
                           "- [ ] last ◐40 <!--t:las001-->\n- [ ] noted <!--t:not001-->\n  keep this <!--n:not001-->")},
      {"removed", replaced("- [ ] noted <!--t:not001-->\n  keep this <!--n:not001-->\n", "")},
  };
  // Returns null when the text does not parse, after recording the failure.
  auto shared = [](const std::string& text) {
    auto doc = parse::parse_shared(text);
    EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().display());
    return doc ? *doc : nullptr;
  };
  auto fresh = [&](const std::string& text) {
    DesktopBackend plain = backend_at(file);
    plain.derive_cache.reset();
    return derive_ok(plain, parse_ok(text));
  };
  for (const bool held : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} (earlier board {})", c.name, held ? "held elsewhere" : "held by nobody"));
      // A new backend for each case, so the only earlier board it can draw on is the one of the
      // base text.
      const DesktopBackend b = backend_at(file);
      auto first = b.derive_shared(shared(before));
      ASSERT_TRUE(first.has_value());
      std::shared_ptr<const DesktopSnapshot> kept = held ? *first : nullptr;
      // Overwriting the result drops the test's own reference to the first board. Otherwise
      // somebody would hold the board in both passes, and "held by nobody" would not be tested.
      first = error::fail(error::Error::simple(error::Kind::NoProjectOpen));
      auto second = b.derive_shared(shared(c.after));
      ASSERT_TRUE(second.has_value()) << second.error().display();
      EXPECT_EQ(**second, fresh(c.after));
      if (kept) {
        // The kept board must still read as it did, whatever the second derive took from it.
        EXPECT_EQ(*kept, fresh(before)) << "a board held elsewhere is left as it was";
      }
    }
  }

  // HEAD moves: no task of the earlier board serves, the verdicts change.
  const DesktopBackend b = backend_at(file);
  ASSERT_TRUE(b.derive_shared(shared(before)).has_value());
  // The edit alone would leave the other tasks reusable. The commit that follows moves HEAD, and
  // that changes the verdicts even of tasks whose lines stayed the same.
  const std::string after = replaced("- [ ] last", "- [x] last");
  vorn::testing::write_file(file, after);
  git_commit(dir.path(), "second");
  auto moved = b.derive_shared(shared(after));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(**moved, fresh(after));
}

// One shared parse derived again and again: a refresh that found nothing to
// change is not looked at again for the same parse, HEAD and content, but a
// HEAD that moves (or content another parse changed) is.
TEST(Derive, SameParseSeesHeadMoveAndOtherParsesChanges) {
  vorn::testing::TempDir dir;
  run(dir.path(), "git init -q .");
  const std::filesystem::path file = dir / "VORN.md";
  const std::string first = std::string(kHeader) + "\n## Todo\n\n- [ ] one <!--t:one001-->\n";
  vorn::testing::write_file(file, first);
  git_commit(dir.path(), "first");
  // At first this text exists only in memory; the file and its commit hold just the first task.
  // The second task therefore has no history until the later commit.
  const std::string second = first + "- [ ] two <!--t:two001-->\n";
  const std::string with_range = second + "- [ ] ranged 🔗HEAD..HEAD <!--t:ran001-->\n";
  // The same parse is passed again and again below, because the shortcut under test goes by the
  // parse and not just by equal text.
  auto doc = parse::parse_shared(second);
  ASSERT_TRUE(doc.has_value());
  auto other = parse::parse_shared(with_range);
  ASSERT_TRUE(other.has_value());

  const DesktopBackend b = backend_at(file);
  auto verdict = [&](const std::shared_ptr<const model::Document>& parse, std::size_t task) {
    auto board = b.derive_shared(parse);
    EXPECT_TRUE(board.has_value());
    // The fallback differs from the verdicts expected below, so a failed derive cannot pass for a
    // good one.
    return board ? (*board)->tasks.at(task).evidence_availability : EvidenceAvailability::no_stable_id();
  };
  const EvidenceAvailability missing = verdict(*doc, 1);
  ASSERT_TRUE(missing.if_unavailable());
  EXPECT_EQ(missing.if_unavailable()->reason, "stable ID two001 was not found in the task file's git history");
  EXPECT_EQ(verdict(*doc, 1), missing);
  // Another parse of the file resolves an evidence start: new content.
  ASSERT_TRUE(verdict(*other, 2).if_unavailable());
  EXPECT_EQ(verdict(*doc, 1), missing);

  // The committed text now equals the parse made earlier. Nothing about the document changes; HEAD
  // alone has to trigger the new look.
  vorn::testing::write_file(file, second);
  git_commit(dir.path(), "second");
  const std::string head = run(dir.path(), "git rev-parse HEAD");
  const EvidenceAvailability now = verdict(*doc, 1);
  EXPECT_EQ(now, EvidenceAvailability::unavailable("evidence would be an empty HEAD..HEAD range")) << head;
  DesktopBackend plain = backend_at(file);
  plain.derive_cache.reset();
  EXPECT_EQ(now, derive_ok(plain, parse_ok(second)).tasks.at(1).evidence_availability);
}

// The buckets of a board derived from the file's earlier board keep the
// earlier ranking of the tasks that read the same and merge the others in.
// Each change below is made to the text the one before left, through one
// backend (every board built from the one before it), and each board must
// equal the board of a backend that never derived: tasks moving between
// buckets, ranks and ties changing, tasks added, removed and swapped.
TEST(Derive, EarlierBucketsGiveTheRankingOfAFreshDerive) {
  vorn::testing::TempDir dir;
  const std::filesystem::path file = dir / "VORN.md";
  std::string text = std::string(kHeader) + "\n## Todo\n\n";
  // With today at 2025-03-10 these are, in order: no date, overdue, today, upcoming, past the week
  // and a date that does not exist. Taken in turn, they spread the tasks over the buckets.
  const char* dues[] = {"", " 📅2025-03-01", " 📅2025-03-10", " 📅2025-03-12", " 📅2025-04-30", " 📅2025-02-30"};
  for (int i = 0; i < 60; ++i) {
    // The differing remainders mix the properties. Task 10, for example, is open and becomes
    // "task10 📅2025-04-30 !2": 10 % 6 picks the fifth date, 10 % 5 is 0 and 10 % 7 is not. Every
    // fourth body is "same", which makes ties.
    text += fmt::format("- [{}] {}{}{}{} <!--t:t{:05}-->\n", i % 9 == 0 ? 'x' : ' ',
                        i % 4 == 0 ? std::string("same") : fmt::format("task{}", i % 13), dues[i % 6],
                        i % 5 == 0 ? " !2" : "", i % 7 == 0 ? " ◐30" : "", i);
  }
  text += "- [ ] twin <!--t:twin01-->\n- [ ] twin <!--t:twin02-->\n";
  // Edits the running text in place at the first match. A pattern must therefore fit the text as
  // the earlier steps left it.
  auto change = [&](std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  struct Step {
    const char* name;
    std::function<void()> apply;
  };
  // The order matters: "unticked" looks for the line that "ticked" wrote. In "twins swapped" the
  // two tasks tie on every ranking key, so their bucket order has to follow their new order in the
  // document.
  const std::vector<Step> steps = {
      {"unchanged", [] {}},
      {"ticked", [&] { change("- [ ] task1 📅2025-03-01 <!--t:t00001-->", "- [x] task1 📅2025-03-01 <!--t:t00001-->"); }},
      {"unticked", [&] { change("- [x] task1 📅2025-03-01 <!--t:t00001-->", "- [ ] task1 📅2025-03-01 <!--t:t00001-->"); }},
      {"overdue to today", [&] { change("task7 📅2025-03-01", "task7 📅2025-03-10"); }},
      {"today to upcoming", [&] { change("task2 📅2025-03-10", "task2 📅2025-03-12"); }},
      {"upcoming to next", [&] { change("task3 📅2025-03-12", "task3"); }},
      {"next to no bucket", [&] { change("task6 <!--t:t00006-->", "task6 📅2025-05-01 <!--t:t00006-->"); }},
      {"priority up", [&] { change("task11 📅2025-02-30 <!--", "task11 📅2025-02-30 !1 <!--"); }},
      {"tie broken by body", [&] { change("same 📅2025-03-10 <!--t:t00032-->", "sam 📅2025-03-10 <!--t:t00032-->"); }},
      {"progress", [&] { change("task2 📅2025-03-12 !2 <!--", "task2 📅2025-03-12 !2 ◐5 <!--"); }},
      {"added first", [&] { change("## Todo\n\n", "## Todo\n\n- [ ] same <!--t:new001-->\n"); }},
      {"added last", [&] { text += "- [ ] twin <!--t:twin03-->\n"; }},
      {"removed", [&] { change("- [ ] task5 📅2025-02-30 !2 <!--t:t00005-->\n", ""); }},
      {"twins swapped", [&] {
         change("- [ ] twin <!--t:twin01-->\n- [ ] twin <!--t:twin02-->\n",
                "- [ ] twin <!--t:twin02-->\n- [ ] twin <!--t:twin01-->\n");
       }},
      {"after the swap", [&] { change("task10 📅2025-04-30 !2", "task10 📅2025-03-01 !2"); }},
  };
  // One backend for the whole run, so each step starts from the board of the step before.
  const DesktopBackend b = backend_at(file);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply();
    auto doc = parse::parse_shared(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    auto board = b.derive_shared(*doc);
    ASSERT_TRUE(board.has_value()) << board.error().display();
    DesktopBackend plain = backend_at(file);
    plain.derive_cache.reset();
    const DesktopSnapshot fresh = derive_ok(plain, parse_ok(text));
    // The buckets are checked by themselves first, so that a fault in merging the ranking shows up
    // apart from other differences.
    EXPECT_EQ((*board)->today, fresh.today);
    EXPECT_EQ(**board, fresh);
  }
}

// Random line edits of a board, each made to the text the one before left and
// derived through one backend (so every board is built from the one before
// it, whether someone else still holds that one or not): each board must equal
// the board of a backend that never derived.
TEST(Derive, RandomEditsDeriveAsAFreshBackendDoes) {
  vorn::testing::TempDir dir;
  const std::filesystem::path file = dir / "VORN.md";
  // The empty token is among them, so a line that draws two may end up with fewer. The dates are
  // chosen to reach different buckets.
  const std::vector<std::string> tokens = {"", " 📅2025-03-01", " 📅2025-03-10", " 📅2025-03-12", " 📅2025-06-01",
                                           " !1", " !3", " #ops", " ◐40", " ❌2025-03-02", " 🔗abc..def"};
  // A fixed seed for a generator whose sequence the standard defines, so the edits can be
  // repeated.
  std::mt19937 rng(31);
  // Counts up and is not reset, so no ID appears twice. A repeated ID would make derive refuse the
  // board.
  int fresh_ids = 0;
  // Builds one line: about one in three is indented by a level and about one in four has the body
  // "same". The ID is taken even when the line ends up without one.
  auto task_line = [&](bool done) {
    const std::string id = fmt::format("r{:05}", fresh_ids++);
    std::string line = fmt::format("{}- [{}] {}", std::string(2 * (rng() % 3 == 0 ? 1 : 0), ' '), done ? 'x' : ' ',
                                   rng() % 4 == 0 ? std::string("same") : fmt::format("task {}", rng() % 20));
    line += tokens[rng() % tokens.size()];
    line += tokens[rng() % tokens.size()];
    // Now and then a task without a stable ID; bodies repeat.
    if (rng() % 9 != 0) line += fmt::format(" <!--t:{}-->", id);
    return line;
  };
  std::vector<std::string> todo;
  std::vector<std::string> done;
  for (int i = 0; i < 30; ++i) todo.push_back(task_line(false));
  for (int i = 0; i < 6; ++i) done.push_back(task_line(true));
  auto text_of = [&] {
    std::string text = std::string(kHeader) + "\n## Todo\n\n";
    for (const std::string& l : todo) text += l + "\n";
    text += "\n## Done\n\n";
    for (const std::string& l : done) text += l + "\n";
    return text;
  };
  // The box character sits three places after the start of "- [". The search cannot miss, since
  // every line comes from task_line.
  auto tick = [](std::string& line) {
    const std::size_t at = line.find("- [");
    line[at + 3] = line[at + 3] == 'x' ? ' ' : 'x';
  };
  const DesktopBackend b = backend_at(file);
  std::shared_ptr<const DesktopSnapshot> held;
  std::string held_text;
  auto fresh = [&](const std::string& text) {
    DesktopBackend plain = backend_at(file);
    plain.derive_cache.reset();
    return derive_ok(plain, parse_ok(text));
  };
  // Stops at the first failing round, as later rounds build on the same backend and would only
  // repeat the trouble.
  for (int round = 0; round < 150 && !HasFailure(); ++round) {
    std::vector<std::string>& lines = todo.empty() || rng() % 4 == 0 ? done : todo;
    const std::size_t i = lines.empty() ? 0 : rng() % lines.size();
    // An empty column can only take an insertion. This also keeps the cases that index the list or
    // divide by its size away from an empty one.
    switch (lines.empty() ? 0 : rng() % 7) {
      case 0:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), task_line(rng() % 2 == 0));
        break;
      case 1:
        tick(lines[i]);
        break;
      case 2:
        lines[i] = task_line(rng() % 2 == 0);
        break;
      case 3:
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      case 4:
        // May pick the same line twice, which leaves the text as it was; an unchanged board is a
        // valid round.
        std::swap(lines[i], lines[rng() % lines.size()]);
        break;
      case 5: {
        // Moved to the other column.
        std::vector<std::string>& other = &lines == &todo ? done : todo;
        other.insert(other.begin() + static_cast<std::ptrdiff_t>(other.empty() ? 0 : rng() % (other.size() + 1)),
                     lines[i]);
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      default: {
        // A token added to the end of the body, before the ID.
        const std::size_t id_at = lines[i].find(" <!--t:");
        // A line without an ID gets the token at its very end. Repeated hits pile up tokens on one
        // line, so repeated dates and priorities occur as well.
        lines[i].insert(id_at == std::string::npos ? lines[i].size() : id_at, tokens[rng() % tokens.size()]);
        break;
      }
    }
    const std::string text = text_of();
    SCOPED_TRACE(fmt::format("round {}:\n{}", round, text));
    auto doc = parse::parse_shared(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    auto board = b.derive_shared(*doc);
    ASSERT_TRUE(board.has_value()) << board.error().display();
    EXPECT_EQ(**board, fresh(text));
    // Every third board is kept elsewhere, so the next derive must leave it be.
    if (held) {
      // Compared after the new derive, because that is the step that could have altered the held
      // board.
      EXPECT_EQ(*held, fresh(held_text)) << "a board held elsewhere is left as it was";
    }
    // Rounds 0, 3, 6 and so on keep their board for one round; after the others the test holds
    // none. Both ways of building on an earlier board thus take turns.
    held = round % 3 == 0 ? *board : nullptr;
    held_text = text;
  }
}

// ---- JSON --------------------------------------------------------------------------

TEST(DesktopTaskJson, GoldenText) {
  DesktopTask full;
  full.id = "abc123";
  full.body = "Ship \"it\" 写";
  full.completed = true;
  full.column = "todo";
  full.indent_level = 2;
  full.parent_id = "par001";
  full.due = "2025-03-10";
  full.priority = 1;
  full.tags = {"ops", "ui"};
  full.progress = 40;
  full.failed_on = "2025-03-01";
  full.note = "line\tnote";
  full.evidence = "abc1234..def5678";
  full.evidence_availability = EvidenceAvailability::available("aaaa", "bbbb");
  // The text is compared literally, so the order of the members is part of the contract. Quotes
  // and the tab are escaped, while the UTF-8 character is written as it is.
  EXPECT_EQ(desktop::to_json(full),
            R"({"id":"abc123","body":"Ship \"it\" 写","completed":true,"column":"todo",)"
            R"("indent_level":2,"parent_id":"par001","due":"2025-03-10","priority":1,)"
            R"("tags":["ops","ui"],"progress":40,"failed_on":"2025-03-01","note":"line\tnote",)"
            R"("evidence":"abc1234..def5678",)"
            R"("evidence_availability":{"status":"available","from":"aaaa","to":"bbbb"}})");

  // Missing values are written as null and not left out, and the empty tag list as []. A task that
  // was never derived already has the verdict for a missing ID.
  DesktopTask bare;
  bare.body = "";
  EXPECT_EQ(desktop::to_json(bare),
            R"({"id":null,"body":"","completed":false,"column":null,"indent_level":0,)"
            R"("parent_id":null,"due":null,"priority":null,"tags":[],"progress":null,)"
            R"("failed_on":null,"note":null,"evidence":null,)"
            R"("evidence_availability":{"status":"unavailable","reason":"task has no stable ID"}})");
}

TEST(DesktopTaskJson, FieldsCanBeExtendedAndSnapshotWritten) {
  DesktopTask t;
  t.body = "b";
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Writes the members without the braces. The caller opens and closes the object and can add
  // members of its own in between.
  desktop::write_json_fields(w, t);
  w.field("source_path", "/p/VORN.md");
  w.end_object();
  auto parsed = json::parse(out);
  ASSERT_TRUE(parsed.has_value());
  const auto& members = *parsed->as_object();
  // The task's 14 members plus the added one.
  ASSERT_EQ(members.size(), 15u);
  EXPECT_EQ(members.back().key, "source_path");

  DesktopSnapshot s;
  s.project_path = "/p/VORN.md";
  s.revision = "0000000000000001";
  s.columns = {{"done", "Done", true}};
  s.tasks = {t};
  s.today.next = {t};
  s.completion_policy = model::CompletionPolicy::Strict;
  std::string snap;
  json::Writer sw(snap);
  desktop::write_json(sw, s);
  // Inside a snapshot a task has exactly the form it has alone, so its text can be put into the
  // expected string twice: once in the list and once in the bucket.
  const std::string task_json = desktop::to_json(t);
  EXPECT_EQ(snap, R"({"project_path":"/p/VORN.md","revision":"0000000000000001",)"
                  R"("columns":[{"id":"done","name":"Done","done":true}],"tasks":[)" +
                      task_json + R"(],"today":{"overdue":[],"today":[],"upcoming":[],"next":[)" +
                      task_json + R"(]},"completion_policy":"strict"})");
}

// ---- Clock -------------------------------------------------------------------------

TEST(SystemClock, TodayIsTheLocalDate) {
  const desktop::SystemClock clock;
  EXPECT_EQ(clock.debug(), "SystemClock");
  const Date today = clock.local_today();
  // Converting an invalid date to days gives no meaningful result, so this is checked before the
  // arithmetic below.
  ASSERT_TRUE(today.ok());
  const auto utc_day = std::chrono::floor<std::chrono::days>(clock.now_utc());
  const auto diff = std::chrono::sys_days{today} - utc_day;
  // The local date may be one day ahead of or behind the UTC date, depending on the time zone and
  // the hour, but no further. The test therefore holds wherever it runs.
  EXPECT_LE(std::chrono::abs(diff), std::chrono::days{1});
}

}  // namespace
