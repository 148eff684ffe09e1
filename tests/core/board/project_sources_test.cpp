// Finding a project's task sources on real folder trees, the read limits and
// the path checks around them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/board/project.hpp"
#include "core/error.hpp"
#include "tests/support/project_json.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace vorn;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The spec key in the frontmatter plus an ID on both tasks makes this a managed source with two
// tasks. Taking one ID away would turn it into an unmanaged one, as the "task without ID" case
// below shows.
constexpr std::string_view kManaged = "---\nvorn-spec: 1\n---\n- [ ] one <!--t:abc123-->\n- [x] two <!--t:def456-->\n";

// Gives each test its own temporary project folder, so files from one test cannot show up in the
// walk of another. The helpers build the tree with real files and run discovery on it.
class Project : public ::testing::Test {
 protected:
  // The path is made canonical because discovery refuses a root that is reached through a symbolic
  // link. Where the system's temporary folder is itself behind a link, the raw path would make
  // each discovery fail.
  Project() : root_(fs::canonical(dir_.path())) {}

  const fs::path& root() const { return root_; }

  // Parent folders are created as needed, and writing the same name again replaces the content,
  // which the preview test relies on. The default content makes a managed source, so tests about
  // names and walking need not pass one.
  fs::path put(const std::string& relative, std::string_view content = kManaged) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    vorn::testing::write_file(path, content);
    return path;
  }

  // A file of `size` zero bytes that takes no disk space.
  fs::path sparse(const std::string& relative, std::uint64_t size) const {
    // Zero bytes are valid UTF-8, so a file made here passes the encoding check and only its size
    // decides whether it is read or refused.
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path;
  }

  // A failed discovery is recorded as a test failure and an empty result is returned, since the
  // fatal ASSERT macros cannot be used in a function that returns a value. The calling test goes
  // on, so it should check the number of sources or use at() before it reads one.
  project::Discovery discover(const std::optional<std::string>& pinned = std::nullopt) const {
    auto found = project::discover_sources(root_, pinned);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().display());
    return found ? std::move(*found) : project::Discovery{};
  }

  // Keeps the order of the sources, so comparing the result with a list checks the sort order as
  // well as the set of files.
  std::vector<std::string> paths(const project::Discovery& d) const {
    std::vector<std::string> out;
    for (const project::Source& s : d.sources) out.push_back(s.path);
    return out;
  }

  // The pointer goes into d.sources, so it is valid only while that Discovery lives, and it is
  // null when no source has the path.
  const project::Source* find(const project::Discovery& d, std::string_view path) const {
    for (const project::Source& s : d.sources) {
      if (s.path == path) return &s;
    }
    return nullptr;
  }

 private:
  // Must stay declared before root_: members are initialised in this order, and root_ is computed
  // from dir_.path().
  vorn::testing::TempDir dir_;
  fs::path root_;
};

