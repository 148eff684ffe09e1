// The reconciler against task documents and real git repositories built in
// temporary folders.
#include "core/agents/reconcile.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/taskfile/parse.hpp"
#include "core/taskfile/write.hpp"
#include "platform/process.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::reconcile {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::TempDir;
using testing::write_file;

// Temporary folders are never inside the repository of the working tree.
[[maybe_unused]] const auto* const kEnvironment = testing::add_git_environment({.ceiling = true});

using Repo = testing::GitRepo;

constexpr std::string_view kFrontmatter = "---\nvorn-spec: 1\n---\n";  // body starts on line 4

// A body that does not parse records a failure and yields an empty document, so the calling test
// goes on and may fail again further down. The error is only read when parsing failed, as gtest
// evaluates the streamed message on failure alone.
model::Document doc(std::string_view body) {
  auto parsed = parse::parse_inner(fmt::format("{}{}", kFrontmatter, body));
  EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
  return parsed ? std::move(*parsed) : model::Document{};
}

// The reconciler takes ownership of the judge and both are destroyed when this returns. Whatever a
// judge should leave for the test must therefore be stored outside it. Without a judge the pointer
// is null, which is a case the semantic tests use on purpose.
ReconcileReport run(const fs::path& root, const model::Document& document, bool semantic = false,
                    std::unique_ptr<SemanticReconciler> judge = nullptr) {
  Reconciler reconciler{root, std::move(judge)};
  auto report = reconciler.reconcile(document, ReconcileOptions{semantic});
  EXPECT_TRUE(report.has_value());
  return report ? std::move(*report) : ReconcileReport{};
}

// A finding without its fix, for comparing whole lists.
struct Seen {
  std::string code;
  std::optional<std::string> task_id;
  std::vector<FindingEvidence> evidence;
  FindingProposal proposal;
  // Only the presence of a fix is kept. Tests that care about its content take the change out of
  // the original finding.
  bool has_fix = false;
  friend bool operator==(const Seen&, const Seen&) = default;
  // Lets gtest print readable findings when two lists differ. Missing task IDs and lines appear as
  // a dash.
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << s.code << " task=" << s.task_id.value_or("-") << " fix=" << s.has_fix
       << " proposal=" << static_cast<int>(s.proposal.kind) << s.proposal.new_id;
    for (const auto& e : s.evidence) {
      os << " [" << (e.line ? std::to_string(*e.line) : "-") << " " << e.kind << " '" << e.text << "'"
         << (e.detail ? " " + *e.detail : "") << "]";
    }
    return os;
  }
};

// The order of the findings is preserved, so comparing the result also pins the order in which the
// reconciler reports them.
std::vector<Seen> seen(const std::vector<ReconcileFinding>& findings) {
  std::vector<Seen> out;
  for (const auto& f : findings) out.push_back({f.code, f.task_id, f.evidence, f.proposal, f.fix.has_value()});
  return out;
}

// The line is empty for evidence that is not tied to a source line, such as a commit range or a
// changed file.
FindingEvidence ev(std::optional<std::uint64_t> line, std::string kind, std::string text,
                   std::optional<std::string> detail = std::nullopt) {
  return {line, std::move(kind), std::move(text), std::move(detail)};
}

// Builds the common expectation: one piece of evidence, nothing proposed and no fix.
Seen plain(std::string code, std::optional<std::string> task, FindingEvidence e) {
  return {std::move(code), std::move(task), {std::move(e)}, FindingProposal::none(), false};
}

// What a run outside a repository skips while the semantic check is off. A run with that check on
// and no judge adds a second text.
const std::vector<std::string> kNoGit = {std::string(skip_git_unavailable)};

// ---- Duplicate IDs ------------------------------------------------------------------

