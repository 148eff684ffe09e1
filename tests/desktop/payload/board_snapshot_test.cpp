/*
 * Pins the exact bytes of the JSON that carries the board snapshot, the snapshot state and the
 * desktop status. Builder functions make a snapshot with filled and absent members, and
 * hand-written text pieces are joined into the expected output in the same order. Because whole
 * strings are compared, a change in member order, in null handling or in escaping fails here. The
 * snapshot encoder is also held against `project::to_json`, so the two writers have to change
 * together.
 */
#include "desktop/payload/board_snapshot.hpp"
#include "tests/support/project_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::desktop {
namespace {

using project::ProjectColumn;
using project::ProjectSnapshot;
using project::ProjectTask;
using project::SourceStatus;
using project::TaskSource;

// Sets a value for every optional member except `parent_id`, which therefore shows up as null in
// `kFull`. The body mixes a quote, a backslash, a tab and Chinese text so that escaping is tested
// inside a task too.
ProjectTask full_task() {
  ProjectTask t;
  t.id = "a1";
  t.body = "Write \"spec\"\\ 中文\t";
  t.completed = false;
  t.column = "doing";
  t.indent_level = 0;
  t.due = "2024-01-02";
  t.priority = 1;
  t.tags = {"x", "y"};
  t.progress = 40;
  t.failed_on = "2024-01-01";
  t.note = "n\nline";
  t.evidence = "f..t";
  t.evidence_availability = EvidenceAvailability::available("f", "t");
  t.source_path = "VORN.md";
  return t;
}

// A line without a stable ID: every optional member absent.
ProjectTask bare_task() {
  // `evidence_availability` isn't set here, so `kBare` also pins its default: unavailable, with
  // the reason "task has no stable ID".
  ProjectTask t;
  t.body = "b";
  t.completed = true;
  t.indent_level = 2;
  t.parent_id = "a1";
  t.source_path = "VORN.md";
  return t;
}

// Any change here needs the same change in `golden()`. The full task sits both in `tasks` and in
// `today.overdue`, which is why `kFull` is used twice there.
ProjectSnapshot fixture() {
  ProjectSnapshot s;
  s.project_path = "/p";
  s.revision = "0123456789abcdef";
  s.completion_policy = model::CompletionPolicy::Strict;
  s.columns = {ProjectColumn{{"doing", "Doing", false}, "VORN.md"}, ProjectColumn{{"done", "Done", true}, "VORN.md"}};
  s.tasks = {full_task(), bare_task()};
  s.today.overdue = {full_task()};
  TaskSource managed;
  managed.path = "VORN.md";
  managed.status = SourceStatus::Managed;
  managed.writable = true;
  managed.revision = "aaaa";
  managed.task_count = 2;
  managed.completion_policy = model::CompletionPolicy::Strict;
  // Leaves `writable`, `task_count` and `completion_policy` untouched; the expected text shows
  // their defaults as false, 0 and "normal".
  TaskSource broken;
  broken.path = "notes/todo.md";
  broken.status = SourceStatus::Error;
  broken.preview = "- a";
  broken.preview_truncated = true;
  broken.loose_candidates = 3;
  broken.loose = true;
  broken.error = "bad";
  broken.revision = "bbbb";
  s.sources = {managed, broken};
  s.selected_source = "VORN.md";
  s.warnings = {"w1"};
  return s;
}

// A raw string, so `\"`, `\\`, `\t` and `\n` are the two-character JSON escapes as they appear in
// the output, not the characters themselves.
constexpr std::string_view kFull =
    R"({"id":"a1","body":"Write \"spec\"\\ 中文\t","completed":false,"column":"doing","indent_level":0,)"
    R"("parent_id":null,"due":"2024-01-02","priority":1,"tags":["x","y"],"progress":40,"failed_on":"2024-01-01",)"
    R"("note":"n\nline","evidence":"f..t","evidence_availability":{"status":"available","from":"f","to":"t"},)"
    R"("source_path":"VORN.md"})";
// Absent values are written as null and an empty tag list as `[]`; no key is dropped, so a
// consumer can rely on each member being present.
constexpr std::string_view kBare =
    R"({"id":null,"body":"b","completed":true,"column":null,"indent_level":2,"parent_id":"a1","due":null,)"
    R"("priority":null,"tags":[],"progress":null,"failed_on":null,"note":null,"evidence":null,)"
    R"("evidence_availability":{"status":"unavailable","reason":"task has no stable ID"},"source_path":"VORN.md"})";