// The && makes a failed cd count as a failure of the whole line. A failed ASSERT leaves only this
// function, so the calling test carries on after it.
void run(const fs::path& cwd, const std::string& command) {
  const std::string line = "cd '" + cwd.string() + "' && " + command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

using Strings = std::vector<std::string>;

// ---- Candidates and walk rules ------------------------------------------------

TEST_F(Project, CandidatesByNameOrByTheSpecKeyInTheirHead) {
  // The name alone is enough here: case does not matter, the extension may be .md, .txt or absent,
  // and the content may be empty or lack frontmatter. The match covers the whole name, so
  // vorn.md.bak below is left out.
  put("sub/Vorn.MD", "- [ ] no frontmatter\n");
  put("VORN.TXT", "");
  put("other/vorn", "");
  // The key is found with spaces before it and before the colon, and in the next file behind a
  // byte order mark and with CRLF line ends.
  put("notes.md", "---\ntitle: x\n vorn-spec : 1\n---\n");
  put("crlf.markdown", "\xEF\xBB\xBF---\r\nvorn-spec: 1\r\n---\r\n");
  // The key counts only inside frontmatter that opens the file. Here it comes after the closing
  // fence, and in prose.md a heading stands before the first fence.
  put("late.md", "---\ntitle: x\n---\nvorn-spec: 1\n");
  put("prose.md", "# vorn-spec: 1\n---\nvorn-spec: 1\n---\n");
  // Only the head of a file is searched. Here the key starts after 10 + 1100 + 1 = 1111 bytes and
  // is missed, while in near.md it ends at byte 10 + 990 + 11 = 1011 and is found, even without a
  // value or a closing fence.
  put("far.md", "---\nlong: " + std::string(1100, 'x') + "\nvorn-spec: 1\n---\n");
  put("near.md", "---\nlong: " + std::string(990, 'x') + "\nvorn-spec:");
  // Carries a proper key, yet .txt files are not searched for it; a .txt file has to match by
  // name.
  put("readme.txt", "---\nvorn-spec: 1\n---\n");
  put("vorn.md.bak", "");

  const project::Discovery d = discover();
  EXPECT_EQ(paths(d), (Strings{"VORN.TXT", "crlf.markdown", "near.md", "notes.md", "other/vorn", "sub/Vorn.MD"}));
}

TEST_F(Project, PrunedHiddenAndIgnoredFoldersAreNotEntered) {
  // Three different rules are covered: the first four are skipped by name, the next two for their
  // leading dot, and the last two through the ignore files written below.
  for (const char* folder : {"node_modules", "target", "dist", "build", ".hidden", ".git", "ignored", "quiet"}) {
    put(std::string(folder) + "/VORN.md");
  }
  // Differs from the pruned "build" only in case and is entered, so the folder names are compared
  // exactly. The test needs a case-sensitive file system, or both names would mean one folder.
  put("Build/VORN.md");
  put("deep/a/b/c/d/e/VORN.md");
  put(".gitignore", "ignored/\n");
  put(".ignore", "quiet\n");
  put(".VORN.md");

  const project::Discovery d = discover();
  EXPECT_EQ(paths(d), (Strings{"Build/VORN.md", "deep/a/b/c/d/e/VORN.md"}));
  // Skipping a folder by rule is normal and leaves no warning, unlike a folder or file that cannot
  // be read.
  EXPECT_TRUE(d.warnings.empty());
}

// An ignore file that cannot be read costs one warning that names it. The folder holding it is
// still searched, and so is the sibling that comes after.
TEST_F(Project, WalkErrorsBecomeWarningsAndTheWalkGoesOn) {
  put("a/VORN.md");
  fs::create_symlink(".gitignore", root() / "a" / ".gitignore");  // a link loop: unreadable
  put("b/VORN.md");
  const project::Discovery d = discover();
  EXPECT_EQ(paths(d), (Strings{"a/VORN.md", "b/VORN.md"}));
  ASSERT_EQ(d.warnings.size(), 1u);
  EXPECT_TRUE(d.warnings[0].starts_with("Discovery: ")) << d.warnings[0];
  EXPECT_NE(d.warnings[0].find(".gitignore"), std::string::npos) << d.warnings[0];
}

// Discovery starts one level below the ignore file, so "skipped" can only be left out if the
// folders above the project root are consulted too.
TEST_F(Project, ParentIgnoreFilesOutsideARepositoryApply) {
  put(".gitignore", "skipped/\n");
  put("project/skipped/VORN.md");
  put("project/kept/VORN.md");
  auto found = project::discover_sources(root() / "project", std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(paths(*found), Strings{"kept/VORN.md"});
}

TEST_F(Project, IgnoreFilesAboveARepositoryDoNotApply) {
  put(".gitignore", "skipped/\n");
  put("repo/skipped/VORN.md");
  put("repo/sub/VORN.md");
  put("repo/sub/local/VORN.md");
  put("repo/.gitignore", "local/\n");
  // Makes "repo" a repository, which is the boundary where the search for parent ignore files
  // stops. Without this step the outer file would hide "skipped", as in the test before.
  run(root() / "repo", "git init -q .");

  // At the top of the repository the outer file no longer applies.
  auto top = project::discover_sources(root() / "repo", std::nullopt);
  ASSERT_TRUE(top.has_value()) << top.error().display();
  // "skipped" is back because the outer rule stops at the repository, while sub/local stays hidden
  // by the repository's own .gitignore.
  EXPECT_EQ(paths(*top), (Strings{"skipped/VORN.md", "sub/VORN.md"}));

  // Below the top, the repository's own parent files still do.
  auto sub = project::discover_sources(root() / "repo" / "sub", std::nullopt);
  ASSERT_TRUE(sub.has_value()) << sub.error().display();
  EXPECT_EQ(paths(*sub), Strings{"VORN.md"});
}

// The links would all qualify if they were followed, by name, by the key in their target or by
// leading to a folder with a source. Only the real file may be listed, so one file never appears
// under two paths here.
TEST_F(Project, SymbolicLinksAreNeitherCandidatesNorEntered) {
  put("real/VORN.md");
  fs::create_symlink(root() / "real" / "VORN.md", root() / "VORN.md");
  fs::create_directory(root() / "elsewhere");
  fs::create_directory_symlink(root() / "real", root() / "linked");
  fs::create_symlink(root() / "real" / "VORN.md", root() / "notes.md");
  // The .md extension makes this a file whose head would be searched for the key. A plain open for
  // reading would wait for a writer, so the file type has to be ruled out first.
  ASSERT_EQ(::mkfifo((root() / "fifo.md").c_str(), 0644), 0);

  const project::Discovery d = discover();
  EXPECT_EQ(paths(d), Strings{"real/VORN.md"});
}

// Paths are compared as whole strings of bytes, not folder by folder. Capitals come before small
// letters, and "a-b/" comes before "a/" because '-' is 0x2D and '/' is 0x2F.
TEST_F(Project, CandidatesComeInPathByteOrder) {
  put("docs/VORN.md");
  put("VORN.md");
  put("a/VORN.md");
  put("a-b/VORN.md");
  put("Z/VORN.md");
  EXPECT_EQ(paths(discover()), (Strings{"VORN.md", "Z/VORN.md", "a-b/VORN.md", "a/VORN.md", "docs/VORN.md"}));
}

// A pinned path replaces the search: tasks.md has neither the name nor the key that the walk looks
// for and is still taken, while VORN.md is left out.
TEST_F(Project, PinnedSourceIsTheOnlyOne) {
  put("VORN.md");
  put("tasks.md", "- [ ] a\n");
  EXPECT_EQ(paths(discover(std::string("tasks.md"))), Strings{"tasks.md"});

  // A bad pinned path does not fail the call. It comes back as a single source with status Error,
  // and the same message, prefixed with the path, is added to the warnings.
  const project::Discovery bad = discover(std::string("../VORN.md"));
  ASSERT_EQ(bad.sources.size(), 1u);
  EXPECT_EQ(bad.sources[0].status, project::SourceStatus::Error);
  EXPECT_EQ(bad.sources[0].error,
            std::optional<std::string>("operation would create an invalid task line: invalid relative source path"));
  EXPECT_EQ(bad.warnings,
            Strings{"../VORN.md: operation would create an invalid task line: invalid relative source path"});
}

TEST_F(Project, DiscoveryWithoutAProjectOrThroughALinkFails) {
  // Without a usable root there is nothing to attach an error to, so the call itself fails instead
  // of returning a source in error.
  auto none = project::discover_sources(std::nullopt, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "no project is open");

  put("real/VORN.md");
  fs::create_directory_symlink(root() / "real", root() / "link");
  auto linked = project::discover_sources(root() / "link", std::nullopt);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().display(),
            "operation would create an invalid task line: symlink components are not allowed");
}

TEST_F(Project, TruncatesAt256Sources) {
  // Padding to three digits makes path order equal to number order, so the sources kept are s000
  // to s255. The tree has 1 + 300 + 300 = 601 items, far below the walk limit, so only the source
  // limit is reached.
  for (int i = 0; i < 300; ++i) put(fmt::format("s{:03}/VORN.md", i), "");
  const project::Discovery d = discover();
  ASSERT_EQ(d.sources.size(), 256u);
  EXPECT_EQ(d.sources.front().path, "s000/VORN.md");
  EXPECT_EQ(d.sources.back().path, "s255/VORN.md");
  EXPECT_EQ(d.warnings, Strings{"Discovery truncated at 256 sources"});
}

TEST_F(Project, TruncatesTheWalkAt10000Items) {
  // The root, "a" and 9998 files make 10,000 items; the rest is cut off.
  put("a/VORN.md", "");
  // These names are no candidates but count all the same, because the limit is on items walked and
  // not on sources found.
  for (int i = 0; i < 9997; ++i) put(fmt::format("a/f{:05}", i), "");
  // A real candidate that is lost: "a" and its files are walked first and use up the limit before
  // this folder is reached.
  put("b/VORN.md", "");
  const project::Discovery d = discover();
  EXPECT_EQ(paths(d), Strings{"a/VORN.md"});
  EXPECT_EQ(d.warnings, Strings{"Traversal truncated at 10000 entries"});

  // The empty folder "b" alone still makes one item too many. Removing it as well shows that a
  // tree of exactly the limit gives no warning.
  fs::remove(root() / "b" / "VORN.md");
  const project::Discovery exact = discover();  // root, a, 9998 files, b: 10,001
  EXPECT_EQ(exact.warnings, Strings{"Traversal truncated at 10000 entries"});
  fs::remove(root() / "b");
  EXPECT_TRUE(discover().warnings.empty());  // exactly 10,000
}

// ---- Per-source classification ------------------------------------------------

TEST_F(Project, SourcesAreClassifiedByTheirContent) {
  struct Case {
    std::string name;
    std::string content;
    project::SourceStatus status;
    bool writable;
    std::size_t tasks;
    std::string error;  // display text; empty: none
  };
  const std::vector<Case> cases = {
      {"managed", std::string(kManaged), project::SourceStatus::Managed, true, 2, ""},
      {"empty", "", project::SourceStatus::Unmanaged, false, 0, ""},
      {"task without ID", "---\nvorn-spec: 1\n---\n- [ ] a\n", project::SourceStatus::Unmanaged, false, 1, ""},
      {"spec 2", "---\nvorn-spec: 2\n---\n", project::SourceStatus::Error, false, 0,
       "unsupported vorn-spec version 2; upgrade required"},
      {"duplicate IDs", "---\nvorn-spec: 1\n---\n- [ ] a <!--t:abc123-->\n- [ ] b <!--t:abc123-->\n",
       project::SourceStatus::Error, false, 0, "duplicate task ID: abc123"},
      {"not UTF-8", "- [ ] caf\xE9\n", project::SourceStatus::Error, false, 0, "file is not valid UTF-8"},
  };
  // The index goes into the folder name so that source i in path order belongs to case i. This
  // holds for up to ten cases; with more, "c10" would sort before "c2" and the loop would compare
  // the wrong pairs.
  for (std::size_t i = 0; i < cases.size(); ++i) put(fmt::format("c{}/VORN.md", i), cases[i].content);
  const project::Discovery d = discover();
  ASSERT_EQ(d.sources.size(), cases.size());
  Strings expected_warnings;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const project::Source& s = d.sources[i];
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.writable, c.writable);
    EXPECT_EQ(s.task_count, c.tasks);
    EXPECT_FALSE(s.loose);
    // A source has either an error or its text and parsed document, never both in these cases.
    // With an error the task count is also zero, even where the file has task lines, as with the
    // duplicate IDs.
    if (c.error.empty()) {
      EXPECT_FALSE(s.error.has_value());
      ASSERT_TRUE(s.text.has_value());
      EXPECT_EQ(*s.text, c.content);
      ASSERT_NE(s.document, nullptr);
      EXPECT_EQ(s.document->tasks.size(), c.tasks);
    } else {
      EXPECT_EQ(s.error, std::optional<std::string>(c.error));
      EXPECT_FALSE(s.text.has_value());
      EXPECT_EQ(s.document, nullptr);
      // Warnings follow the order of the sources and are expected only for errors. An unmanaged
      // source is a normal state and adds none.
      expected_warnings.push_back(s.path + ": " + c.error);
    }
    // Bytes that are not UTF-8 never become text, so there is nothing to hash or preview. The
    // other errors are found after reading and therefore keep their revision.
    if (c.error == "file is not valid UTF-8") {
      EXPECT_EQ(s.revision, "");
      EXPECT_EQ(s.preview, "");
    } else {
      EXPECT_EQ(s.revision, text::fnv1a64_hex(c.content));
    }
    // Managed sources show no preview; everything read and not managed does.
    if (c.status == project::SourceStatus::Managed) {
      EXPECT_EQ(s.preview, "");
    }
    // This goes by the case name, so renaming one of these two cases would silently drop its
    // preview check.
    if (c.name == "duplicate IDs" || c.name == "task without ID") {
      EXPECT_EQ(s.preview, c.content);
    }
  }
  EXPECT_EQ(d.warnings, expected_warnings);
}

