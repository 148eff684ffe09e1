// The project backend on real folder trees: merged and selected boards, loose
// sources, the snapshot's JSON and revision, and intents routed to a source.
#include "core/board/project.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/taskfile/history.hpp"
#include "core/taskfile/lock.hpp"
#include "core/taskfile/parse.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/project_json.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::project {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::DesktopIntent;
using testing::read_file;
using testing::TempDir;

// Discovery reads the user's git ignore settings and derive runs git: both see
// a private HOME and no system configuration.
[[maybe_unused]] const auto* const kEnvironment = testing::add_git_environment();

// A clock whose date stays put until the test moves it.
class FixedClock final : public desktop::Clock {
 public:
  // Explicit, so a bare date never turns into a clock by accident.
  explicit FixedClock(desktop::Date today) : today_(today) {}
  std::string debug() const override { return "FixedClock"; }
  desktop::Date local_today() const override { return today_.load(); }
  // Midnight UTC of the held day, so the instant and the local date name the same day and no time
  // zone can pull them apart.
  desktop::Instant now_utc() const override { return std::chrono::sys_days{today_.load()}; }
  void set(desktop::Date today) { today_.store(today); }

 private:
  // Atomic because backends share the clock through a shared_ptr and may read it on another thread
  // while a test calls set().
  std::atomic<desktop::Date> today_;
};

// One day after the due date of "Main task" in kMain, which makes that task overdue by default.
constexpr desktop::Date kToday{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{10}};
// The text git prints outside a repository. It is expected word for word as the reason why a
// task's evidence is unavailable.
const std::string kNotRepo = "fatal: not a git repository (or any of the parent directories): .git";

// The usual managed source: an open task due 2025-03-09 in a plain column and a finished one in a
// column of type done. It sets no completion policy, so on its own it reads as Normal.
const std::string kMain =
    "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n  - id: done\n    name: Done\n    type: done\n---\n"
    "## Todo\n- [ ] Main task 📅2025-03-09 <!--t:aaaaaa-->\n## Done\n- [x] Old <!--t:bbbbbb-->\n";
// Strict, and its task reuses the ID aaaaaa from kMain on purpose: a task is only identified
// together with its source path. Its one column is not of type done.
const std::string kDocs =
    "---\nvorn-spec: 1\ncompletion-policy: strict\ncolumns:\n  - id: next\n    name: Next\n---\n"
    "## Next\n- [ ] Docs task <!--t:aaaaaa-->\n";
// A checkbox item without a stable ID and a plain list item. The tests expect this source to be
// unmanaged, with the plain item showing up as a task only when the source is read loose.
const std::string kNotes = "---\nvorn-spec: 1\n---\n- [ ] Loose end\n- plain item\n";

// Each test gets its own empty project folder. Files are put in place first, then project_ is
// asked, which reads them from disk.
class ProjectBackendTest : public ::testing::Test {
 protected:
  // The root is made canonical because tests compare it with paths and strings the backend
  // returns; a symlink in the temporary path would make equal folders look different.
  ProjectBackendTest() : root_(fs::canonical(dir_.path())) {
    board_ = desktop::DesktopBackend::with_clock(2s, std::make_shared<FixedClock>(kToday));
    project_ = ProjectBackend::from_backend(board_);
    // board_ is bound to no file, so from_backend has no folder to take a root from and it has to
    // be set here.
    project_.root = root_;
  }

  const fs::path& root() const { return root_; }
  // Replaces the whole file if it exists, so calling it again with the earlier content restores
  // the same bytes.
  fs::path put(const std::string& relative, std::string_view content) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    testing::write_file(path, content);
    return path;
  }
  std::string text(const std::string& relative) const { return read_file(root_ / relative); }

  // A failure is recorded with EXPECT and an empty snapshot is returned, since ASSERT cannot be
  // used in a function that returns a value. Tests that expect an error call project_.snapshot
  // directly.
  ProjectSnapshot snapshot(const std::optional<std::string>& selected = std::nullopt,
                           const std::vector<std::string>& loose = {}) const {
    auto s = project_.snapshot(selected, loose);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return s ? std::move(*s) : ProjectSnapshot{};
  }

  // Gives "path:body" for each task in order, such as "docs/VORN.md:Docs task", so one comparison
  // checks the order, the text and the source of every task.
  static std::vector<std::string> bodies(const std::vector<ProjectTask>& tasks) {
    std::vector<std::string> out;
    for (const ProjectTask& t : tasks) out.push_back(fmt::format("{}:{}", t.source_path, t.body));
    return out;
  }

  // Must stay ahead of root_: members are initialised in declaration order and root_ is computed
  // from dir_.path().
  TempDir dir_;
  fs::path root_;
  desktop::DesktopBackend board_;
  ProjectBackend project_;
};

// Wraps a message in the prefix that refusals share, so tests spell out only the part that
// differs.
std::string refusal(std::string_view message) {
  return fmt::format("operation would create an invalid task line: {}", message);
}

// Without a root every entry point answers with the same plain error, whether or not a source is
// named, and this error does not carry the prefix that refusal() adds.
TEST(ProjectBackend, NoProjectOpen) {
  const ProjectBackend project =
      ProjectBackend::from_backend(desktop::DesktopBackend::with_clock(2s, std::make_shared<FixedClock>(kToday)));
  EXPECT_FALSE(project.root.has_value());
  // Taken over from the timeout the backend was created with.
  EXPECT_EQ(project.lock_timeout, 2s);
  EXPECT_EQ(project.snapshot(std::nullopt, {}).error().display(), "no project is open");
  EXPECT_EQ(project.source_backend(std::nullopt).error().display(), "no project is open");
  EXPECT_EQ(project.source_backend("VORN.md").error().display(), "no project is open");
  EXPECT_EQ(project.mutate(std::nullopt, DesktopIntent{DesktopIntent::AddTask{"x", std::nullopt}}).error().display(),
            "no project is open");
  EXPECT_EQ(project.managed_document("VORN.md", false).error().display(), "no project is open");
}

