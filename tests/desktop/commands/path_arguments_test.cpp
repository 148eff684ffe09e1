// Path arguments, for every command that takes one, through the dispatcher:
// a NUL character is refused with the path's I/O error before anything is
// read, opened or written (nothing is cut at the NUL), and a path that must
// be absolute is refused when it is not. Free text keeps its NUL.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/reading/store.hpp"
#include "core/workspace/store.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/external.hpp"
#include "desktop/reading/state.hpp"
#include "desktop/shell/state.hpp"
#include "platform/json.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::rejected;
using testing::Replies;
using testing::Reply;
using vorn::testing::entry_names;
using vorn::testing::TempDir;
using vorn::testing::write_file;

constexpr std::string_view kTasks =
    "---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n---\n\n## Todo\n\n- [ ] one <!--t:aaaaaa-->\n";

// The refusal of a path the file system cannot take as sent.
Reply refused_path(std::string_view path) {
  return rejected(fmt::format("I/O error for {}: Invalid argument (os error 22)", path));
}

// Every state a path command may borrow: a project backend, a reading store
// and a registry in temporary folders, and an opener that only records.
class PathArguments : public ::testing::Test {
 protected:
  PathArguments() {
    registry_.emplace<AppState>(default_project_backend(), std::nullopt, std::nullopt);
    registry_.emplace<reading::ReadingState>(reading::ReadingStore(store_dir_.path() / "reading"));
    registry_.emplace<workspace::WorkspaceState>(workspace::WorkspaceState{workspace::WorkspaceStore(store_dir_.path() / "ws")});
    registry_.emplace<ExternalOpener>(ExternalOpener{[this](const std::string& target) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      opened_.push_back(target);
      return {};
    }});
    registry_.freeze();
    runtime::Runtime::Options options;
    options.keep_alive = std::chrono::milliseconds(200);
    runtime_ = std::make_unique<runtime::Runtime>(options);
    env_ = CommandEnv::from_registry(registry_, AppLink(), runtime_.get());