TEST_F(Project, BrokenYamlIsAnErrorWithItsWarning) {
  // The bracket after "title:" is never closed, which breaks the YAML although the spec key before
  // it is fine.
  const std::string content = "---\nvorn-spec: 1\ntitle: [open\n---\n- [ ] a <!--t:abc123-->\n";
  put("VORN.md", content);
  const project::Discovery d = discover();
  ASSERT_EQ(d.sources.size(), 1u);
  const project::Source& s = d.sources[0];
  EXPECT_EQ(s.status, project::SourceStatus::Error);
  ASSERT_TRUE(s.error.has_value());
  EXPECT_TRUE(s.error->starts_with("invalid frontmatter: ")) << *s.error;
  // Only the fixed prefix and the presence of some detail after it are checked, so the test does
  // not depend on the exact wording of that detail.
  EXPECT_GT(s.error->size(), std::string_view("invalid frontmatter: ").size());
  EXPECT_EQ(s.revision, project::content_revision(content));
  EXPECT_EQ(s.preview, content);
  EXPECT_EQ(s.task_count, 0u);
  EXPECT_FALSE(s.writable);
  EXPECT_EQ(d.warnings, Strings{"VORN.md: " + *s.error});
  EXPECT_NE(project::to_json(s).find("\"status\":\"error\",\"writable\":false"), std::string::npos)
      << project::to_json(s);
}

