// The outside check: the test transport started as its own process with a
// private HOME, driven over HTTP on 127.0.0.1 as a front end would drive the
// commands, with the task file and its history read back from disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/taskfile/history.hpp"
#include "platform/json.hpp"
#include "tests/desktop/transport_process.hpp"
#include "tests/support/temp_dir.hpp"

// Drives the transport as a child process through HTTP commands and compares the replies with the
// task file and history on disk. The fixture gives each test its own HOME, work folder and
// process, so a test that needs a board first calls project() and then sends open_project. The
// cases cover edits, refusals, the event stream and shutdown. Without VORN_TEST_TRANSPORT_EXE a
// single skipped test takes their place.
extern char** environ;

namespace vorn {
namespace {

namespace fs = std::filesystem;
using vorn::testing::read_file;
using vorn::testing::TempDir;
using vorn::testing::write_file;

#ifdef VORN_TEST_TRANSPORT_EXE

// The fixed IDs let the intents name these tasks. The text ends with the Done heading, so a line
// appended to it becomes a task in that column.
const std::string kFixture =
    "---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n  - {id: doing, name: Doing}\n"
    "  - {id: done, name: Done, type: done}\n---\n"
    "## Todo\n- [ ] Ship it <!--t:aaaaaa-->\n- [ ] Write tests <!--t:bbbbbb-->\n## Doing\n## Done\n";

using testing::Transport;
using testing::Reply;
using testing::invoke;

std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : transport(home.path()) {}
  fs::path project() {
    // Links in the temporary path are resolved first, because the test compares project_path with
    // this text character for character.
    fs::path root = fs::canonical(work.path());
    write_file(root / "VORN.md", kFixture);
    return root;
  }
  // Order matters here: the transport is started with home's path, so home must be built before
  // it. Destruction runs in reverse, which stops the process before its folders go away.
  TempDir home;
  TempDir work;
  Transport transport;
};

TEST_F(TransportTest, IntentsOverHttpChangeTheFileExactlyAndLeaveHistory) {
  // The port stays 0 when the child printed no number, so a failed start shows up here and not as
  // a string of refused connections.
  ASSERT_GT(transport.port(), 0);
  httplib::Client client = transport.client();
  const fs::path root = project();
  const fs::path file = root / "VORN.md";

  std::string path_args;
  json::Writer(path_args).begin_object().field("path", root.string()).end_object();
  const Reply opened = invoke(client, "open_project", path_args);
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto snapshot = json::parse(opened.body);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(*snapshot->find("project_path")->as_string(), root.string());
  // The same bytes as the snapshot command gives.
  EXPECT_EQ(invoke(client, "snapshot", "{}").body, opened.body);
  // The project is remembered under the private HOME.
  EXPECT_EQ(read_file(home.path() / ".vorn" / "desktop.json"),
            "{\n  \"last_project\": " + json_string(root.string()) + "\n}");

  // Each intent with the file it must leave behind; "@NEW@" is the ID the
  // added task gets.
  struct Step {
    const char* intent;
    // The name the history entry for this intent must carry.
    const char* op;
    std::string after;
  };
  const std::string head =
      "---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n  - {id: doing, name: Doing}\n"
      "  - {id: done, name: Done, type: done}\n---\n";
  const std::vector<Step> steps = {
      {R"({"type":"add_task","body":"Write docs","column":"doing"})", "board-add",
       head + "## Todo\n- [ ] Ship it <!--t:aaaaaa-->\n- [ ] Write tests <!--t:bbbbbb-->\n## Doing\n"
              "- [ ] Write docs <!--t:@NEW@-->\n## Done\n"},
      {R"({"type":"set_body","id":"bbbbbb","body":"Write more tests"})", "board-edit",
       head + "## Todo\n- [ ] Ship it <!--t:aaaaaa-->\n- [ ] Write more tests <!--t:bbbbbb-->\n## Doing\n"
              "- [ ] Write docs <!--t:@NEW@-->\n## Done\n"},
      {R"({"type":"set_priority","id":"aaaaaa","priority":1})", "board-priority",
       head + "## Todo\n- [ ] Ship it <!--t:aaaaaa--> !1\n- [ ] Write more tests <!--t:bbbbbb-->\n## Doing\n"
              "- [ ] Write docs <!--t:@NEW@-->\n## Done\n"},
      {R"({"type":"move_task","id":"bbbbbb","column":"doing","target":{"type":"column_start"}})", "board-move",
       head + "## Todo\n- [ ] Ship it <!--t:aaaaaa--> !1\n## Doing\n- [ ] Write more tests <!--t:bbbbbb-->\n"
              "- [ ] Write docs <!--t:@NEW@-->\n## Done\n"},
      {R"({"type":"set_completed","id":"aaaaaa","completed":true})", "board-done",
       head + "## Todo\n- [x] Ship it <!--t:aaaaaa--> !1\n## Doing\n- [ ] Write more tests <!--t:bbbbbb-->\n"
              "- [ ] Write docs <!--t:@NEW@-->\n## Done\n"},
  };

  std::string new_id;
  std::vector<std::string> before;  // the file before each step
  for (const Step& step : steps) {
    // Read before the intent is sent, so that before[i] can be matched with restore point i below.
    before.push_back(read_file(file));
    const Reply reply = invoke(client, "mutate", std::string(R"({"intent":)") + step.intent + "}");
    ASSERT_EQ(reply.status, 200) << step.intent << ": " << reply.body;
    const std::string text = read_file(file);
    // Taken once, after the add_task step. Later steps reuse it, so they also check that the added
    // task keeps its ID.
    if (new_id.empty()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Write docs <!--t:([0-9a-z]+)-->)"))) << text;
      new_id = m[1];
    }
    std::string expected = step.after;
    // The marker is 5 characters long and must occur in every step's text, since replace throws
    // when find returns npos.
    expected.replace(expected.find("@NEW@"), 5, new_id);
    EXPECT_EQ(text, expected) << step.intent;
    // The answer is the fresh board of the file as written.
    EXPECT_EQ(invoke(client, "snapshot", "{}").body, reply.body) << step.intent;
  }