// A backend bound to a file gives the project both its root, the file's folder, and its pinned
// source, the file's name. The pin keeps other/VORN.md out although it lies under the same root.
TEST_F(ProjectBackendTest, BoardOfABoundBackendIsThatFileAlone) {
  put("VORN.md", kMain);
  put("other/VORN.md", kDocs);
  desktop::DesktopBackend bound = board_;
  bound.path = root() / "VORN.md";
  const ProjectBackend project = ProjectBackend::from_backend(bound);
  EXPECT_EQ(project.root, root());
  EXPECT_EQ(project.pinned_source, "VORN.md");
  auto s = project.snapshot(std::nullopt, {});
  ASSERT_TRUE(s.has_value()) << s.error().display();
  ASSERT_EQ(s->sources.size(), 1u);
  EXPECT_EQ(s->sources[0].path, "VORN.md");
  EXPECT_EQ(bodies(s->tasks), (std::vector<std::string>{"VORN.md:Main task", "VORN.md:Old"}));
}

// Four files but three sources: readme.md has no vorn-spec frontmatter and is left out without a
// warning.
TEST_F(ProjectBackendTest, SourcesMergeInDiscoveryOrder) {
  put("VORN.md", kMain);
  put("docs/VORN.md", kDocs);
  put("notes.md", kNotes);
  put("readme.md", "# Not a task source\n");

  const ProjectSnapshot s = snapshot();
  EXPECT_EQ(s.project_path, root().string());
  EXPECT_EQ(s.selected_source, std::nullopt);
  // One strict source is enough to make the merged board strict; kMain alone gives Normal.
  EXPECT_EQ(s.completion_policy, model::CompletionPolicy::Strict) << "docs/VORN.md is strict";
  ASSERT_EQ(s.sources.size(), 3u);
  EXPECT_EQ(s.sources[0].path, "VORN.md");
  EXPECT_EQ(s.sources[1].path, "docs/VORN.md");
  EXPECT_EQ(s.sources[2].path, "notes.md");
  EXPECT_EQ(s.sources[2].status, SourceStatus::Unmanaged);
  EXPECT_TRUE(s.warnings.empty());

  std::vector<std::string> columns;
  // The bool is formatted as "true" or "false". Only the column with "type: done" is expected to
  // be true; the source path keeps columns of different files apart.
  for (const ProjectColumn& c : s.columns) columns.push_back(fmt::format("{}:{}:{}", c.source_path, c.id, c.done));
  EXPECT_EQ(columns, (std::vector<std::string>{"VORN.md:todo:false",
                                               "VORN.md:done:true", "docs/VORN.md:next:false"}));
  // Unmanaged sources take part in the merged board; every task knows its source.
  EXPECT_EQ(bodies(s.tasks), (std::vector<std::string>{"VORN.md:Main task", "VORN.md:Old", "docs/VORN.md:Docs task",
                                                       "notes.md:Loose end"}));
  // Due 2025-03-09 with today at 2025-03-10. "Old" is completed and appears in none of the buckets
  // checked here.
  EXPECT_EQ(bodies(s.today.overdue), (std::vector<std::string>{"VORN.md:Main task"}));
  EXPECT_TRUE(s.today.today.empty());
  // Open tasks without a due date land in next, in the same source order as the task list.
  EXPECT_EQ(bodies(s.today.next), (std::vector<std::string>{"docs/VORN.md:Docs task", "notes.md:Loose end"}));
}

// A selection narrows columns, tasks and policy to one source but leaves the source list whole. A
// selected path that is malformed, or that is no source, is an error and not an empty board.
TEST_F(ProjectBackendTest, SelectionShowsOneBoard) {
  put("VORN.md", kMain);
  put("docs/VORN.md", kDocs);
  put("readme.md", "# Not a task source\n");

  const ProjectSnapshot docs = snapshot("docs/VORN.md");
  EXPECT_EQ(docs.selected_source, "docs/VORN.md");
  EXPECT_EQ(docs.completion_policy, model::CompletionPolicy::Strict);
  EXPECT_EQ(bodies(docs.tasks), (std::vector<std::string>{"docs/VORN.md:Docs task"}));
  EXPECT_EQ(docs.sources.size(), 2u) << "every source is listed";

  const ProjectSnapshot main = snapshot("VORN.md");
  // The strict policy of docs/VORN.md no longer counts once another source is selected.
  EXPECT_EQ(main.completion_policy, model::CompletionPolicy::Normal);
  EXPECT_EQ(main.columns.size(), 2u);

  struct Bad {
    std::string selected;
    std::string error;
  };
  // Each path fails for a different reason. "docs/../VORN.md" would resolve to a real source but
  // is refused for its form; readme.md exists but is not a source; docs is a folder.
  for (const Bad& bad : std::vector<Bad>{
           {"../VORN.md", refusal("invalid relative source path")},
           {"docs/../VORN.md", refusal("invalid relative source path")},
           {"readme.md", refusal("source is not in the discovered project")},
           {"docs", refusal("source escapes project or is not a regular file")},
       }) {
    auto s = project_.snapshot(bad.selected, {});
    ASSERT_FALSE(s.has_value()) << bad.selected;
    EXPECT_EQ(s.error().display(), bad.error) << bad.selected;
  }
  auto missing = project_.snapshot("gone.md", {});
  ASSERT_FALSE(missing.has_value());
  // A well-formed path to a file that does not exist is reported as an I/O error, so callers can
  // tell a vanished file from a refused path.
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
}