TEST(ReconcileDuplicates, LaterCopiesGetFreshIdsThatApplyCleanly) {
  TempDir root;
  // Three of the four tasks share an ID. The first keeps it, so errors are due for indexes 1 and 3
  // only. The tag and the range behind the duplicated IDs are there to show that a fix leaves the
  // rest of the line alone.
  const model::Document d = doc(
      "- [ ] One <!--t:aaaaaa-->\n"
      "- [ ] Two <!--t:aaaaaa--> #tag\n"
      "- [ ] Three <!--t:bbbbbb-->\n"
      "- [x] Four <!--t:aaaaaa--> 🔗x..y\n");
  ReconcileReport report = run(root.path(), d);
  ASSERT_EQ(report.errors.size(), 2u);
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_EQ(report.skipped, kNoGit);

  std::vector<write::Change> fixes;
  std::unordered_set<std::string> replacements;
  const std::size_t tasks[] = {1, 3};
  const std::uint64_t lines[] = {5, 7};
  for (std::size_t i = 0; i < 2; ++i) {
    const ReconcileFinding& f = report.errors[i];
    EXPECT_EQ(f.code, "duplicate-id");
    EXPECT_EQ(f.task_id, "aaaaaa");
    EXPECT_EQ(f.evidence, std::vector{ev(lines[i], "stable-id", "aaaaaa")});
    ASSERT_EQ(f.proposal.kind, FindingProposal::Kind::NewStableId);
    const std::string& fresh = f.proposal.new_id;
    EXPECT_TRUE(model::is_valid_task_id(fresh));
    EXPECT_NE(fresh, "aaaaaa");
    // A fresh ID must avoid every ID in the document, not just the one it replaces.
    EXPECT_NE(fresh, "bbbbbb");
    replacements.insert(fresh);
    ASSERT_TRUE(f.fix.has_value());
    // The change is a variant, and this gives null if the fix is of another type, hence the fatal
    // check before it is used.
    const auto* upsert = std::get_if<write::change::UpsertToken>(&*f.fix);
    ASSERT_NE(upsert, nullptr);
    EXPECT_EQ(upsert->task, tasks[i]);
    // The fix carries the new ID twice, as token text for the file and as a parsed value. Both
    // have to name the proposed ID.
    EXPECT_EQ(upsert->token, fmt::format("<!--t:{}-->", fresh));
    EXPECT_EQ(upsert->value, model::MetadataValue(model::value::StableId{fresh}));
    fixes.push_back(*f.fix);
  }
  // Both IDs come from the same run, before either fix is applied, so this shows that the second
  // choice takes the first into account.
  EXPECT_EQ(replacements.size(), 2u);

  // Applied together, the fixes leave every ID unique and touch nothing else.
  auto fixed = write::apply_changes(d, fixes);
  ASSERT_TRUE(fixed.has_value()) << fixed.error().display();
  auto reparsed = parse::parse_inner(*fixed);
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_TRUE(reparsed->duplicate_ids().empty());
  // The whole text is compared: the new token has to stand where the old one stood, ahead of the
  // tag and the range, and not at the end of the line.
  EXPECT_EQ(*fixed, fmt::format("{}- [ ] One <!--t:aaaaaa-->\n- [ ] Two <!--t:{}--> #tag\n"
                                "- [ ] Three <!--t:bbbbbb-->\n- [x] Four <!--t:{}--> 🔗x..y\n",
                                kFrontmatter, report.errors[0].proposal.new_id,
                                report.errors[1].proposal.new_id));
}