std::string golden() {
  std::string s;
  s += R"({"project_path":"/p","revision":"0123456789abcdef","completion_policy":"strict","columns":[)";
  s += R"({"id":"doing","name":"Doing","done":false,"source_path":"VORN.md"},)";
  s += R"({"id":"done","name":"Done","done":true,"source_path":"VORN.md"}],"tasks":[)";
  s += kFull;
  s += ",";
  s += kBare;
  s += R"(],"today":{"overdue":[)";
  s += kFull;
  s += R"(],"today":[],"upcoming":[],"next":[]},"sources":[)";
  s += R"({"path":"VORN.md","status":"managed","writable":true,"preview":"","preview_truncated":false,)"
       R"("loose_candidates":0,"loose":false,"error":null,"revision":"aaaa","task_count":2,"completion_policy":"strict"},)";
  s += R"({"path":"notes/todo.md","status":"error","writable":false,"preview":"- a","preview_truncated":true,)"
       R"("loose_candidates":3,"loose":true,"error":"bad","revision":"bbbb","task_count":0,"completion_policy":"normal"}],)";
  s += R"("selected_source":"VORN.md","warnings":["w1"]})";
  return s;
}

TEST(SnapshotEncoding, Golden) {
  const std::string text = encode_snapshot(fixture());
  EXPECT_EQ(text, golden());
  // The same snapshot always gives the same bytes, the board's own writer too.
  EXPECT_EQ(encode_snapshot(fixture()), text);
  EXPECT_EQ(project::to_json(fixture()), text);
  // Valid JSON that reads back to the same tree.
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.has_value());
  // Writing the parsed tree gives the same bytes only if the parser keeps the member order and the
  // generic writer escapes like the encoder.
  EXPECT_EQ(json::write(*parsed), text);
}

TEST(SnapshotEncoding, EmptyListsAndAbsentValues) {
  EXPECT_EQ(encode_snapshot(ProjectSnapshot{}), project::to_json(ProjectSnapshot{}));
  EXPECT_EQ(encode_snapshot(ProjectSnapshot{}),
            R"({"project_path":"","revision":"","completion_policy":"normal","columns":[],"tasks":[],)"
            R"("today":{"overdue":[],"today":[],"upcoming":[],"next":[]},"sources":[],"selected_source":null,)"
            R"("warnings":[]})");
}

// The function writes the key along with the array, so it must be called inside an open object.
TEST(SnapshotEncoding, TaskListWriter) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_task_list(w, "next", {bare_task()});
  w.end_object();
  EXPECT_EQ(out, "{\"next\":[" + std::string(kBare) + "]}");
}

TEST(SnapshotEncoding, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x0b", R"(\u000b)"},
      {"/a/b", "/a/b"},
      {"\x7f", "\x7f"},
      {"看板 ✓", "看板 ✓"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8"},  // U+2028 stays literal
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},  // invalid UTF-8 never reaches the page
  };
  for (const Case& c : cases) {
    ProjectSnapshot s;
    s.project_path = c.in;
    const std::string text = encode_snapshot(s);
    // `project_path` is the first member, so comparing a prefix is enough. It runs on into the
    // next key, so a stray character after the escaped text would be noticed.
    const std::string prefix = "{\"project_path\":\"" + c.out + "\",\"revision\"";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << c.out;
    EXPECT_EQ(text, project::to_json(s)) << c.out;
  }
}

TEST(SnapshotState, BothForms) {
  // `write_snapshot_state` adds a `snapshot` member to an object that is already open. Writing
  // `applied` first also checks that the comma between them is placed.
  auto framed = [](const SnapshotState& state) {
    std::string out;
    json::Writer w(out);
    w.begin_object().field("applied", true);
    write_snapshot_state(w, state);
    w.end_object();
    return out;
  };
  EXPECT_EQ(framed(SnapshotState::from(error::Result<ProjectSnapshot>(fixture()))),
            R"({"applied":true,"snapshot":{"status":"available","value":)" + golden() + "}}");
  EXPECT_EQ(framed(SnapshotState::from(error::Result<ProjectSnapshot>(
                error::fail(error::Error::simple(error::Kind::NoProjectOpen))))),
            R"({"applied":true,"snapshot":{"status":"unavailable","message":"no project is open"}})");
  // The standalone encoder returns the bare state object, without the `snapshot` key that the
  // framed form has.
  EXPECT_EQ(encode_snapshot_state(SnapshotState::unavailable("desktop backend lock is poisoned")),
            R"({"status":"unavailable","message":"desktop backend lock is poisoned"})");
}

TEST(DesktopStatusEncoding, AllStates) {
  EXPECT_EQ(encode_desktop_status({}), R"({"startup_ms":null,"shortcut_status":{"status":"pending"}})");
  EXPECT_EQ(encode_desktop_status({412, ShortcutStatus::registered()}),
            R"({"startup_ms":412,"shortcut_status":{"status":"registered"}})");
  // The largest unsigned 64-bit value. It must be written as an integer, since a detour through a
  // double would lose the last digits.
  EXPECT_EQ(encode_desktop_status({18446744073709551615ull, ShortcutStatus::error("已被 \"占用\"")}),
            R"({"startup_ms":18446744073709551615,"shortcut_status":{"status":"error","message":"已被 \"占用\""}})");
}

}  // namespace
}  // namespace vorn::desktop
