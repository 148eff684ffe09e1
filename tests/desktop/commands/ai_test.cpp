/*
 * Drives the AI session commands in process against a real feed file and a real project folder,
 * and compares the exact JSON or error text they answer with what they leave on disk. rec and feed
 * build the feed text, put writes it, Harness::call dispatches a command and waits for its reply,
 * and answered builds the expected record. Turning a session into a task also needs a project
 * opened in the harness state first; it then writes the task line, the link in the feed and the
 * note, in that order. The functions that build the task text and write notes are also called
 * directly.
 */
#include "desktop/commands/ai.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/taskfile/history.hpp"
#include "core/taskfile/lock.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Harness;
using testing::ok;
using testing::rejected;
using testing::Reply;
using vorn::testing::read_file;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// Runs during static initialisation, so the git environment is in place before the first test. No
// test reads the pointer, hence maybe_unused.
[[maybe_unused]] const auto* const kEnvironment = vorn::testing::add_git_environment({.identity = false});

const std::string kTasks =
    "---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n  - {id: done, name: Done, type: done}\n---\n"
    "## Todo\n- [ ] Existing <!--t:aaaaaa-->\n## Done\n";

// A record as an agent writes it: the required keys, then `extra` members.
std::string rec(std::string_view source, std::string_view session, std::string_view workspace,
                std::string_view extra = "", std::int64_t event_at = 1000, std::string_view state = "unread",
                bool hidden = false) {
  // The values go in unescaped, so a caller that wants a line break in one passes the two
  // characters \n as a JSON escape. extra is placed before the closing brace and must start with a
  // comma. received_at is event_at + 5, so the default 1000 gives the 1005 that answered expects.
  return fmt::format(
      R"({{"source":"{}","session_id":"{}","workspace":"{}","state":"{}","reply_truncated":false,)"
      R"("changed_files":[],"changed_file_count":0,"event_at":{},"received_at":{},"hidden":{}{}}})",
      source, session, workspace, state, event_at, event_at + 5, hidden, extra);
}

std::string feed(const std::vector<std::string>& records) {
  return fmt::format(R"({{"ai-feed-spec":2,"sessions":[{}]}})", fmt::join(records, ","));
}

// The record as the commands answer it: all 17 members, then the action's keys.
std::string answered(std::string_view source, std::string_view session, std::string_view workspace,
                     std::string_view acked = "null", std::string_view hidden = "false",
                     std::string_view task = "null", std::string_view tail = "") {
  // acked, hidden and task are inserted as raw JSON, so a task id has to bring its own quotes.
  // State, event_at and received_at are fixed at the defaults of rec; records with other values
  // are patched or written out by the tests.
  return fmt::format(
      R"({{"source":"{}","session_id":"{}","workspace":"{}","state":"unread","outcome":null,"title":null,)"
      R"("question":null,"reply":null,"reply_truncated":false,"changed_files":[],"changed_file_count":0,)"
      R"("open_url":null,"event_at":1000,"received_at":1005,"acked_at":{},"hidden":{},"task_id":{}{}}})",
      source, session, workspace, acked, hidden, task, tail);
}

// A member without a value is written as null, which differs from leaving the key out. Using the
// writer escapes the values, so folder paths can be passed as they are.
std::string args(std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>> members) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [key, value] : members) {
    w.key(key);
    if (value) w.string(*value); else w.null();
  }
  w.end_object();
  return out;
}

class AiCommands : public ::testing::Test {
 protected:
  // Sets two values that show up in the expected texts: a lock wait of 100ms, seen in the timeout
  // message, and a clock that returns 7000, seen as acked_at.
  AiCommands() : h(std::nullopt, true, ai::AiStore(feed_dir.path() / "ai" / "sessions.json", 100ms, [] { return 7000; })) {}

