/*
 * Runs the board commands against real temporary folders and compares their replies, the files on
 * disk and the remembered project. The fixture swaps the watcher starter for one that records its
 * root and can be told to fail, so a test can tell how far an open got. Most tests open a project
 * first, because the later commands work on the project held in the harness state. Some tests
 * build DesktopOps on that same state to reach locking and source reading directly. Paths are made
 * canonical up front, since replies are compared as exact text.
 */
#include "desktop/commands/board.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::ok;
using testing::rejected;
using testing::Reply;
using vorn::testing::read_file;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// Discovery reads the user's git ignore settings and deriving runs git: both
// see a private HOME, no system configuration and untranslated messages.
[[maybe_unused]] const auto* const kEnvironment = vorn::testing::add_git_environment({.identity = false});

// Git's own wording outside a repository, which the board passes on as the reason evidence is
// unavailable. It matches only while git's messages are untranslated.
const std::string kNotRepo = "fatal: not a git repository (or any of the parent directories): .git";

// The quotes in the first body test JSON escaping, the indented line makes bbbbbb a child of
// aaaaaa, and #ui must move from the body into the tags.
const std::string kTasks =
    "---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n  - {id: done, name: Done, type: done}\n---\n"
    "## Todo\n- [ ] Ship \"it\" <!--t:aaaaaa-->\n  - [ ] Sub #ui <!--t:bbbbbb-->\n## Done\n- [x] Old <!--t:cccccc-->\n";

std::string invalid(std::string_view message) {
  return fmt::format("operation would create an invalid task line: {}", message);
}

// Members are built in declaration order, so prefs_dir has to stay above the harness, whose
// constructor takes a path inside it.
class Ops : public ::testing::Test {
 protected:
  Ops() : h(prefs_dir.path() / "desktop.json") {
    h.state().start_watcher = [this](const AppLink&, AppState&, const fs::path& root) -> std::expected<void, std::string> {
      // Recorded before the failure check, so a failed start also shows up in watched.
      watched.push_back(root);
      if (watcher_failure) return std::unexpected(*watcher_failure);
      return {};
    };
  }

  // A project folder holding VORN.md.
  fs::path project(std::string_view text = kTasks) {
    // The temporary directory may itself be reached through a link. The commands report canonical
    // paths, so the expected values must start from one.
    fs::path root = fs::canonical(dir.path());
    write_file(root / "VORN.md", text);
    return root;
  }
  Reply open(const fs::path& path) { return h.call("open_project", json_args("path", path.string())); }
  // Goes through the JSON writer so that quotes or backslashes in a path are escaped properly.
  static std::string json_args(std::string_view key, std::string_view value) {
    std::string out;
    json::Writer w(out);
    w.begin_object().field(key, value).end_object();
    return out;
  }
  // The snapshot's member as text.
  static std::string member(const Reply& reply, std::string_view key) {
    // The member is written back as JSON, so a string keeps its quotes and a null reads as null.
    // An absent key or an unparsable reply gives <missing>, which cannot be confused with either.
    auto doc = json::parse(reply.text);
    if (!doc || !doc->find(key)) return "<missing>";
    return json::write(*doc->find(key));
  }
  // No preferences file gives nullopt, which is how tests prove that nothing was remembered.
  std::optional<std::string> remembered() {
    const fs::path file = prefs_dir.path() / "desktop.json";
    if (!fs::exists(file)) return std::nullopt;
    return read_file(file);
  }

  TempDir dir;
  TempDir prefs_dir;
  Harness h;
  std::vector<fs::path> watched;
  std::optional<std::string> watcher_failure;
};

