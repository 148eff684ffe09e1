// The session commands through the dispatcher, with a registry and a project
// in temporary folders.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/workspace/store.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/session.hpp"
#include "desktop/shell/state.hpp"
#include "platform/json.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

// The session group on its own table, as the program's table registers it.
const CommandTable& session_commands() {
  // Built on the first call and then shared by the tests in this program; initialisation of a
  // local static runs once.
  static const CommandTable table = [] {
    CommandTable t;
    register_session_commands(t);
    return t;
  }();
  return table;
}

namespace fs = std::filesystem;
using testing::rejected;
using testing::Reply;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// One open task and one finished task in different columns. The open one, aaaaaa, is later linked
// to a session to see its state and column reported.
constexpr std::string_view kTaskFile =
    "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n  - id: done\n    name: Done\n"
    "    type: done\n---\n"
    "## Todo\n"
    "- [ ] Wire the watcher <!--t:aaaaaa-->\n"
    "## Done\n"
    "- [x] Shipped <!--t:bbbbbb-->\n";

// Turns a text into a quoted and escaped JSON string, ready to be pasted into an argument object.
std::string jq(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// A registry with one registered project folder.
class SessionCommands : public ::testing::Test {
 protected:
  // The registry is filled, then frozen, and only then is the environment taken from it. The
  // project is registered through a second store on the same folder as the one in the registry,
  // which is how the commands come to know it. The temporary folder is made canonical before alpha
  // is appended, because canonical needs a path that exists.
  SessionCommands() {
    registry_.emplace<workspace::WorkspaceState>(workspace::WorkspaceState{workspace::WorkspaceStore(store_dir_.path())});
    registry_.freeze();
    env_ = CommandEnv::from_registry(registry_, AppLink());
    project_ = fs::canonical(work_.path()) / "alpha";
    fs::create_directories(project_);
    const workspace::WorkspaceStore store(store_dir_.path());
    auto ws = store.create_workspace("W", "");
    EXPECT_TRUE(ws.has_value());
    auto added = store.add_project(ws->id, project_.string());
    EXPECT_TRUE(added.has_value());
    id_ = added->project.id;
  }

  // Runs one command and waits until its answer has arrived. The value returned by dispatch only
  // tells whether the table took the command; a refusal comes through the reply like any other
  // answer.
  Reply call(std::string_view name, std::string_view args) {
    testing::Replies replies;
    EXPECT_TRUE(session_commands().dispatch(env_, name, Payload::parse(args), replies.responder())) << name;
    return replies.wait(1).at(0);
  }
  // For calls that are expected to succeed: a refusal is recorded as a failure together with its
  // text, and an unreadable answer becomes a default Value.
  json::Value ok(std::string_view name, std::string_view args) {
    const Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    auto v = json::parse(r.text);
    return v ? *v : json::Value();
  }
  // The extra text is pasted directly after the id, so it must begin with a comma. Passing
  // ,"goal":"next" gives an object with projectId and goal; passing nothing gives projectId alone.
  std::string project_args(std::string_view more = {}) const {
    return fmt::format(R"({{"projectId":{}{}}})", jq(id_), more);
  }
  // The input goes in as raw JSON without quoting, which lets a test pass an object or an array in
  // its place.
  std::string finish_args(std::string_view input) const {
    return project_args(fmt::format(R"(,"input":{})", input));
  }
  fs::path sessions() const { return project_ / ".orlix" / "sessions"; }
  // Counts the entries of the sessions folder. The folder may not exist before the first session,
  // and iterating over it then would throw, so that case is answered with 0.
  std::size_t session_files() const {
    if (!fs::exists(sessions())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(sessions()), fs::directory_iterator()));
  }
  // A missing key and a value that is not a string both give a marker text, so the comparison in
  // the test fails readably instead of dereferencing null.
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->is_string() ? *m->as_string() : std::string("<absent>");
  }
  // The marker makes a missing list differ from an empty one: an absent key gives one element, an
  // empty array gives none. Checks for no task ids rely on this.
  static std::vector<std::string> texts(const json::Value& v, std::string_view key) {
    std::vector<std::string> out;
    const json::Value* m = v.find(key);
    if (m == nullptr || !m->is_array()) return {"<absent>"};
    for (const json::Value& e : *m->as_array()) out.push_back(e.is_string() ? *e.as_string() : "<not text>");
    return out;
  }

  // Members are destroyed in reverse order, so the loop outlives everything that may answer
  // through it, the folders outlive the registry, and the registry outlives the environment made
  // from it.
  testing::AnswerLoop loop_;
  TempDir store_dir_;
  TempDir work_;
  shell::StateRegistry registry_;
  CommandEnv env_;
  fs::path project_;
  std::string id_;
};