  fs::path feed_path() const { return feed_dir.path() / "ai" / "sessions.json"; }
  void put(std::string_view text) {
    fs::create_directories(feed_path().parent_path());
    write_file(feed_path(), text);
  }
  // Returns the canonical path, so the tests can use the same spelling for a record's workspace
  // and for projectPath. The project is opened in the harness state, where later ai_to_task calls
  // find it.
  fs::path open_project(std::string_view text = kTasks) {
    const fs::path root = fs::canonical(project_dir.path());
    write_file(root / "VORN.md", text);
    auto opened = ops::DesktopOps(h.state()).open_project(root.string());
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return root;
  }
  // Gives the member as JSON text, strings with their quotes. An unreadable reply and an absent
  // key both give the marker, so a comparison fails without a crash.
  std::string member(const Reply& reply, std::string_view key) {
    auto doc = json::parse(reply.text);
    if (!doc || !doc->find(key)) return "<missing>";
    return json::write(*doc->find(key));
  }

  // The order matters: h is built from feed_dir, so the folder must be declared before it. Members
  // are destroyed in reverse, so the harness ends while both folders still exist.
  TempDir feed_dir;
  TempDir project_dir;
  Harness h;
};

// ---- Task text -------------------------------------------------------------------------------

TEST(AiTaskText, BodyAndNoteCases) {
  const std::string c200(200, 'c');
  // Each of these characters takes three bytes in UTF-8, so the string is 600 bytes long but 200
  // characters. Its passing uncut shows that the limit counts characters.
  std::string zh200;
  for (int i = 0; i < 200; ++i) zh200 += "字";
  struct Case {
    std::optional<std::string> title, question, url;
    std::string body, note;
  };
  // The title is used unless it is blank, then the question, then the session id. Comment markers
  // are removed in turns until none is left: x<!-<!---->-y loses the inner opener and becomes
  // x<!--->-y, loses the closer and becomes x<!--y, and then ends as xy. A text of 201 characters
  // keeps 200 and gains an ellipsis. Wide and non-breaking spaces count as white space.
  const std::vector<Case> cases = {
      {"Fix login", "ignored", std::nullopt, "Fix login", "来自 agent 会话 s1"},
      {"  ", "one\nthree\ttwo  four", std::nullopt, "one three two four", "来自 agent 会话 s1"},
      {std::nullopt, std::nullopt, "https://x.test/s?a=1-->b", "会话 s1", "来自 agent 会话 s1：https://x.test/s?a=1b"},
      {"<!--word-->", std::nullopt, std::nullopt, "word", "来自 agent 会话 s1"},
      {"<!---->", std::nullopt, std::nullopt, "", "来自 agent 会话 s1"},
      // One pass of each would rebuild a stable-ID marker in the task line.
      {"<<!--!--t:abcdef---->>", std::nullopt, std::nullopt, "t:abcdef", "来自 agent 会话 s1"},
      {"x<!-<!---->-y", std::nullopt, std::nullopt, "xy", "来自 agent 会话 s1"},
      {std::string(250, 'a'), std::nullopt, std::nullopt, std::string(200, 'a') + "…", "来自 agent 会话 s1"},
      {c200, std::nullopt, std::nullopt, c200, "来自 agent 会话 s1"},
      {zh200, std::nullopt, std::nullopt, zh200, "来自 agent 会话 s1"},
      {zh200 + "多", std::nullopt, std::nullopt, zh200 + "…", "来自 agent 会话 s1"},
      {"\u3000全角\u00a0空白\u2003", std::nullopt, std::nullopt, "全角 空白", "来自 agent 会话 s1"},
  };
  for (const Case& c : cases) {
    ai::AiRecord r;
    r.source = "agent";
    r.session_id = "s1";
    r.title = c.title;
    r.question = c.question;
    r.open_url = c.url;
    EXPECT_EQ(ops::ai_task_body(r), c.body) << c.title.value_or("<none>");
    EXPECT_EQ(ops::ai_task_note(r), c.note) << c.title.value_or("<none>");
  }
  // The note keeps its white space; markers in the source and session go too.
  ai::AiRecord r;
  // Only the markers go, not the text between them: a<!--g-->ent becomes agent. The session keeps
  // its outer spaces, which gives the two spaces in a row in the expected note.
  r.source = "a<!--g-->ent";
  r.session_id = " s-->1 ";
  EXPECT_EQ(ops::ai_task_note(r), "来自 agent 会话  s1 ");
  // Removing the inner pair once leaves <!--t:zzzzzz, which holds a marker again, so another round
  // is needed.
  EXPECT_EQ(ops::strip_comment_markers("<!<!---->--t:zzzzzz-->"), "t:zzzzzz");
}

