// Git evidence against real repositories built in temporary folders.
#include "core/board/git_evidence.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::TempDir;
using testing::write_file;

// Nothing reads this pointer. It exists so that the call runs while globals are initialised,
// before any test starts git, and the attribute keeps compilers quiet about the unused constant.
[[maybe_unused]] const auto* const kEnvironment = testing::add_git_environment();

// A task line carrying a stable ID marker, as the task file writes it.
std::string task_line(std::string_view id, std::string_view body = "Task") {
  // `task_line("aaaaaa")` gives `- [ ] Task <!--t:aaaaaa-->` with a line feed at the end, so
  // joined calls form a file with one task per line.
  return fmt::format("- [ ] {} <!--t:{}-->\n", body, id);
}

// A repository in a temp folder with a task file VORN.md.
class Repo : private TempDir, public testing::GitRepo {
 public:
  // Base classes are built in the order they are listed, so TempDir has created its folder before
  // GitRepo receives the path. Listing GitRepo first would read the path of a base that does not
  // exist yet.
  Repo() : GitRepo(TempDir::path()) {}

  // Adds the default name. The qualified call is needed, since an unqualified one would find this
  // function again and recurse.
  fs::path file(std::string_view name = "VORN.md") const { return GitRepo::file(name); }
};

// Documents are built directly: the refresh reads only the tasks' stable IDs
// and evidence tokens.
struct TaskSpec {
  // Left empty, the task gets no stable ID token. `verdict` dereferences it, so specs passed there
  // must carry one.
  std::optional<std::string> id;
  std::optional<model::value::Evidence> evidence;
};

// Builds one task per spec in the same order. A task gets up to two tokens, the ID marker before
// the evidence, each holding its text form next to the typed value.
model::Document document(const std::vector<TaskSpec>& specs) {
  model::Document doc;
  for (const auto& spec : specs) {
    model::Task task;
    task.id = spec.id;
    task.body = "Task";
    if (spec.id) task.tokens.push_back({fmt::format("<!--t:{}-->", *spec.id), model::value::StableId{*spec.id}, {}});
    if (spec.evidence) {
      // The token text mirrors the value, so a spec from `main~1` to `HEAD` reads `🔗main~1..HEAD`.
      task.tokens.push_back({fmt::format("🔗{}..{}", spec.evidence->from, spec.evidence->to),
                             *spec.evidence, {}});
    }
    doc.tasks.push_back(std::move(task));
  }
  return doc;
}

TaskSpec with_id(std::string id) { return {std::move(id), std::nullopt}; }
// The end defaults to HEAD, so most tests name just the start of the range.
TaskSpec with_range(std::string id, std::string from, std::string to = "HEAD") {
  return {std::move(id), model::value::Evidence{std::move(from), std::move(to)}};
}

// The verdict derive computes for one task of `doc`.
EvidenceAvailability verdict(const EvidenceSnapshot& snap, const TaskSpec& spec) {
  // Rebuilds the range as `from..to` text, the form evidence_availability takes. Without evidence
  // it stays empty, and the verdict then rests on the commit that first added the ID.
  std::optional<std::string> range;
  if (spec.evidence) range = fmt::format("{}..{}", spec.evidence->from, spec.evidence->to);
  return evidence_availability(snap.head, *snap.cache, *spec.id, range);
}

EvidenceAvailability unavailable(std::string reason) {
  return EvidenceAvailability::unavailable(std::move(reason));
}

// Points PATH at an empty folder for the lifetime of the guard.
class NoGitOnPath {
 public:
  NoGitOnPath() {
    const char* old = std::getenv("PATH");
    // The value is copied into a string because the setenv that follows may invalidate the pointer
    // getenv returned.
    if (old != nullptr) old_ = old;
    ::setenv("PATH", empty_.path().c_str(), 1);
  }
  // Restores the saved value, or removes the variable if there was none, since an empty PATH is
  // not the same as an unset one. Members are destroyed after this body, so the empty folder still
  // exists until PATH has stopped pointing at it.
  ~NoGitOnPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  // A copy would restore PATH a second time, possibly while another guard still relies on the
  // empty folder.
  NoGitOnPath(const NoGitOnPath&) = delete;
  NoGitOnPath& operator=(const NoGitOnPath&) = delete;

 private:
  TempDir empty_;
  // Holds no value when PATH was not set at construction.
  std::optional<std::string> old_;
};

// The text for ENOENT when starting git. It covers both a missing git program and a missing
// working folder, because starting the process fails with the same error in either case.
const std::string kNoGit = "git is unavailable: No such file or directory (os error 2)";
// Git's own message, without the line feed that ends it on standard error.
const std::string kNotRepo = "fatal: not a git repository (or any of the parent directories): .git";

// ---------------------------------------------------------------------------
// run_git

TEST(RunGit, ReturnsTrimmedOutput) {
  Repo repo;
  repo.write("VORN.md", task_line("aaaaaa"));
  const std::string head = repo.commit("first");
  // Git ends its output with a line feed while `head` has none, so equality also proves the
  // trimming.
  EXPECT_EQ(run_git(repo.dir(), git_command::head()), head);
  EXPECT_EQ(resolve_head(repo.dir()), head);
}