TEST_F(SessionCommands, BeginFinishResumeAndList) {
  write_file(project_ / "VORN.md", kTaskFile);
  // A project that has never had a session gives an empty list, and resume gives a full object
  // with a null latest session. Neither is an error.
  EXPECT_EQ(call("session_list", project_args()), testing::ok("[]"));
  EXPECT_EQ(call("session_resume", project_args()),
            testing::ok(R"({"latest":null,"summary_markdown":"（项目还没有会话记录）","changed_files":[],)"
                        R"("outstanding":[],"linked_tasks":[]})"));

  // The goal is sent with spaces on both sides and must come back trimmed.
  const json::Value begun = ok("session_begin", project_args(R"(,"goal":"  接入 watcher  ")"));
  const std::string id = text(begun, "id");
  EXPECT_TRUE(id.starts_with("s-")) << id;
  // Collects the keys in the order of the answer, since looking them up by name would not show a
  // change of order.
  std::vector<std::string> keys;
  for (const json::Member& m : *begun.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "goal", "status", "started_at", "finished_at", "next_actions",
                                            "task_ids", "file_name"}));
  EXPECT_EQ(text(begun, "goal"), "接入 watcher");
  EXPECT_EQ(text(begun, "status"), "active");
  EXPECT_TRUE(begun.find("finished_at")->is_null());
  // The file is named after the session id, and the tests use this to find it on disk.
  EXPECT_EQ(text(begun, "file_name"), id + ".md");
  EXPECT_TRUE(fs::is_regular_file(sessions() / (id + ".md")));

  // While active, the goal is what is outstanding.
  const json::Value active = ok("session_resume", project_args());
  EXPECT_EQ(texts(active, "outstanding"), (std::vector<std::string>{"接入 watcher"}));
  EXPECT_EQ(text(*active.find("latest"), "id"), id);

  // Unknown keys, here extra and other, are ignored. The four task ids become two: the first is
  // trimmed to aaaaaa, the third is then a repeat, and the empty one is dropped. The order of
  // first appearance stays, and zzzzzz is kept although no task has that id.
  const json::Value finished = ok(
      "session_finish",
      finish_args(R"({"completed":["watcher"],"decisions":["debounce 100 ms"],)"
                  R"("validation":[{"command":"make check-quick","result":"绿","evidence":"148s","extra":1}],)"
                  R"("unresolved":[],"next_actions":["incremental scan"],"context_for_next":"see notes",)"
                  R"("task_ids":[" aaaaaa ","zzzzzz","aaaaaa",""],"other":true})"));
  EXPECT_EQ(text(finished, "id"), id);  // one id per session, whichever command answers
  EXPECT_EQ(text(finished, "status"), "completed");
  EXPECT_TRUE(finished.find("finished_at")->is_number());
  EXPECT_EQ(texts(finished, "task_ids"), (std::vector<std::string>{"aaaaaa", "zzzzzz"}));
  const std::string file = vorn::testing::read_file(sessions() / (id + ".md"));
  // A validation entry is stored as a table row of command, result and evidence.
  EXPECT_NE(file.find("| make check-quick | 绿 | 148s |"), std::string::npos) << file;

  const json::Value resumed = ok("session_resume", project_args());
  // The summary is the session file's own text, unchanged. Once the session is finished, what is
  // outstanding comes from its next actions and no longer from the goal.
  EXPECT_EQ(text(resumed, "summary_markdown"), file);
  EXPECT_EQ(texts(resumed, "outstanding"), (std::vector<std::string>{"incremental scan"}));
  // Links are looked up in the task file at this point. An id without a task stays in the list
  // with found false, a null column and an empty body, so the caller can still see that it was
  // linked.
  EXPECT_EQ(json::write(*resumed.find("linked_tasks")),
            R"([{"id":"aaaaaa","found":true,"completed":false,"column":"todo","body":"Wire the watcher"},)"
            R"({"id":"zzzzzz","found":false,"completed":false,"column":null,"body":""}])");

  // A second session; the list is newest first.
  const json::Value second = ok("session_begin", project_args(R"(,"goal":"next")"));
  const json::Value interrupted = ok("session_interrupt", project_args());
  EXPECT_EQ(text(interrupted, "id"), text(second, "id"));
  EXPECT_EQ(text(interrupted, "status"), "interrupted");
  const json::Value list = ok("session_list", project_args());
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array()->size(), 2u);
  EXPECT_EQ(text(list.as_array()->at(0), "id"), text(second, "id"));
  EXPECT_EQ(text(list.as_array()->at(1), "id"), id);
  EXPECT_EQ(text(list.as_array()->at(1), "status"), "completed");
}

