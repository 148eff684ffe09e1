// The registry commands driven through the test transport, with the registry
// in a temporary folder named by VORN_WORKSPACE_STORE.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/commands/workspace.hpp"
#include "desktop/shell/state.hpp"
#include "platform/json.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/desktop/transport_process.hpp"
#include "tests/support/env_var.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn {
namespace {

using testing::EnvVar;

// Each block holds its own EnvVar objects, so the settings of one case end before the next begins.
TEST(WorkspaceStartup, StoreFromTheVariableElseHomeElseNone) {
  {
    EnvVar store("VORN_WORKSPACE_STORE", "/somewhere/registry");
    // Only the path is compared, so the folder need not exist on the machine running the test.
    EXPECT_EQ(desktop::startup_workspace_state().store->dir(), "/somewhere/registry");
  }
  {
    // An empty variable counts as unset: the store falls back to .vorn/workspace under HOME
    // instead of using an empty path.
    EnvVar store("VORN_WORKSPACE_STORE", "");
    EnvVar home("HOME", "/home/someone");
    EXPECT_EQ(desktop::startup_workspace_state().store->dir(), "/home/someone/.vorn/workspace");
  }
  // A null value stands for a variable that is not set at all. With HOME gone too there is nowhere
  // left to put the store, and startup reports that on stderr and carries on without one.
  EnvVar store("VORN_WORKSPACE_STORE", nullptr);
  EnvVar home("HOME", nullptr);
  ::testing::internal::CaptureStderr();
  const workspace::WorkspaceState none = desktop::startup_workspace_state();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "workspace store unavailable: could not resolve the current user's home directory\n");
  EXPECT_FALSE(none.store.has_value());
}

TEST(WorkspaceStartup, WithoutAStoreCommandsDecodeFirstThenRefuse) {
  desktop::testing::AnswerLoop loop;
  shell::StateRegistry registry;
  // A default-constructed state has no store. It is registered all the same, so the commands find
  // the state and refuse because of what it lacks.
  registry.emplace<workspace::WorkspaceState>();
  registry.freeze();
  const desktop::CommandEnv env = desktop::CommandEnv::from_registry(registry, desktop::AppLink());
  auto call = [&](std::string_view name, std::string_view args) {
    // Fresh replies for each call make at(0) the answer to that call and not to an earlier one.
    desktop::testing::Replies replies;
    EXPECT_TRUE(desktop::commands().dispatch(env, name, desktop::Payload::parse(args), replies.responder()));
    return replies.wait(1).at(0);
  };
  const std::string unavailable = "工作空间注册表不可用：无法确定用户主目录";
  // The arguments are complete for each command, so decoding succeeds and the missing store is
  // what gets reported. The profile is given as an array of its nine fields in order.
  for (auto [name, args] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"workspace_list", "{}"},
           {"workspace_rename", R"({"id":"a","name":"b"})"},
           {"project_profile_set", R"({"projectId":"a","profile":["","","",[],"","","","",0]})"},
           {"environment_scan", R"({"projectId":"a"})"}}) {
    EXPECT_EQ(call(name, args), desktop::testing::rejected(unavailable)) << name;
  }
  // Here `name` is missing and so is the store. The argument error wins, which shows that decoding
  // happens before the store is looked at.
  EXPECT_EQ(call("workspace_rename", R"({"id":"a"})"),
            desktop::testing::rejected(
                "invalid args `name` for command `workspace_rename`: command workspace_rename missing required key name"));
}

#ifdef VORN_TEST_TRANSPORT_EXE

namespace fs = std::filesystem;
using testing::Reply;
using testing::TempDir;
using testing::write_file;