TEST_F(Ops, OpenByFolderGivesTheBoardStartsTheWatcherAndRemembersIt) {
  const fs::path root = project();
  const Reply reply = open(root);
  ASSERT_TRUE(reply.ok) << reply.text;

  // Body, parent and tags are pasted in as finished JSON: the caller escapes the body and passes
  // either null or a quoted id as the parent.
  auto task = [&](std::string_view id, std::string_view body, bool done, std::string_view column, int indent,
                  std::string_view parent, std::string_view tags) {
    return fmt::format(
        R"({{"id":"{}","body":"{}","completed":{},"column":"{}","indent_level":{},"parent_id":{},"due":null,)"
        R"("priority":null,"tags":{},"progress":null,"failed_on":null,"note":null,"evidence":null,)"
        R"("evidence_availability":{{"status":"unavailable","reason":"{}"}},"source_path":"VORN.md"}})",
        id, body, done, column, indent, parent, tags, kNotRepo);
  };
  const std::string ship = task("aaaaaa", R"(Ship \"it\")", false, "todo", 0, "null", "[]");
  const std::string sub = task("bbbbbb", "Sub", false, "todo", 1, R"("aaaaaa")", R"(["ui"])");
  const std::string old = task("cccccc", "Old", true, "done", 0, "null", "[]");
  // The board revision is copied from the reply because the test does not predict it, while the
  // source revision must equal the FNV-1a hash of the file's text. The next list holds the two
  // open tasks and leaves out the completed cccccc.
  const std::string expected = fmt::format(
      R"({{"project_path":"{}","revision":{},"completion_policy":"normal","columns":[)"
      R"({{"id":"todo","name":"Todo","done":false,"source_path":"VORN.md"}},)"
      R"({{"id":"done","name":"Done","done":true,"source_path":"VORN.md"}}],)"
      R"("tasks":[{},{},{}],"today":{{"overdue":[],"today":[],"upcoming":[],"next":[{},{}]}},)"
      R"("sources":[{{"path":"VORN.md","status":"managed","writable":true,"preview":"","preview_truncated":false,)"
      R"("loose_candidates":0,"loose":false,"error":null,"revision":"{}","task_count":3,"completion_policy":"normal"}}],)"
      R"("selected_source":null,"warnings":[]}})",
      root.string(), member(reply, "revision"), ship, sub, old, ship, sub, text::fnv1a64_hex(kTasks));
  EXPECT_EQ(reply.text, expected);

  EXPECT_EQ(watched, std::vector<fs::path>{root});
  EXPECT_EQ(remembered(), fmt::format("{{\n  \"last_project\": \"{}\"\n}}", root.string()));
  // The project stays open: the plain snapshot gives the same board.
  EXPECT_EQ(h.call("snapshot", "{}"), reply);
}

TEST_F(Ops, OpenByFileSelectsItAndRemembersTheFolder) {
  const fs::path root = project();
  fs::create_directories(root / "docs");
  write_file(root / "docs" / "VORN.md", kTasks);
  const Reply reply = open(root / "VORN.md");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(member(reply, "project_path"), json::write(json::Value::string(root.string())));
  // Only the chosen file is a source; the board is not narrowed to it.
  auto doc = json::parse(reply.text);
  // docs/VORN.md lies in the same folder but must not appear when a single file was opened.
  ASSERT_EQ(doc->find("sources")->as_array()->size(), 1u);
  EXPECT_EQ(member(reply, "selected_source"), "null");
  EXPECT_EQ(watched, std::vector<fs::path>{root});
  EXPECT_EQ(remembered(), fmt::format("{{\n  \"last_project\": \"{}\"\n}}", root.string()));
}

TEST_F(Ops, ATaskFileNameIsAcceptedUnreadAndAnyOtherFileMustParse) {
  const fs::path root = project();
  ASSERT_TRUE(open(root).ok);
  // The same text that is no task file: refused as notes.md, accepted as Vorn.MD.
  const std::string plain = "# Notes\n- [ ] not a task file\n";
  fs::create_directories(root / "other");
  write_file(root / "other" / "notes.md", plain);
  write_file(root / "other" / "Vorn.MD", plain);

  EXPECT_EQ(open(root / "other" / "notes.md"),
            rejected("not a VORN.md task file: missing frontmatter with vorn-spec: 1"));
  // A refused open changes nothing: the previous project is still open.
  EXPECT_EQ(member(h.call("snapshot", "{}"), "project_path"), json::write(json::Value::string(root.string())));

  // The name matches whatever its letter case, so the content that was just refused is let
  // through, and the open project moves to the file's folder.
  const Reply unread = open(root / "other" / "Vorn.MD");
  ASSERT_TRUE(unread.ok) << unread.text;
  EXPECT_EQ(member(unread, "project_path"), json::write(json::Value::string((root / "other").string())));
  EXPECT_EQ(watched.back(), root / "other");
}