TEST_F(ProjectBackendTest, LooseSourcesAreReadOnlyListsOfTheirItems) {
  put("VORN.md", kMain + "- plain under done\n");
  put("notes.md", kNotes);

  // "nothing.md" does not exist: a stale name in the loose list is ignored and does not fail the
  // snapshot, unlike a missing selected source.
  const ProjectSnapshot s = snapshot(std::nullopt, {"VORN.md", "notes.md", "nothing.md"});
  ASSERT_EQ(s.sources.size(), 2u);
  for (const TaskSource& source : s.sources) {
    SCOPED_TRACE(source.path);
    EXPECT_EQ(source.status, SourceStatus::Unmanaged);
    EXPECT_FALSE(source.writable);
    EXPECT_TRUE(source.loose);
    // Each file holds exactly one plain "- " item, the kind that becomes a task only in a loose
    // reading.
    EXPECT_EQ(source.loose_candidates, 1u);
  }
  // The two checkbox tasks plus the plain item, which counts as a task here.
  EXPECT_EQ(s.sources[0].task_count, 3u);
  // The hash covers the file as it is on disk, not the form in which its plain items have become
  // tasks.
  EXPECT_EQ(s.sources[0].revision, text::fnv1a64_hex(kMain + "- plain under done\n")) << "the bytes read";
  // Shown as an unmanaged source, each carries the start of its text, the
  // managed one too (whose text is not carried while it is managed).
  EXPECT_EQ(s.sources[0].preview, kMain + "- plain under done\n");
  EXPECT_EQ(s.sources[1].preview, kNotes);
  EXPECT_FALSE(s.sources[0].preview_truncated);
  EXPECT_EQ(bodies(s.tasks), (std::vector<std::string>{"VORN.md:Main task", "VORN.md:Old",
                                                       "VORN.md:plain under done", "notes.md:Loose end",
                                                       "notes.md:plain item"}));

  // Without the loose list the managed source is itself again.
  const ProjectSnapshot plain = snapshot();
  // Being loose is a property of the request, not of the file: the earlier call left nothing
  // behind on disk or in project_.
  EXPECT_EQ(plain.sources[0].status, SourceStatus::Managed);
  EXPECT_TRUE(plain.sources[0].writable);
  EXPECT_FALSE(plain.sources[0].loose);
  EXPECT_EQ(plain.sources[0].preview, "");
}

// One unreadable source must not take the board down. It keeps its place in the list with an
// error, adds a warning, and the other sources still supply their tasks.
TEST_F(ProjectBackendTest, SourcesInErrorStayListed) {
  put("VORN.md", kMain);
  // The bracket after "columns:" is never closed, so the frontmatter fails to parse as YAML.
  put("broken/VORN.md", "---\nvorn-spec: 1\ncolumns: [\n---\n- [ ] x\n");

  const ProjectSnapshot s = snapshot();
  ASSERT_EQ(s.sources.size(), 2u);
  const TaskSource& broken = s.sources[1];
  EXPECT_EQ(broken.path, "broken/VORN.md");
  EXPECT_EQ(broken.status, SourceStatus::Error);
  ASSERT_TRUE(broken.error.has_value());
  EXPECT_TRUE(broken.error->starts_with("invalid frontmatter: ")) << *broken.error;
  // Sixteen hex digits of a 64-bit hash: the source has a revision even though it could not be
  // parsed, so a later edit to it can still be noticed.
  EXPECT_EQ(broken.revision.size(), 16u);
  EXPECT_EQ(broken.task_count, 0u);
  // A warning is the source path, a colon and the source's own error text.
  EXPECT_EQ(s.warnings, (std::vector<std::string>{fmt::format("broken/VORN.md: {}", *broken.error)}));
  EXPECT_EQ(s.tasks.size(), 2u);

  // Selecting the broken source succeeds with an empty board. The source list and the warning
  // stay, which lets a caller show why there is nothing to see.
  const ProjectSnapshot selected = snapshot("broken/VORN.md");
  EXPECT_TRUE(selected.columns.empty());
  EXPECT_TRUE(selected.tasks.empty());
  EXPECT_EQ(selected.today, ProjectTodayBuckets{});
  EXPECT_EQ(selected.sources.size(), 2u);
  EXPECT_EQ(selected.warnings.size(), 1u);
}

// Here the parse succeeds and the failure comes later, when the board is built. It has to end up
// in the same place as a parse error: on the source and in the warnings.
TEST_F(ProjectBackendTest, BoardThatCannotBeDerivedTurnsItsSourceIntoAnError) {
  put("VORN.md", kMain);
  // Plain items that share a stable ID: fine as a list, but read loose they
  // become two tasks with one ID, which the board cannot show.
  put("dup.md", "---\nvorn-spec: 1\n---\n- one <!--t:dddddd-->\n- two <!--t:dddddd-->\n");

  const ProjectSnapshot plain = snapshot();
  // Same file, not read loose: the two items are not tasks, so their shared ID does no harm and no
  // warning appears.
  EXPECT_EQ(plain.sources[1].status, SourceStatus::Managed);
  EXPECT_TRUE(plain.warnings.empty());

  const ProjectSnapshot s = snapshot(std::nullopt, {"dup.md"});
  ASSERT_EQ(s.sources.size(), 2u);
  const TaskSource& dup = s.sources[1];
  EXPECT_EQ(dup.status, SourceStatus::Error);
  EXPECT_FALSE(dup.writable);
  // The loose mark survives the failure, so the error can be traced to the way the source was
  // read.
  EXPECT_TRUE(dup.loose);
  ASSERT_TRUE(dup.error.has_value());
  EXPECT_TRUE(dup.error->starts_with("SQLite projection error: ")) << *dup.error;
  EXPECT_EQ(s.warnings, (std::vector<std::string>{fmt::format("dup.md: {}", *dup.error)}));
  EXPECT_EQ(bodies(s.tasks), (std::vector<std::string>{"VORN.md:Main task", "VORN.md:Old"}))
      << "the other source still shows";
  // The files are the same in both snapshots; reading dup.md loose is the only difference, and the
  // revision has to show it.
  EXPECT_NE(s.revision, plain.revision);
}