// The cases pin which text is reported. Standard error is used when git wrote some, a silent
// failure becomes `git ... failed`, and a success that printed nothing becomes `git ... returned
// no commit`. The last two join the plain arguments, without the extra options that are really
// passed.
TEST(RunGit, ErrorTextsShowThePlainArgumentList) {
  Repo repo;
  repo.write("VORN.md", task_line("aaaaaa"));
  repo.commit("first");
  repo.write("VORN.md", task_line("bbbbbb"));  // a change that makes "diff --quiet" fail silently
  TempDir outside;

  // A hand-made command whose hardened form carries options the text must not show.
  GitCommand silent_failure{{"diff", "--quiet"}, {"-c", "core.fsmonitor=false", "diff", "--quiet"}};

  struct Case {
    std::string name;
    fs::path dir;
    GitCommand command;
    std::string expected;
  } cases[] = {
      {"standard error wins", outside.path(), git_command::head(), kNotRepo},
      {"failure without standard error", repo.dir(), silent_failure, "git diff --quiet failed"},
      {"success with empty output", repo.dir(), git_command::id_history(std::nullopt, "other.md"),
       "git log --reverse --format=commit:%H -p -- other.md returned no commit"},
      {"range shown as given", repo.dir(), git_command::id_history("HEAD..HEAD", "VORN.md"),
       "git log --reverse --format=commit:%H -p HEAD..HEAD -- VORN.md returned no commit"},
      {"failed rev-parse", repo.dir(), git_command::verify_commit("nosuchbranch"),
       "fatal: Needed a single revision"},
  };
  for (const auto& c : cases) {
    // Comparing with std::unexpected requires both that the call failed and that the text matches
    // exactly.
    EXPECT_EQ(run_git(c.dir, c.command), std::unexpected(c.expected)) << c.name;
  }
}

TEST(RunGit, MissingGitAndMissingFolder) {
  Repo repo;
  repo.commit("first");
  // Git is still on PATH here, so the failure comes from the folder alone. The guard below then
  // takes git away while the folder exists.
  EXPECT_EQ(run_git(repo.dir() / "gone", git_command::head()), std::unexpected(kNoGit));
  NoGitOnPath guard;
  EXPECT_EQ(run_git(repo.dir(), git_command::head()), std::unexpected(kNoGit));
}

TEST(RunGit, IgnoresRepositoryFromEnvironment) {
  // GIT_DIR of the caller must not redirect git away from the task file's folder.
  Repo repo;
  repo.write("VORN.md", task_line("aaaaaa"));
  const std::string head = repo.commit("first");
  // This second repository needs its own content and commit, because a redirected git would then
  // answer with a different ID and the comparison would notice.
  Repo other;
  other.write("x.md", "x\n");
  other.commit("other");
  ::setenv("GIT_DIR", (other.dir() / ".git").c_str(), 1);
  // The answer is stored first so that GIT_DIR can be removed before anything else runs git in
  // this process.
  GitResult seen = resolve_head(repo.dir());
  ::unsetenv("GIT_DIR");
  EXPECT_EQ(seen, head);
}

TEST(HeadMemo, AQuestionAskedAheadGetsGitsOwnAnswer) {
  Repo repo;
  repo.write("VORN.md", task_line("aaaaaa"));
  const std::string first = repo.commit("first");
  TempDir outside;
  HeadMemo memo;
  // Each prefetch asks for HEAD ahead of time and reports nothing itself. Failures, such as a
  // folder outside any repository or one that is missing, come out of the matching resolve.
  memo.prefetch(repo.dir());
  memo.prefetch(outside.path());
  memo.prefetch(repo.dir() / "gone");
  memo.prefetch(repo.dir());  // asked once
  EXPECT_EQ(memo.resolve(repo.dir()), first);
  EXPECT_EQ(memo.resolve(outside.path()), std::unexpected(kNotRepo));
  EXPECT_EQ(memo.resolve(repo.dir() / "gone"), std::unexpected(kNoGit));

  // The answer stands for the rest of the operation; a new memo asks again.
  repo.write("VORN.md", task_line("bbbbbb"));
  const std::string second = repo.commit("second");
  // The memo already has an answer for this folder, so this call must not replace it even though
  // HEAD has moved to the second commit.
  memo.prefetch(repo.dir());
  EXPECT_EQ(memo.resolve(repo.dir()), first);
  HeadMemo next;
  next.prefetch(repo.dir());
  EXPECT_EQ(next.resolve(repo.dir()), second);

  // Without git, the start failure is the answer.
  NoGitOnPath guard;
  // A new memo is needed, since the earlier ones already hold an answer for this folder and would
  // not try to start git.
  HeadMemo without;
  without.prefetch(repo.dir());
  EXPECT_EQ(without.resolve(repo.dir()), std::unexpected(kNoGit));
}

TEST(HeadMemo, AQuestionNobodyTakesEndsWithTheMemo) {
  Repo repo;
  repo.commit("first");
  // Each memo is destroyed without a resolve, so its destructor has to deal with the git process
  // that prefetch started.
  for (int i = 0; i < 5; ++i) {
    HeadMemo memo;
    memo.prefetch(repo.dir());
  }
  // With WNOHANG, 0 would mean a child is still running and a positive value would be a finished
  // child nobody had waited for. A result of -1 with ECHILD means the process has no children left
  // at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "every git was reaped";
  // errno is read directly after the waitpid check, before another call can overwrite it.
  EXPECT_EQ(errno, ECHILD);
}

TEST(GitDirectory, ParentOrDot) {
  EXPECT_EQ(git_directory("/p/VORN.md"), fs::path("/p"));
  // A bare file name has an empty parent path, which cannot serve as a working folder, so the
  // current folder stands in for it.
  EXPECT_EQ(git_directory("VORN.md"), fs::path("."));
  EXPECT_EQ(git_directory("a/b/VORN.md"), fs::path("a/b"));
}

// ---------------------------------------------------------------------------
// History scan