TEST_F(SessionCommands, RefusalsOfTheSessionModule) {
  // Refusals from the session rules carry this prefix in front of their own message, so the tests
  // join the two.
  const std::string invalid = "工作空间注册表无效: ";
  // Spaces alone count as an empty goal, and the refusal comes before a file is written.
  EXPECT_EQ(call("session_begin", project_args(R"(,"goal":"   ")")), rejected(invalid + "会话目标不能为空"));
  EXPECT_EQ(session_files(), 0u);
  EXPECT_EQ(call("session_interrupt", project_args()), rejected(invalid + "没有进行中的会话"));
  const std::string empty_input =
      R"({"completed":[],"decisions":[],"validation":[],"unresolved":[],"next_actions":[],"context_for_next":""})";
  // The input is complete and well formed, so the only reason left to refuse is that no session is
  // active.
  EXPECT_EQ(call("session_finish", finish_args(empty_input)), rejected(invalid + "没有进行中的会话"));

  const json::Value begun = ok("session_begin", project_args(R"(,"goal":"one")"));
  const fs::path file = sessions() / text(begun, "file_name");
  // Kept to show that the refused second start changes neither the running session's file nor the
  // number of files.
  const std::string before = vorn::testing::read_file(file);
  EXPECT_EQ(call("session_begin", project_args(R"(,"goal":"two")")),
            rejected(invalid + "已有进行中的会话；先完成或中断它再开始新会话"));
  EXPECT_EQ(vorn::testing::read_file(file), before);
  EXPECT_EQ(session_files(), 1u);

  // Without task_ids the session finishes with no links.
  const json::Value finished = ok("session_finish", finish_args(empty_input));
  // The answer still has the key, with an empty array; an absent key would have given the marker
  // element.
  EXPECT_EQ(texts(finished, "task_ids"), std::vector<std::string>{});
}