// Compares the whole string, so key order, nulls written out and empty arrays are all fixed.
// Adding, renaming or moving a key in to_json means changing the text here too.
TEST_F(ProjectBackendTest, JsonKeysInOrderWithNulls) {
  put("VORN.md",
      "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n---\n## Todo\n- [ ] Ship 📅2025-03-10 !2 <!--t:aaaaaa-->\n");
  put("notes.md", "---\nvorn-spec: 1\n---\n- [ ] Loose end\n");

  const ProjectSnapshot s = snapshot();
  // Due on kToday with priority 2. kNotRepo can be pasted in as it stands because it has no
  // character that JSON would escape.
  const std::string ship =
      R"({"id":"aaaaaa","body":"Ship","completed":false,"column":"todo","indent_level":0,"parent_id":null,)"
      R"("due":"2025-03-10","priority":2,"tags":[],"progress":null,"failed_on":null,"note":null,"evidence":null,)"
      R"("evidence_availability":{"status":"unavailable","reason":")" +
      kNotRepo + R"("},"source_path":"VORN.md"})";
  // The missing ID decides the reason here: it is reported in place of the git message that the
  // other task gets.
  const std::string loose =
      R"({"id":null,"body":"Loose end","completed":false,"column":null,"indent_level":0,"parent_id":null,)"
      R"("due":null,"priority":null,"tags":[],"progress":null,"failed_on":null,"note":null,"evidence":null,)"
      R"("evidence_availability":{"status":"unavailable","reason":"task has no stable ID"},"source_path":"notes.md"})";
  // Doubled braces are fmt's escape for single ones; the task objects come in as arguments and
  // need none. In a raw string "\n" stays a backslash and an n, which is how JSON writes the line
  // breaks of the preview. The ship and loose objects are each passed twice, once for tasks and
  // once for their today bucket.
  const std::string expected = fmt::format(
      R"({{"project_path":"{}","revision":"{}","completion_policy":"normal",)"
      R"("columns":[{{"id":"todo","name":"Todo","done":false,"source_path":"VORN.md"}}],)"
      R"("tasks":[{},{}],"today":{{"overdue":[],"today":[{}],"upcoming":[],"next":[{}]}},)"
      R"("sources":[)"
      R"({{"path":"VORN.md","status":"managed","writable":true,"preview":"","preview_truncated":false,)"
      R"("loose_candidates":0,"loose":false,"error":null,"revision":"{}","task_count":1,"completion_policy":"normal"}},)"
      R"({{"path":"notes.md","status":"unmanaged","writable":false,)"
      R"("preview":"---\nvorn-spec: 1\n---\n- [ ] Loose end\n","preview_truncated":false,)"
      R"("loose_candidates":0,"loose":false,"error":null,"revision":"{}","task_count":1,"completion_policy":"normal"}}],)"
      R"("selected_source":null,"warnings":[]}})",
      root().string(), s.revision, ship, loose, ship, loose, text::fnv1a64_hex(text("VORN.md")),
      text::fnv1a64_hex(text("notes.md")));
  EXPECT_EQ(to_json(s), expected);

  // A selection turns the null of selected_source into a string. Only the tail is compared, as the
  // rest of the layout is covered above.
  const ProjectSnapshot selected = snapshot("notes.md");
  const std::string json = to_json(selected);
  EXPECT_TRUE(json.ends_with(R"(,"selected_source":"notes.md","warnings":[]})")) << json;
}

// The revision must change whenever the files or the view of them change, and must stay the same
// otherwise, including when only the date moves.
TEST_F(ProjectBackendTest, RevisionFollowsSourcesSelectionAndWarnings) {
  put("VORN.md", kMain);
  put("docs/VORN.md", kDocs);
  const std::string base = snapshot().revision;
  ASSERT_EQ(base.size(), 16u);
  EXPECT_EQ(snapshot().revision, base) << "same files, same revision";

  // A new day changes the board but not the revision.
  ProjectBackend another_day = project_;
  // Only the backend is replaced; the root is kept. Nine days earlier is 2025-03-01, when the task
  // due 2025-03-09 is not overdue yet, so the today buckets differ while the files do not.
  another_day.backend = desktop::DesktopBackend::with_clock(
      2s, std::make_shared<FixedClock>(desktop::Date{std::chrono::sys_days{kToday} - std::chrono::days{9}}));
  auto later = another_day.snapshot(std::nullopt, {});
  ASSERT_TRUE(later.has_value());
  EXPECT_NE(later->today, snapshot().today);
  EXPECT_EQ(later->revision, base);

  // The same bytes viewed in three ways, merged, selected and loose, must give three distinct
  // revisions.
  const std::string selected = snapshot("docs/VORN.md").revision;
  const std::string loose = snapshot(std::nullopt, {"docs/VORN.md"}).revision;
  EXPECT_NE(selected, base);
  EXPECT_NE(loose, base);
  EXPECT_NE(loose, selected);
  EXPECT_EQ(snapshot("docs/VORN.md").revision, selected);

  put("docs/VORN.md", kDocs + "- [ ] More <!--t:cccccc-->\n");
  // An edit changes the revision and undoing it brings the old one back, so the value depends on
  // content and not on modification times or on the number of writes.
  const std::string edited = snapshot().revision;
  EXPECT_NE(edited, base);
  put("docs/VORN.md", kDocs);
  EXPECT_EQ(snapshot().revision, base) << "back to the same bytes";

  // This file has valid YAML but a spec number that is expected to be an error.
  put("zz/VORN.md", "---\nvorn-spec: 7\n---\n");
  EXPECT_NE(snapshot().revision, base) << "a new source in error and its warning";
}