TEST(ParseIdHistory, ReadsAddedMarkersOldestFirst) {
  // One line per rule: a marker before any commit line has no commit to belong to, and the `+++`
  // header, removed lines and context lines do not count. An added line may hold several markers,
  // an empty marker is skipped without losing the next one, and an unclosed marker is dropped. The
  // carriage return and the missing final line feed must not matter.
  const std::string log =
      "+ <!--t:before0--> line before any commit\n"
      "commit:c1\n"
      "diff --git a/VORN.md b/VORN.md\n"
      "+++ b/VORN.md <!--t:header-->\n"
      "+- [ ] A <!--t:aaaaaa--> B <!--t:bbbbbb-->\r\n"
      "- [ ] removed <!--t:gone00-->\n"
      " - [ ] context <!--t:ctx000-->\n"
      "+- [ ] empty <!--t:--> then <!--t:cccccc-->\n"
      "+- [ ] open <!--t:dddddd--> <!--t:unclosed\n"
      "commit:c2\n"
      "+- [ ] moved <!--t:aaaaaa-->\n"
      "+- [ ] new <!--t:eeeeee-->";
  // aaaaaa appears again under c2 but stays with c1, as the log runs oldest first and the first
  // commit seen for an ID wins.
  std::vector<IdCommit> expected = {
      {"aaaaaa", "c1"}, {"bbbbbb", "c1"}, {"cccccc", "c1"}, {"dddddd", "c1"}, {"eeeeee", "c2"}};
  EXPECT_EQ(parse_id_history(log), expected);
}

TEST(ScanIdHistory, FindsTheOldestCommitAddingEachId) {
  Repo repo;
  repo.write("VORN.md", task_line("aaaaaa"));
  const std::string first = repo.commit("first");
  // Editing the body makes the diff remove and re-add the whole line, so aaaaaa shows up as added
  // in this commit too.
  repo.write("VORN.md", task_line("aaaaaa", "Edited") + task_line("bbbbbb"));
  const std::string second = repo.commit("second");
  repo.write("notes.md", task_line("cccccc"));  // another file's IDs do not count
  repo.commit("third");

  // Without a range the whole history is read, and the earlier of the two commits that add aaaaaa
  // is reported.
  auto all = scan_id_history(repo.dir(), "VORN.md", std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(*all, (std::vector<IdCommit>{{"aaaaaa", first}, {"bbbbbb", second}}));

  // The range leaves out the first commit, so the edit is the oldest addition in view and aaaaaa
  // is reported at the second. A caller that merges such a partial result must therefore keep the
  // records it already has.
  auto newer = scan_id_history(repo.dir(), "VORN.md", first + "..HEAD");
  ASSERT_TRUE(newer.has_value()) << newer.error();
  EXPECT_EQ(*newer, (std::vector<IdCommit>{{"aaaaaa", second}, {"bbbbbb", second}}));
}

TEST(ScanIdHistory, FileNameIsNeverAPattern) {
  Repo repo;
  repo.write("*.md", task_line("aaaaaa"));
  repo.commit("star");
  repo.write("other.md", task_line("bbbbbb"));
  const std::string second = repo.commit("other");
  repo.write("lone.md", task_line("cccccc"));
  repo.commit("lone");

  // The range holds a single commit, which adds lone.md. Read as a pattern, `*.md` would match
  // that file and return cccccc, so the error shows that the name is taken literally.
  auto star = scan_id_history(repo.dir(), "*.md", second + "..HEAD");
  EXPECT_EQ(star, std::unexpected(fmt::format(
                      "git log --reverse --format=commit:%H -p {}..HEAD -- *.md returned no commit", second)));
  auto whole = scan_id_history(repo.dir(), "*.md", std::nullopt);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  // The full history adds bbbbbb and cccccc in other files that a pattern would match, hence the
  // check for exactly one entry.
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ(whole->front().first, "aaaaaa");
}

// ---------------------------------------------------------------------------
// Refresh and verdicts

TEST(EvidenceRefresh, VerdictsInARepository) {
  Repo repo;
  repo.write("VORN.md", task_line("aaaaaa"));
  const std::string a = repo.commit("introduce aaaaaa");
  // The branch stays at the first commit while HEAD moves on, giving a name that resolves to `a`
  // but is not its hash.
  git(repo.dir(), {"branch", "feature"});
  repo.write("VORN.md", task_line("aaaaaa") + task_line("bbbbbb"));
  const std::string b = repo.commit("introduce bbbbbb");
  // Not yet committed:
  repo.write("VORN.md", task_line("aaaaaa") + task_line("bbbbbb") + task_line("cccccc"));

  // Each entry pairs with the verdict at the same index in `expected`. The one ending in
  // `whatever` shows that the written end of a range does not count: the verdict offers the
  // resolved start up to the current HEAD.
  const std::vector<TaskSpec> specs = {
      with_id("aaaaaa"),
      with_id("bbbbbb"),
      with_id("cccccc"),
      with_range("abbrev", a.substr(0, 9), "HEAD"),
      with_range("typo00", "deadbeefdeadbeef", "HEAD"),
      with_range("branch", "feature", "whatever"),
      with_range("headst", "HEAD"),
      with_range("emptys", "", "HEAD"),
  };
  // bbbbbb was added by HEAD itself, so a range starting there would run from `b` to `b` and hold
  // nothing. cccccc is in the working tree but in no commit, which counts as not found.
  const std::vector<EvidenceAvailability> expected = {
      EvidenceAvailability::available(a, b),
      unavailable("evidence would be an empty HEAD..HEAD range"),
      unavailable("stable ID cccccc was not found in the task file's git history"),
      EvidenceAvailability::available(a, b),
      unavailable("existing evidence start deadbeefdeadbeef is not a commit in this repository"),
      EvidenceAvailability::available(a, b),
      unavailable("evidence would be an empty HEAD..HEAD range"),
      unavailable("existing evidence start  is not a commit in this repository"),
  };

  SharedEvidenceCache cache;
  const model::Document doc = document(specs);
  const EvidenceSnapshot snap = evidence_refresh(cache, repo.file(), doc);
  ASSERT_EQ(snap.head, b);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(verdict(snap, specs[i]), expected[i]) << *specs[i].id;
  }
  EXPECT_EQ(snap.cache->head, b);
  EXPECT_EQ(snap.cache->path, repo.file());
  // An ID that was not found gets no record, so a later refresh can still look for it.
  EXPECT_EQ(snap.cache->first_commits, (EvidenceCache::FirstCommits{{"aaaaaa", a}, {"bbbbbb", b}}));
  EXPECT_EQ(snap.cache->commits.at("feature"), a);
  // A start that does not resolve is kept as an entry without a value, which differs from a start
  // that was not asked about: for that one `at` would throw.
  EXPECT_EQ(snap.cache->commits.at("deadbeefdeadbeef"), std::nullopt);

  // Once committed, the new task's ID is found and HEAD moved on.
  const std::string c = repo.commit("introduce cccccc");
  // The empty commit moves HEAD past the one that added cccccc. Without it the range would be
  // empty and the verdict unavailable.
  git(repo.dir(), {"commit", "-q", "--allow-empty", "-m", "later"});
  const std::string d = repo.head();
  const EvidenceSnapshot later = evidence_refresh(cache, repo.file(), doc);
  EXPECT_EQ(verdict(later, specs[2]), EvidenceAvailability::available(c, d));
  // The branch did not move, so its start is still `a`, while the end follows HEAD to `d`.
  EXPECT_EQ(verdict(later, specs[5]), EvidenceAvailability::available(a, d));
}

