// The capture commands against a temporary reading store and project: the
// list, saving and deleting, triage into the board with both outcomes, and
// the migration of a legacy inbox (a good one, a broken one, one whose notes
// cannot be stored).
#include "desktop/commands/capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/reading/store.hpp"
#include "core/taskfile/parse.hpp"
#include "desktop/commands/board.hpp"
#include "desktop/payload/capture.hpp"
#include "desktop/reading/capture.hpp"
#include "platform/json.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::Reply;
using vorn::testing::read_file;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// Each column's ID differs from its name ("doing" and "Doing"), so a test can tell which of the
// two a label came from. The board starts with one task, and the tests that count tasks or compare
// the file byte for byte rely on this exact text.
const std::string kTarget =
    "---\nvorn-spec: 1\ncolumns:\n  - {id: vorn, name: Vorn}\n  - {id: doing, name: Doing}\n---\n"
    "\n## Vorn\n\n- [ ] first <!--t:aaaaaa-->\n\n## Doing\n";

// The result already carries its surrounding quotes and escapes, so format strings must insert it
// as a bare {} and not as "{}".
std::string json_quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// The checks are EXPECT because gtest's ASSERT macros can only be used in functions returning
// void. A reply that doesn't parse is recorded as a failure and yields a default value.
json::Value parsed(const Reply& reply) {
  EXPECT_TRUE(reply.ok) << reply.text;
  auto doc = json::parse(reply.text);
  EXPECT_TRUE(doc.has_value()) << reply.text;
  return doc ? std::move(*doc) : json::Value();
}

// The texts of a capture list, in order.
std::vector<std::string> texts(const json::Value& list) {
  // A value that isn't an array gives an empty vector. Each item must have a string under "text",
  // because both the lookup and the string are dereferenced unchecked.
  std::vector<std::string> out;
  if (const json::Array* items = list.as_array()) {
    for (const json::Value& item : *items) out.push_back(*item.find("text")->as_string());
  }
  return out;
}

// Members are initialised in declaration order, so the folders and clock_ms must stay above the
// store that uses them, and the store above the harness built from it. Destruction runs the other
// way, so the harness goes before the store and the store before its folder.
class CaptureCommands : public ::testing::Test {
 protected:
  // Each reading of the clock moves it on by 1000 ms and returns the new value, so the first
  // reading is 1'700'000'001'750. Successive notes therefore get different times without any
  // sleeping, which makes the order of the list predictable.
  CaptureCommands()
      : store(reading_dir.path() / "reading", [this] { return clock_ms += 1000; }),
        h(std::nullopt, true, std::nullopt, reading::ReadingState(store)) {}