// Once something points at a duplicated ID, giving a copy a new ID could leave the pointer on the
// wrong task. The duplicates are still reported, but without a proposal.
TEST(ReconcileDuplicates, AnIdOthersPointAtGetsNoFix) {
  TempDir root;
  // The target file must exist and contain the ID, or the second pointer would add a
  // dead-reference error to the expected list.
  write_file(root / "plan.md", fmt::format("{}- [ ] Plan <!--t:aaaaaa-->\n", kFrontmatter));
  // The first form is a dependency within the document and the second a reference into another
  // file. Either one is enough to hold back the fix.
  for (std::string_view pointer : {"⛔aaaaaa", "→plan.md#aaaaaa"}) {
    SCOPED_TRACE(pointer);
    const model::Document d = doc(fmt::format(
        "- [ ] One <!--t:aaaaaa-->\n- [ ] Two <!--t:aaaaaa-->\n- [ ] Three <!--t:aaaaaa-->\n"
        "- [ ] Other <!--t:cccccc--> {}\n",
        pointer));
    ReconcileReport report = run(root.path(), d);
    EXPECT_EQ(seen(report.errors),
              (std::vector{plain("duplicate-id", "aaaaaa", ev(5, "stable-id", "aaaaaa")),
                           plain("duplicate-id", "aaaaaa", ev(6, "stable-id", "aaaaaa"))}));
  }
}

// ---- Structural checks -----------------------------------------------------------------

TEST(ReconcileStructure, CompletionClaimsDependenciesAndCheckboxes) {
  TempDir root;
  const model::Document d = doc(
      "- [x] Done without evidence <!--t:done01-->\n"                   // 4
      "- [x] Done with unknown range <!--t:done02--> 🔗nothere..nothere\n"  // 5
      "- [ ] Open blocked by open <!--t:open01--> ⛔open02\n"            // 6
      "- [ ] Open two <!--t:open02-->\n"                                  // 7
      "- [x] Done blocked by open <!--t:done03--> 🔗a..b ⛔open02 ⛔ghost1\n"  // 8
      "- [ ] Open orphan <!--t:open03--> ⛔ghost2\n"                      // 9
      "- [x] No id, orphan, no evidence ⛔ghost3 →missing.md#abcdef\n"   // 10
      "- [?] odd checkbox\n"                                               // 11
      "- [x] Done blocked by done <!--t:done04--> 🔗a..b ⛔done01\n"      // 12
      "1. [-] numbered odd one\n");                                        // 13
  ReconcileReport report = run(root.path(), d);
  EXPECT_EQ(seen(report.errors),
            (std::vector{plain("orphan-dependency", "done03", ev(8, "dependency", "ghost1")),
                         plain("orphan-dependency", "open03", ev(9, "dependency", "ghost2"))}));
  EXPECT_EQ(seen(report.warnings),
            (std::vector{
                plain("nonstandard-checkbox", std::nullopt, ev(11, "source-line", "- [?] odd checkbox")),
                plain("nonstandard-checkbox", std::nullopt,
                      ev(13, "source-line", "1. [-] numbered odd one")),
                plain("completed-without-evidence", "done01",
                      ev(4, "completion-claim", "task is checked without a Git evidence range")),
                plain("completed-with-open-dependency", "done03",
                      ev(std::nullopt, "dependency", "open02"))}));
  EXPECT_EQ(report.skipped, kNoGit);
  // Two errors and four warnings make six; the skipped check is not counted.
  EXPECT_EQ(report.finding_count(), 6u);
}

TEST(ReconcileStructure, LineNumbersCountFromTheFileStart) {
  TempDir root;
  // CR LF breaks and a byte-order mark do not shift the count.
  auto parsed = parse::parse_inner(
      "\xEF\xBB\xBF---\r\nvorn-spec: 1\r\n---\r\n\r\n## Notes\r\n- [x] Late <!--t:late01-->\r\n");
  ASSERT_TRUE(parsed.has_value());
  ReconcileReport report = run(root.path(), *parsed);
  EXPECT_EQ(seen(report.warnings),
            (std::vector{plain("completed-without-evidence", "late01",
                               ev(6, "completion-claim", "task is checked without a Git evidence range"))}));
}