TEST(EvidenceRefresh, WithoutAUsableHead) {
  // One task depends on a history scan and the other on resolving a start, so both paths must
  // report the same HEAD failure.
  const model::Document doc = document({with_id("aaaaaa"), with_range("bbbbbb", "HEAD~1")});
  TempDir plain;  // not a repository
  Repo empty;     // a repository without commits
  struct Case {
    std::string name;
    fs::path file;
    std::string reason;
  } cases[] = {
      {"no repository", plain / "VORN.md", kNotRepo},
      {"no commit yet", empty.file(), "fatal: Needed a single revision"},
  };
  for (const auto& c : cases) {
    SharedEvidenceCache cache;
    const EvidenceSnapshot snap = evidence_refresh(cache, c.file, doc);
    EXPECT_EQ(snap.head, std::unexpected(c.reason)) << c.name;
    // A failed HEAD lookup leaves the content as it was created, with no head, records or resolved
    // starts.
    EXPECT_EQ(*snap.cache, EvidenceCache{}) << c.name;
    EXPECT_EQ(verdict(snap, with_id("aaaaaa")), unavailable(c.reason)) << c.name;
    EXPECT_EQ(verdict(snap, with_range("bbbbbb", "HEAD~1")), unavailable(c.reason)) << c.name;
    // The file still takes a place in the cache although nothing was learned about it.
    EXPECT_EQ(cache.paths(), std::vector<fs::path>{c.file}) << c.name;
  }

  Repo repo;
  repo.write("VORN.md", task_line("aaaaaa"));
  repo.commit("first");
  SharedEvidenceCache cache;
  // The repository is built before the guard, because the helpers need git themselves.
  NoGitOnPath guard;
  const EvidenceSnapshot snap = evidence_refresh(cache, repo.file(), doc);
  EXPECT_EQ(verdict(snap, with_id("aaaaaa")), unavailable(kNoGit));
}

TEST(EvidenceRefresh, FileNoCommitTouchedKeepsRetrying) {
  Repo repo;
  repo.write("other.md", "x\n");
  repo.commit("first");
  repo.write("VORN.md", task_line("aaaaaa"));
  SharedEvidenceCache cache;
  const model::Document doc = document({with_id("aaaaaa")});
  // The file exists but no commit has touched it, so the scan ends in an error. The verdict still
  // reads as an ID that was not found, and the second round shows that the first left nothing
  // behind that changes this.
  for (int round = 0; round < 2; ++round) {
    const EvidenceSnapshot snap = evidence_refresh(cache, repo.file(), doc);
    EXPECT_EQ(verdict(snap, with_id("aaaaaa")),
              unavailable("stable ID aaaaaa was not found in the task file's git history"));
    // No scan has succeeded, so no head is recorded. Compare the incremental test below, where an
    // earlier scan succeeded and a commit that leaves the file alone does move the head.
    EXPECT_EQ(snap.cache->head, std::nullopt);
  }
  const std::string b = repo.commit("now tracked");
  // Moves HEAD past the commit that added the ID, so the range from `b` is not empty.
  git(repo.dir(), {"commit", "-q", "--allow-empty", "-m", "later"});
  const EvidenceSnapshot snap = evidence_refresh(cache, repo.file(), doc);
  EXPECT_EQ(verdict(snap, with_id("aaaaaa")), EvidenceAvailability::available(b, repo.head()));
}

