// scan_repository on temporary projects: the answer's JSON, the import
// preview confirmed through apply_rewrite, the refusals, and an import whose
// result would pass the read limit.
#include "desktop/commands/scan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/taskfile/history.hpp"
#include "core/taskfile/parse.hpp"
#include "desktop/commands/board.hpp"
#include "desktop/commands/history.hpp"
#include "platform/json.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::Reply;
using vorn::testing::read_file;
using vorn::testing::TempDir;
using vorn::testing::write_file;

[[maybe_unused]] const auto* const kEnvironment = vorn::testing::add_git_environment({.identity = true, .ceiling = true});

// The existing task is there to be matched by a loose checkbox with nearly the same text. The Done
// heading after the Vorn column marks where imported lines must end.
const std::string kTarget =
    "---\nvorn-spec: 1\ncolumns:\n  - {id: vorn, name: Vorn}\n  - {id: done, name: Done, type: done}\n---\n"
    "\n## Vorn\n\n- [ ] Fix the parser <!--t:aaaaaa-->\n\n## Done\n";

// Fixture for a scan of a real folder. SetUp writes the target file, a test adds its own files
// with put, calls open, and then scans; one test scans before opening on purpose.
class ScanCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path());
    write_file(root / "VORN.md", kTarget);
  }
  // The assertion sits in a helper, so a failure leaves only this function and the test body goes
  // on.
  void open() {
    auto opened = ops::DesktopOps(h.state()).open_project(root.string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }
  // Creates missing parent folders first, since writing src/a.rs needs src to exist. For a file
  // directly in the root this does nothing.
  void put(const std::string& relative, const std::string& text) {
    fs::create_directories((root / relative).parent_path());
    write_file(root / relative, text);
  }
  Reply scan(std::string_view args) { return h.call("scan_repository", args); }
  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. After a parse failure the caller gets a default Value.
  static json::Value parsed(const Reply& reply) {
    EXPECT_TRUE(reply.ok) << reply.text;
    auto doc = json::parse(reply.text);
    EXPECT_TRUE(doc.has_value());
    return doc ? std::move(*doc) : json::Value();
  }

  // Comes before the harness so that the folder is removed only after the harness is gone.
  TempDir dir;
  fs::path root;
  Harness h;
};

TEST_F(ScanCommand, AnswersTheReportInItsKeyOrder) {
  // The second line differs from the target's task in case, in its exclamation mark and in being
  // ticked, yet it counts as the same task. That is the one duplicate in the stats, and only the
  // first line is reported.
  put("notes.md", "- [ ] write docs\n* [x] fix the PARSER!\n");
  put("src/main.ts", "const u = \"http://x\"; // FIXME: fix url\n");
  put("logs/big.log", std::string(3u * 1024 * 1024, 'a'));
  // The PNG signature is eight bytes and 0xFF makes nine. The length is passed explicitly so that
  // the string holds exactly these bytes.
  put("logo.png", std::string("\x89PNG\r\n\x1a\n\xff", 9));
  put("data.json", "{}\n");
  put("vendor/x.ts", "// VORN: vendored\n");
  put(".gitignore", "vendor/\n");
  open();
  const Reply reply = scan(R"({"markdown":true,"comments":true})");
  // The whole reply is compared as text, so the order of keys is fixed as well as their values.
  // Without importInto the rewrite is null.
  EXPECT_EQ(reply, testing::ok(
                       R"({"report":{"loose_checkboxes":[{"path":"notes.md","line":1,"text":"write docs","completed":false}],)"
                       R"("code_comments":[{"path":"src/main.ts","line":1,"marker":"FIXME","text":"fix url"}],)"
                       R"("stats":{"files_scanned":3,"files_skipped":2,"duplicates_filtered":1}},"rewrite":null})"));
}

TEST_F(ScanCommand, OnlyTheTargetAndAReadmeGivesNothingEvenWithAnImport) {
  put("README.md", "# Hello\n");
  open();
  const json::Value doc = parsed(scan(R"({"markdown":true,"comments":true,"importInto":"vorn"})"));
  // Two Markdown files exist but only one is counted as scanned: the target itself is not searched
  // for loose tasks.
  EXPECT_EQ(json::write(*doc.find("report")),
            R"({"loose_checkboxes":[],"code_comments":[],"stats":{"files_scanned":1,"files_skipped":0,"duplicates_filtered":0}})");
  // An import was asked for, but with no findings there is nothing to propose, so the preview is
  // null rather than a rewrite without changes.
  EXPECT_TRUE(doc.find("rewrite")->is_null());
}