TEST_F(Project, UnmanagedPreviewEndsOnAWholeCharacter) {
  // "é" is two bytes; 16383 ASCII bytes put one across the 16384 boundary.
  std::string content = std::string(16383, 'a');
  while (content.size() < 20000) content += "\xC3\xA9";
  put("VORN.md", content);
  // The result is kept in a variable because s refers to an element inside it. Taking the
  // reference straight from discover() would leave it pointing into a destroyed temporary.
  const project::Discovery found_s = discover();
  const project::Source& s = found_s.sources.at(0);
  EXPECT_EQ(s.status, project::SourceStatus::Unmanaged);
  EXPECT_EQ(s.preview, content.substr(0, 16383));
  EXPECT_TRUE(s.preview_truncated);

  // Exactly at the limit the whole text is the preview, so the truncated flag must stay off.
  put("VORN.md", std::string(16384, 'b'));
  const project::Discovery found_exact = discover();
  const project::Source& exact = found_exact.sources.at(0);
  EXPECT_EQ(exact.preview.size(), 16384u);
  EXPECT_FALSE(exact.preview_truncated);
}

TEST_F(Project, LooseCandidatesAndCompletionPolicy) {
  // The two loose candidates are "- plain" and "* also". The task line is not counted, nor is "-
  // code", which stands inside a code fence.
  put("VORN.md", "---\nvorn-spec: 1\ncompletion-policy: strict\n---\n- [ ] a <!--t:abc123-->\n- plain\n* also\n```\n- code\n```\n");
  const project::Discovery found_s = discover();
  const project::Source& s = found_s.sources.at(0);
  EXPECT_EQ(s.status, project::SourceStatus::Managed);
  EXPECT_EQ(s.loose_candidates, 2u);
  EXPECT_EQ(s.completion_policy, model::CompletionPolicy::Strict);
}