// Reference targets: missing files and files without the ID are dead; anything
// that cannot be read as a task file is passed over, and nothing hangs.
TEST(ReconcileStructure, References) {
  TempDir root;
  const std::string target = fmt::format("{}- [ ] Target <!--t:tgt001-->\n", kFrontmatter);
  write_file(root / "other.md", target);
  write_file(root / "notes.txt", "not a task file\n");
  // The byte 0xff cannot occur in UTF-8. The reference to this file asks for an ID that is not in
  // it, so the absence of an error shows that the file was passed over and not searched.
  write_file(root / "bad.md", fmt::format("{}- [ ] \xff <!--t:tgt001-->\n", kFrontmatter));
  fs::create_directories(root / "dir");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo((root / "fifo.md").c_str(), 0600), 0);
  fs::create_symlink(root / "other.md", root / "link.md");
  // A task file of exactly the read limit is read; one byte more is passed over.
  std::string at_limit = fmt::format("{}- [ ] Padded <!--t:pad001-->\n", kFrontmatter);
  // The padding leaves one byte for the newline: size + (limit - size - 1) + 1 equals the limit.
  // The subtraction is unsigned, so the text before it must be shorter than the limit.
  at_limit += std::string(max_reference_bytes - at_limit.size() - 1, 'x') + "\n";
  ASSERT_EQ(at_limit.size(), max_reference_bytes);
  // This reference and the one to the larger file both name absent IDs. Only a file that was read
  // can produce an error, so the pair fixes the limit to the byte.
  write_file(root / "limit.md", at_limit);
  write_file(root / "over.md", at_limit + "x");

  const model::Document d = doc(
      "- [ ] a <!--t:ref001--> →other.md#tgt001\n"        // 4  alive, resolved against the root
      "- [ ] b <!--t:ref002--> →missing.md#tgt001\n"      // 5  dead
      "- [ ] c <!--t:ref003--> →other.md#nope01\n"        // 6  dead
      "- [ ] d <!--t:ref004--> →notes.txt#tgt001\n"       // 7  not a task file
      "- [ ] e <!--t:ref005--> →dir#tgt001\n"             // 8  a directory
      "- [ ] f <!--t:ref006--> →fifo.md#tgt001\n"         // 9  a FIFO
      "- [ ] g <!--t:ref007--> →/dev/zero#tgt001\n"       // 10 a device
      "- [ ] h <!--t:ref008--> →link.md#tgt001 →link.md#nope02\n"  // 11 a link to a task file
      "- [ ] i <!--t:ref009--> →bad.md#nope03\n"          // 12 not UTF-8
      "- [ ] j <!--t:ref010--> →limit.md#nope04\n"        // 13 read at the limit
      "- [ ] k <!--t:ref011--> →over.md#nope05\n"         // 14 too big
      "- [ ] l <!--t:ref012--> →./dir/../other.md#tgt001\n");  // 15 alive
  ::alarm(120);  // a reconciler that blocks on the FIFO ends the test here
  // This has to stay between the two alarm calls. By default the signal ends the whole test
  // process, so the second call must cancel it before later tests run.
  ReconcileReport report = run(root.path(), d);
  ::alarm(0);
  EXPECT_EQ(seen(report.errors),
            (std::vector{plain("dead-reference", "ref002", ev(5, "reference", "tgt001", "missing.md")),
                         plain("dead-reference", "ref003", ev(6, "reference", "nope01", "other.md")),
                         plain("dead-reference", "ref008", ev(11, "reference", "nope02", "link.md")),
                         plain("dead-reference", "ref010", ev(13, "reference", "nope04", "limit.md"))}));
  EXPECT_TRUE(report.warnings.empty());
}

// ---- Git evidence -----------------------------------------------------------------------

// A judge that records what it was offered and answers as told.
class RecordingJudge final : public SemanticReconciler {
 public:
  // The vector is borrowed and has to outlive the judge. With the default answer the judge returns
  // no verdicts and no skip reasons.
  explicit RecordingJudge(std::vector<SemanticCandidate>* offered, SemanticOutcome answer = {})
      : offered_(offered), answer_(std::move(answer)) {}
  // The list is copied over the old content, not appended, so the vector shows the latest call
  // even when no candidates were offered.
  SemanticOutcome review(const model::Document&, const std::vector<SemanticCandidate>& candidates) override {
    *offered_ = candidates;
    return answer_;
  }