TEST_F(ScanCommand, ImportPreviewThenApplyWritesTheTasksWithARestorePoint) {
  put("notes.md", "- [ ] write docs\n");
  // The same comment in two files gives two findings. Duplicates are filtered against the tasks in
  // the target, not between findings, and the count of two further down depends on that.
  put("src/a.rs", "// HACK: same text\n");
  put("src/b.rs", "// HACK: same text\n");
  open();
  const json::Value doc = parsed(scan(R"({"markdown":true,"comments":true,"importInto":"vorn"})"));
  const json::Value* rewrite = doc.find("rewrite");
  ASSERT_TRUE(rewrite != nullptr && rewrite->is_object());
  const std::string proposed = *rewrite->find("proposed")->as_string();
  // The hash belongs to the file as it was read for the preview. It is handed back on applying, so
  // a change in between can be noticed.
  EXPECT_EQ(*rewrite->find("base_hash")->as_string(), ops::base_hash(kTarget));
  // Three tasks with their notes, and one more blank line before the next heading.
  EXPECT_EQ(rewrite->find("diff")->find("added")->as_u64(), 7u);
  EXPECT_EQ(read_file(root / "VORN.md"), kTarget);  // the preview writes nothing

  // Both values are written out again as JSON, which brings their quotes and escapes along, so the
  // placeholders have no quotes around them.
  const Reply applied = h.call(
      "apply_rewrite", fmt::format(R"({{"proposed":{},"baseHash":{},"op":"scan-import"}})",
                                   json::write(*rewrite->find("proposed")), json::write(*rewrite->find("base_hash"))));
  ASSERT_TRUE(applied.ok) << applied.text;
  const std::string written = read_file(root / "VORN.md");
  EXPECT_EQ(written, proposed);
  auto after = parse::parse_file(root / "VORN.md");
  ASSERT_TRUE(after.has_value()) << after.error().display();
  std::size_t hacks = 0;
  for (const model::Task& task : after->tasks) {
    // Compares only the start of the body because the import adds more after the comment's text.
    if (task.body.starts_with("same text")) {
      ++hacks;
      EXPECT_EQ(task.column, std::optional<std::string>("vorn"));
    }
  }
  EXPECT_EQ(hacks, 2u);
  // Being before the Done heading shows that the tag landed in the Vorn section. If the tag were
  // absent, find would give npos, the largest value, and the check would fail.
  EXPECT_LT(written.find("#scan-md"), written.find("## Done"));
  // Applying must leave a history entry for the file, and its operation name is the op passed in
  // the call.
  auto entries = history::History{history::history_dir(root / "VORN.md")}.entries_for(root / "VORN.md");
  ASSERT_TRUE(entries.has_value());
  ASSERT_FALSE(entries->empty());
  EXPECT_EQ(entries->back().op, "scan-import");

  // A second scan knows the imported tasks now.
  const json::Value again = parsed(scan(R"({"markdown":true,"comments":true})"));
  // All three findings now match tasks in the target, so each is filtered and a repeated import
  // would not add them twice.
  EXPECT_EQ(json::write(*again.find("report")->find("stats")),
            R"({"files_scanned":3,"files_skipped":0,"duplicates_filtered":3})");
}

TEST_F(ScanCommand, AStalePreviewIsRefusedByTheBaseHash) {
  put("notes.md", "- [ ] write docs\n");
  open();
  const json::Value doc = parsed(scan(R"({"markdown":true,"comments":false,"importInto":"vorn"})"));
  const json::Value* rewrite = doc.find("rewrite");
  ASSERT_TRUE(rewrite->is_object());
  // One extra newline after the preview is enough to change the hash. The refusal must also leave
  // this newer text alone, as the last check shows.
  write_file(root / "VORN.md", kTarget + "\n");
  const Reply applied = h.call(
      "apply_rewrite", fmt::format(R"({{"proposed":{},"baseHash":{},"op":"scan-import"}})",
                                   json::write(*rewrite->find("proposed")), json::write(*rewrite->find("base_hash"))));
  EXPECT_EQ(applied, testing::rejected("optimistic lock failed: file changed since it was read; rebase required"));
  EXPECT_EQ(read_file(root / "VORN.md"), kTarget + "\n");
}

TEST_F(ScanCommand, AnImportPastTheReadLimitIsRefused) {
  // The target just under the limit: the new lines would carry it over.
  std::string big = kTarget;
  while (big.size() < 2u * 1024 * 1024 - 200) big += "<!-- padding padding padding padding padding padding padding -->\n";
  write_file(root / "VORN.md", big);
  put("src/a.rs", "// FIXME: one more task line with a long enough text to cross the limit of the file\n"
                  "// HACK: and another one so the note lines add up past it as well\n");
  open();
  // The size of the result is checked when the preview is made, so the user is refused before
  // there is anything to apply.
  EXPECT_EQ(scan(R"({"markdown":true,"comments":true,"importInto":"vorn"})"),
            testing::rejected("operation would create an invalid task line: source would exceed 2 MiB read limit"));
  // Without the import the same scan is answered.
  EXPECT_TRUE(scan(R"({"markdown":true,"comments":true})").ok);
}

TEST_F(ScanCommand, RefusalsBeforeAnyWalk) {
  EXPECT_EQ(scan(R"({"markdown":true,"comments":true})"), testing::rejected("no project is open"));
  // Still no project is open, yet the answer names the missing argument: arguments are checked
  // before the project. The same holds for the wrong type below.
  const Reply missing = scan(R"({"comments":true})");
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.text.starts_with("invalid args `markdown` for command `scan_repository`: ")) << missing.text;
  const Reply wrong = scan(R"({"markdown":true,"comments":"yes"})");
  EXPECT_TRUE(wrong.text.starts_with("invalid args `comments` for command `scan_repository`: ")) << wrong.text;
  open();
  // With a project open and good arguments, the source path is the next thing that can be refused.
  const Reply source = scan(R"({"markdown":true,"comments":true,"sourcePath":"missing.md"})");
  EXPECT_FALSE(source.ok);
  EXPECT_TRUE(source.text.starts_with("operation would create an invalid task line: ")) << source.text;
}

}  // namespace
}  // namespace vorn::desktop