// The result includes its surrounding quotes, so the format strings below use a bare {} where a
// JSON string belongs.
std::string jq(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

class WorkspaceCommands : public ::testing::Test {
 protected:
  // The transport needs the paths of `home` and `registry`, and the client needs the transport.
  // Members are initialized in declaration order, so the order below must be kept.
  WorkspaceCommands()
      : transport(home.path(), {"VORN_WORKSPACE_STORE=" + (registry.path() / "store").string()}),
        client(transport.client()) {}

  Reply call(std::string_view cmd, std::string_view args) { return testing::invoke(client, cmd, args); }
  // A failed call is recorded and yields a null value instead of ending the test, so callers that
  // rely on the shape check it themselves.
  json::Value ok(std::string_view cmd, std::string_view args) {
    const Reply r = call(cmd, args);
    EXPECT_EQ(r.status, 200) << cmd << ": " << r.body;
    auto v = json::parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : json::Value();
  }
  // The rejection text.
  std::string refused(std::string_view cmd, std::string_view args) {
    const Reply r = call(cmd, args);
    EXPECT_NE(r.status, 200) << cmd << ": " << r.body;
    auto v = json::parse(r.body);
    // A rejection body is a JSON string and is returned decoded. Anything else comes back raw, so
    // a mismatch shows what was really sent.
    return v && v->is_string() ? *v->as_string() : r.body;
  }
  std::string folder(std::string_view name) {
    // Resolved first, because answers are compared with this path as text and the temporary folder
    // may lie behind a symlink.
    const fs::path p = fs::canonical(work.path()) / name;
    fs::create_directories(p);
    return p.string();
  }
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    // The placeholder keeps a missing or non-string member apart from an empty string, which
    // several fields may hold.
    return m != nullptr && m->is_string() ? *m->as_string() : std::string("<absent>");
  }

  TempDir home;
  TempDir work;
  TempDir registry;
  testing::Transport transport;
  httplib::Client client;
};

TEST_F(WorkspaceCommands, WorkspacesAndProjectsRoundTrip) {
  EXPECT_EQ(call("workspace_list", "{}").body, "[]");
  // Listing is enough to put the database in place, including the "store" folder that the fixture
  // names but does not create.
  EXPECT_TRUE(fs::is_regular_file(registry.path() / "store" / "workspace.sqlite"));

  // The blanks around the name are trimmed before it is stored: "  Main  " is listed as "Main".
  const json::Value created = ok("workspace_create", R"({"name":"  Main  ","description":""})");
  ASSERT_TRUE(created.is_object());
  const std::string ws = text(created, "id");
  // Id and timestamps differ from run to run, so they are taken from the creation answer. The list
  // must then repeat them exactly.
  EXPECT_EQ(call("workspace_list", "{}").body,
            fmt::format(R"([{{"id":{},"name":"Main","description":"","created_at":{},"updated_at":{},"projects":[]}}])",
                        jq(ws), created.find("created_at")->as_i64().value(),
                        created.find("updated_at")->as_i64().value()));

  const std::string alpha = folder("alpha");
  // The path is sent with a trailing slash and comes back without it, as the root_path check below
  // shows.
  const json::Value added = ok("workspace_add_project", fmt::format(R"({{"workspaceId":{},"path":{}}})", jq(ws), jq(alpha + "/")));
  ASSERT_TRUE(added.is_object());
  EXPECT_EQ(added.find("created")->as_bool(), true);
  const json::Value& project = *added.find("project");
  const std::string pid = text(project, "id");
  // The keys are gathered in the order they arrive, so the comparison fixes their order as well as
  // their names.
  std::vector<std::string> keys;
  for (const json::Member& m : *project.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "root_path", "name", "path_status", "created_at", "updated_at",
                                            "last_opened_at", "workspace_ids"}));
  EXPECT_EQ(text(project, "root_path"), alpha);
  EXPECT_EQ(text(project, "name"), "alpha");
  EXPECT_EQ(text(project, "path_status"), "reachable");
  EXPECT_TRUE(project.find("last_opened_at")->is_null());

  // The same folder without the slash is the same project: the id is unchanged and `created` is
  // false, so adding twice makes no duplicate.
  const json::Value again = ok("workspace_add_project", fmt::format(R"({{"workspaceId":{},"path":{}}})", jq(ws), jq(alpha)));
  EXPECT_EQ(again.find("created")->as_bool(), false);
  EXPECT_EQ(text(*again.find("project"), "id"), pid);

  const json::Value renamed = ok("workspace_rename", fmt::format(R"({{"id":{},"name":" Renamed "}})", jq(ws)));
  EXPECT_EQ(text(renamed, "name"), "Renamed");
  EXPECT_EQ(renamed.find("projects")->as_array()->size(), 1u);

  // The project exists but the workspace does not, and the refusal still names the project: what
  // is missing is the project within that workspace.
  EXPECT_EQ(refused("workspace_remove_project", fmt::format(R"({{"workspaceId":"nope","projectId":{}}})", jq(pid))),
            "注册项目不存在: " + pid);
  EXPECT_EQ(call("workspace_remove_project", fmt::format(R"({{"workspaceId":{},"projectId":{}}})", jq(ws), jq(pid))).body, "null");
  EXPECT_EQ(call("workspace_delete", fmt::format(R"({{"id":{}}})", jq(ws))).body, "null");
  // The project was taken out of its workspace and the workspace deleted, yet it can still be
  // deleted by id, so neither step removed its registration.
  EXPECT_EQ(call("workspace_delete_project", fmt::format(R"({{"projectId":{}}})", jq(pid))).body, "null");
  // Deleting registry entries leaves the user's folder on disk.
  EXPECT_TRUE(fs::is_directory(alpha));
}

