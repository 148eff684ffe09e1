// The adoption and column setup commands through the dispatcher: arguments,
// the project guards, the preview JSON, and a stale base hash that writes
// nothing and takes no restore point.
#include "desktop/commands/sources.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/board/project.hpp"
#include "core/taskfile/history.hpp"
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

// The variable exists for its initializer, which registers the git environment during static
// initialization, before the tests run. Nothing reads the pointer afterwards, hence maybe_unused.
[[maybe_unused]] const auto* const kEnvironment = vorn::testing::add_git_environment({.identity = false});

// Neither task carries an id marker, so adoption has something to add. kManaged already has the
// front matter and one marked task, which is what column setup starts from.
const std::string kList = "# Chores\n- [ ] sweep\n- [x] dust\n";
const std::string kManaged = "---\nvorn-spec: 1\n---\n## Doing\n- [ ] a <!--t:aaaaaa-->\n";
const std::string kOptimistic = "optimistic lock failed: file changed since it was read; rebase required";

// Values are raw JSON, so null, false or a whole object can be passed as they are, and strings
// must go through json_text first. For example, {{"loose", "null"}} becomes {"loose":null}, not
// the text "null".
std::string args(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out = "{";
  for (const auto& [key, raw] : fields) {
    // A length above 1 means a field already follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ',';
    json::append_quoted(out, key);
    out += ':';
    out += raw;
  }
  return out + "}";
}
std::string json_text(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

class SourceCommands : public ::testing::Test {
 protected:
  void open_project() {
    // The temporary folder may be reached through a symlink. Resolving it first matters because
    // the column guard compares project paths as exact text.
    root = fs::canonical(dir.path());
    fs::create_directories(root / "chores");
    write_file(root / "chores" / "VORN.md", kList);
    write_file(root / "VORN.md", kManaged);
    // The project is opened on the harness's own state, which is where commands sent through
    // h.call later find it.
    auto opened = ops::DesktopOps(h.state()).open_project(root.string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }
  // `relative` is taken from the project root, so the list in chores and the board at the top are
  // counted separately.
  std::size_t restore_points(const std::string& relative) const {
    const fs::path path = root / relative;
    return history::History{history::history_dir(path)}.entries_for(path)->size();
  }

  // The harness is declared after the folder and so is destroyed first, while the project files
  // still exist.
  TempDir dir;
  fs::path root;
  Harness h;
};

TEST_F(SourceCommands, AdoptPreviewAndApply) {
  open_project();
  // The expected hash and text come from the core functions, so the test checks that the command
  // passes on their results unchanged.
  const std::string hash = project::content_revision(kList);
  const std::string proposed = project::backfill_ids(kList, false).value();
  const Reply preview = h.call("preview_adopt", args({{"sourcePath", json_text("chores/VORN.md")}}));
  ASSERT_TRUE(preview.ok) << preview.text;
  // Only the start and the end of the answer are compared; the hunks in between are left open.
  // Doubled braces in the format strings print as single ones.
  EXPECT_TRUE(preview.text.starts_with(
      fmt::format(R"({{"source_path":"chores/VORN.md","base_hash":"{}","diff":{{"hunks":[)", hash)))
      << preview.text;
  // Five lines added and two removed is a net gain of three, so the three-line list becomes six
  // lines.
  EXPECT_TRUE(preview.text.ends_with(fmt::format(R"("added":5,"removed":2}},"proposed":{}}})", json_text(proposed))))
      << preview.text;
  // An absent, null or false `loose` is the same preview.
  EXPECT_EQ(h.call("preview_adopt", args({{"sourcePath", json_text("chores/VORN.md")}, {"loose", "null"}})), preview);
  EXPECT_EQ(h.call("preview_adopt", args({{"sourcePath", json_text("chores/VORN.md")}, {"loose", "false"}})), preview);

  // The project guard compares paths component by component; a trailing
  // slash is the same project.
  EXPECT_EQ(h.call("apply_adopt", args({{"sourcePath", json_text("chores/VORN.md")},
                                        {"baseHash", json_text(hash)},
                                        {"projectPath", json_text("/elsewhere")}})),
            rejected(std::string(kAdoptProjectChanged)));
  // A stale hash: refused, nothing written, no restore point.
  EXPECT_EQ(h.call("apply_adopt", args({{"sourcePath", json_text("chores/VORN.md")},
                                        {"baseHash", json_text(project::content_revision("old"))}})),
            rejected(kOptimistic));
  EXPECT_EQ(read_file(root / "chores" / "VORN.md"), kList);
  EXPECT_EQ(restore_points("chores/VORN.md"), 0u);

  const Reply applied = h.call("apply_adopt", args({{"sourcePath", json_text("chores/VORN.md")},
                                                    {"baseHash", json_text(hash)},
                                                    {"projectPath", json_text(root.string() + "/")},
                                                    {"loose", "null"}}));
  ASSERT_TRUE(applied.ok) << applied.text;
  EXPECT_TRUE(applied.text.starts_with(R"({"project_path":)")) << applied.text;
  // The file must match the previewed text byte for byte, so what the user approved is what gets
  // written.
  EXPECT_EQ(read_file(root / "chores" / "VORN.md"), proposed);
  EXPECT_EQ(restore_points("chores/VORN.md"), 1u);
}

TEST_F(SourceCommands, ColumnSetupGuardsAndFlow) {
  const std::string changed(ops::kColumnProjectChanged);
  // Before any project is open: the column setup text, not a no-project text.
  EXPECT_EQ(h.call("column_setup_options", args({{"sourcePath", json_text("VORN.md")},
                                                 {"expectedProjectPath", json_text("/p")}})),
            rejected(changed));
  // Opened only now, because the check above needs a harness with no project.
  open_project();
  // Exact text only: a trailing slash is another project here.
  EXPECT_EQ(h.call("column_setup_options", args({{"sourcePath", json_text("VORN.md")},
                                                 {"expectedProjectPath", json_text(root.string() + "/")}})),
            rejected(changed));

  const std::string hash = project::content_revision(kManaged);
  EXPECT_EQ(h.call("column_setup_options", args({{"sourcePath", json_text("VORN.md")},
                                                 {"expectedProjectPath", json_text(root.string())}})),
            ok(fmt::format(R"({{"source_path":"VORN.md","base_hash":"{}","headings":[)"
                           R"({{"name":"Doing","line":4,"selectable":true,"reason":null}}],"configured":false}})",
                           hash)));

  // The preview echoes the selection and is compared as text, so the key order here matters. The
  // task id is the one in kManaged's marker.
  const std::string selection = R"({"mode":"defaults_and_start","task_id":"aaaaaa"})";
  const Reply preview = h.call("preview_columns", args({{"sourcePath", json_text("VORN.md")},
                                                        {"selection", selection},
                                                        {"expectedProjectPath", json_text(root.string())}}));
  ASSERT_TRUE(preview.ok) << preview.text;
  EXPECT_TRUE(preview.text.starts_with(fmt::format(
      R"({{"source_path":"VORN.md","base_hash":"{}","selection":{},"columns":[{{"id":"vorn","name":"待办","done":false,"created":true}},)",
      hash, selection)))
      << preview.text;
  // Another mode against the same unchanged file: previewing writes nothing, so the first preview
  // does not affect it.
  const Reply existing = h.call("preview_columns", args({{"sourcePath", json_text("VORN.md")},
                                                         {"selection", R"({"mode":"existing","headings":[{"name":"Doing","done":true}]})"},
                                                         {"expectedProjectPath", json_text(root.string())}}));
  ASSERT_TRUE(existing.ok) << existing.text;
  EXPECT_NE(existing.text.find(R"("selection":{"mode":"existing","headings":[{"name":"Doing","done":true}]})"),
            std::string::npos);

  // The source changed after the preview: refused, nothing written.
  const std::string edited = kManaged + "- [ ] b <!--t:bbbbbb-->\n";
  write_file(root / "VORN.md", edited);
  EXPECT_EQ(h.call("apply_columns", args({{"sourcePath", json_text("VORN.md")},
                                          {"baseHash", json_text(hash)},
                                          {"selection", selection},
                                          {"expectedProjectPath", json_text(root.string())}})),
            rejected(kOptimistic));
  EXPECT_EQ(read_file(root / "VORN.md"), edited);
  EXPECT_EQ(restore_points("VORN.md"), 0u);

  // Putting the original bytes back makes the earlier hash valid again, since the check is on
  // content and not on modification time.
  write_file(root / "VORN.md", kManaged);
  const Reply applied = h.call("apply_columns", args({{"sourcePath", json_text("VORN.md")},
                                                      {"baseHash", json_text(hash)},
                                                      {"selection", selection},
                                                      {"expectedProjectPath", json_text(root.string())}}));
  ASSERT_TRUE(applied.ok) << applied.text;
  // The new columns go above vorn-spec, and the chosen task moves from Doing to the in-progress
  // column. The old Doing heading stays behind, empty.
  EXPECT_EQ(read_file(root / "VORN.md"),
            "---\ncolumns:\n  - {id: vorn, name: \"待办\"}\n  - {id: doing, name: \"进行中\"}\n"
            "  - {id: done, name: \"已完成\", type: done}\nvorn-spec: 1\n---\n## Doing\n\n## 待办\n\n"
            "## 进行中\n- [ ] a <!--t:aaaaaa-->\n\n## 已完成\n\n");
  // One in total, so the refused attempt before it left none behind.
  EXPECT_EQ(restore_points("VORN.md"), 1u);
}

}  // namespace
}  // namespace vorn::desktop