TEST_F(Ops, AFileOfExactlyTwoMebibytesIsReadOneByteMoreIsNot) {
  const fs::path root = project();
  const std::string head = "---\nvorn-spec: 1\n---\n- [ ] big <!--t:aaaaaa-->\n";
  // The limit is 2,097,152 bytes. The head takes 47 and the final newline 1, leaving 2,097,104
  // bytes of filler on the task line. The name big.md is no task file name, so opening it has to
  // read and parse the text.
  std::string big = head + std::string(2u * 1024 * 1024 - head.size() - 1, 'x') + "\n";
  ASSERT_EQ(big.size(), 2u * 1024 * 1024);
  write_file(root / "big.md", big);
  const Reply reply = open(root / "big.md");
  ASSERT_TRUE(reply.ok) << reply.text.substr(0, 200);
  // One byte more, 2,097,153 in total, crosses the limit.
  write_file(root / "bigger.md", big + "x");
  EXPECT_EQ(open(root / "bigger.md"), rejected(invalid("source exceeds 2 MiB read limit")));
}

TEST_F(Ops, PathsThatAreRefused) {
  const fs::path root = project();
  // The link's target is a valid project, so the refusal can only come from the link itself.
  fs::create_symlink(root, dir.path() / "link");
  EXPECT_EQ(open(dir.path() / "link"), rejected(invalid("selected project path must not be a symlink")));
  fs::create_symlink(root / "VORN.md", dir.path() / "file-link.md");
  EXPECT_EQ(open(dir.path() / "file-link.md"), rejected(invalid("selected project path must not be a symlink")));

  // As text this path reduces to the existing parent folder, but the system must look up nowhere
  // first and fails. The error shows the path as given, not shortened.
  const fs::path missing = dir.path() / "nowhere" / "..";
  EXPECT_EQ(open(missing),
            rejected(fmt::format("I/O error for {}: No such file or directory (os error 2)", missing.string())));

  // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to be
  // checked before any attempt to read.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(open(dir.path() / "fifo"), rejected(invalid("project must be a directory or regular file")));
  EXPECT_EQ(open(fs::path("/dev/null")), rejected(invalid("project must be a directory or regular file")));

  // None of these refusals got as far as the watcher, the preferences or the open project.
  EXPECT_TRUE(watched.empty());
  EXPECT_EQ(remembered(), std::nullopt);
  EXPECT_EQ(h.call("snapshot", "{}"), rejected("no project is open"));
}

TEST_F(Ops, AFolderReachedThroughALinkedParentOpensCanonically) {
  const fs::path root = project();
  fs::create_directories(root / "inner");
  write_file(root / "inner" / "VORN.md", kTasks);
  TempDir other;
  // Only a link as the last component is refused. Here the link is a parent folder, so the open
  // succeeds and reports the resolved location instead of the path through the link.
  fs::create_symlink(root, other.path() / "via");
  const Reply reply = open(other.path() / "via" / "inner");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(member(reply, "project_path"), json::write(json::Value::string((root / "inner").string())));
}

TEST_F(Ops, AWatcherFailureRejectsButLeavesTheProjectOpen) {
  const fs::path root = project();
  watcher_failure = "failed to watch VORN.md parent directory: Permission denied (os error 13)";
  // The watcher's message reaches the caller unchanged. The project is already open by then, but
  // it is not remembered for the next start.
  EXPECT_EQ(open(root), rejected(*watcher_failure));
  EXPECT_EQ(remembered(), std::nullopt);
  EXPECT_TRUE(h.call("snapshot", "{}").ok);
}