TEST_F(SessionCommands, UnknownProjectsAndMissingArguments) {
  // Project ids are matched with regard to case, so the same id in capitals must be unknown. The
  // cast to unsigned char is needed because toupper is undefined for negative char values.
  const std::string upper = [&] {
    std::string s = id_;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // Guards the test itself: if the id had no lowercase letters, both spellings would be equal and
  // the project would be found.
  ASSERT_NE(upper, id_);
  const std::string input =
      R"({"completed":[],"decisions":[],"validation":[],"unresolved":[],"next_actions":[],"context_for_next":""})";
  for (const std::string& pid : {std::string("nope"), upper}) {
    // One object carries the arguments of all five commands, so none of them can fail for a
    // missing key and the unknown project is what each reports.
    const std::string args = fmt::format(R"({{"projectId":{},"goal":"g","input":{}}})", jq(pid), input);
    for (std::string_view cmd :
         {"session_list", "session_begin", "session_finish", "session_resume", "session_interrupt"}) {
      EXPECT_EQ(call(cmd, args), rejected("注册项目不存在: " + pid)) << cmd;
    }
  }
  // The project is known here, so the missing goal is the reason. The next call has the key but
  // with a number, which gives a type message instead.
  EXPECT_EQ(call("session_begin", project_args()),
            rejected("invalid args `goal` for command `session_begin`: command session_begin missing required key goal"));
  EXPECT_EQ(call("session_list", R"({"projectId":5})"),
            rejected("invalid args `projectId` for command `session_list`: invalid type: integer `5`, expected a string"));
  EXPECT_EQ(session_files(), 0u);
}

TEST_F(SessionCommands, FinishInputReader) {
  // The reader's faults come before the registry: an unknown project is not
  // reported when the input is malformed.
  const std::string prefix = "invalid args `input` for command `session_finish`: ";
  // The fields without their braces, so that a case can add task_ids before closing the object.
  constexpr std::string_view all_but_task_ids =
      R"("completed":[],"decisions":[],"validation":[],"unresolved":[],"next_actions":[],"context_for_next":"")";
  struct Case {
    std::string input;
    std::string detail;
  };
  // Each input has its exact message. The first one lacks both decisions and unresolved, and the
  // reader names the one that comes first in field order. The task ids may be left out but may not
  // be null. Structures can also be given as arrays, and then too few and too many values have
  // different messages.
  const std::vector<Case> cases = {
      {R"({"completed":[],"validation":[],"next_actions":[],"context_for_next":""})", "missing field `decisions`"},
      {R"({"completed":[],"decisions":[],"validation":[{"command":"c","result":"r"}],"unresolved":[],"next_actions":[],"context_for_next":""})",
       "missing field `evidence`"},
      {R"({"completed":[1],"decisions":[],"validation":[],"unresolved":[],"next_actions":[],"context_for_next":""})",
       "invalid type: integer `1`, expected a string"},
      {"{" + std::string(all_but_task_ids) + R"(,"task_ids":null})", "invalid type: null, expected a sequence"},
      {R"({"completed":[],"decisions":[],"validation":[],"unresolved":[],"next_actions":[],"context_for_next":null})",
       "invalid type: null, expected a string"},
      {R"({"completed":[],"decisions":[],"validation":"x","unresolved":[],"next_actions":[],"context_for_next":""})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"completed":[],"decisions":[],"validation":[5],"unresolved":[],"next_actions":[],"context_for_next":""})",
       "invalid type: integer `5`, expected struct ValidationEntry"},
      {R"({"completed":[],"decisions":[],"validation":[["c","r"]],"unresolved":[],"next_actions":[],"context_for_next":""})",
       "invalid length 2, expected struct ValidationEntry with 3 elements"},
      {R"({"completed":[],"decisions":[],"validation":[["c","r","e","x"]],"unresolved":[],"next_actions":[],"context_for_next":""})",
       "invalid length 4, expected fewer elements in array"},
      {"\"text\"", "invalid type: string \"text\", expected struct SessionFinishInput"},
      {"null", "invalid type: null, expected struct SessionFinishInput"},
      {R"([[],[],[],[],[]])", "invalid length 5, expected struct SessionFinishInput with 7 elements"},
      {R"([[],[],[],[],[],"",[],"extra"])", "invalid length 8, expected fewer elements in array"},
      {R"([[],[],[],[],[],"",null])", "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    // Uses an unknown project id throughout, so a case passes only if the fault in the input is
    // reported first.
    const std::string args = fmt::format(R"({{"projectId":"nope","input":{}}})", c.input);
    EXPECT_EQ(call("session_finish", args), rejected(prefix + c.detail)) << c.input;
  }
  EXPECT_EQ(session_files(), 0u);

  // The array forms, six or seven values, and a validation row as an array.
  ok("session_begin", project_args(R"(,"goal":"arrays")"));
  // Values are assigned by position: completed, decisions, validation, unresolved, next actions,
  // context, and task ids as an optional seventh. Here the fifth, n, becomes the next action, and
  // without a seventh the session has no linked tasks.
  const json::Value six = ok("session_finish", finish_args(R"([["a"],["b"],[["c","r","e"]],[],["n"],"ctx"])"));
  EXPECT_EQ(texts(six, "next_actions"), (std::vector<std::string>{"n"}));
  EXPECT_EQ(texts(six, "task_ids"), std::vector<std::string>{});
  // The class name is required because the variable being declared is also called text and already
  // hides the member function within its own initialiser.
  const std::string text = vorn::testing::read_file(sessions() / SessionCommands::text(six, "file_name"));
  EXPECT_NE(text.find("| c | r | e |"), std::string::npos) << text;
  // Only possible because the session before it was finished; a project has at most one active
  // session.
  ok("session_begin", project_args(R"(,"goal":"seven")"));
  const json::Value seven = ok("session_finish", finish_args(R"([[],[],[],[],[],"",["t1abcd"]])"));
  EXPECT_EQ(texts(seven, "task_ids"), (std::vector<std::string>{"t1abcd"}));
}

TEST(SessionCommandsWithoutStore, ArgumentsFirstThenTheRegistry) {
  testing::AnswerLoop loop;
  shell::StateRegistry registry;
  // The state is present but made without a store, which stands for a machine where the home
  // folder cannot be determined.
  registry.emplace<workspace::WorkspaceState>();
  registry.freeze();
  const CommandEnv env = CommandEnv::from_registry(registry, AppLink());
  auto call = [&](std::string_view name, std::string_view args) {
    testing::Replies replies;
    EXPECT_TRUE(session_commands().dispatch(env, name, Payload::parse(args), replies.responder()));
    return replies.wait(1).at(0);
  };
  const std::string unavailable = "工作空间注册表不可用：无法确定用户主目录";
  EXPECT_EQ(call("session_list", R"({"projectId":"a"})"), rejected(unavailable));
  // The empty goal is not what is reported: the store is needed before the session rules get to
  // look at the goal.
  EXPECT_EQ(call("session_begin", R"({"projectId":"a","goal":""})"), rejected(unavailable));
  // A fault in the shape of the arguments is still found first, even when no store is available.
  EXPECT_EQ(call("session_finish", R"({"projectId":"a","input":{"completed":[]}})"),
            rejected("invalid args `input` for command `session_finish`: missing field `decisions`"));
}

TEST(OpenSessionWindow, RefusesWhatIsNoWebLinkAndNeedsTheShell) {
  testing::AnswerLoop loop;
  shell::StateRegistry registry;
  // Nothing is registered, so this command must get through its checks without any workspace
  // state.
  registry.freeze();
  const CommandEnv env = CommandEnv::from_registry(registry, AppLink());
  auto call = [&](std::string_view args) {
    testing::Replies replies;
    EXPECT_TRUE(session_commands().dispatch(env, "open_session_window", Payload::parse(args), replies.responder()));
    return replies.wait(1).at(0);
  };
  EXPECT_EQ(call(R"({"url":"file:///etc/passwd"})"), rejected("只能打开 http/https 链接"));
  // The address is taken as it is and not trimmed, so a leading space already makes it something
  // other than a web link.
  EXPECT_EQ(call(R"({"url":" https://example.com/"})"), rejected("只能打开 http/https 链接"));
  EXPECT_EQ(call(R"({"url":"orlix-app://localhost/index.html"})"), rejected("只能打开 http/https 链接"));
  // The scheme is accepted but no host follows. Only the failure is checked here, not its wording.
  EXPECT_EQ(call(R"({"url":"http://"})").ok, false);
  EXPECT_EQ(call("{}"), rejected("invalid args `url` for command `open_session_window`: command open_session_window "
                                 "missing required key url"));
  // A proper link passes the check and then fails for want of a running window, which shows that
  // the link is checked before the shell is asked.
  EXPECT_EQ(call(R"({"url":"https://example.com/s"})"), rejected("无法打开会话窗口：the window shell is not running"));
}

}  // namespace
}  // namespace vorn::desktop