TEST(EvidenceRefresh, IncrementalScanAfterNewCommits) {
  Repo repo;
  repo.write("VORN.md", task_line("aaaaaa"));
  const std::string a = repo.commit("a");
  SharedEvidenceCache cache;
  const auto doc = [](std::vector<TaskSpec> specs) { return document(specs); };

  // `pending` is in no commit yet, which forces a scan on each refresh until it is found.
  auto snap = evidence_refresh(cache, repo.file(), doc({with_id("aaaaaa"), with_id("pending")}));
  EXPECT_EQ(snap.cache->head, a);

  // New commits that do not touch the task file: nothing new, HEAD advances.
  repo.write("src.txt", "code\n");
  const std::string b = repo.commit("b");
  const auto held = snap;  // a derive still working with the earlier content
  snap = evidence_refresh(cache, repo.file(), doc({with_id("aaaaaa"), with_id("pending")}));
  // The log of `a..b` for the task file is empty, which a plain scan reports as an error. Here it
  // has to count as nothing new, so that the next scan can start from `b`.
  EXPECT_EQ(snap.cache->head, b);
  EXPECT_EQ(held.cache->head, a) << "a refresh never changes content a snapshot holds";
  EXPECT_EQ(snap.cache->first_commits, (EvidenceCache::FirstCommits{{"aaaaaa", a}}));
  EXPECT_EQ(verdict(snap, with_id("aaaaaa")), EvidenceAvailability::available(a, b));

  // A commit that adds an ID and re-adds an old one: the old record stays.
  repo.write("VORN.md", task_line("aaaaaa", "Moved") + task_line("pending"));
  // The diff of this commit adds both markers. Merging must take `pending` from it but leave
  // aaaaaa at `a`, or its evidence would start too late.
  const std::string c = repo.commit("c");
  snap = evidence_refresh(cache, repo.file(), doc({with_id("aaaaaa"), with_id("pending")}));
  EXPECT_EQ(snap.cache->head, c);
  EXPECT_EQ(snap.cache->first_commits,
            (EvidenceCache::FirstCommits{{"aaaaaa", a}, {"pending", c}}));

  // When no task needs a scan, HEAD moving alone leaves the cache's head.
  repo.write("src.txt", "more\n");
  repo.commit("d");
  snap = evidence_refresh(cache, repo.file(), doc({with_id("aaaaaa"), with_id("pending")}));
  // Both IDs are recorded by now, so no scan runs. The cached head tells how far the history was
  // scanned and may lag behind the snapshot's HEAD.
  EXPECT_EQ(snap.cache->head, c);
}

TEST(EvidenceRefresh, RewrittenHistoryFallsBackToAFullScan) {
  Repo repo;
  repo.write("VORN.md", task_line("aaaaaa"));
  const std::string old = repo.commit("a");
  SharedEvidenceCache cache;
  const model::Document doc = document({with_id("aaaaaa"), with_id("pending")});
  // The first refresh has to record the old commit, otherwise the rewrite below would have nothing
  // to make stale.
  ASSERT_EQ(evidence_refresh(cache, repo.file(), doc).cache->first_commits.at("aaaaaa"), old);

  // Replace the commit and drop the old object: "{old}..{new}" can no longer run.
  git(repo.dir(), {"commit", "-q", "--amend", "-m", "a rewritten"});
  const std::string rewritten = repo.head();
  ASSERT_NE(rewritten, old);
  // The reflog still refers to the amended commit and would keep it alive, so its entries must
  // expire before gc can prune the object.
  git(repo.dir(), {"reflog", "expire", "--expire=now", "--all"});
  git(repo.dir(), {"gc", "-q", "--prune=now"});

  const EvidenceSnapshot snap = evidence_refresh(cache, repo.file(), doc);
  EXPECT_EQ(snap.cache->head, rewritten);
  // The old record is replaced, not kept as in an incremental merge, because the commit it named
  // no longer exists.
  EXPECT_EQ(snap.cache->first_commits, (EvidenceCache::FirstCommits{{"aaaaaa", rewritten}}));
}