 private:
  // Points into the test because the judge itself is gone by the time the report can be examined.
  std::vector<SemanticCandidate>* offered_;
  SemanticOutcome answer_;
};

// Keeps the folder together with the commit hashes, which mean nothing without the repository in
// it.
struct History {
  TempDir dir;
  std::string c1, c2, c3, revert;
};

// first: a.txt; second: a.txt changed, b.txt and "with space.txt" added;
// third: c.txt added; then a revert of third.
std::unique_ptr<History> history() {
  auto h = std::make_unique<History>();
  Repo repo(h->dir.path());
  repo.write("a.txt", "a\n");
  h->c1 = repo.commit("first");
  repo.write("a.txt", "a2\n");
  repo.write("b.txt", "b\n");
  // The space in the name would expose any splitting of git's file list at blanks.
  repo.write("with space.txt", "s\n");
  h->c2 = repo.commit("second");
  repo.write("c.txt", "c\n");
  h->c3 = repo.commit("third");
  // HEAD is the third commit at this point, so that is the one undone. The option keeps git from
  // opening an editor, which would stall an unattended run.
  git(repo.dir(), {"revert", "--no-edit", "HEAD"});
  h->revert = git(repo.dir(), {"rev-parse", "HEAD"});
  return h;
}

TEST(ReconcileGit, RangesAreCheckedAgainstTheHistory) {
  auto h = history();
  // A shortened hash has to be recognised as the same commit when the history is searched for
  // reverts.
  const std::string c3_short = h->c3.substr(0, 7);
  const model::Document d = doc(fmt::format(
      "- [ ] Root range <!--t:open01--> 🔗{0}..{1}\n"          // candidate, diff fails (no parent)
      "- [ ] Middle <!--t:open02--> 🔗{1}..{1}\n"              // candidate with changed files
      "- [x] Done <!--t:done01--> 🔗{0}..{1}\n"                // nothing
      "- [ ] Unknown start <!--t:miss01--> 🔗deadbeef..{1}\n"  // missing
      "- [ ] Unknown end <!--t:miss02--> 🔗{0}..0000000\n"     // missing
      "- [ ] Reverted <!--t:rev001--> 🔗{2}..{2}\n"            // reverted, abbreviated
      "- [x] Reverted end <!--t:rev002--> 🔗{0}..{3}\n"        // reverted through its end
      "- [ ] Option <!--t:opt001--> 🔗--all..HEAD\n"           // never read as an option
      "- [ ] No id 🔗deadbeef..HEAD\n",                        // not checked
      h->c1, h->c2, c3_short, h->c3));
  std::vector<SemanticCandidate> offered;
  // The semantic check is switched on so that the judge is asked; it serves here to reveal which
  // open tasks become candidates.
  ReconcileReport report =
      run(h->dir.path(), d, true, std::make_unique<RecordingJudge>(&offered));
  const auto range = [](std::string from, std::string to) {
    return ev(std::nullopt, "commit-range", fmt::format("{}..{}", from, to));
  };
  // Errors follow document order, with missing and reverted ranges mixed. The evidence repeats the
  // range as the task wrote it, so a short hash stays short.
  EXPECT_EQ(seen(report.errors),
            (std::vector{plain("evidence-missing", "miss01", range("deadbeef", h->c2)),
                         plain("evidence-missing", "miss02", range(h->c1, "0000000")),
                         plain("evidence-reverted", "rev001", range(c3_short, c3_short)),
                         plain("evidence-reverted", "rev002", range(h->c1, h->c3)),
                         plain("evidence-missing", "opt001", range("--all", "HEAD"))}));
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_TRUE(report.skipped.empty());
  const auto file = [](std::string path) { return ev(std::nullopt, "changed-file", path, path); };
  // Candidates are open tasks with an ID whose range exists and is not reverted. The start commit
  // counts as part of the range: from the second commit to itself still lists the three files
  // which that commit touched. The first commit has no parent to compare with, so its candidate
  // keeps the range but has no files.
  EXPECT_EQ(offered,
            (std::vector<SemanticCandidate>{
                {"open01", "Root range", {range(h->c1, h->c2)}},
                {"open02", "Middle",
                 {range(h->c2, h->c2), file("a.txt"), file("b.txt"), file("with space.txt")}}}));
}