    root_ = fs::canonical(work_.path());
    fs::create_directories(root_ / "proj");
    write_file(root_ / "proj" / "VORN.md", kTasks);
    fs::create_directories(root_ / "x");
    write_file(root_ / "secret", "the secret\n");
  }

  Reply call(std::string_view name, std::string_view args) {
    Replies replies;
    EXPECT_TRUE(commands().dispatch(env_, name, Payload::parse(args), replies.responder())) << name;
    return replies.wait(1).at(0);
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::string workspace_id() {
    const Reply made = call("workspace_create", R"({"name":"w","description":""})");
    EXPECT_TRUE(made.ok) << made.text;
    auto doc = json::parse(made.text);
    return doc && doc->find("id") ? *doc->find("id")->as_string() : std::string();
  }
  std::size_t articles() { return registry_.get<reading::ReadingState>()->store()->list()->size(); }

  TempDir store_dir_;
  TempDir work_;
  fs::path root_;
  testing::AnswerLoop loop_;
  shell::StateRegistry registry_;
  std::unique_ptr<runtime::Runtime> runtime_;
  CommandEnv env_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

struct PathCase {
  std::string command;
  std::string args;  // JSON text
  std::string path;  // as the refusal names it
};

// Each path is cut by a NUL after a part that exists: acting on the part
// before the NUL would open, read or write something.
TEST_F(PathArguments, ANulIsRefusedBeforeAnythingIsTouched) {
  const std::string ws = workspace_id();
  const std::string d = root_.string();
  const std::string nul = "\\u0000";
  const std::string intent = R"({"type":"set_body","id":"aaaaaa","body":"x"})";
  const std::vector<PathCase> cases = {
      {"open_project", fmt::format(R"({{"path":"{}/proj{}/VORN.md"}})", d, nul), d + "/proj\0/VORN.md"s},
      {"create_vorn_md", fmt::format(R"({{"dir":"{}/x{}y"}})", d, nul), d + "/x\0y"s},
      {"open_exported_file", fmt::format(R"({{"path":"{}/secret{}.md"}})", d, nul), d + "/secret\0.md"s},
      {"open_exported_dir", fmt::format(R"({{"path":"{}/x{}y"}})", d, nul), d + "/x\0y"s},
      {"reading_import_file", fmt::format(R"({{"path":"{}/secret{}.html"}})", d, nul), d + "/secret\0.html"s},
      {"reading_export_article", fmt::format(R"({{"id":"r1","format":"html","dir":"{}/x{}y"}})", d, nul),
       d + "/x\0y"s},
      {"workspace_add_project", fmt::format(R"({{"workspaceId":"{}","path":"{}/proj{}x"}})", ws, d, nul),
       d + "/proj\0x"s},
      {"workspace_relink_project", fmt::format(R"({{"projectId":"p1","path":"{}/proj{}x"}})", d, nul),
       d + "/proj\0x"s},
      // Paths inside the open project, and the project path of a guarded write.
      {"project_snapshot", fmt::format(R"({{"sourcePath":"VORN.md{}x"}})", nul), "VORN.md\0x"s},
      {"project_snapshot", fmt::format(R"({{"looseSources":["VORN.md","a{}b"]}})", nul), "a\0b"s},
      {"project_mutate", fmt::format(R"({{"intent":{},"projectPath":"{}/proj{}"}})", intent, d, nul),
       d + "/proj\0"s},
      {"history_list", fmt::format(R"({{"sourcePath":"VORN.md{}"}})", nul), "VORN.md\0"s},
      {"history_preview", fmt::format(R"({{"version":1,"sourcePath":"VORN.md{}"}})", nul), "VORN.md\0"s},
      {"apply_rewrite", fmt::format(R"({{"proposed":"","baseHash":"","op":"restore","sourcePath":"VORN.md{}"}})", nul),
       "VORN.md\0"s},
      {"preview_adopt", fmt::format(R"({{"sourcePath":"VORN.md{}"}})", nul), "VORN.md\0"s},
      {"apply_adopt", fmt::format(R"({{"sourcePath":"VORN.md","baseHash":"0","projectPath":"{}/proj{}"}})", d, nul),
       d + "/proj\0"s},
      {"column_setup_options", fmt::format(R"({{"sourcePath":"VORN.md{}","expectedProjectPath":"{}"}})", nul, d),
       "VORN.md\0"s},
      {"preview_columns", fmt::format(R"({{"sourcePath":"VORN.md{}"}})", nul), "VORN.md\0"s},
      {"apply_columns", fmt::format(R"({{"sourcePath":"VORN.md{}"}})", nul), "VORN.md\0"s},
      {"column_setup_options", fmt::format(R"({{"sourcePath":"VORN.md","expectedProjectPath":"{}/proj{}"}})", d, nul),
       d + "/proj\0"s},
      {"scan_repository", fmt::format(R"({{"markdown":true,"comments":true,"sourcePath":"VORN.md{}"}})", nul),
       "VORN.md\0"s},
      {"alignment_review", fmt::format(R"({{"raw":"{{}}","sourcePath":"VORN.md{}"}})", nul), "VORN.md\0"s},
      {"capture_triage", fmt::format(R"({{"id":"r1","sourcePath":"VORN.md{}"}})", nul), "VORN.md\0"s},
      {"ai_to_task", fmt::format(R"({{"source":"s","session":"t","projectPath":"{}/proj{}"}})", d, nul),
       d + "/proj\0"s},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(call(c.command, c.args), refused_path(c.path)) << c.command << " " << c.args;
  }
  // Nothing was opened, written, imported or registered.
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(entry_names(root_ / "x"), std::vector<std::string>{});
  EXPECT_EQ(articles(), 0u);
  EXPECT_EQ(call("workspace_list", "{}").text.find("root_path"), std::string::npos);
  EXPECT_EQ(call("snapshot", "{}"), rejected("no project is open"));
}

// The process's working folder means nothing to the front end: a path that
// must name a place on its own is refused when it is relative or empty.
TEST_F(PathArguments, APathThatMustBeAbsoluteIsRefusedWhenItIsNot) {
  const std::string ws = workspace_id();
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  write_file(root_ / "page.md", "# page\n");
  const std::vector<PathCase> cases = {
      {"create_vorn_md", R"({"dir":""})", ""},
      {"create_vorn_md", R"({"dir":"x"})", "x"},
      {"open_project", R"({"path":"proj"})", "proj"},
      {"open_exported_file", R"({"path":"page.md"})", "page.md"},
      {"open_exported_dir", R"({"path":"."})", "."},
      {"reading_import_file", R"({"path":"secret"})", "secret"},
      {"reading_export_article", R"({"id":"r1","format":"markdown","dir":"x"})", "x"},
      {"workspace_add_project", fmt::format(R"({{"workspaceId":"{}","path":"proj"}})", ws), "proj"},
      {"workspace_relink_project", R"({"projectId":"p1","path":"proj"})", "proj"},
  };
  for (const PathCase& c : cases) EXPECT_EQ(call(c.command, c.args), refused_path(c.path)) << c.command << " " << c.args;
  // A blank folder for an export keeps its own text.
  EXPECT_EQ(call("reading_export_article", R"({"id":"r1","format":"markdown","dir":"  "})"), rejected("保存目录为空"));
  fs::current_path(before);

  EXPECT_FALSE(fs::exists(root_ / "VORN.md"));
  EXPECT_EQ(entry_names(root_ / "x"), std::vector<std::string>{});
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(articles(), 0u);
  EXPECT_EQ(call("snapshot", "{}"), rejected("no project is open"));
}

// Text that never names a file keeps its NUL.
TEST_F(PathArguments, FreeTextWithANulIsNotAPath) {
  const Reply made = call("workspace_create", R"({"name":"a\u0000b","description":"c\u0000d"})");
  ASSERT_TRUE(made.ok) << made.text;
  EXPECT_NE(made.text.find(R"("name":"a\u0000b","description":"c\u0000d")"), std::string::npos) << made.text;
}

}  // namespace
}  // namespace vorn::desktop