  // The canonical path has its symbolic links resolved. Triage compares the projectPath it is sent
  // with the open project, and the tests send root as that path.
  void SetUp() override {
    root = fs::canonical(project_dir.path());
    write_file(root / "VORN.md", kTarget);
    auto opened = ops::DesktopOps(h.state()).open_project(root.string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }

  // Adds a note through the command, not through the store, and returns the ID the reply gave it.
  // The text may hold newlines and quotes, since json_quoted escapes them.
  std::string append(std::string_view text) {
    const json::Value doc = parsed(h.call("capture_append", fmt::format(R"({{"text":{}}})", json_quoted(text))));
    return *doc.find("capture")->find("id")->as_string();
  }

  TempDir reading_dir;
  TempDir project_dir;
  fs::path root;
  // The 750 ms fraction is there so that cutting a time to whole seconds can be told apart from
  // rounding it: ...001.750 must read as second 21, not 22.
  std::int64_t clock_ms = 1'700'000'000'750;
  reading::ReadingStore store;
  Harness h;
};

TEST_F(CaptureCommands, AppendListAndDelete) {
  // The raw string holds a JSON escape, so the command receives two leading spaces and a real
  // trailing newline. Both are trimmed before the note is stored.
  const Reply first = h.call("capture_append", R"({"text":"  buy milk\n"})");
  const json::Value doc = parsed(first);
  const json::Value* capture = doc.find("capture");
  // Added at ...001.750: the time is truncated to the second.
  EXPECT_EQ(*capture->find("created_at")->as_string(), "2023-11-14T22:13:21Z");
  EXPECT_EQ(*capture->find("text")->as_string(), "buy milk");
  EXPECT_EQ(texts(*doc.find("captures")), std::vector<std::string>{"buy milk"});

  // Trimming touches the ends alone: the inner newline and the asterisks come back unchanged. The
  // later note is listed first.
  const std::string second = append("call **Bob**\nabout the flat");
  EXPECT_EQ(texts(parsed(h.call("capture_list", "{}"))), (std::vector<std::string>{"call **Bob**\nabout the flat", "buy milk"}));
  // The delete command answers with the remaining list itself, while append wraps the list in an
  // object beside the new capture.
  EXPECT_EQ(texts(parsed(h.call("capture_delete", fmt::format(R"({{"id":"{}"}})", second)))),
            std::vector<std::string>{"buy milk"});
  EXPECT_EQ(h.call("capture_delete", R"({"id":"rnothing00000"})"), testing::rejected("阅读记录不存在: rnothing00000"));
}

TEST_F(CaptureCommands, AppendRefusesBlankText) {
  // Trimming leaves nothing of this text, so it is refused, and the list afterwards shows that no
  // empty note was stored.
  EXPECT_EQ(h.call("capture_append", R"({"text":" \n\t "})"), testing::rejected("随记内容为空"));
  EXPECT_EQ(texts(parsed(h.call("capture_list", "{}"))), std::vector<std::string>{});
}

TEST_F(CaptureCommands, TriageCreatesTheTaskAndSortsTheCapture) {
  const std::string id = append("ship the release notes");
  const std::string other = append("keep me");
  // The projectPath is the one that is open, so the guard lets the call through. The column is
  // given by its ID.
  const json::Value doc = parsed(h.call("capture_triage", fmt::format(R"({{"id":"{}","column":"doing","projectPath":{}}})",
                                                                      id, json_quoted(root.string()))));
  const json::Value* result = doc.find("result");
  EXPECT_EQ(*result->find("status")->as_string(), "completed");
  const std::string task_id = *result->find("task_id")->as_string();
  // The reply has three parts: the triage result, the board snapshot and the capture list. The
  // last two carry a status of their own, so either can be unavailable while the result still says
  // what happened to the task.
  EXPECT_EQ(*doc.find("snapshot")->find("status")->as_string(), "available");
  EXPECT_EQ(*doc.find("captures")->find("status")->as_string(), "available");
  EXPECT_EQ(texts(*doc.find("captures")->find("value")), std::vector<std::string>{"keep me"});

  // The board is parsed again from disk, so the checks cover what was written and not what the
  // reply claims.
  auto file = parse::parse_file(root / "VORN.md");
  ASSERT_TRUE(file.has_value());
  const model::Task* task = file->task(task_id);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->body, "ship the release notes");
  EXPECT_EQ(task->column, std::optional<std::string>("doing"));
  EXPECT_EQ(store.get(id)->context.saved_reason, "triaged → Doing");  // the column's name, not its ID

  // Without a column the label is the default one; a sorted capture can be sorted again.
  const json::Value again = parsed(h.call("capture_triage", fmt::format(R"({{"id":"{}"}})", id)));
  EXPECT_EQ(*again.find("result")->find("status")->as_string(), "completed");
  EXPECT_EQ(store.get(id)->context.saved_reason, "triaged → 已分拣");
  // The task from the template plus one for each of the two triages makes three: sorting the same
  // capture again adds a second task and does not reuse the first.
  EXPECT_EQ(parse::parse_file(root / "VORN.md")->tasks.size(), 3u);
}

TEST_F(CaptureCommands, TriageRefusalsChangeNothing) {
  const std::string id = append("a thought");
  // A projectPath other than the open project is refused, which keeps a late request from writing
  // into a board the user has since switched to.
  EXPECT_EQ(h.call("capture_triage", fmt::format(R"({{"id":"{}","projectPath":"/elsewhere"}})", id)),
            testing::rejected(std::string(kTriageProjectChanged)));
  EXPECT_EQ(h.call("capture_triage", R"({"id":"rnothing00000"})"), testing::rejected("阅读记录不存在: rnothing00000"));
  const Reply column = h.call("capture_triage", fmt::format(R"({{"id":"{}","column":"nope"}})", id));
  EXPECT_FALSE(column.ok);
  // Compared after all three refusals, byte for byte, so even a rewrite of the file with the same
  // tasks in another layout would show.
  EXPECT_EQ(read_file(root / "VORN.md"), kTarget);
  EXPECT_EQ(texts(parsed(h.call("capture_list", "{}"))), std::vector<std::string>{"a thought"});
  // A triaged-looking reason set by other means hides a note; a capitalised one does not.
  ASSERT_TRUE(store.mark_note_triaged(id, "x").has_value());
  // The note was marked straight through the store, with no task made, and it still leaves the
  // list. What hides a note is its stored reason, not a task on the board.
  EXPECT_EQ(texts(parsed(h.call("capture_list", "{}"))), std::vector<std::string>{});
}