// ---- The four thin commands ------------------------------------------------------------------------

// One harness at a time: each runs its own loop on the default main context.
TEST(AiCommandsWithoutStore, EveryCommandIsRefusedAfterItsArguments) {
  // Built without a store while the application state is present, so the refusal concerns the
  // store alone. It is a plain TEST because the AiCommands fixture would bring a second harness.
  Harness bare;
  const std::string text = "AI 会话存储不可用：无法确定主目录";
  EXPECT_EQ(bare.call("ai_list", "{}"), rejected(text));
  EXPECT_EQ(bare.call("ai_ack", R"({"source":"a","session":"b"})"), rejected(text));
  EXPECT_EQ(bare.call("ai_link", R"({"source":"a","session":"b","taskId":"abcdef"})"), rejected(text));
  EXPECT_EQ(bare.call("ai_remove", R"({"source":"a","session":"b"})"), rejected(text));
  EXPECT_EQ(bare.call("ai_to_task", R"({"source":"a","session":"b"})"), rejected(text));
  // Arguments are checked first.
  EXPECT_EQ(bare.call("ai_link", R"({"source":"a","session":"b"})"),
            rejected("invalid args `taskId` for command `ai_link`: command ai_link missing required key taskId"));
}

TEST_F(AiCommands, ListGivesEveryRecordBelowTheWorkspaceInStoreOrder) {
  // A feed that does not exist yet is not an error: the list is empty and connected is false.
  EXPECT_EQ(h.call("ai_list", "{}"), ok(R"({"records":[],"connected":false})"));
  // The sibling's path begins with the same characters as /work/app but is not below it, so the
  // filter has to compare whole path parts. The record sub has event_at 2000 and is expected
  // first, before those at 1000.
  put(feed({
      rec("a", "app", "/work/app", R"(,"title":"T","foreign":{"k":1})"),
      rec("a", "sub", "/work/app/sub", "", 2000, "unread", true),
      rec("a", "sibling", "/work/application"),
      rec("b", "done", "/work/app", R"(,"action":"deploy","params":"--prod","params_digest":"AB12")", 1000, "handled"),
  }));
  // Hidden and handled records are listed too; other writers' keys are not.
  const std::string app = answered("a", "app", "/work/app");
  // The 12 skipped characters are the length of "title":null with its quotes, so the null is
  // replaced and the rest of the record stays.
  const std::string titled = app.substr(0, app.find(R"("title":null)")) + R"("title":"T")" +
                             app.substr(app.find(R"("title":null)") + 12);
  // Written out in full because answered fixes the times at 1000 and 1005, while this record has
  // 2000 and 2005 and is hidden.
  const std::string sub = fmt::format(
      R"({{"source":"a","session_id":"sub","workspace":"/work/app/sub","state":"unread","outcome":null,"title":null,)"
      R"("question":null,"reply":null,"reply_truncated":false,"changed_files":[],"changed_file_count":0,)"
      R"("open_url":null,"event_at":2000,"received_at":2005,"acked_at":null,"hidden":true,"task_id":null}})");
  std::string handled = answered("b", "done", "/work/app", "null", "false", "null",
                                 R"(,"action":"deploy","params":"--prod","params_digest":"AB12")");
  // The 8 replaced characters are unread with its two quotes; the first match is the state member.
  handled.replace(handled.find(R"("unread")"), 8, R"("handled")");
  EXPECT_EQ(h.call("ai_list", R"({"workspace":"/work/app"})"),
            ok(fmt::format(R"({{"records":[{},{},{}],"connected":true}})", sub, titled, handled)));
  EXPECT_EQ(h.call("ai_list", R"({"workspace":"/work/app/"})"), h.call("ai_list", R"({"workspace":"/work/app"})"));
  // A null workspace sets no filter, so the sibling left out above is listed.
  const Reply all = h.call("ai_list", R"({"workspace":null})");
  ASSERT_TRUE(all.ok);
  EXPECT_NE(all.text.find(R"("session_id":"sibling")"), std::string::npos);

  // A damaged feed must be reported with its path and may not pass for an empty list. The parser's
  // own detail follows the prefix and is not compared.
  put("{not json");
  const Reply corrupt = h.call("ai_list", "{}");
  EXPECT_FALSE(corrupt.ok);
  EXPECT_EQ(corrupt.text.rfind(fmt::format("ai feed store {} is corrupt: ", feed_path().string()), 0), 0u) << corrupt.text;
}