TEST_F(Project, RevisionIsStable) {
  put("VORN.md");
  put("docs/tasks.md", "---\nvorn-spec: 1\n---\n- [ ] a\n");
  const project::Discovery first = discover();
  const project::Discovery second = discover();
  ASSERT_EQ(first.sources.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(first.sources[i].revision, second.sources[i].revision);
    // The cast limits the comparison to the TaskSource part, so what Source adds to it plays no
    // role.
    EXPECT_EQ(static_cast<const project::TaskSource&>(first.sources[i]),
              static_cast<const project::TaskSource&>(second.sources[i]));
  }
  EXPECT_EQ(first.sources[0].revision, project::content_revision(kManaged));
  // Fixed FNV-1a values pin the algorithm itself, since two runs of some other stable hash would
  // agree with each other as well. Empty input gives the hash's starting value.
  EXPECT_EQ(project::content_revision(""), "cbf29ce484222325");
  EXPECT_EQ(project::content_revision("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(project::content_revision("foobar"), "85944171f73967e8");
}

// ---- JSON ---------------------------------------------------------------------------

TEST(TaskSourceJson, KeysInOrderAndNullForNoError) {
  // The whole string is compared, which fixes the key order, the escapes for the newline and the
  // quotes, and null for a missing error. The completion policy is not set here, so "normal" is
  // the default.
  project::TaskSource s;
  s.path = "docs/VORN.md";
  s.status = project::SourceStatus::Unmanaged;
  s.preview = "- a\n\"q\"";
  s.preview_truncated = true;
  s.loose_candidates = 3;
  s.revision = "0123456789abcdef";
  s.task_count = 7;
  EXPECT_EQ(project::to_json(s),
            R"({"path":"docs/VORN.md","status":"unmanaged","writable":false,"preview":"- a\n\"q\"",)"
            R"("preview_truncated":true,"loose_candidates":3,"loose":false,"error":null,)"
            R"("revision":"0123456789abcdef","task_count":7,"completion_policy":"normal"})");

  project::TaskSource e;
  e.path = "x.md";
  e.status = project::SourceStatus::Error;
  e.error = "file is not valid UTF-8";
  EXPECT_EQ(project::to_json(e),
            R"({"path":"x.md","status":"error","writable":false,"preview":"","preview_truncated":false,)"
            R"("loose_candidates":0,"loose":false,"error":"file is not valid UTF-8","revision":"",)"
            R"("task_count":0,"completion_policy":"normal"})");

  // Sets the flags and the policy that the two sources above leave at their defaults, so each is
  // seen with its other value.
  project::TaskSource m;
  m.path = "VORN.md";
  m.status = project::SourceStatus::Managed;
  m.writable = true;
  m.loose = true;
  m.completion_policy = model::CompletionPolicy::Strict;
  EXPECT_EQ(project::to_json(m),
            R"({"path":"VORN.md","status":"managed","writable":true,"preview":"","preview_truncated":false,)"
            R"("loose_candidates":0,"loose":true,"error":null,"revision":"","task_count":0,)"
            R"("completion_policy":"strict"})");
}

// ---- Read limits --------------------------------------------------------------

TEST_F(Project, BoundedReadTakesExactly2MiB) {
  const fs::path exact = sparse("exact", 2 * kMiB);
  const fs::path over = sparse("over", 2 * kMiB + 1);
  // The budget is passed by reference and lowered by what is read: 16 MiB less this 2 MiB file
  // leaves 14 MiB. The refused file must not lower it further.
  std::uint64_t budget = project::project_read_budget;

  auto read = project::bounded_read(exact, budget);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->size(), 2 * kMiB);
  EXPECT_EQ(budget, 14 * kMiB);

  auto refused = project::bounded_read(over, budget);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "operation would create an invalid task line: source exceeds 2 MiB read limit");
  EXPECT_EQ(budget, 14 * kMiB);
}