TEST(ReconcileGit, CommitExists) {
  auto h = history();
  EXPECT_TRUE(commit_exists(h->dir.path(), h->c1));
  EXPECT_TRUE(commit_exists(h->dir.path(), h->c1.substr(0, 8)));
  EXPECT_TRUE(commit_exists(h->dir.path(), "HEAD~1"));
  // There are four commits, so HEAD~3 is the oldest and HEAD~9 goes past the beginning.
  EXPECT_FALSE(commit_exists(h->dir.path(), "HEAD~9"));
  // A name with leading dashes has to count as an unknown commit, not reach git as an option that
  // succeeds.
  EXPECT_FALSE(commit_exists(h->dir.path(), "--help"));
  // A tree is not a commit.
  EXPECT_FALSE(commit_exists(h->dir.path(), h->c1 + "^{tree}"));
  TempDir outside;
  // A folder outside any repository gives false as well, not an error of its own.
  EXPECT_FALSE(commit_exists(outside.path(), "HEAD"));
}

TEST(ReconcileGit, NoRepositoryOrNoCommitsSkipsTheGitCheck) {
  // The hashes exist nowhere, so an error would appear if the check ran in spite of the missing
  // history. The range also prevents the warning about a completed task without evidence.
  const model::Document d = doc("- [x] Claimed <!--t:done01--> 🔗deadbeef..cafebabe\n");
  TempDir outside;
  TempDir empty;
  Repo repo(empty.path());
  // A repository without commits has to be treated just like a folder without a repository, down
  // to the same skip text.
  for (const fs::path& root : {outside.path(), empty.path()}) {
    SCOPED_TRACE(root.string());
    ReconcileReport report = run(root, d);
    EXPECT_TRUE(report.errors.empty());
    EXPECT_TRUE(report.warnings.empty());
    EXPECT_EQ(report.skipped, kNoGit);
  }
}

// Shallow and partial clones cannot tell a missing commit from an absent one.
TEST(ReconcileGit, ShallowAndPartialClonesSkipTheGitCheck) {
  auto h = history();
  // Without this setting the source repository does not honour the filter, and the clone would be
  // a full one.
  git(h->dir.path(), {"config", "uploadpack.allowFilter", "true"});
  // Git ignores the depth and filter options when cloning from a plain local path; the file scheme
  // makes it use the regular transport.
  const std::string url = "file://" + h->dir.path().string();
  TempDir shallow;
  // Only the newest commit, the revert, is fetched, so the first two commits named in the document
  // are absent although they are real.
  git(shallow.path(), {"clone", "-q", "--depth", "1", url, "repo"});
  TempDir partial;
  git(partial.path(), {"clone", "-q", "--filter=blob:none", url, "repo"});
  // Confirms that git recorded the clone as partial, or the second half of the loop would be
  // testing an ordinary clone.
  ASSERT_EQ(git(partial / "repo", {"config", "--get", "remote.origin.promisor"}), "true");

  const model::Document d = doc(fmt::format(
      "- [ ] Old range <!--t:open01--> 🔗{}..{}\n- [ ] Bogus <!--t:open02--> 🔗deadbeef..HEAD\n",
      h->c1, h->c2));
  for (const fs::path& root : {shallow / "repo", partial / "repo"}) {
    SCOPED_TRACE(root.string());
    // Starts with a dummy entry, so that an empty vector afterwards proves the judge was called
    // and overwrote it.
    std::vector<SemanticCandidate> offered = {{"stale", "", {}}};
    ReconcileReport report = run(root, d, true, std::make_unique<RecordingJudge>(&offered));
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ(report.skipped, std::vector<std::string>{std::string(skip_incomplete_history)});
    EXPECT_TRUE(offered.empty());  // the judge is still asked, with no candidates
  }
}