// A write may leave out the source only while the project has a single one. The returned backend
// is bound to the file's full path and can be used for the write directly.
TEST_F(ProjectBackendTest, SourceBackendNeedsOneWritableManagedSource) {
  put("VORN.md", kMain);
  auto only = project_.source_backend(std::nullopt);
  ASSERT_TRUE(only.has_value()) << only.error().display();
  EXPECT_EQ(only->path, root() / "VORN.md");
  // The copy has the template's evidence cache and does not start one of its own.
  EXPECT_EQ(only->evidence_cache, board_.evidence_cache) << "a copy of the template backend";

  put("notes.md", kNotes);
  // VORN.md is still the only managed source, yet a second listed source of any kind already makes
  // the choice explicit: the message asks to select a source file first.
  EXPECT_EQ(project_.source_backend(std::nullopt).error().display(), refusal("请先选择来源文件"));
  put("docs/VORN.md", kDocs);
  // Managed, but its mode is about to be set to 0444, so it gets the same refusal as an unmanaged
  // source.
  const fs::path protected_file = root() / "docs/VORN.md";
  ::chmod(protected_file.c_str(), 0444);

  struct Case {
    std::optional<std::string> source;
    std::string error;  // empty: a backend bound to the file
  };
  // Unlike a selection in snapshot(), "../VORN.md" gets no message about its form here: a name
  // that matches no discovered source gets the same answer whatever the cause.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, refusal("请先选择来源文件")},
           {"VORN.md", ""},
           {"notes.md", refusal("source is read-only; adopt it before writing")},
           {"docs/VORN.md", refusal("source is read-only; adopt it before writing")},
           {"readme.md", refusal("source is not in the discovered project")},
           {"../VORN.md", refusal("source is not in the discovered project")},
       }) {
    SCOPED_TRACE(c.source.value_or("(none)"));
    auto backend = project_.source_backend(c.source);
    if (c.error.empty()) {
      ASSERT_TRUE(backend.has_value()) << backend.error().display();
      EXPECT_EQ(backend->path, root() / *c.source);
    } else {
      ASSERT_FALSE(backend.has_value());
      EXPECT_EQ(backend.error().display(), c.error);
    }
  }

  // The source check answers as deriving the source's board does, also where
  // a key repeats and the board is not built straight from the parse.
  const std::string repeated =
      "---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n  - {id: todo, name: Again}\n---\n"
      "## Todo\n- [ ] a <!--t:aaaaaa-->\n";
  put("cols/VORN.md", repeated);
  auto parsed = parse::parse_inner(repeated);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  auto derived = board_.derive_at(root() / "cols/VORN.md", *parsed);
  auto bound = project_.source_backend("cols/VORN.md");
  // Whether a repeated column ID is accepted is left open. What is fixed is that both paths agree,
  // so a source is not offered for writing when its board cannot be derived, or the other way
  // round.
  ASSERT_EQ(bound.has_value(), derived.has_value());
  if (!derived) {
    EXPECT_EQ(bound.error().display(), derived.error().display());
  }
}

// The named source decides which file is written, while the answer covers the whole project, so a
// caller can replace its board with it.
TEST_F(ProjectBackendTest, MutateWritesTheNamedSourceAndReturnsTheMergedBoard) {
  put("VORN.md", kMain);
  put("docs/VORN.md", kDocs);
  put("notes.md", kNotes);

  // Both managed sources carry a task aaaaaa; only the named one changes.
  auto s = project_.mutate("docs/VORN.md",
                           DesktopIntent{DesktopIntent::SetCompleted{"aaaaaa", true, "written", std::nullopt}});
  ASSERT_TRUE(s.has_value()) << s.error().display();
  // The same ID exists in this file, so an intent sent to the wrong source would show up here.
  EXPECT_EQ(text("VORN.md"), kMain);
  // The note is stored as an indented line of its own below the task and carries the task's ID in
  // an n: marker. The column stays "next", since this source has no done column to move to.
  EXPECT_EQ(text("docs/VORN.md"),
            "---\nvorn-spec: 1\ncompletion-policy: strict\ncolumns:\n  - id: next\n    name: Next\n---\n"
            "## Next\n- [x] Docs task <!--t:aaaaaa-->\n      ↳ written <!--n:aaaaaa-->\n");
  // The history belongs to the written file: one write gives one entry, found through the path of
  // docs/VORN.md.
  const auto entries = history::History{history::history_dir(root() / "docs/VORN.md")}.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].op, "board-done");
  // Writing a source in a subfolder must not leave a .vorn folder in the project root.
  EXPECT_FALSE(fs::exists(root() / ".vorn"));

  EXPECT_EQ(s->selected_source, std::nullopt);
  EXPECT_EQ(s->sources.size(), 3u);
  EXPECT_EQ(bodies(s->tasks), (std::vector<std::string>{"VORN.md:Main task", "VORN.md:Old", "docs/VORN.md:Docs task",
                                                        "notes.md:Loose end"}));
  EXPECT_TRUE(s->tasks[2].completed);
  EXPECT_EQ(s->tasks[2].note, "written");
  EXPECT_FALSE(s->tasks[0].completed);
  auto fresh = project_.snapshot(std::nullopt, {});
  ASSERT_TRUE(fresh.has_value());
  // The answer to a write carries the revision a new snapshot has, so a client that compares
  // revisions sees no change after its own write.
  EXPECT_EQ(s->revision, fresh->revision);

  // Intent refusals come back unchanged; read-only sources are not written.
  auto strict = project_.mutate("docs/VORN.md", DesktopIntent{DesktopIntent::SetCompleted{
                                                    "aaaaaa", true, std::nullopt, std::nullopt}});
  // The task is already done and has a note from the write above, but the strict policy still asks
  // for a note in the intent itself.
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().display(), refusal("strict completion requires a note for done"));
  auto unmanaged = project_.mutate("notes.md", DesktopIntent{DesktopIntent::AddTask{"x", std::nullopt}});
  ASSERT_FALSE(unmanaged.has_value());
  EXPECT_EQ(unmanaged.error().display(), refusal("source is read-only; adopt it before writing"));
  // The refusal comes before any byte of the file is touched.
  EXPECT_EQ(text("notes.md"), kNotes);
  // Three sources are listed, so leaving out the name is refused here too.
  auto unnamed = project_.mutate(std::nullopt, DesktopIntent{DesktopIntent::AddTask{"x", std::nullopt}});
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().display(), refusal("请先选择来源文件"));
}