TEST_F(Project, BoundedReadChargesTheBudget) {
  // A small budget makes the steps easy to follow: 8 bytes leave 2, 3 bytes are refused and still
  // leave 2, and 2 bytes leave 0. An empty file is then still read, because it needs nothing.
  std::uint64_t budget = 10;
  auto small = project::bounded_read(put("a", "12345678"), budget);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, "12345678");
  EXPECT_EQ(budget, 2u);

  auto refused = project::bounded_read(put("b", "123"), budget);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "operation would create an invalid task line: project exceeds 16 MiB read budget");
  EXPECT_EQ(budget, 2u);

  auto fits = project::bounded_read(put("c", "12"), budget);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(budget, 0u);
  auto empty = project::bounded_read(put("d", ""), budget);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST_F(Project, BoundedReadErrors) {
  std::uint64_t budget = project::project_read_budget;
  auto missing = project::bounded_read(root() / "missing", budget);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
  EXPECT_EQ(missing.error().path(), root() / "missing");

  auto folder = project::bounded_read(root(), budget);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().display(),
            "operation would create an invalid task line: source escapes project or is not a regular file");

  auto bad = project::bounded_read(put("bad", "\xFF\xFE"), budget);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), error::Kind::NotUtf8);
  // The two bytes are charged although the text is rejected, because they had to be read before
  // the encoding could be checked. The missing file and the folder before it cost nothing.
  EXPECT_EQ(budget, project::project_read_budget - 2);
}

TEST_F(Project, BoundedReadDoesNotWaitOnAFifo) {
  const fs::path fifo = root() / "VORN.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The read runs on its own thread so that a blocked open shows up as a timeout here instead of
  // hanging the whole test program.
  auto pending = std::async(std::launch::async, [&] {
    std::uint64_t budget = project::project_read_budget;
    return project::bounded_read(fifo, budget);
  });
  if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Release the blocked reader so the test ends, then fail.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    FAIL() << "reading a FIFO blocked";
  }
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "operation would create an invalid task line: source escapes project or is not a regular file");

  // A pinned FIFO is refused by resolving, before any read.
  const project::Discovery d = discover(std::string("VORN.md"));
  ASSERT_EQ(d.sources.size(), 1u);
  EXPECT_EQ(d.sources[0].status, project::SourceStatus::Error);
}

TEST_F(Project, DiscoveryLimitsPerSourceAndPerCall) {
  // Sources are read in path order, so the folder names decide who gets the budget: 2 MiB for "a"
  // and 7 * 2 MiB for c0 to c6 add up to 16 MiB.
  sparse("a/VORN.md", 2 * kMiB);
  sparse("b/VORN.md", 2 * kMiB + 1);
  for (int i = 0; i < 8; ++i) sparse(fmt::format("c{}/VORN.md", i), 2 * kMiB);
  put("d/VORN.md", "- [ ] small\n");

  const project::Discovery d = discover();
  ASSERT_EQ(d.sources.size(), 11u);
  const std::string too_big = "operation would create an invalid task line: source exceeds 2 MiB read limit";
  const std::string over_budget = "operation would create an invalid task line: project exceeds 16 MiB read budget";
  // a and c0..c6 use the 16 MiB; b is refused without charging it; nothing is
  // left for c7 and d.
  EXPECT_EQ(find(d, "a/VORN.md")->error, std::nullopt);
  EXPECT_EQ(find(d, "a/VORN.md")->revision.size(), 16u);
  EXPECT_EQ(find(d, "b/VORN.md")->error, std::optional<std::string>(too_big));
  EXPECT_EQ(find(d, "b/VORN.md")->revision, "");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(find(d, fmt::format("c{}/VORN.md", i))->error, std::nullopt) << i;
  EXPECT_EQ(find(d, "c7/VORN.md")->error, std::optional<std::string>(over_budget));
  EXPECT_EQ(find(d, "d/VORN.md")->error, std::optional<std::string>(over_budget));
  EXPECT_EQ(d.warnings, (Strings{"b/VORN.md: " + too_big, "c7/VORN.md: " + over_budget, "d/VORN.md: " + over_budget}));
}

// A refusal for lack of budget does not end the reading. The file in "d" needs 2 MiB when 1 MiB is
// left, and the few bytes in "e" still fit into that rest.
TEST_F(Project, SmallSourcesAfterARefusedOneAreStillRead) {
  for (int i = 0; i < 6; ++i) sparse(fmt::format("a{}/VORN.md", i), 2 * kMiB);
  sparse("b/VORN.md", 2 * kMiB);  // 14 MiB used; 2 MiB left
  sparse("c/VORN.md", 1 * kMiB);  // 1 MiB left
  sparse("d/VORN.md", 2 * kMiB);  // refused
  put("e/VORN.md", "- [ ] small\n");
  const project::Discovery d = discover();
  EXPECT_EQ(find(d, "c/VORN.md")->error, std::nullopt);
  EXPECT_TRUE(find(d, "d/VORN.md")->error.has_value());
  EXPECT_EQ(find(d, "e/VORN.md")->status, project::SourceStatus::Unmanaged);
  EXPECT_EQ(find(d, "e/VORN.md")->task_count, 1u);
}

// ---- Resolving and relative paths ----------------------------------------------