// After history is rewritten, a cache that saw the old history gives exactly
// the verdicts of a fresh cache, whether or not a task still needs a scan.
TEST(EvidenceRefresh, RewrittenHistoryGivesTheVerdictsOfAFreshCache) {
  using Commits = std::vector<std::string>;  // base, adds moved0, later
  struct Case {
    std::string name;
    // A plain function pointer suffices because the lambdas capture nothing. `commits` is indexed
    // in the order base, the commit adding moved0, later.
    void (*rewrite)(const Repo& repo, const Commits& commits);
  } cases[] = {
      {"reset to before the task was added",
       [](const Repo& repo, const Commits& commits) {
         // moved0 is now in no commit, so a record kept from before would offer a start that HEAD
         // does not contain.
         git(repo.dir(), {"reset", "-q", "--hard", commits[0]});
       }},
      {"reset, then a new commit adds the task again",
       [](const Repo& repo, const Commits& commits) {
         git(repo.dir(), {"reset", "-q", "--hard", commits[0]});
         repo.write("VORN.md", task_line("base00") + task_line("moved0"));
         repo.commit("adds moved0 again");
       }},
      {"amend of the commit that added the task",
       [](const Repo& repo, const Commits& commits) {
         // Goes back to the commit that added moved0 before amending it, so the commit called
         // later is dropped as well.
         git(repo.dir(), {"reset", "-q", "--hard", commits[1]});
         git(repo.dir(), {"commit", "-q", "--amend", "-m", "adds moved0, reworded"});
       }},
      {"rebase onto another line of history",
       [](const Repo& repo, const Commits& commits) {
         // The side branch starts at base, so the rebase keeps base00's commit and gives moved0's
         // a new ID. Some old records stay right while others go stale.
         git(repo.dir(), {"checkout", "-q", "-b", "side", commits[0]});
         repo.write("side.txt", "side\n");
         repo.commit("side work");
         git(repo.dir(), {"checkout", "-q", "main"});
         git(repo.dir(), {"rebase", "-q", "side"});
       }},
  };
  // `main~1` is relative and names another commit after a rewrite, so a start resolved earlier
  // cannot simply be reused.
  const std::vector<TaskSpec> specs = {with_id("base00"), with_id("moved0"),
                                       with_range("ranged", "main~1"), with_id("pending")};
  // All recorded (no scan needed after the rewrite), and one still pending.
  const std::vector<model::Document> docs = {document({specs[0], specs[1], specs[2]}), document(specs)};
  for (const auto& c : cases) {
    // In the first document each ID is already recorded and no scan would run, so the rewrite has
    // to be noticed without one. In the second, the pending task makes a scan necessary.
    for (std::size_t d = 0; d < docs.size(); ++d) {
      const std::string name = fmt::format("{}, {}", c.name, d == 0 ? "no scan needed" : "a task pending");
      Repo repo;
      repo.write("VORN.md", task_line("base00"));
      const std::string base = repo.commit("base");
      repo.write("VORN.md", task_line("base00") + task_line("moved0"));
      const std::string adds = repo.commit("adds moved0");
      repo.write("src.txt", "code\n");
      const std::string later = repo.commit("later");

      SharedEvidenceCache warm;
      const EvidenceSnapshot before = evidence_refresh(warm, repo.file(), docs[d]);
      // Confirms that the warm cache learned the old history, since otherwise the comparison below
      // would pass without testing anything.
      ASSERT_EQ(verdict(before, specs[1]), EvidenceAvailability::available(adds, later)) << name;

      c.rewrite(repo, {base, adds, later});
      // The working tree keeps the task whatever the rewrite did to the history.
      repo.write("VORN.md", task_line("base00") + task_line("moved0"));

      // A cache with no past serves as the reference, which spares the test from spelling out the
      // verdicts for each kind of rewrite.
      SharedEvidenceCache fresh_cache;
      const EvidenceSnapshot fresh = evidence_refresh(fresh_cache, repo.file(), docs[d]);
      const EvidenceSnapshot after = evidence_refresh(warm, repo.file(), docs[d]);
      ASSERT_EQ(after.head, fresh.head) << name;
      for (const auto& spec : specs) {
        const EvidenceAvailability got = verdict(after, spec);
        EXPECT_EQ(got, verdict(fresh, spec)) << name << ": " << *spec.id;
        if (const auto* available = got.if_available()) {
          // is_ancestor yields a yes or no or an error, so comparing with true rejects an answer
          // of no as well as a failed call.
          EXPECT_EQ(is_ancestor(repo.dir(), available->from, available->to), true)
              << name << ": " << *spec.id << " offers a range whose start is not an ancestor of HEAD";
        }
      }
      // A later refresh on the same HEAD keeps giving them.
      const EvidenceSnapshot again = evidence_refresh(warm, repo.file(), docs[d]);
      // The refresh after the rewrite has updated the cache, and this one must not bring old
      // records back.
      for (const auto& spec : specs) EXPECT_EQ(verdict(again, spec), verdict(fresh, spec)) << name;
    }
  }
}

TEST(IsAncestor, AnswersByExitStatus) {
  Repo repo;
  repo.write("VORN.md", task_line("aaaaaa"));
  const std::string a = repo.commit("a");
  const std::string b = repo.commit("b");
  git(repo.dir(), {"checkout", "-q", "-b", "side", a});
  const std::string side = repo.commit("side");
  TempDir plain;

  EXPECT_EQ(is_ancestor(repo.dir(), a, b), true);
  // A commit counts as its own ancestor, so callers that need a non-empty range have to compare
  // the two ends separately.
  EXPECT_EQ(is_ancestor(repo.dir(), b, b), true);
  // The reverse direction and the unrelated branch are proper answers of false, kept apart from
  // the errors below, where git could not decide.
  EXPECT_EQ(is_ancestor(repo.dir(), b, a), false);
  EXPECT_EQ(is_ancestor(repo.dir(), side, b), false);
  // The text must reach git as a commit name. Taken as an option it would change the question
  // instead of failing.
  EXPECT_EQ(is_ancestor(repo.dir(), "--all", b), std::unexpected("fatal: Not a valid object name --all"));
  EXPECT_EQ(is_ancestor(plain.path(), a, b), std::unexpected(kNotRepo));
  NoGitOnPath guard;
  EXPECT_EQ(is_ancestor(repo.dir(), a, b), std::unexpected(kNoGit));
}

TEST(EvidenceRefresh, CachesOfSeveralTaskFilesStayIndependent) {
  Repo repo;
  repo.write("VORN.md", task_line("aaaaaa"));
  const std::string a = repo.commit("a");
  repo.write("docs.md", task_line("bbbbbb"));
  const std::string b = repo.commit("b");
  repo.write("third.md", task_line("cccccc"));
  const std::string c = repo.commit("c");

  const model::Document doc_a = document({with_id("aaaaaa"), with_range("rangea", "HEAD~2")});
  const model::Document doc_b = document({with_id("bbbbbb")});
  const model::Document doc_c = document({with_id("cccccc")});

  // Room for two files, so that the third one further down forces an eviction.
  SharedEvidenceCache cache(2);
  // Going through both files twice shows that refreshing one leaves the other's records and
  // resolved starts alone.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(verdict(evidence_refresh(cache, repo.file("VORN.md"), doc_a), with_id("aaaaaa")),
              EvidenceAvailability::available(a, c));
    EXPECT_EQ(verdict(evidence_refresh(cache, repo.file("docs.md"), doc_b), with_id("bbbbbb")),
              EvidenceAvailability::available(b, c));
  }
  // Paths are listed from the most recently used to the least, and docs.md was refreshed last in
  // the loop.
  EXPECT_EQ(cache.paths(), (std::vector<fs::path>{repo.file("docs.md"), repo.file("VORN.md")}));
  auto kept_a = cache.content(repo.file("VORN.md"));
  ASSERT_TRUE(kept_a.has_value());
  EXPECT_EQ(kept_a->first_commits, (EvidenceCache::FirstCommits{{"aaaaaa", a}}));
  EXPECT_EQ(kept_a->commits.at("HEAD~2"), a);
  auto kept_b = cache.content(repo.file("docs.md"));
  ASSERT_TRUE(kept_b.has_value());
  EXPECT_EQ(kept_b->first_commits, (EvidenceCache::FirstCommits{{"bbbbbb", b}}));
  // doc_b carries no evidence range, so no start had to be resolved. An entry here would have
  // leaked in from the other file.
  EXPECT_TRUE(kept_b->commits.empty());

  // A paths compared component by component share one entry.
  evidence_refresh(cache, repo.dir() / "." / "docs.md", doc_b);
  evidence_refresh(cache, repo.file("docs.md"), doc_b);
  EXPECT_EQ(cache.paths().size(), 2u);

  // A third file evicts the least recently used one.
  evidence_refresh(cache, repo.file("third.md"), doc_c);
  // VORN.md was last used in the loop above and docs.md after it, so VORN.md is the one that has
  // to go.
  EXPECT_EQ(cache.paths(), (std::vector<fs::path>{repo.file("third.md"), repo.file("docs.md")}));
  EXPECT_EQ(cache.content(repo.file("VORN.md")), std::nullopt);
}