TEST(CaptureTriagePayload, TheRetainedOutcomeAndUnavailableReads) {
  // A message in the outcome turns the status into "task_created_capture_retained": the task
  // exists, but the capture could not be marked. The task ID is still sent. The whole text is
  // compared, so the order of the keys counts too.
  const std::string text = payload::encode_capture_triage(
      payload::TriageOutcome{"abc123", std::string("阅读记录不存在: r1")}, SnapshotState::unavailable("no project is open"),
      std::unexpected(std::string("阅读库不可用：无法确定用户主目录")));
  EXPECT_EQ(text,
            R"({"result":{"status":"task_created_capture_retained","task_id":"abc123","message":"阅读记录不存在: r1"},)"
            R"("snapshot":{"status":"unavailable","message":"no project is open"},)"
            R"("captures":{"status":"unavailable","message":"阅读库不可用：无法确定用户主目录"}})");
}

TEST(CaptureTime, WholeSecondsInUtc) {
  EXPECT_EQ(reading::capture_time(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(reading::capture_time(1999), "1970-01-01T00:00:01Z");
  EXPECT_EQ(reading::capture_time(1000), "1970-01-01T00:00:01Z");
  // Times before the epoch round down: -1 ms belongs to the second that began at 23:59:59. Plain
  // integer division would round towards zero and give 00:00:00 of the next day.
  EXPECT_EQ(reading::capture_time(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(reading::capture_time(1738310709750), "2025-01-31T08:05:09Z");
  // The largest possible value gives the epoch's text, so an extreme time still yields a
  // well-formed answer.
  EXPECT_EQ(reading::capture_time(std::numeric_limits<std::int64_t>::max()), "1970-01-01T00:00:00Z");
}

TEST(CaptureUnavailable, EveryCommandNamesTheMissingLibrary) {
  // A default ReadingState has no store behind it. The commands must say so before they look at
  // the ID, which is why the unknown "x" is not what gets reported.
  Harness h(std::nullopt, true, std::nullopt, reading::ReadingState());
  const Reply expected = testing::rejected("阅读库不可用：无法确定用户主目录");
  EXPECT_EQ(h.call("capture_list", "{}"), expected);
  EXPECT_EQ(h.call("capture_append", R"({"text":"x"})"), expected);
  EXPECT_EQ(h.call("capture_delete", R"({"id":"x"})"), expected);
  EXPECT_EQ(h.call("capture_triage", R"({"id":"x"})"), expected);
  // The migration too, with a home folder and without one.
  EXPECT_EQ(h.call("capture_migrate_inbox", "{}"), expected);
  // The text is copied at once, since the pointer from getenv may no longer be valid after
  // unsetenv or setenv.
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::unsetenv("HOME");
  EXPECT_EQ(h.call("capture_migrate_inbox", "{}"), expected);
  ::setenv("HOME", saved.c_str(), 1);
}

// ---- migration ---------------------------------------------------------------------------

std::string record(std::string_view id, std::string_view text) {
  // The header gives the length of the text in bytes, so "second" is written with bytes=6. With
  // the length known, a text may contain "-->" without ending its record.
  return fmt::format("<!--capture:{} 2025-01-31T08:05:09+08:00 bytes={}-->\n{}\n<!--/capture-->\n\n", id, text.size(), text);
}

// Points HOME at a temporary folder, so that the migration command finds the test's inbox and not
// the one of whoever runs the tests.
class InboxMigration : public CaptureCommands {
 protected:
  void SetUp() override {
    CaptureCommands::SetUp();
    const char* old = std::getenv("HOME");
    saved_home = old ? old : "";
    ::setenv("HOME", home.path().c_str(), 1);
    fs::create_directories(home.path() / ".vorn");
  }
  // HOME belongs to the whole process and would leak into later tests. TearDown also runs after a
  // failed ASSERT, which a line at the end of a test would not.
  void TearDown() override { ::setenv("HOME", saved_home.c_str(), 1); }
  fs::path inbox() const { return home.path() / ".vorn" / "inbox.md"; }

  TempDir home;
  std::string saved_home;
};

TEST_F(InboxMigration, MovesEveryRecordInFileOrderOnce) {
  // Four records but three notes: "cccccc" holds only whitespace and is skipped without failing
  // the rest. The first text contains "-->", which a search for the end marker would trip over.
  write_file(inbox(), "# Captures\n\n" + record("aaaaaa", "first\n--> still first") + record("bbbbbb", "second") +
                          record("cccccc", "  \n") + record("dddddd", "third"));
  const json::Value doc = parsed(h.call("capture_migrate_inbox", "{}"));
  EXPECT_EQ(doc.find("migrated")->as_u64(), 3u);
  const std::string archived = *doc.find("archived_to")->as_string();
  EXPECT_TRUE(archived.starts_with((home.path() / ".vorn" / "inbox.md.migrated-").string())) << archived;
  // The suffix after "migrated-" differs from run to run, so its length of 15 characters is
  // checked and not its content.
  EXPECT_EQ(archived.size(), (home.path() / ".vorn" / "inbox.md.migrated-").string().size() + 15);
  EXPECT_TRUE(fs::exists(archived));
  EXPECT_FALSE(fs::exists(inbox()));
  // The list is newest first, so notes stored in file order come out reversed.
  EXPECT_EQ(texts(parsed(h.call("capture_list", "{}"))),
            (std::vector<std::string>{"third", "second", "first\n--> still first"}));

  // The inbox was renamed, so a second run finds none. That is a success with zero notes and an
  // empty path, not an error.
  EXPECT_EQ(h.call("capture_migrate_inbox", "{}"), testing::ok(R"({"migrated":0,"archived_to":""})"));
}

TEST_F(InboxMigration, APreambleAloneIsStillMovedAside) {
  write_file(inbox(), "# Captures\n\n");
  const json::Value doc = parsed(h.call("capture_migrate_inbox", "{}"));
  EXPECT_EQ(doc.find("migrated")->as_u64(), 0u);
  // The path is what tells an inbox without notes from a missing one: both report zero migrated,
  // but here a file was moved.
  EXPECT_FALSE(doc.find("archived_to")->as_string()->empty());
  EXPECT_FALSE(fs::exists(inbox()));
}

TEST_F(InboxMigration, ABrokenInboxAppendsNothingAndStays) {
  // The first record is well formed and the second repeats its ID. Nothing may be stored from
  // either, so the inbox has to be checked as a whole before the first note is added.
  const std::string broken = "# Captures\n\n" + record("aaaaaa", "fine") + record("aaaaaa", "repeated ID");
  write_file(inbox(), broken);
  EXPECT_EQ(h.call("capture_migrate_inbox", "{}"),
            testing::rejected(fmt::format("capture inbox {} is corrupt: record 2 repeats capture ID 'aaaaaa'", inbox().string())));
  EXPECT_EQ(read_file(inbox()), broken);
  EXPECT_EQ(texts(parsed(h.call("capture_list", "{}"))), std::vector<std::string>{});
}

TEST_F(InboxMigration, NotesThatCannotBeStoredLeaveTheInboxInPlace) {
  const std::string text = "# Captures\n\n" + record("aaaaaa", "one") + record("bbbbbb", "two");
  write_file(inbox(), text);
  // A store whose folder is a file cannot open its database.
  write_file(reading_dir.path() / "blocked", "");
  // This harness has a store of its own, beside the fixture's "reading" folder, so the real store
  // stays usable for the second attempt below.
  Harness blocked(std::nullopt, true, std::nullopt, reading::ReadingState(reading::ReadingStore(reading_dir.path() / "blocked")));
  const Reply reply = blocked.call("capture_migrate_inbox", "{}");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(read_file(inbox()), text);
  // One entry means just inbox.md: the failed run left no archive beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / ".vorn"), fs::directory_iterator()), 1);
  // Nothing was stored in the real store either, and the inbox still migrates whole.
  EXPECT_EQ(parsed(h.call("capture_migrate_inbox", "{}")).find("migrated")->as_u64(), 2u);
}

// Fault injection with a trigger: every note is stored, but under another
// ID than it was given, so reading the notes back after the commit fails.
// The stored notes count as migrated: the inbox is not put back to be
// migrated a second time.
TEST_F(InboxMigration, NotesStoredButNotReadBackAreMigratedOnce) {
  write_file(inbox(), "# Captures\n\n" + record("aaaaaa", "one") + record("bbbbbb", "two"));
  auto db = store.connect();
  ASSERT_TRUE(db.has_value());
  // A trigger belongs to the database and not to this connection, so it also fires for the inserts
  // the command makes.
  ASSERT_TRUE(db->exec("CREATE TRIGGER moved AFTER INSERT ON articles BEGIN "
                       "UPDATE articles SET id = NEW.id || 'x' WHERE id = NEW.id; END").has_value());
  const Reply reply = h.call("capture_migrate_inbox", "{}");
  // Dropped before the reply is checked, so that the calls below work on an ordinary table.
  ASSERT_TRUE(db->exec("DROP TRIGGER moved").has_value());
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(parsed(reply).find("migrated")->as_u64(), 2u);
  EXPECT_FALSE(fs::exists(inbox()));
  EXPECT_EQ(h.call("capture_migrate_inbox", "{}"), testing::ok(R"({"migrated":0,"archived_to":""})"));
  EXPECT_EQ(texts(parsed(h.call("capture_list", "{}"))), (std::vector<std::string>{"two", "one"}));
}

// Storing fails (a trigger refuses the notes) and the inbox cannot be moved
// back: the answer says where the inbox is now, which a later migration
// would not find.
TEST_F(InboxMigration, AFailedMoveBackIsReportedWithWhereTheInboxIs) {
  const std::string text = "# Captures\n\n" + record("aaaaaa", "one");
  write_file(inbox(), text);
  auto db = store.connect();
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON articles BEGIN SELECT RAISE(ABORT, 'disk is full'); END")
                  .has_value());
  int renames = 0;
  // Stands in for the rename and returns 0 or an errno value. The first call, moving the inbox
  // aside, really happens. The second, moving it back, fails with EXDEV.
  const reading::InboxRename second_fails = [&](const fs::path& from, const fs::path& to) {
    if (++renames == 2) return EXDEV;
    fs::rename(from, to);
    return 0;
  };
  auto migration = reading::migrate_capture_inbox_at(reading::ReadingState(store), inbox(), second_fails);
  ASSERT_FALSE(migration.has_value());
  EXPECT_EQ(renames, 2);
  const std::vector<std::string> left = vorn::testing::entry_names(home.path() / ".vorn");
  ASSERT_EQ(left.size(), 1u);
  const fs::path archived = home.path() / ".vorn" / left[0];
  EXPECT_EQ(read_file(archived), text);
  // The storing error comes first, then why the move back failed, then the present path. The text
  // "os error 18" is the Linux number of EXDEV.
  EXPECT_EQ(migration.error(),
            fmt::format("SQLite projection error: disk is full；收件箱未能改回原名：{}，它现在是 {}",
                        "Invalid cross-device link (os error 18)", archived.string()));
  EXPECT_EQ(texts(parsed(h.call("capture_list", "{}"))), std::vector<std::string>{});

  // Moved back as it should be, the same failure leaves the inbox where it was.
  auto again = reading::migrate_capture_inbox_at(reading::ReadingState(store), archived);
  // The refusing trigger is still in place, so storing fails again. This call passes no rename of
  // its own, and the archive, taken as the inbox this time, ends up under the name it had.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "SQLite projection error: disk is full");
  EXPECT_EQ(vorn::testing::entry_names(home.path() / ".vorn"), left);
}

TEST(InboxMigrationWithoutHome, NoInboxChangesNothing) {
  TempDir dir;
  const reading::ReadingState state(reading::ReadingStore(dir.path() / "reading"));
  auto migration = reading::migrate_capture_inbox_at(state, dir.path() / "inbox.md");
  ASSERT_TRUE(migration.has_value());
  EXPECT_EQ(*migration, (reading::CaptureMigration{0, ""}));
  // Neither building the store nor migrating without an inbox may create the reading folder.
  EXPECT_FALSE(fs::exists(dir.path() / "reading"));
}

}  // namespace
}  // namespace vorn::desktop