// The board a write returns is built from the discovery made before the write
// with the written source read again. For every layout it is the board a
// backend that never derived gives by discovering afresh: a second source
// beside the written one, a source named as plain Markdown, a source in
// error (then the project is discovered again), a pinned file.
TEST_F(ProjectBackendTest, BoardAfterAWriteIsTheBoardOfAFreshDiscovery) {
  const std::string kPlan =
      "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n---\n## Todo\n- [ ] Plan it <!--t:cccccc-->\n";
  // One project tree, the source the intents go to and, if set, the file the project is pinned to.
  struct Layout {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string target;
    std::optional<std::string> pinned;
  };
  const std::vector<Layout> layouts = {
      {"two sources", {{"VORN.md", kMain}, {"docs/VORN.md", kDocs}, {"notes.md", kNotes}}, "VORN.md", std::nullopt},
      {"markdown source", {{"plan.md", kPlan}, {"VORN.md", kMain}}, "plan.md", std::nullopt},
      {"source in error", {{"VORN.md", kMain}, {"bad/VORN.md", "---\nvorn-spec: [\n---\n"}}, "VORN.md", std::nullopt},
      {"pinned file", {{"plan.md", kPlan}, {"VORN.md", kMain}}, "plan.md", "plan.md"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    // A real repository is needed so that the compared boards include evidence read from git and
    // not just the reason for its absence.
    testing::GitRepo repo(root);
    for (const auto& [path, content] : layout.files) {
      fs::create_directories((root / path).parent_path());
      repo.write(path, content);
    }
    repo.commit("tasks");
    auto clock = std::make_shared<FixedClock>(kToday);
    ProjectBackend project = ProjectBackend::from_backend(desktop::DesktopBackend::with_clock(2s, clock));
    project.root = root;
    // Set by hand because the backend is not bound to a path. With "plan.md" pinned, VORN.md must
    // stay out of both the written and the fresh board.
    project.pinned_source = layout.pinned;
    // Builds a new backend on each call and drops its derive cache, so the expected board comes
    // from the files alone and cannot repeat a mistake kept in project. It shares the clock so
    // that both sides see the same day.
    auto fresh = [&] {
      ProjectBackend plain = ProjectBackend::from_backend(desktop::DesktopBackend::with_clock(2s, clock));
      plain.root = root;
      plain.pinned_source = layout.pinned;
      plain.backend.derive_cache.reset();
      auto s = plain.snapshot(std::nullopt, {});
      EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
      return s ? std::move(*s) : ProjectSnapshot{};
    };
    // Each target file has just one open task, and this is its ID.
    const std::string id = layout.target == "plan.md" ? "cccccc" : "aaaaaa";
    const std::string column = layout.target == "plan.md" ? "todo" : "done";
    // The order matters: the intents run one after another on the same file, each starting from
    // what the previous one left. The last one reopens the task that the second one completed.
    const std::vector<DesktopIntent> intents = {
        DesktopIntent{DesktopIntent::AddTask{"Write it down", "todo"}},
        DesktopIntent{DesktopIntent::SetCompleted{id, true, std::nullopt, std::nullopt}},
        DesktopIntent{DesktopIntent::SetBody{id, "Renamed"}},
        DesktopIntent{DesktopIntent::MoveTask{id, column, desktop::MoveTarget::column_start(), std::nullopt,
                                              std::nullopt}},
        DesktopIntent{DesktopIntent::SetCompleted{id, false, std::nullopt, std::nullopt}},
    };
    // Derives once before the first write, so the writes run on a backend that already has
    // something kept and could reuse it wrongly.
    ASSERT_TRUE(project.snapshot(std::nullopt, {}).has_value());
    for (const DesktopIntent& intent : intents) {
      SCOPED_TRACE(intent.op_word());
      auto written = project.mutate(layout.target, intent);
      ASSERT_TRUE(written.has_value()) << written.error().display();
      // Compares whole snapshots, with revision, buckets and evidence. It has to happen inside the
      // loop, since fresh() reads the files as they are now.
      EXPECT_EQ(*written, fresh());
    }
  }
}

// How many descriptors of this process have `path` open.
int open_descriptors(const fs::path& path) {
  int count = 0;
  std::error_code ec;
  // Each entry is a symlink to the file behind a descriptor. If the folder cannot be opened, the
  // error_code form gives an end iterator and the count is 0.
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    // A descriptor may be closed between listing and reading; the call then returns an empty path,
    // which matches nothing. The kernel reports resolved paths, so the argument must be canonical
    // too.
    if (fs::read_symlink(fd.path(), link_ec) == path) ++count;
  }
  return count;
}