TEST_F(AiCommands, AckLinkAndRemoveAnswerTheChangedRecord) {
  // One record carries a digest and the other does not. The calls below build on each other: what
  // one stores is expected in the answers after it.
  put(feed({rec("a", "s", "/w"), rec("a", "gated", "/w", R"(,"action":"run","params":"x","params_digest":"AbC9")")}));
  const auto extra = R"(,"action":"run","params":"x","params_digest":"AbC9")";

  // Without a digest on the record, any confirmation is fine.
  EXPECT_EQ(h.call("ai_ack", R"({"source":"a","session":"s","confirmDigest":"whatever"})"), ok(answered("a", "s", "/w", "7000")));
  EXPECT_EQ(h.call("ai_ack", R"({"source":"a","session":"gated"})"),
            rejected("此记录需要参数摘要确认；先用 `vorn ai get` 查看最新参数，再用 --confirm-digest <摘要> 确认"));
  // A confirmation of blanks counts as none, so it gets the request for a digest and not the
  // message about a mismatch.
  EXPECT_EQ(h.call("ai_ack", R"({"source":"a","session":"gated","confirmDigest":"  "})"),
            rejected("此记录需要参数摘要确认；先用 `vorn ai get` 查看最新参数，再用 --confirm-digest <摘要> 确认"));
  EXPECT_EQ(h.call("ai_ack", R"({"source":"a","session":"gated","confirmDigest":"abc8"})"),
            rejected("参数摘要不匹配（期望 AbC9）；记录参数已变化，旧审批失效，请查看最新参数后重新确认"));
  // The given digest is trimmed and compared without regard to case, so " aBc9 " matches AbC9. The
  // stored spelling is what the record answers.
  EXPECT_EQ(h.call("ai_ack", R"({"source":"a","session":"gated","confirmDigest":" aBc9 "})"),
            ok(answered("a", "gated", "/w", "7000", "false", "null", extra)));

  // The task id is trimmed before it is checked, which is why the message shows nothing between
  // the backquotes.
  EXPECT_EQ(h.call("ai_link", R"({"source":"a","session":"s","taskId":"   "})"),
            rejected("invalid task ID ``; expected at least 6 lowercase base36 characters"));
  // The trimmed id is stored, and acked_at is still 7000 from the earlier ack: linking leaves the
  // other members alone.
  EXPECT_EQ(h.call("ai_link", R"({"source":"a","session":"s","taskId":" abcdef "})"),
            ok(answered("a", "s", "/w", "7000", "false", R"("abcdef")")));

  // Removing sets hidden and keeps the record with its ack and link, so the list below still finds
  // it.
  EXPECT_EQ(h.call("ai_remove", R"({"source":"a","session":"s"})"),
            ok(answered("a", "s", "/w", "7000", "true", R"("abcdef")")));
  EXPECT_NE(h.call("ai_list", "{}").text.find(R"("session_id":"s")"), std::string::npos);

  for (std::string_view command : {"ai_ack", "ai_link", "ai_remove"}) {
    EXPECT_EQ(h.call(command, R"({"source":"a","session":"nope","taskId":"abcdef"})"),
              rejected("ai session not found: a/nope"))
        << command;
  }
}