TEST_F(Ops, TheProjectPathGuardComparesComponents) {
  const fs::path root = project();
  ASSERT_TRUE(open(root).ok);
  auto mutate_with = [&](std::string_view project_path, std::string_view body) {
    std::string out;
    json::Writer w(out);
    w.begin_object().field("projectPath", project_path).key("intent").begin_object();
    w.field("type", "set_body").field("id", "aaaaaa").field("body", body).end_object().end_object();
    return h.call("project_mutate", out);
  };
  const std::string r = root.string();
  // A trailing slash, a dot component and a doubled slash leave the components the same. Each
  // round writes a different body, so the file check below finds the text of the last one, ending
  // in two slashes.
  for (const std::string& same : {r, r + "/", r + "/./", r + "//"}) {
    const Reply reply = mutate_with(same, "Ship " + same);
    EXPECT_TRUE(reply.ok) << same << ": " << reply.text;
  }
  EXPECT_NE(read_file(root / "VORN.md").find("- [ ] Ship " + r + "// <!--t:aaaaaa-->"), std::string::npos);
  // The parent step is not resolved away, and the root plus x shows that sharing a text prefix is
  // not enough. Relative and empty paths are refused too.
  for (const std::string& other : {r + "/..", r + "x", std::string("relative"), std::string("")}) {
    EXPECT_EQ(mutate_with(other, "never"), rejected("project changed before this write; reload and retry")) << other;
  }
  EXPECT_EQ(read_file(root / "VORN.md").find("never"), std::string::npos);

  // The column set-up guard compares the text byte for byte.
  ops::DesktopOps ops(h.state());
  // The result is a temporary that dies at the end of this statement, so whatever lock it holds is
  // gone before the next attempt.
  EXPECT_TRUE(ops.lock_expected_project(r).has_value());
  for (const std::string& near : {r + "/", r + "/./"}) {
    auto refused = ops.lock_expected_project(near);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "project changed before column setup; review the current source again");
  }
  // A refusal released the lock.
  EXPECT_TRUE(ops.snapshot().has_value());
}

TEST_F(Ops, MutateWritesTheDefaultSourceAndAnswersTheFreshBoard) {
  const fs::path root = project();
  ASSERT_TRUE(open(root).ok);
  // No source is named, so the change goes to the project's VORN.md.
  const Reply reply = h.call("mutate", R"({"intent":{"type":"set_completed","id":"aaaaaa","completed":true}})");
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_NE(read_file(root / "VORN.md").find("- [x] Ship \"it\" <!--t:aaaaaa-->"), std::string::npos);
  EXPECT_EQ(reply, h.call("snapshot", "{}"));
  // An id that no task has makes the command fail.
  EXPECT_EQ(h.call("mutate", R"({"intent":{"type":"set_body","id":"zzzzzz","body":"x"}})").ok, false);
}

TEST_F(Ops, ProjectSnapshotWithoutLooseSourcesIsThePlainSnapshot) {
  const fs::path root = project();
  // A bullet without a checkbox is not a task by default, so this file only adds one once it is
  // listed as loose.
  write_file(root / "notes.md", "---\nvorn-spec: 1\n---\n- plain item\n");
  ASSERT_TRUE(open(root).ok);
  const Reply plain = h.call("project_snapshot", R"({"sourcePath":"VORN.md"})");
  ASSERT_TRUE(plain.ok) << plain.text;
  // Null and an empty list must behave exactly like leaving the argument out.
  EXPECT_EQ(h.call("project_snapshot", R"({"sourcePath":"VORN.md","looseSources":null})"), plain);
  EXPECT_EQ(h.call("project_snapshot", R"({"sourcePath":"VORN.md","looseSources":[]})"), plain);
  EXPECT_EQ(member(plain, "selected_source"), R"("VORN.md")");

  const Reply loose = h.call("project_snapshot", R"({"sourcePath":"notes.md","looseSources":["notes.md"]})");
  ASSERT_TRUE(loose.ok) << loose.text;
  EXPECT_NE(loose.text.find(R"("body":"plain item")"), std::string::npos) << loose.text;
}

TEST_F(Ops, SourcesResolveUnderTheLockAndReadWithoutIt) {
  // Shares the harness state, so a project opened through the command below is visible here.
  ops::DesktopOps ops(h.state());
  EXPECT_EQ(ops.resolve_source_path(std::nullopt).error(), "no project is open");
  const fs::path root = project();
  ASSERT_TRUE(open(root).ok);
  // Without a name the default source is chosen, and the result is a full path under the root.
  EXPECT_EQ(ops.resolve_source_path(std::nullopt).value(), root / "VORN.md");
  auto read = ops.read_source("VORN.md");
  ASSERT_TRUE(read.has_value()) << read.error();
  // The pair holds the resolved path first and the content that was read second.
  EXPECT_EQ(read->first, root / "VORN.md");
  EXPECT_EQ(read->second.text, kTasks);
  EXPECT_FALSE(ops.resolve_source_path("missing.md").has_value());
}

