// The history and rewrite commands on a temporary project whose history
// index lists versions out of order beside an orphan blob: listing, previews,
// restores, the base-hash check, and a write whose board cannot be built
// afterwards.
#include "desktop/commands/history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/taskfile/history.hpp"
#include "core/taskfile/lock.hpp"
#include "desktop/commands/board.hpp"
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

[[maybe_unused]] const auto* const kEnvironment = vorn::testing::add_git_environment({.identity = false});

const std::string kV1 = "---\nvorn-spec: 1\n---\n- [ ] first <!--t:aaaaaa-->\n";
const std::string kV2 = "---\nvorn-spec: 1\n---\n- [ ] first <!--t:aaaaaa-->\n- [ ] second <!--t:bbbbbb-->\n";
const std::string kNow = "---\nvorn-spec: 1\n---\n- [x] first <!--t:aaaaaa-->\n- [ ] second <!--t:bbbbbb-->\n";
const std::string kOther = "---\nvorn-spec: 1\n---\n- [ ] other <!--t:cccccc-->\n";
const std::string kOptimistic = "optimistic lock failed: file changed since it was read; rebase required";

std::string json_text(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

TEST(BaseHash, SipHashOfTheTextAndOneFfByte) {
  EXPECT_EQ(ops::base_hash(""), "30406ea523c53def");
  EXPECT_EQ(ops::base_hash("abc"), "ef09e0f4895a251d");
  EXPECT_NE(ops::base_hash("abc\xFF"), ops::base_hash("abc"));
}

class HistoryCommands : public ::testing::Test {
 protected:
  // VORN.md and OTHER.md share one history folder; the index lists version 2
  // before 1, version 3 belongs to OTHER.md and v000009.snap has no index line.
  void SetUp() override {
    root = fs::canonical(dir.path());
    write_file(root / "VORN.md", kNow);
    write_file(root / "OTHER.md", kOther);
    const fs::path folder = history::history_dir(root / "VORN.md");
    fs::create_directories(folder);
    write_file(folder / "v000001.snap", kV1);
    write_file(folder / "v000002.snap", kV2);
    write_file(folder / "v000003.snap", kOther);
    write_file(folder / "v000009.snap", "orphan");
    std::string index;
    for (const history::HistoryEntry& e : {
             history::HistoryEntry{2, "2025-03-02T10:00:00+08:00", "VORN.md", "edit", kV2.size(), "v000002.snap"},
             history::HistoryEntry{1, "2025-03-01T10:00:00+08:00", "VORN.md", "add", kV1.size(), "v000001.snap"},
             history::HistoryEntry{3, "2025-03-03T10:00:00+08:00", "OTHER.md", "add", kOther.size(), "v000003.snap"},
         }) {
      index += history::to_json(e).value() + "\n";
    }
    write_file(folder / "index.jsonl", index);
    auto opened = ops::DesktopOps(h.state()).open_project(root.string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }

  Reply preview(std::uint64_t version, std::string_view source = "VORN.md") {
    return h.call("history_preview", fmt::format(R"({{"version":{},"sourcePath":{}}})", version, json_text(source)));
  }
  Reply rewrite(std::string_view proposed, std::string_view hash, std::string_view op,
                std::string_view extra = "") {
    return h.call("apply_rewrite", fmt::format(R"({{"proposed":{},"baseHash":{},"op":{},"sourcePath":"VORN.md"{}}})",
                                               json_text(proposed), json_text(hash), json_text(op), extra));
  }
  std::vector<history::HistoryEntry> entries(std::string_view file = "VORN.md") const {
    return history::History{history::history_dir(root / file)}.entries_for(root / file).value();
  }

  TempDir dir;
  fs::path root;
  Harness h;
};

TEST_F(HistoryCommands, ListNewestFirstPerFile) {
  const auto line = [](std::uint64_t v, std::string_view at, std::string_view file, std::string_view op,
                       std::size_t bytes) {
    return fmt::format(R"({{"version":{},"at":"{}","file":"{}","op":"{}","bytes":{},"blob":"v{:06}.snap"}})", v, at,
                       file, op, bytes, v);
  };
  EXPECT_EQ(h.call("history_list", R"({"sourcePath":"VORN.md"})"),
            ok(fmt::format("[{},{}]", line(2, "2025-03-02T10:00:00+08:00", "VORN.md", "edit", kV2.size()),
                           line(1, "2025-03-01T10:00:00+08:00", "VORN.md", "add", kV1.size()))));
  EXPECT_EQ(h.call("history_list", R"({"sourcePath":"OTHER.md"})"),
            ok(fmt::format("[{}]", line(3, "2025-03-03T10:00:00+08:00", "OTHER.md", "add", kOther.size()))));
  fs::remove(history::history_dir(root / "VORN.md") / "index.jsonl");
  EXPECT_EQ(h.call("history_list", R"({"sourcePath":"VORN.md"})"), ok("[]"));
}

TEST_F(HistoryCommands, PreviewShowsTheRestorePointAgainstTheFile) {
  // Version 3 is the other file's, 9 is only an orphan blob, 0 never exists.
  for (std::uint64_t version : {0, 3, 9}) {
    EXPECT_EQ(preview(version), rejected(fmt::format("history version {} not found", version)));
  }
  EXPECT_FALSE(h.call("history_preview", R"({"version":"1","sourcePath":"VORN.md"})").ok);
  EXPECT_FALSE(h.call("history_preview", R"({"version":-1,"sourcePath":"VORN.md"})").ok);

  const Reply one = preview(1);
  ASSERT_TRUE(one.ok) << one.text;
  // Left is the restore point, right the current file.
  EXPECT_EQ(one.text, fmt::format(R"({{"diff":{{"hunks":[)"
                                  R"({{"left_line":1,"right_line":1,"kind":"context","text":"---"}},)"
                                  R"({{"left_line":2,"right_line":2,"kind":"context","text":"vorn-spec: 1"}},)"
                                  R"({{"left_line":3,"right_line":3,"kind":"context","text":"---"}},)"
                                  R"({{"left_line":4,"right_line":null,"kind":"removed","text":"- [ ] first <!--t:aaaaaa-->"}},)"
                                  R"({{"left_line":null,"right_line":4,"kind":"added","text":"- [x] first <!--t:aaaaaa-->"}},)"
                                  R"({{"left_line":null,"right_line":5,"kind":"added","text":"- [ ] second <!--t:bbbbbb-->"}}],)"
                                  R"("added":2,"removed":1}},"proposed":{},"base_hash":"{}"}})",
                                  json_text(kV1), ops::base_hash(kNow)));
}

TEST_F(HistoryCommands, RestoreWritesWithARestorePoint) {
  // A stale fingerprint: nothing written, no restore point.
  EXPECT_EQ(rewrite(kV1, ops::base_hash(kV2), "restore"), rejected(kOptimistic));
  EXPECT_EQ(read_file(root / "VORN.md"), kNow);
  EXPECT_EQ(entries().size(), 2u);

  // Another project shown in the front end.
  EXPECT_EQ(rewrite(kV1, ops::base_hash(kNow), "restore", R"(,"projectPath":"/elsewhere")"),
            rejected(std::string(kRewriteProjectChanged)));
  // Not a task file: the parse error, nothing written.
  EXPECT_EQ(rewrite("- [ ] no frontmatter\n", ops::base_hash(kNow), "restore"),
            rejected("not a VORN.md task file: missing frontmatter with vorn-spec: 1"));
  // The same text: no write and no restore point, the board is the answer.
  const Reply same = rewrite(kNow, ops::base_hash(kNow), "restore");
  ASSERT_TRUE(same.ok) << same.text;
  EXPECT_EQ(entries().size(), 2u);

  const Reply restored =
      rewrite(kV1, ops::base_hash(kNow), "restore", fmt::format(R"(,"projectPath":{})", json_text(root.string() + "/")));
  ASSERT_TRUE(restored.ok) << restored.text;
  EXPECT_EQ(read_file(root / "VORN.md"), kV1);
  const auto after = entries();
  ASSERT_EQ(after.size(), 3u);
  // The next number passes the orphan blob's; the restore point holds the text before.
  EXPECT_EQ(after.back().version, 10u);
  EXPECT_EQ(after.back().op, "restore");
  EXPECT_EQ(history::History{history::history_dir(root / "VORN.md")}.read(10).value(), kNow);
  EXPECT_EQ(entries("OTHER.md").size(), 1u);
}

TEST_F(HistoryCommands, UnmanagedSourceIsRefused) {
  fs::create_directories(root / "loose");
  write_file(root / "loose" / "VORN.md", "- [ ] plain\n");
  const Reply refused = h.call("apply_rewrite", fmt::format(R"({{"proposed":{},"baseHash":{},"op":"restore","sourcePath":"loose/VORN.md"}})",
                                                            json_text(kV1), json_text(ops::base_hash("- [ ] plain\n"))));
  EXPECT_EQ(refused, rejected("operation would create an invalid task line: source is read-only; adopt it before writing"));
  EXPECT_EQ(read_file(root / "loose" / "VORN.md"), "- [ ] plain\n");
}

// The project folder is moved and a link put in its place while the rewrite
// waits for the file lock: the write goes through (the path still leads to
// the file), but the board of a project reached through a link is refused.
// The command answers with that refusal, and the file did change.
TEST_F(HistoryCommands, WriteThatCannotBuildTheBoardStillChangedTheFile) {
  const fs::path moved = root.parent_path() / (root.filename().string() + "-moved");
  std::optional<lock::FileLockGuard> held;
  {
    auto taken = lock::LockedWriter(root / "VORN.md", std::chrono::seconds(2)).lock();
    ASSERT_TRUE(taken.has_value());
    held.emplace(std::move(*taken));
  }
  std::thread swap([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    fs::rename(root, moved);
    fs::create_directory_symlink(moved, root);
    held.reset();
  });
  const Reply answer = rewrite(kV1, ops::base_hash(kNow), "restore");
  swap.join();
  EXPECT_EQ(answer, rejected("operation would create an invalid task line: symlink components are not allowed"));
  EXPECT_EQ(read_file(moved / "VORN.md"), kV1);
  fs::remove(root);
  fs::rename(moved, root);
}

}  // namespace
}  // namespace vorn::desktop