  // One restore point per intent, holding the bytes before it, in order.
  history::History history{history::history_dir(file)};
  auto entries = history.entries_for(file);
  ASSERT_TRUE(entries.has_value());
  // Equal counts also show that opening the project made no restore point of its own.
  ASSERT_EQ(entries->size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ((*entries)[i].op, steps[i].op);
    EXPECT_EQ((*entries)[i].file, "VORN.md");
    // The fallback text turns a failed read into an ordinary mismatch that names the step.
    EXPECT_EQ(history.read((*entries)[i].version).value_or("<unreadable>"), before[i]) << steps[i].op;
  }

  // A refused intent changes nothing and adds no restore point.
  const std::string last = read_file(file);
  // The fixture has no task zzzzzz, so the command is well formed but has nothing to act on.
  const Reply refused = invoke(client, "mutate", R"({"intent":{"type":"set_body","id":"zzzzzz","body":"x"}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(read_file(file), last);
  EXPECT_EQ(history.entries_for(file)->size(), steps.size());
}

TEST_F(TransportTest, RejectionsTravelAsJsonStrings) {
  httplib::Client client = transport.client();
  const Reply missing = invoke(client, "open_project", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, json_string("invalid args `path` for command `open_project`: command open_project missing "
                                 "required key path"));
  // Command names are case-sensitive: the capital S alone makes this one unknown, while the
  // lower-case name below is found and fails with 400 for lack of a project.
  const Reply unknown = invoke(client, "Snapshot", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, json_string("Command Snapshot not found"));
  const Reply none = invoke(client, "snapshot", "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, json_string("no project is open"));
  EXPECT_EQ(invoke(client, "desktop_status", "{}").body, R"({"startup_ms":null,"shortcut_status":{"status":"pending"}})");

  // This route takes the command name from the URL and the body as raw bytes, so there is no key
  // to look up and the message differs from the one for a missing path.
  auto bytes = client.Post("/invoke/open_project", "raw", "application/octet-stream");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->status, 400);
  EXPECT_EQ(bytes->body, json_string("invalid args `path` for command `open_project`: command open_project expected a "
                                "value for key path but the IPC call used a bytes payload"));

  // Sent without invoke, which always supplies a cmd and the JSON content type. Leaving out cmd
  // gives 422; below, a good body sent as text/plain gives 415.
  auto malformed = client.Post("/invoke", "{\"args\":{}}", "application/json");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 422);
  auto plain = client.Post("/invoke", R"({"cmd":"snapshot"})", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  // A page of some web origin is refused.
  httplib::Headers origin = {{"Origin", "http://example.invalid"}};
  // The snapshot command itself would answer 400 here, as no project is open, so 403 shows that
  // the Origin header was judged first.
  auto cross = client.Post("/invoke", origin, R"({"cmd":"snapshot"})", "application/json");
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);
}

TEST_F(TransportTest, TheEventStreamCarriesTheWatchersSnapshot) {
  httplib::Client client = transport.client();
  const fs::path root = project();
  std::string path_args;
  json::Writer(path_args).begin_object().field("path", root.string()).end_object();
  ASSERT_EQ(invoke(client, "open_project", path_args).status, 200);

  // An edit from outside: the task-file watcher sends the fresh board.
  write_file(root / "VORN.md", kFixture + "- [ ] Outside edit <!--t:eeeeee-->\n");

  std::string received;
  httplib::Client stream = transport.client();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Get blocks while the stream is open and ends once the receiver returns false. The deadline is
  // looked at when data arrives; during silence the client's own 60 second read timeout applies.
  auto res = stream.Get("/events", [&](const char* data, std::size_t n) {
    received.append(data, n);
    // A record may arrive in pieces, so the text is gathered and searched as a whole. The blank
    // line after the edit marks the end of its record; stopping sooner could leave the payload cut
    // short.
    const bool found = received.find("event: desktop://snapshot-changed\ndata: ") != std::string::npos &&
                       received.find("Outside edit") != std::string::npos &&
                       received.find("\n\n", received.find("Outside edit")) != std::string::npos;
    return !found && std::chrono::steady_clock::now() < deadline;
  });
  ASSERT_NE(received.find("Outside edit"), std::string::npos) << received;
  // The payload is the snapshot command's text.
  const std::string now = invoke(client, "snapshot", "{}").body;
  std::smatch m;
  const std::regex record(R"(id: \d+\nevent: desktop://snapshot-changed\ndata: ([^\n]*)\n\n)");
  std::string last_payload;
  // More than one snapshot may have been sent, so the last complete record is the one compared
  // with the current board.
  for (auto it = std::sregex_iterator(received.begin(), received.end(), record); it != std::sregex_iterator(); ++it)
    last_payload = (*it)[1];
  EXPECT_EQ(last_payload, now);
}

TEST_F(TransportTest, ShutsDownOnRequest) {
  httplib::Client client = transport.client();
  auto res = client.Post("/shutdown", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // wait() also clears the stored process ID, so the destructor does not signal or wait for a
  // child that has already been reaped.
  const int status = transport.wait();
  // WIFEXITED rules out death by a signal: the process must have ended by itself with code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

#else

// Keeps the suite visible in the results as skipped when there is no executable to start.
TEST(TransportTest, NotBuilt) { GTEST_SKIP() << "built without VORN_TEST_TRANSPORT"; }

#endif

}  // namespace
}  // namespace vorn