TEST_F(Project, ResolveSourceRefusals) {
  put("docs/VORN.md");
  const std::string invalid_path = "operation would create an invalid task line: invalid relative source path";
  // These are refused for their form alone. "docs//VORN.md", for example, would open the file just
  // created if it were handed to the system as it is.
  for (const char* bad : {"", "/etc/passwd", "docs\\VORN.md", "docs//VORN.md", "./VORN.md", "docs/../VORN.md",
                          "docs/", "..", "docs/."}) {
    auto r = project::resolve_source(root(), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(), invalid_path) << bad;
  }
  auto ok = project::resolve_source(root(), "docs/VORN.md");
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(*ok, root() / "docs" / "VORN.md");

  auto no_root = project::resolve_source(std::nullopt, "VORN.md");
  ASSERT_FALSE(no_root.has_value());
  EXPECT_EQ(no_root.error().kind(), error::Kind::NoProjectOpen);
  // The form of the path is checked before the root, so a bad path without an open project reports
  // the path and not the missing project.
  auto bad_without_root = project::resolve_source(std::nullopt, "../x");
  ASSERT_FALSE(bad_without_root.has_value());
  EXPECT_EQ(bad_without_root.error().display(), invalid_path);

  auto missing = project::resolve_source(root(), "docs/none.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
  EXPECT_EQ(missing.error().path(), root() / "docs" / "none.md");

  auto folder = project::resolve_source(root(), "docs");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().display(),
            "operation would create an invalid task line: source escapes project or is not a regular file");

  // A link inside the project, even to a file inside it, is refused.
  fs::create_symlink(root() / "docs" / "VORN.md", root() / "alias.md");
  fs::create_directory_symlink("/etc", root() / "etc");
  // The second path has the link in the middle and a plain file at its end, so checking only the
  // last component would miss it.
  for (const char* linked : {"alias.md", "etc/passwd"}) {
    auto r = project::resolve_source(root(), linked);
    ASSERT_FALSE(r.has_value()) << linked;
    EXPECT_EQ(r.error().display(), "operation would create an invalid task line: symlink components are not allowed");
  }
}

TEST(RelativeSourcePath, StripsTheRootByComponents) {
  EXPECT_EQ(project::relative_source_path("/a/b", "/a/b/c/VORN.md"), "c/VORN.md");
  EXPECT_EQ(project::relative_source_path("/a/b/", "/a/b//c/VORN.md"), "c/VORN.md");
  // Only the root is taken off; "." and ".." in the rest are kept as written and are not resolved.
  EXPECT_EQ(project::relative_source_path("/a/b", "/a/b/./x/../y"), "./x/../y");
  EXPECT_EQ(project::relative_source_path("/a/b", "/a/b"), "");
  // "/a/bc" begins with the same characters as the root but is a different folder, which a plain
  // string prefix test would confuse.
  for (const char* outside : {"/a/bc/VORN.md", "/a", "a/b/VORN.md", "/x/b/VORN.md"}) {
    auto r = project::relative_source_path("/a/b", outside);
    ASSERT_FALSE(r.has_value()) << outside;
    EXPECT_EQ(r.error().display(), "operation would create an invalid task line: source escapes root");
  }
  auto bytes = project::relative_source_path("/a", "/a/caf\xE9/VORN.md");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().display(), "operation would create an invalid task line: non-UTF-8 source path");
}

TEST_F(Project, NonUtf8NamesBecomeWarnings) {
  put("caf\xE9/VORN.md");
  put("VORN.md");
  const project::Discovery d = discover();
  EXPECT_EQ(paths(d), Strings{"VORN.md"});
  // The file is left out of the sources, and the warning has no path in front, unlike those for
  // sources in error, because this path cannot be written as UTF-8 text.
  EXPECT_EQ(d.warnings, Strings{"operation would create an invalid task line: non-UTF-8 source path"});
}

TEST_F(Project, RejectSymlinkComponents) {
  put("a/b/VORN.md");
  EXPECT_TRUE(project::reject_symlink_components(root() / "a" / "b" / "VORN.md").has_value());
  fs::create_directory_symlink(root() / "a", root() / "l");
  auto linked = project::reject_symlink_components(root() / "l" / "b");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().display(), "operation would create an invalid task line: symlink components are not allowed");

  auto missing = project::reject_symlink_components(root() / "a" / "none" / "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
  // The error names the first component that is missing, not the full path that was asked for.
  EXPECT_EQ(missing.error().path(), root() / "a" / "none");
}

// ---- Write metadata and writability ---------------------------------------------