// ---- ai_to_task -------------------------------------------------------------------------------------------

TEST_F(AiCommands, ToTaskCreatesTheTaskLinksTheRecordAndWritesTheNote) {
  const fs::path root = open_project();
  // The title has a double space and a line break; both must be folded, as a task takes up one
  // line in the file.
  put(feed({rec("zeb", "s-1", root.string(), R"(,"title":"Wire  the\nexport","open_url":"https://h.test/s/1")")}));

  // The trailing slash on projectPath must still count as the open project, and the null
  // sourcePath must be accepted as no choice of file.
  const Reply reply = h.call("ai_to_task", args({{"source", "zeb"}, {"session", "s-1"}, {"column", "todo"},
                                                 {"sourcePath", std::nullopt}, {"projectPath", root.string() + "/"}}));
  ASSERT_TRUE(reply.ok) << reply.text;
  auto doc = json::parse(reply.text);
  ASSERT_TRUE(doc);
  const std::string id = *doc->find("task_id")->as_string();
  EXPECT_EQ(id.size(), 6u);
  EXPECT_EQ(reply.text.rfind(fmt::format(R"({{"task_id":"{}","record":{{"source":"zeb")", id), 0), 0u);
  // The record in the reply already carries the new id, so it is the state after the link was
  // stored.
  EXPECT_NE(member(reply, "record").find(fmt::format(R"("task_id":"{}")", id)), std::string::npos);
  EXPECT_EQ(member(reply, "snapshot").rfind(R"({"status":"available","value":{"project_path":)", 0), 0u);

  // The same id ties the three places together: the t marker on the task line, the n marker on the
  // note below it and the link in the feed. The doubled braces are fmt escapes, and {0} puts the
  // one id in both markers.
  EXPECT_EQ(read_file(root / "VORN.md"),
            fmt::format("---\nvorn-spec: 1\ncolumns:\n  - {{id: todo, name: Todo}}\n  - {{id: done, name: Done, type: done}}\n---\n"
                        "## Todo\n- [ ] Existing <!--t:aaaaaa-->\n- [ ] Wire the export <!--t:{0}-->\n"
                        "      ↳ 来自 zeb 会话 s-1：https://h.test/s/1 <!--n:{0}-->\n## Done\n",
                        id));
  // The board's restore point for the task line, then ours before the note.
  history::History history{history::history_dir(root / "VORN.md")};
  // Two entries show that the task line and the note are separate writes, each with its own
  // restore point.
  std::vector<std::string> ops;
  for (const auto& entry : history.entries()) ops.push_back(entry.op);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops.back(), "ai-to-task");
  // The feed file is written with a space after the colon, unlike the compact replies, so the
  // search text differs from the one used on the reply.
  EXPECT_NE(read_file(feed_path()).find(fmt::format(R"("task_id": "{}")", id)), std::string::npos);
}

TEST_F(AiCommands, ToTaskRefusalsAndWhatTheyLeaveBehind) {
  // No project is open and no feed exists, yet the answer is about the session: the record is
  // looked up before the project matters.
  EXPECT_EQ(h.call("ai_to_task", R"({"source":"zeb","session":"s-1"})"), rejected("ai session not found: zeb/s-1"));
  const fs::path root = open_project();
  const std::string records = feed({rec("zeb", "s-1", root.string()), rec(R"(bad\nsource)", "s-2", root.string())});
  put(records);
  // Kept to show that the three refusals below leave the task file untouched, as they come before
  // the first write.
  const std::string before = read_file(root / "VORN.md");

  EXPECT_EQ(h.call("ai_to_task", args({{"source", "zeb"}, {"session", "s-1"}, {"projectPath", "/elsewhere"}})),
            rejected("project changed before this write; reload and retry"));
  EXPECT_EQ(h.call("ai_to_task", R"({"source":"zeb","session":"nope"})"), rejected("ai session not found: zeb/nope"));
  EXPECT_EQ(h.call("ai_to_task", R"({"source":"zeb","session":"s-1","sourcePath":"OTHER.md"})"),
            rejected("operation would create an invalid task line: source is not in the discovered project"));
  EXPECT_EQ(read_file(root / "VORN.md"), before);

  // The feed is locked by someone else: the task is created and stays unlinked.
  {
    // The lock is held until the block ends, longer than the store's 100ms wait, so the link step
    // has to time out. Leaving the block releases it for the next call.
    auto held = lock::LockedWriter(feed_path(), 0ns).lock();
    ASSERT_TRUE(held.has_value());
    const Reply reply = h.call("ai_to_task", R"({"source":"zeb","session":"s-1","column":"todo"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text.rfind("timed out after 100ms waiting for advisory lock ", 0), 0u) << reply.text;
  }
  // The task was written before the link was tried and is not taken back. The note comes after the
  // link, so there is none, and the feed is unchanged byte for byte.
  EXPECT_NE(read_file(root / "VORN.md").find("- [ ] 会话 s-1 <!--t:"), std::string::npos);
  EXPECT_EQ(read_file(root / "VORN.md").find("<!--n:"), std::string::npos);
  EXPECT_EQ(read_file(feed_path()), records);

  // A source name with a line break cannot be a note: task and link stay.
  const Reply broken = h.call("ai_to_task", R"({"source":"bad\nsource","session":"s-2"})");
  ASSERT_FALSE(broken.ok);
  const std::string after = read_file(root / "VORN.md");
  const std::string_view line = "- [ ] 会话 s-2 <!--t:";
  const std::size_t at = after.find(line);
  ASSERT_NE(at, std::string::npos);
  // The id is the six characters right after the marker's opening, read from the file because a
  // rejected reply carries no JSON to take it from.
  const std::string id = after.substr(at + line.size(), 6);
  EXPECT_EQ(broken.text.rfind(fmt::format("任务 {} 已创建并关联，但说明写入失败：", id), 0), 0u) << broken.text;
  EXPECT_NE(read_file(feed_path()).find(fmt::format(R"("task_id": "{}")", id)), std::string::npos);
}

TEST_F(AiCommands, NoteWriterFindsTheTaskByItsStableId) {
  const fs::path root = open_project();
  // An id that no task carries is refused by name, so a note cannot end up under another task.
  EXPECT_EQ(ops::write_task_note(root / "VORN.md", "zzzzzz", "n").error().display(), "task not found: zzzzzz");
  ASSERT_TRUE(ops::write_task_note(root / "VORN.md", "aaaaaa", "see notes").has_value());
  EXPECT_NE(read_file(root / "VORN.md").find("- [ ] Existing <!--t:aaaaaa-->\n      ↳ see notes <!--n:aaaaaa-->\n"),
            std::string::npos);
  // The same note again changes nothing and takes no restore point.
  const auto entries = history::History{history::history_dir(root / "VORN.md")}.entries().size();
  ASSERT_TRUE(ops::write_task_note(root / "VORN.md", "aaaaaa", "see notes").has_value());
  EXPECT_EQ(history::History{history::history_dir(root / "VORN.md")}.entries().size(), entries);
}

}  // namespace
}  // namespace vorn::desktop