TEST(EvidenceRefresh, HostileRepositoryConfigurationRunsNothing) {
  Repo repo;
  const fs::path marker = repo.dir() / "MARKER";
  const fs::path script = repo.dir() / "hook.sh";
  // The script leaves a file behind when it runs, so the existence of the marker tells whether git
  // started any configured program.
  write_file(script, fmt::format("#!/bin/sh\ntouch '{}'\nexit 0\n", marker.string()));
  // Git can start the script as a program only if it is executable.
  fs::permissions(script, fs::perms::owner_all);
  // The colour settings would put escape codes in front of the added lines and hide the leading
  // plus from the history parser. The others name programs that git may start for diffs,
  // signatures or file status.
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"color.ui", "always"},
           {"color.diff", "always"},
           {"diff.evil.textconv", script.string()},
           {"diff.external", script.string()},
           {"log.showSignature", "true"},
           {"gpg.program", script.string()},
           {"core.fsmonitor", script.string()},
       }) {
    git(repo.dir(), {"config", key, value});
  }
  // The attribute assigns the `evil` driver to Markdown files. Without it the configured textconv
  // would not apply to VORN.md.
  repo.write(".gitattributes", "*.md diff=evil\n");
  repo.write("VORN.md", task_line("aaaaaa"));
  const std::string a = repo.commit("a");

  // A commit carrying a signature header, so showing signatures would start gpg.program.
  repo.write("VORN.md", task_line("aaaaaa") + task_line("bbbbbb"));
  git(repo.dir(), {"add", "-A"});
  // The commit is assembled by hand from the staged tree, as creating a real signature would need
  // a working signing program.
  const std::string tree = git(repo.dir(), {"write-tree"});
  const std::string signed_commit = git(
      repo.dir(), {"hash-object", "-w", "-t", "commit", "--stdin"},
      fmt::format("tree {}\nparent {}\nauthor A <a@example.invalid> 1741608000 +0000\n"
                  "committer A <a@example.invalid> 1741608000 +0000\n"
                  "gpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n -----END PGP SIGNATURE-----\n\n"
                  "signed\n",
                  tree, a));
  // HEAD points to main, so this moves the branch, and `main~1` now names `a`, the parent written
  // into the object.
  git(repo.dir(), {"update-ref", "HEAD", signed_commit});
  // The set-up commands may have triggered the script already, so the marker is cleared before the
  // check that follows.
  fs::remove(marker);

  // The set-up is live: plain git runs the configured programs.
  process::Options options;
  options.cwd = repo.dir();
  ASSERT_TRUE(process::run({"git", "log", "-p", "--", "VORN.md"}, options).has_value());
  // If plain git did not run the script, its absence at the end would prove nothing, so the test
  // stops here.
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  SharedEvidenceCache cache;
  const model::Document doc = document({with_id("aaaaaa"), with_id("bbbbbb"), with_range("ranged", "main~1")});
  const EvidenceSnapshot snap = evidence_refresh(cache, repo.file(), doc);
  // Finding the right commits shows that the settings did not spoil the output either, beyond
  // starting no program.
  EXPECT_EQ(verdict(snap, with_id("aaaaaa")), EvidenceAvailability::available(a, signed_commit));
  EXPECT_EQ(verdict(snap, with_id("bbbbbb")), unavailable("evidence would be an empty HEAD..HEAD range"));
  EXPECT_EQ(verdict(snap, with_range("ranged", "main~1")),
            EvidenceAvailability::available(a, signed_commit));
  EXPECT_TRUE(validate_evidence_range(repo.file(), {"main~1", "HEAD"}).has_value());
  // Covers both the refresh and the range check above, as the marker was last removed before
  // either ran.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(EvidenceRefresh, StartsThatWouldSmuggleQueriesAreNotCommits) {
  Repo repo;
  repo.write("VORN.md", task_line("aaaaaa"));
  const std::string a = repo.commit("a");
  // A second commit, so that a range starting at `a` is not empty and the well-formed start can be
  // available.
  repo.commit("b");

  // Sent as written, the line feed would add a query answered "commit" for
  // `a`, and every later start would be paired with the wrong answer.
  const std::vector<TaskSpec> specs = {
      with_range("smuggl", "nosuch\n" + a),
      with_range("typo00", "nosuch"),
      with_range("nulbyt", a + std::string(1, '\0') + "junk"),
      with_range("spaced", "x commit 1"),
      with_range("realok", a.substr(0, 8)),
  };
  SharedEvidenceCache cache;
  const EvidenceSnapshot snap = evidence_refresh(cache, repo.file(), document(specs));
  // Stops before the last entry, which is the one start that must resolve.
  for (std::size_t i = 0; i + 1 < specs.size(); ++i) {
    EXPECT_FALSE(verdict(snap, specs[i]).is_available()) << *specs[i].id;
    EXPECT_EQ(snap.cache->commits.at(specs[i].evidence->from), std::nullopt) << *specs[i].id;
  }
  // The well-formed start comes last on purpose: one answer too many or too few for the entries
  // before it would shift this one away from `a`.
  EXPECT_EQ(verdict(snap, specs.back()), EvidenceAvailability::available(a, repo.head()));
}