TEST_F(Project, WriteMetadataRefusesLinks) {
  const fs::path source = put("VORN.md");
  EXPECT_TRUE(project::check_write_metadata(source).has_value());
  fs::create_directories(root() / ".vorn" / "history");
  put(".vorn/.gitignore", "*\n");
  put(".vorn/history/index.jsonl", "");
  // Ordinary files in the metadata folder are fine, and so was its absence in the check above;
  // only links are refused below.
  put(".vorn/history/v000001.snap", "old");
  EXPECT_TRUE(project::check_write_metadata(source).has_value());
  EXPECT_TRUE(project::is_writable(source));

  const std::string refused = "operation would create an invalid task line: symlink in write metadata path";
  struct Link {
    std::string name;
    fs::path link;
  };
  const fs::path target = put("elsewhere/target", "");
  // The places differ on purpose: a lock file beside the source, two files in the history folder,
  // and a link three levels down that is found only by walking the whole metadata tree.
  for (const Link& l : std::vector<Link>{{"lock file", root() / ".VORN.md.lock"},
                                          {"index", root() / ".vorn" / "history" / "index.jsonl"},
                                          {"blob", root() / ".vorn" / "history" / "v000002.snap"},
                                          {"deep", root() / ".vorn" / "x" / "y" / "z"}}) {
    SCOPED_TRACE(l.name);
    fs::create_directories(l.link.parent_path());
    // Creating a link fails if the name is taken, and index.jsonl already exists as a plain file.
    // For the names that do not exist, remove simply does nothing.
    fs::remove(l.link);
    fs::create_symlink(target, l.link);
    auto r = project::check_write_metadata(source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), refused);
    EXPECT_FALSE(project::is_writable(source));
    fs::remove(l.link);
    // Passing again after the removal shows that the link alone caused the refusal, and it leaves
    // a clean state for the next entry.
    EXPECT_TRUE(project::check_write_metadata(source).has_value());
  }
}

TEST_F(Project, SymlinkedMetadataFolderMakesSourcesReadOnly) {
  put("VORN.md");
  fs::create_directory(root() / "shared");
  fs::create_directory_symlink(root() / "shared", root() / ".vorn");
  const project::Discovery found_s = discover();
  const project::Source& s = found_s.sources.at(0);
  // Status and writability are separate: the content still makes the source managed, and only the
  // linked folder takes away the permission to write.
  EXPECT_EQ(s.status, project::SourceStatus::Managed);
  EXPECT_FALSE(s.writable);
  EXPECT_EQ(project::check_write_metadata(root() / "VORN.md").error().display(),
            "operation would create an invalid task line: symlink in write metadata path");
}

TEST_F(Project, HistoryBlobsDoNotCountTowardsTheLimit) {
  const fs::path source = put("VORN.md");
  const fs::path history = root() / ".vorn" / "history";
  fs::create_directories(history);
  // More blobs than the 10,000 other files that break the limit below, so the check would fail
  // here if blobs were counted.
  for (int i = 1; i <= 10050; ++i) vorn::testing::write_file(history / fmt::format("v{:06}.snap", i), "");
  put(".vorn/history/index.jsonl", "");
  EXPECT_TRUE(project::check_write_metadata(source).has_value());
  EXPECT_TRUE(project::is_writable(source));

  // Anything else still counts.
  fs::create_directories(root() / ".vorn" / "other");
  for (int i = 1; i <= 10000; ++i) vorn::testing::write_file(root() / ".vorn" / "other" / fmt::format("f{}", i), "");
  auto r = project::check_write_metadata(source);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "operation would create an invalid task line: write metadata traversal limit exceeded");
  EXPECT_FALSE(project::is_writable(source));
}

TEST_F(Project, WriteMetadataNameChecks) {
  auto no_parent = project::check_write_metadata("VORN.md");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().display(), "operation would create an invalid task line: missing source parent");
  // Only the name is looked at, so none of these needs to exist. The last path ends in a slash,
  // which gives it an empty filename.
  for (fs::path bad : {root() / "..", root() / "caf\xE9.md", fs::path(root().string() + "/")}) {
    auto r = project::check_write_metadata(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(), "operation would create an invalid task line: invalid filename");
  }
}

TEST_F(Project, PermissionBitsDecideWritability) {
  const fs::path source = put("sub/VORN.md");
  EXPECT_TRUE(project::is_writable(source));
  // Replaces all permission bits, which leaves the file without a write bit. The source stays
  // managed and only its writable flag changes.
  fs::permissions(source, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_FALSE(project::is_writable(source));
  EXPECT_FALSE(discover().sources.at(0).writable);
  EXPECT_EQ(discover().sources.at(0).status, project::SourceStatus::Managed);

  // A write bit for others is enough, although the owner still has none. The answer comes from the
  // mode bits and not from whether this process could open the file for writing.
  fs::permissions(source, fs::perms::others_write, fs::perm_options::add);
  EXPECT_TRUE(project::is_writable(source));
  // The folder needs a write bit as well: the file still has its own, and the answer turns to
  // false.
  fs::permissions(root() / "sub", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(project::is_writable(source));
  // Restoring the folder makes sure the last check fails because the file is missing and not
  // because of the folder. It also lets the temporary folder be cleaned up.
  fs::permissions(root() / "sub", fs::perms::owner_all);
  EXPECT_FALSE(project::is_writable(root() / "sub" / "none.md"));
}

}  // namespace