// What happens to the project while a write waits for its file's lock is in
// the board the write answers with: the board of a fresh discovery.
TEST_F(ProjectBackendTest, BoardAfterAWriteShowsWhatChangedWhileItWaited) {
  const std::string kPlan =
      "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n---\n## Todo\n- [ ] Plan it <!--t:cccccc-->\n";
  // The change gets the project root and runs while the write is blocked.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"nothing else changes", [](const fs::path&) {}},
      {"another source edited",
       [&](const fs::path& root) { testing::write_file(root / "docs/VORN.md", kDocs + "- [ ] Late <!--t:dddddd-->\n"); }},
      {"another source removed", [](const fs::path& root) { fs::remove(root / "docs/VORN.md"); }},
      {"a source in a new folder",
       [&](const fs::path& root) {
         fs::create_directories(root / "more");
         testing::write_file(root / "more/VORN.md", kPlan);
       }},
      {"a source beside the written one", [&](const fs::path& root) { testing::write_file(root / "plan.md", kPlan); }},
      {"a source in the other source's folder",
       [&](const fs::path& root) { testing::write_file(root / "docs/plan.md", kPlan); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    testing::write_file(root / "VORN.md", kMain);
    fs::create_directories(root / "docs");
    testing::write_file(root / "docs/VORN.md", kDocs);
    ProjectBackend project = ProjectBackend::from_backend(
        desktop::DesktopBackend::with_clock(2s, std::make_shared<FixedClock>(kToday)));
    project.root = root;

    // Lives outside the block so it outlasts the thread that fills it. The optional tells "never
    // ran" apart from a failed write.
    std::optional<error::Result<ProjectSnapshot>> written;
    {
      // Optional so that the lock can be released at a chosen point, before the join and not at
      // the end of the block.
      std::optional<lock::FileLockGuard> held;
      auto taken = lock::LockedWriter(root / "VORN.md", 2s).lock();
      // ASSERT is fine here because the thread has not started yet.
      ASSERT_TRUE(taken.has_value()) << taken.error().display();
      held.emplace(std::move(*taken));
      std::thread writer([&] {
        written = project.mutate("VORN.md", DesktopIntent{DesktopIntent::SetCompleted{"aaaaaa", true, std::nullopt,
                                                                                      std::nullopt}});
      });
      // The write opens the lock file once it has discovered the project and
      // checked its source, and keeps it open while it waits.
      const fs::path lock_file = root / ".VORN.md.lock";
      // Keeps a write that never reaches the lock from hanging the test.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      // Two descriptors are expected: the one behind the lock held here and the one the waiting
      // write has opened.
      while (open_descriptors(lock_file) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      // EXPECT and not ASSERT: an early return would destroy a joinable std::thread, which ends
      // the process.
      EXPECT_EQ(open_descriptors(lock_file), 2);
      // The change must be finished before the lock is released, and within the write's 2 s lock
      // timeout, or the write would fail instead of waiting.
      c.change(root);
      // Has to come before join(): the writer needs this lock, and joining first would only wait
      // until it times out.
      held.reset();
      // After the join, reading written from this thread is free of a data race.
      writer.join();
    }
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(written->has_value()) << written->error().display();
    ProjectBackend plain = ProjectBackend::from_backend(
        desktop::DesktopBackend::with_clock(2s, std::make_shared<FixedClock>(kToday)));
    plain.root = root;
    auto fresh = plain.snapshot(std::nullopt, {});
    ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
    // The first star opens the optional, the second the result inside it.
    EXPECT_EQ(**written, *fresh);
  }
}

// The change event a write sets off may find the write's board again, but
// never a stale one: after an outside edit, on a new day and after a commit
// that moves HEAD it shows what a backend that never derived before shows.
TEST_F(ProjectBackendTest, ChangeEventAfterAWriteIsNeverStale) {
  testing::GitRepo repo(root());
  repo.write("VORN.md", kMain);
  repo.commit("tasks");
  auto clock = std::make_shared<FixedClock>(kToday);
  ProjectBackend project = ProjectBackend::from_backend(desktop::DesktopBackend::with_clock(2s, clock));
  project.root = root();
  // A backend with nothing kept, for the expected boards.
  auto fresh = [&] {
    ProjectBackend plain = ProjectBackend::from_backend(desktop::DesktopBackend::with_clock(2s, clock));
    plain.root = root();
    plain.backend.derive_cache.reset();
    auto s = plain.snapshot(std::nullopt, {});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return s ? std::move(*s) : ProjectSnapshot{};
  };
  // Leaves out the source name, which works because VORN.md is the only source in this project.
  auto tick = [&](bool done) {
    auto s = project.mutate(std::nullopt, DesktopIntent{DesktopIntent::SetCompleted{"aaaaaa", done, std::nullopt,
                                                                                  std::nullopt}});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return s ? std::move(*s) : ProjectSnapshot{};
  };
  // Stands for the change event: it asks for the board again without saying what changed.
  auto after_change = [&] {
    auto s = project.snapshot_after_change();
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return s ? std::move(*s) : ProjectSnapshot{};
  };

  // The echo of the write itself.
  const ProjectSnapshot written = tick(true);
  // Compared with the write's own answer first and with a fresh board after that, so both must
  // agree.
  EXPECT_EQ(after_change(), written);
  EXPECT_EQ(written, fresh());

  // An editor's save lands between the write and its event.
  tick(false);
  // Replaces the whole file, so the text the write left behind is gone and its board must not be
  // returned.
  put("VORN.md", kMain + "- [ ] From the editor <!--t:cccccc-->\n");
  const ProjectSnapshot edited = after_change();
  EXPECT_EQ(edited, fresh());
  EXPECT_EQ(edited.tasks.back().body, "From the editor");

  // The date changes (to the day the open task is due): it moves from
  // overdue to today.
  put("VORN.md", kMain);
  // The task is already open in the restored file; the write is there so that a board for the
  // current day is kept when the clock moves.
  tick(false);
  // One day back from kToday, with no file changed: the kept board is wrong only because of the
  // date.
  clock->set(desktop::Date{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{9}});
  const ProjectSnapshot next_day = after_change();
  EXPECT_EQ(next_day, fresh());
  ASSERT_EQ(next_day.today.today.size(), 1u);
  EXPECT_EQ(next_day.today.today[0].id, "aaaaaa");

  // A commit moves HEAD: the next snapshot and the next change event show the new range end.
  const ProjectSnapshot before_commit = tick(true);
  // Called for its effect only: the event of the write is handled, so what follows is due to the
  // commit alone.
  after_change();
  // The commit changes no byte of VORN.md. The file's hash cannot reveal that the board is out of
  // date; only HEAD can.
  const std::string head = repo.commit("done");
  const ProjectSnapshot committed = after_change();
  EXPECT_EQ(committed, fresh());
  const auto* range = committed.tasks.at(0).evidence_availability.if_available();
  // Must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->to, head);
  EXPECT_NE(before_commit.tasks.at(0).evidence_availability, committed.tasks.at(0).evidence_availability);
  tick(false);
  repo.commit("undone");
  // The same check through snapshot(), with no change event in between, as both ways could return
  // a kept board.
  auto after_commit = project.snapshot(std::nullopt, {});
  ASSERT_TRUE(after_commit.has_value());
  EXPECT_EQ(*after_commit, fresh());
  ASSERT_NE(after_commit->tasks.at(0).evidence_availability.if_available(), nullptr);
  EXPECT_EQ(after_commit->tasks.at(0).evidence_availability.if_available()->to, repo.head());
}

TEST_F(ProjectBackendTest, EachSourceGetsTheHeadOfItsOwnRepository) {
  // Three sources, two of them in repositories of their own inside the
  // project: every board's evidence ends at its own repository's HEAD, in a
  // snapshot and in the board a write returns.
  put("VORN.md", kMain);
  fs::create_directories(root() / "one");
  fs::create_directories(root() / "two");
  testing::GitRepo first(root() / "one");
  first.write("VORN.md", kMain);
  first.commit("one");
  // A second commit that leaves VORN.md alone, so HEAD is no longer the commit that last touched
  // the task file. The evidence must end at HEAD.
  first.write("note.txt", "x\n");
  const std::string first_head = first.commit("one again");
  testing::GitRepo second(root() / "two");
  second.write("VORN.md", kMain);
  second.commit("two");
  second.write("note.txt", "x\n");
  const std::string second_head = second.commit("two again");

  // Collects where the evidence of task aaaaaa ends in one source: a commit hash, or the reason if
  // there is none. Filtering by source is needed because all three files use that ID.
  auto ends = [](const ProjectSnapshot& s, std::string_view source) {
    std::vector<std::string> out;
    for (const ProjectTask& t : s.tasks) {
      if (t.source_path != source || t.id != "aaaaaa") continue;
      const auto* range = t.evidence_availability.if_available();
      out.push_back(range != nullptr ? range->to : std::string(t.evidence_availability.if_unavailable()->reason));
    }
    return out;
  };
  // Elements of a braced list are evaluated from left to right, so the snapshot is taken before
  // the write. The write is not committed, so the same heads are expected in both.
  for (const ProjectSnapshot& s :
       {snapshot(), *project_.mutate("two/VORN.md", DesktopIntent{DesktopIntent::SetCompleted{"aaaaaa", true, std::nullopt,
                                                                                              std::nullopt}})}) {
    EXPECT_EQ(ends(s, "one/VORN.md"), std::vector<std::string>{first_head});
    EXPECT_EQ(ends(s, "two/VORN.md"), std::vector<std::string>{second_head});
    // Repositories in subfolders do not count for a file above them.
    EXPECT_EQ(ends(s, "VORN.md"), std::vector<std::string>{kNotRepo});
  }
}

// The second argument asks for a source that can be written. A managed file is readable without
// it, whatever its mode, but an unmanaged source is refused either way.
TEST_F(ProjectBackendTest, ManagedDocument) {
  put("VORN.md", kMain);
  put("notes.md", kNotes);
  put("ro/VORN.md", kDocs);
  ::chmod((root() / "ro/VORN.md").c_str(), 0444);

  auto document = project_.managed_document("VORN.md", true);
  ASSERT_TRUE(document.has_value()) << document.error().display();
  EXPECT_EQ(document->text, kMain);
  auto readable = project_.managed_document("ro/VORN.md", false);
  ASSERT_TRUE(readable.has_value()) << readable.error().display();
  // Shows that the document comes with its frontmatter parsed and not just its text.
  EXPECT_EQ(readable->frontmatter.completion_policy, model::CompletionPolicy::Strict);

  struct Case {
    std::string source;
    bool writable;
    std::string error;
  };
  // The first case differs from the successful read above only in the flag. A missing file is
  // reported as not discovered here, where selecting one in snapshot() gives an I/O error.
  for (const Case& c : std::vector<Case>{
           {"ro/VORN.md", true, refusal("source is read-only")},
           {"notes.md", false, refusal("source must be managed before configuring columns")},
           {"missing.md", false, refusal("source is not in the discovered project")},
       }) {
    auto refused = project_.managed_document(c.source, c.writable);
    ASSERT_FALSE(refused.has_value()) << c.source;
    EXPECT_EQ(refused.error().display(), c.error) << c.source;
  }
}

// Calls make_loose on hand-built sources, with no files behind them, to reach its two early
// outcomes: no text to read and text that does not parse.
TEST(MakeLoose, FailureAndUnreadSources) {
  Source unread;
  unread.path = "x.md";
  unread.error = "gone";
  Source copy = unread;
  make_loose(copy);
  // The casts limit the comparison to the TaskSource part. The loose mark is covered by it, so a
  // source that was never read is not marked loose.
  EXPECT_EQ(static_cast<TaskSource&>(copy), static_cast<TaskSource&>(unread)) << "a source without text stays as it was";

  Source frontmatter;
  frontmatter.path = "VORN.md";
  // Only the text is set; make_loose has to parse it itself and runs into the unclosed bracket.
  frontmatter.text = "---\nvorn-spec: [\n---\n- item\n";
  make_loose(frontmatter);
  EXPECT_EQ(frontmatter.status, SourceStatus::Error);
  ASSERT_TRUE(frontmatter.error.has_value());
  EXPECT_TRUE(frontmatter.error->starts_with("invalid frontmatter: ")) << *frontmatter.error;
  // No half-parsed document is left behind, while the loose mark is set even though the reading
  // failed.
  EXPECT_EQ(frontmatter.document, nullptr);
  EXPECT_TRUE(frontmatter.loose);
}

}  // namespace
}  // namespace vorn::project