// ---- Semantic check ----------------------------------------------------------------------

TEST(ReconcileSemantic, SkipTextsFollowTheFlagAndTheJudge) {
  TempDir root;
  const model::Document d = doc("- [ ] Open <!--t:open01-->\n");
  EXPECT_EQ(run(root.path(), d, false).skipped, kNoGit);
  std::vector<SemanticCandidate> offered;
  // With the flag off, a configured judge makes no difference and the report does not mention the
  // semantic check.
  EXPECT_EQ(run(root.path(), d, false, std::make_unique<RecordingJudge>(&offered)).skipped, kNoGit);
  // Asking for the check without supplying a judge is noted as skipped, after the git text; it
  // does not make the run fail.
  EXPECT_EQ(run(root.path(), d, true).skipped,
            (std::vector<std::string>{std::string(skip_git_unavailable),
                                      "semantic check skipped: no semantic reconciler is configured"}));
}

TEST(ReconcileSemantic, VerdictsBecomeWarnings) {
  TempDir root;
  const model::Document d = doc(
      "- [ ] First <!--t:open01-->\n"
      "- [ ] Second <!--t:open02-->\n"
      "- [x] Third <!--t:done01--> 🔗a..b\n"
      "- [ ] Copy <!--t:open02-->\n");
  SemanticOutcome answer;
  const std::vector<FindingEvidence> why = {ev(std::nullopt, "note", "tests pass")};
  // The judge gives bare reasons, and the reconciler puts its own prefix before each one.
  answer.skipped = {"model offline", "budget exhausted"};
  // The last field says whether the judge wants the task ticked. The four rows pair it with an
  // open task, a finished one, an ID not in the document, and an open task it considers
  // unfinished.
  answer.verdicts = {{"open02", "looks-done", why, true},
                     {"done01", "already-done", {}, true},
                     {"ghost9", "phantom", {}, true},
                     {"open01", "not-yet", why, false}};
  std::vector<SemanticCandidate> offered;
  ReconcileReport report = run(root.path(), d, true, std::make_unique<RecordingJudge>(&offered, answer));
  EXPECT_EQ(report.skipped,
            (std::vector<std::string>{std::string(skip_git_unavailable),
                                      "semantic check skipped: model offline",
                                      "semantic check skipped: budget exhausted"}));
  // The duplicate comes first; the verdicts follow in the judge's order.
  ASSERT_EQ(report.errors.size(), 1u);
  // A tick is proposed unless the task is already checked, and the fix needs a task to act on. The
  // unknown ID therefore has a proposal without a fix, and the finished task has neither. The
  // judge's codes and evidence are passed on unchanged.
  EXPECT_EQ(seen(report.warnings),
            (std::vector<Seen>{{"looks-done", "open02", why, FindingProposal::mark_done(), true},
                               {"already-done", "done01", {}, FindingProposal::none(), false},
                               {"phantom", "ghost9", {}, FindingProposal::mark_done(), false},
                               {"not-yet", "open01", why, FindingProposal::none(), false}}));
  const auto* tick = std::get_if<write::change::SetChecked>(&*report.warnings[0].fix);
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->task, 1u);  // the first task carrying the ID
  // The change states the wanted value outright, so it sets the box and does not toggle it.
  EXPECT_TRUE(tick->checked);
}

}  // namespace
}  // namespace vorn::reconcile