TEST_F(Ops, CreateVornMdWritesTheTemplateAndOpensTheFolder) {
  const fs::path root = fs::canonical(dir.path());
  const Reply reply = h.call("create_vorn_md", json_args("dir", root.string()));
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(read_file(root / "VORN.md"), ops::kVornMdTemplate);
  // Pins the template's length in bytes, so an accidental edit fails here even though the
  // comparison above would still pass.
  EXPECT_EQ(ops::kVornMdTemplate.size(), 170u);
  EXPECT_EQ(member(reply, "selected_source"), "null");
  EXPECT_NE(reply.text.find(R"("columns":[{"id":"vorn","name":"Vorn","done":false,"source_path":"VORN.md"},)"
                            R"({"id":"doing","name":"Doing","done":false,"source_path":"VORN.md"},)"
                            R"({"id":"done","name":"Done","done":true,"source_path":"VORN.md"}],"tasks":[])"),
            std::string::npos)
      << reply.text;
  EXPECT_EQ(watched, std::vector<fs::path>{root});
  EXPECT_EQ(remembered(), fmt::format("{{\n  \"last_project\": \"{}\"\n}}", root.string()));

  // A second call finds the file and leaves it alone.
  write_file(root / "VORN.md", kTasks);
  // The file was replaced with other text first, so the next check can tell an untouched file from
  // one rewritten with the template.
  EXPECT_EQ(h.call("create_vorn_md", json_args("dir", root.string())), rejected(std::string(ops::kVornMdExists)));
  EXPECT_EQ(read_file(root / "VORN.md"), kTasks);
}

TEST_F(Ops, CreateVornMdRefusesWhatEverExistsAndReportsSystemErrors) {
  const fs::path root = fs::canonical(dir.path());
  // A dangling link is refused and not followed.
  fs::create_symlink(root / "elsewhere.md", root / "VORN.md");
  EXPECT_EQ(h.call("create_vorn_md", json_args("dir", root.string())), rejected(std::string(ops::kVornMdExists)));
  // Had the template been written through the link, this file would now exist.
  EXPECT_FALSE(fs::exists(root / "elsewhere.md"));

  // The folder is not created on demand; the system's error is passed on with its number.
  EXPECT_EQ(h.call("create_vorn_md", json_args("dir", (root / "missing").string())),
            rejected("VORN.md 无法创建：No such file or directory (os error 2)"));
  // Neither failure opened a project or started a watcher.
  EXPECT_EQ(h.call("snapshot", "{}"), rejected("no project is open"));
  EXPECT_TRUE(watched.empty());
}

TEST_F(Ops, DesktopStatusCopiesTheStatus) {
  {
    // The guard lives only in this block, so the status is unlocked again before the command reads
    // it.
    auto status = h.state().status.lock();
    ASSERT_TRUE(status.has_value());
    (*status)->startup_ms = 1234;
    (*status)->shortcut_status = ShortcutStatus::error("快捷键被占用");
  }
  EXPECT_EQ(h.call("desktop_status", "{}"),
            ok(R"({"startup_ms":1234,"shortcut_status":{"status":"error","message":"快捷键被占用"}})"));
}

// The comparison is exact and lower case, so VORN.md itself is refused here and a caller must fold
// the case first. An extra suffix, a leading dot or a bare trailing dot does not match either.
TEST(TaskFileNames, ExactlyThree) {
  for (const char* yes : {"vorn", "vorn.md", "vorn.txt"}) EXPECT_TRUE(is_task_file_name(yes)) << yes;
  for (const char* no : {"VORN.md", "vorn.markdown", "vorn.md.bak", ".vorn", "vorn.", "notes.md", ""})
    EXPECT_FALSE(is_task_file_name(no)) << no;
}

}  // namespace
}  // namespace vorn::desktop