TEST_F(WorkspaceCommands, RefusalTexts) {
  const std::string ws = text(ok("workspace_create", R"({"name":"W","description":"d"})"), "id");
  const std::string file = folder("f") + "/file";
  write_file(file, "x");
  // Built from the unresolved path, since a folder that does not exist cannot be canonicalized.
  // The error must quote the path as it was sent.
  const std::string missing = (work.path() / "missing").string();
  struct Case {
    std::string cmd;
    std::string args;
    std::string text;
  };
  // Several cases are wrong in two ways, to fix the order of the checks. A missing key is reported
  // before a blank name, and a blank name or broken JSON before an unknown id. With "[]" the JSON
  // is valid, so the lookup is reached and the project is reported missing.
  const std::vector<Case> cases = {
      {"workspace_create", R"({"name":"  "})", "invalid args `description` for command `workspace_create`: command workspace_create missing required key description"},
      {"workspace_create", R"({"name":"  ","description":""})", "工作空间注册表无效: 工作空间名称不能为空"},
      {"workspace_rename", R"({"id":"nope","name":""})", "工作空间注册表无效: 工作空间名称不能为空"},
      {"workspace_rename", R"({"id":"nope","name":"x"})", "工作空间不存在: nope"},
      {"workspace_delete", R"({"id":"nope"})", "工作空间不存在: nope"},
      {"workspace_add_project", fmt::format(R"({{"workspaceId":{},"path":{}}})", jq(ws), jq(file)),
       "工作空间注册表无效: " + file + " 不是目录"},
      {"workspace_add_project", fmt::format(R"({{"workspaceId":{},"path":{}}})", jq(ws), jq(missing)),
       "I/O error for " + missing + ": No such file or directory (os error 2)"},
      {"workspace_delete_project", R"({"projectId":"nope"})", "注册项目不存在: nope"},
      {"workspace_open_project", R"({"projectId":"nope"})", "注册项目不存在: nope"},
      {"environment_scan", R"({"projectId":"nope"})", "注册项目不存在: nope"},
      {"project_profile_get", R"({"projectId":"nope"})", "注册项目不存在: nope"},
      {"environment_set_declared", R"({"projectId":"nope","declaredJson":"{"})", "工作空间注册表无效: 声明环境必须是合法 JSON"},
      {"environment_set_declared", R"({"projectId":"nope","declaredJson":"[]"})", "注册项目不存在: nope"},
  };
  for (const Case& c : cases) EXPECT_EQ(refused(c.cmd, c.args), c.text) << c.cmd << " " << c.args;
}

TEST_F(WorkspaceCommands, ProfileReaderAndSave) {
  const std::string ws = text(ok("workspace_create", R"({"name":"W","description":""})"), "id");
  const std::string pid =
      text(*ok("workspace_add_project", fmt::format(R"({{"workspaceId":{},"path":{}}})", jq(ws), jq(folder("p")))).find("project"), "id");
  // A project without a saved profile answers with empty fields and updated_at 0, not with an
  // error.
  EXPECT_EQ(call("project_profile_get", fmt::format(R"({{"projectId":{}}})", jq(pid))).body,
            R"({"description":"","project_type":"","lifecycle_status":"","tech_stack":[],"current_milestone":"",)"
            R"("progress_summary":"","blockers":"","next_action":"","updated_at":0})");

  // Neither braces nor updated_at are included, so each use below can wrap the text and add its
  // own ending.
  const std::string full =
      R"("description":" goal ","project_type":"web","lifecycle_status":" paused ","tech_stack":["C++"],)"
      R"("current_milestone":"m","progress_summary":"p","blockers":"b","next_action":"n")";
  // The caller's updated_at must be present but is not kept: 0 goes in and a positive time comes
  // back. The unknown `owner` key is accepted and dropped.
  const json::Value saved =
      ok("project_profile_set", fmt::format(R"({{"projectId":{},"profile":{{{},"updated_at":0,"owner":"x"}}}})", jq(pid), full));
  // Only the status is trimmed; the description keeps its blanks, because it is free text.
  EXPECT_EQ(text(saved, "lifecycle_status"), "paused");
  EXPECT_EQ(text(saved, "description"), " goal ");
  EXPECT_EQ(saved.find("owner"), nullptr);
  EXPECT_GT(saved.find("updated_at")->as_i64().value_or(0), 0);
  // An array is accepted too, read by position. Its third entry, the status, is empty here and is
  // stored as "active".
  const json::Value as_array = ok("project_profile_set",
      fmt::format(R"({{"projectId":{},"profile":["d","","",[],"","","","",5]}})", jq(pid)));
  EXPECT_EQ(text(as_array, "lifecycle_status"), "active");

  const std::string prefix = "invalid args `profile` for command `project_profile_set`: ";
  struct Case {
    std::string profile;
    std::string detail;
  };
  // 9223372036854775808 is 2^63, one more than the largest i64, so it is refused as a value and
  // not as a type. An empty object reports the first missing field. Arrays of one and of ten
  // entries fall on either side of the required nine.
  const std::vector<Case> cases = {
      {"{" + full + "}", "missing field `updated_at`"},
      {"{}", "missing field `description`"},
      {"{" + full + R"(,"updated_at":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"{" + full + R"(,"updated_at":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"description":"","project_type":"","lifecycle_status":"","tech_stack":[],"current_milestone":"","progress_summary":"","blockers":null,"next_action":"","updated_at":0})",
       "invalid type: null, expected a string"},
      {"\"text\"", "invalid type: string \"text\", expected struct ProjectProfile"},
      {R"(["d"])", "invalid length 1, expected struct ProjectProfile with 9 elements"},
      {R"(["d","","",[],"","","","",5,6])", "invalid length 10, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    // The project id is valid in each case, so the profile is the only thing that can be refused.
    EXPECT_EQ(refused("project_profile_set", fmt::format(R"({{"projectId":{},"profile":{}}})", jq(pid), c.profile)),
              prefix + c.detail)
        << c.profile;
  }
}

TEST_F(WorkspaceCommands, EnvironmentScanKeepsTheDeclaration) {
  const std::string ws = text(ok("workspace_create", R"({"name":"W","description":""})"), "id");
  const std::string dir = folder("env");
  write_file(dir + "/package.json", R"({"scripts":{"build":"vite build"},"devDependencies":{"vite":"7"}})");
  // The lock file is empty and package.json names no package manager, so the file's presence alone
  // yields "pnpm".
  write_file(dir + "/pnpm-lock.yaml", "");
  const std::string pid =
      text(*ok("workspace_add_project", fmt::format(R"({{"workspaceId":{},"path":{}}})", jq(ws), jq(dir))).find("project"), "id");
  const std::string args = fmt::format(R"({{"projectId":{}}})", jq(pid));
  EXPECT_EQ(call("environment_get", args).body,
            R"({"declared_json":"{}","observed":null,"scanned_at":null,"confirmed_at":null,"status":"unscanned"})");
  // The space in "[1, 2]" must survive, which shows that the declaration is kept as the text given
  // and not rewritten from parsed JSON. Any valid JSON will do, not just an object.
  const json::Value declared =
      ok("environment_set_declared", fmt::format(R"({{"projectId":{},"declaredJson":"[1, 2]"}})", jq(pid)));
  EXPECT_EQ(text(declared, "status"), "confirmed");
  EXPECT_EQ(text(declared, "declared_json"), "[1, 2]");

  const Reply scanned = call("environment_scan", args);
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  const std::string observed =
      R"("observed":{"package_manager":"pnpm","runtimes":["vite","node"],"commands":[{"name":"build","source":"package.json"}],)"
      R"("services":[],"ports":[],"env_var_names":[],"source_files":["package.json","pnpm-lock.yaml"]})";
  // Searched for as a part of the body, because the scan time beside it changes with each run.
  EXPECT_NE(scanned.body.find(observed), std::string::npos) << scanned.body;
  auto v = json::parse(scanned.body);
  // The scan moves the status from "confirmed" to "scanned" but leaves the declaration and its
  // confirmation time alone.
  EXPECT_EQ(text(*v, "status"), "scanned");
  EXPECT_EQ(text(*v, "declared_json"), "[1, 2]");
  EXPECT_EQ(v->find("confirmed_at")->as_i64(), declared.find("confirmed_at")->as_i64());

  // A project whose folder is gone still scans, observing nothing.
  fs::remove_all(dir);
  const json::Value gone = ok("environment_scan", args);
  EXPECT_EQ(json::write(*gone.find("observed")),
            R"({"package_manager":null,"runtimes":[],"commands":[],"services":[],"ports":[],"env_var_names":[],"source_files":[]})");
}

TEST_F(WorkspaceCommands, OpeningARegisteredProjectShowsItsBoardAndStampsIt) {
  const std::string ws = text(ok("workspace_create", R"({"name":"W","description":""})"), "id");
  const std::string dir = folder("board");
  // The columns have explicit ids and the task already has its marker, so the folder holds a
  // managed board before it is registered.
  write_file(dir + "/VORN.md",
             "---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n  - {id: done, name: Done, type: done}\n---\n"
             "## Todo\n- [ ] Ship it <!--t:aaaaaa-->\n## Done\n");
  const std::string pid =
      text(*ok("workspace_add_project", fmt::format(R"({{"workspaceId":{},"path":{}}})", jq(ws), jq(dir))).find("project"), "id");
  const std::string args = fmt::format(R"({{"projectId":{}}})", jq(pid));

  std::string upper = pid;
  // The cast to unsigned char is required: std::toupper is undefined for negative values other
  // than EOF, and a plain char may be negative.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids are matched by exact letter case, and the refusal repeats the id as it was sent.
  EXPECT_EQ(refused("workspace_open_project", fmt::format(R"({{"projectId":{}}})", jq(upper))), "注册项目不存在: " + upper);

  const json::Value snapshot = ok("workspace_open_project", args);
  EXPECT_EQ(text(snapshot, "project_path"), dir);
  // The snapshot command names no project, so its success shows that opening by id made this the
  // current one.
  EXPECT_EQ(call("snapshot", "{}").status, 200);
  const json::Value listed = ok("workspace_list", "{}");
  const json::Value& project = (*(*listed.as_array())[0].find("projects")->as_array())[0];
  // A newly added project has null here; opening it through the registry sets the time.
  EXPECT_TRUE(project.find("last_opened_at")->is_integer());

  // A moved folder is refused and nothing is recorded.
  fs::rename(dir, dir + "-moved");
  // The registry still holds the old path. The refusal quotes it and asks the user to link the
  // folder again.
  EXPECT_EQ(refused("workspace_open_project", args), "项目目录不可达：" + dir + "。请重新关联目录。");
  // Relinking changes the path but keeps the id, so whatever refers to the project by id still
  // finds it after the move.
  const json::Value relinked =
      ok("workspace_relink_project", fmt::format(R"({{"projectId":{},"path":{}}})", jq(pid), jq(dir + "-moved")));
  EXPECT_EQ(text(relinked, "id"), pid);
  EXPECT_EQ(text(relinked, "path_status"), "reachable");
}

#endif

}  // namespace
}  // namespace vorn