TEST(BatchCheckLine, OnlyCommitAnswersCount) {
  // The length of a full SHA-1 object name in hex digits.
  const std::string oid(40, 'a');
  // A line counts when it has the form name, `commit`, size, with or without a carriage return. `x
  // commit 1^{commit} missing` has `commit` as its second word too, so checking that word alone
  // would wrongly return `x`.
  struct Case {
    std::string line;
    std::optional<std::string> expected;
  } cases[] = {
      {oid + " commit 212", oid},
      {oid + " commit 212\r", oid},
      {oid + " tree 33", std::nullopt},
      {"deadbeef^{commit} missing", std::nullopt},
      {"abc^{commit} ambiguous", std::nullopt},
      {"x commit 1^{commit} missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_check_line(c.line), c.expected) << c.line;
}

// ---------------------------------------------------------------------------
// validate_evidence_range

TEST(ValidateEvidenceRange, AcceptsAndRefuses) {
  Repo repo;
  repo.write("VORN.md", task_line("aaaaaa"));
  const std::string a = repo.commit("a");
  repo.write("VORN.md", task_line("aaaaaa") + task_line("bbbbbb"));
  const std::string b = repo.commit("b");
  TempDir plain;
  // A side branch from the first commit, and a commit that a reset left behind.
  git(repo.dir(), {"branch", "side", a});
  // The reset drops this commit from main, but the object can still be looked up by its ID. It
  // therefore resolves as a commit and has to be refused for not being an ancestor.
  const std::string reset_away = repo.commit("dropped");
  git(repo.dir(), {"reset", "-q", "--hard", b});
  git(repo.dir(), {"checkout", "-q", "side"});
  repo.commit("side work");
  // Validation compares the end with the current HEAD, so main has to be checked out again or `b`
  // would not be HEAD.
  git(repo.dir(), {"checkout", "-q", "main"});

  // The cases also fix the order of the checks. `HEAD~1` to `a` ends before HEAD but is refused as
  // empty, since both name `a`. `HEAD` to `a` has a start that is no ancestor of its end, yet the
  // wrong end is reported first.
  struct Case {
    std::string name;
    fs::path file;
    EvidenceRange range;
    std::optional<std::string> refusal;
  } cases[] = {
      {"commit to HEAD", repo.file(), {a, "HEAD"}, std::nullopt},
      {"abbreviated names", repo.file(), {a.substr(0, 7), b.substr(0, 10)}, std::nullopt},
      {"both HEAD", repo.file(), {"HEAD", b}, "evidence range must not be empty"},
      {"ends before HEAD", repo.file(), {"HEAD~1", a}, "evidence range must not be empty"},
      {"ends at an older commit", repo.file(), {"HEAD", a}, "evidence range must end at current HEAD"},
      {"start on another line of history", repo.file(), {"side", "main"},
       "evidence range start side is not an ancestor of main"},
      {"start left behind by a reset", repo.file(), {reset_away, "HEAD"},
       fmt::format("evidence range start {} is not an ancestor of HEAD", reset_away)},
      {"start is no commit", repo.file(), {"nosuch", "HEAD"}, "fatal: Needed a single revision"},
      {"start looks like an option", repo.file(), {"--all", "HEAD"}, "fatal: Needed a single revision"},
      {"end is no commit", repo.file(), {a, "HEAD:VORN.md"}, "fatal: Needed a single revision"},
      {"no repository", plain / "VORN.md", {a, "HEAD"}, kNotRepo},
  };
  for (const auto& c : cases) {
    error::Status result = validate_evidence_range(c.file, c.range);
    if (!c.refusal) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
      continue;
    }
    // ASSERT ends the test here, because the lines below read the error and a successful result
    // has none.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), error::Kind::InvalidTaskLine) << c.name;
    EXPECT_EQ(result.error().display(), "operation would create an invalid task line: " + *c.refusal)
        << c.name;
  }

  // Comes after the whole table, since those cases need git and the guard lasts until the test
  // ends.
  NoGitOnPath guard;
  error::Status result = validate_evidence_range(repo.file(), {a, "HEAD"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), error::invalid_task_line(kNoGit));
}

// ---------------------------------------------------------------------------
// Verdict JSON

TEST(EvidenceAvailabilityJson, BothForms) {
  // The JSON is compared as text, so key order and the lack of spaces are part of the expected
  // form.
  EXPECT_EQ(EvidenceAvailability::available("f", "t").to_json(),
            R"({"status":"available","from":"f","to":"t"})");
  // The verdict for a task without an ID is built directly, as the `verdict` helper above requires
  // one.
  EXPECT_EQ(EvidenceAvailability::no_stable_id().to_json(),
            R"({"status":"unavailable","reason":"task has no stable ID"})");
}

}  // namespace
}  // namespace vorn::desktop
