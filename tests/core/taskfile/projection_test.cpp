/*
 * Checks how a parsed task document becomes rows in an in-memory SQLite database. Helpers parse a
 * board text, open a projection, rebuild it from the document and read tables back as plain text,
 * and the tests chain them in that order. Rows are checked on two paths: project_document and
 * task_rows hand them back directly, while rebuild stores them for tasks() or a raw query to read.
 * No database is shared between tests. The later tests cover batching, rollback after a failed
 * rebuild, and the order in which several files are read back.
 */
#include "core/taskfile/projection.hpp"

#include <sqlite3.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "core/taskfile/parse.hpp"

namespace {

using namespace vorn;
using projection::ProjectedTask;
using projection::Projection;

constexpr std::string_view kHeader =
    "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n  - id: done\n    name: Done\n"
    "    type: done\n---\n";

// A parse failure is recorded with EXPECT and an empty document comes back, so the calling test
// runs on. ASSERT is no option here, because gtest allows it only in functions that return void.
model::Document parse_ok(std::string text, std::optional<model::SourceInfo> source = std::nullopt) {
  auto doc = parse::parse_inner(std::move(text), std::move(source));
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().display());
  if (!doc) return {};
  return std::move(*doc);
}

// Leaves the source unset, so documents built this way carry no path, modification time or hash of
// a read.
model::Document board(std::string_view body) {
  return parse_ok(std::string(kHeader) + std::string(body));
}

// The 1-based line of the first occurrence of `needle`, counted independently.
std::uint64_t line_of(std::string_view text, std::string_view needle) {
  const std::size_t at = text.find(needle);
  EXPECT_NE(at, std::string_view::npos) << needle;
  std::uint64_t line = 1;
  // Only breaks in front of the hit are counted. A needle on the first line gives 1, and a "\r\n"
  // pair adds one, not two.
  for (std::size_t i = 0; i < at; ++i) line += text[i] == '\n' ? 1 : 0;
  return line;
}

// A failure yields an empty vector after it is recorded. Callers therefore assert the row count
// before they index into the result.
std::vector<ProjectedTask> project_ok(const model::Document& doc,
                                      const std::filesystem::path& path = "/p/VORN.md") {
  auto rows = projection::project_document(path, doc);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().display());
  return rows ? std::move(*rows) : std::vector<ProjectedTask>{};
}

// The schema is already in place on return: TablesIndexAndHash queries sqlite_master right after
// this call without any other setup.
Projection open_ok() {
  auto p = Projection::open_in_memory();
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().display());
  return std::move(*p);
}

// ASSERT works here because the function returns void, but a fatal failure leaves only this
// helper. The calling test still goes on to its next line.
void rebuild_ok(Projection& p, const std::filesystem::path& path, const model::Document& doc) {
  const Projection::Input inputs[] = {{path, doc}};
  auto ok = p.rebuild(inputs);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
}

// One row of an ad-hoc query, every column as text ("NULL" for NULL).
std::vector<std::vector<std::string>> query(Projection& p, std::string_view sql) {
  std::vector<std::vector<std::string>> out;
  auto s = p.connection().prepare(sql);
  EXPECT_TRUE(s.has_value());
  if (!s) return out;
  while (true) {
    auto step = s->step();
    EXPECT_TRUE(step.has_value());
    // A failed step ends the loop just as Done does. The rows read so far are returned and the
    // failure is already recorded by the EXPECT above.
    if (!step || *step == sqlite::Step::Done) break;
    std::vector<std::string> row;
    for (int i = 0; i < s->column_count(); ++i) {
      // The type is asked for each cell, not once per column, because SQLite attaches types to
      // values. The mtime column, for instance, yields an integer in one row and NULL in another.
      auto type = s->column_type(i);
      if (*type == sqlite::ColumnType::Null) {
        row.emplace_back("NULL");
      } else if (*type == sqlite::ColumnType::Integer) {
        row.push_back(std::to_string(*s->column_int(i)));
      } else {
        row.push_back(*s->column_text(i));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// ---- Schema ------------------------------------------------------------------------

TEST(ProjectionSchema, TablesIndexAndHash) {
  Projection p = open_ok();
  // SQLite keeps a NULL sql text for the indexes it makes itself to back a primary key, so the
  // filter leaves only what was created by an explicit statement. Ordering by rowid gives the
  // order of creation: four tables, then one index.
  const auto objects =
      query(p, "SELECT type,name,sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
  ASSERT_EQ(objects.size(), 5u);
  EXPECT_EQ(objects[0][1], "metadata");
  EXPECT_EQ(objects[0][2], "CREATE TABLE metadata(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  EXPECT_EQ(objects[1][1], "files");
  EXPECT_EQ(objects[1][2],
            "CREATE TABLE files(path TEXT PRIMARY KEY, mtime INTEGER, hash TEXT NOT NULL)");
  EXPECT_EQ(objects[2][1], "columns");
  EXPECT_EQ(objects[3][1], "tasks");
  EXPECT_EQ(objects[4][0], "index");
  EXPECT_EQ(objects[4][2], "CREATE INDEX tasks_file_line ON tasks(file_path,line)");

  // The quotes are needed because notnull is also an SQLite operator keyword.
  const auto columns = query(p, "SELECT name,type,\"notnull\",pk FROM pragma_table_info('tasks')");
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c[0]);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "id", "body", "completed", "column_id", "indent_level", "parent_id", "due",
                       "tags", "assignees", "priority", "order_key", "evidence", "deps",
                       "progress", "failed_on", "note", "file_path", "line", "source_hash"}));
  // The four fields are name, type, not-null flag and position in the primary key. SQLite reports
  // 0 for not-null on id because a primary key alone does not set that flag.
  EXPECT_EQ(columns[0], (std::vector<std::string>{"id", "TEXT", "0", "1"}));
  EXPECT_EQ(columns[9], (std::vector<std::string>{"priority", "INTEGER", "0", "0"}));
  EXPECT_EQ(columns[18], (std::vector<std::string>{"source_hash", "TEXT", "1", "0"}));

  // Comparing the whole result also proves that the hash is the only metadata row.
  EXPECT_EQ(query(p, "SELECT key,value FROM metadata"),
            (std::vector<std::vector<std::string>>{{"schema_hash", std::string(projection::SCHEMA_HASH)}}));
  EXPECT_EQ(projection::SCHEMA_HASH.size(), 28u);
}

TEST(ProjectionSchema, CurrentSchemaIsKeptAndAStaleOneRecreated) {
  Projection p = open_ok();
  // The stored task serves as a marker: it survives when the schema is kept and is gone when the
  // tables are created anew.
  rebuild_ok(p, "/p/VORN.md", board("- [ ] a <!--t:aaaaaa-->\n"));

  // Current hash: nothing is dropped.
  ASSERT_TRUE(p.ensure_schema().has_value());
  EXPECT_EQ(query(p, "SELECT count(*) FROM tasks")[0][0], "1");

  // Another hash: every table is dropped and created anew.
  ASSERT_TRUE(p.connection().exec("UPDATE metadata SET value='vorn-core-schema-v1'").has_value());
  ASSERT_TRUE(p.ensure_schema().has_value());
  EXPECT_EQ(query(p, "SELECT count(*) FROM tasks")[0][0], "0");
  // Recreating the tables must also store the current hash, or the next ensure_schema would drop
  // everything again.
  EXPECT_EQ(query(p, "SELECT value FROM metadata")[0][0], projection::SCHEMA_HASH);

  // No hash row at all counts as a difference too.
  rebuild_ok(p, "/p/VORN.md", board("- [ ] a <!--t:aaaaaa-->\n"));
  ASSERT_TRUE(p.connection().exec("DELETE FROM metadata").has_value());
  ASSERT_TRUE(p.ensure_schema().has_value());
  EXPECT_EQ(query(p, "SELECT count(*) FROM tasks")[0][0], "0");
  EXPECT_EQ(query(p, "SELECT value FROM metadata")[0][0], projection::SCHEMA_HASH);
}

// ---- Rows --------------------------------------------------------------------------

TEST(ProjectionRows, TokensFoldIntoColumns) {
  // The child line repeats its scalar tokens with different values, so the asserts below can tell
  // a first-wins column from a last-wins one.
  const model::Document doc = board(
      "## Todo\n\n"
      "- [ ] Parent <!--t:parent1-->\n"
      "  - [x] Child #a #b @li @mo 📅2025-01-01 📅2025-02-02 !2 !3 ^-7 ^9 ◐10 ◐20 "
      "⚠2025-03-01 ⚠2025-04-01 🔗abc1234..def5678 🔗x..y ⛔aaaaaa ⛔bbbbbb ✅2025-01-05 "
      "→plan.md#cccccc see:design <!--t:child01-->\n"
      "  ↳ remember this <!--n:child01-->\n"
      "- [ ] Loose parent\n"
      "  - [ ] Orphan <!--t:orphan1-->\n"
      "## Elsewhere\n"
      "- [ ] Plain <!--t:plain01-->\n");
  const auto rows = project_ok(doc);
  // The board has five tasks but only four rows come out, since "Loose parent" carries no ID.
  ASSERT_EQ(rows.size(), 4u);

  const ProjectedTask& parent = rows[0];
  EXPECT_EQ(parent.id, "parent1");
  EXPECT_EQ(parent.column_id, "todo");
  EXPECT_FALSE(parent.completed);
  EXPECT_EQ(parent.indent_level, 0u);
  EXPECT_EQ(parent.parent_id, std::nullopt);
  EXPECT_TRUE(parent.tags.empty());
  EXPECT_TRUE(parent.evidence.empty());
  EXPECT_EQ(parent.due, std::nullopt);
  EXPECT_EQ(parent.priority, std::nullopt);
  EXPECT_EQ(parent.note, std::nullopt);

  const ProjectedTask& child = rows[1];
  EXPECT_EQ(child.id, "child01");
  // Only the free words stay in the body. The link to plan.md and the see: token are taken out as
  // well, although no column checked here receives them.
  EXPECT_EQ(child.body, "Child");
  EXPECT_TRUE(child.completed);
  EXPECT_EQ(child.column_id, "todo");
  EXPECT_EQ(child.indent_level, 1u);
  EXPECT_EQ(child.parent_id, "parent1");
  EXPECT_EQ(child.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(child.assignees, (std::vector<std::string>{"li", "mo"}));
  // Which of several tokens counts depends on the column. "!2 !3" gives priority 3 and "^-7 ^9"
  // gives order key 9, but "◐10 ◐20" gives progress 10. Changing the scan direction for one column
  // must not change it for the others.
  EXPECT_EQ(child.due, "2025-02-02");              // rightmost
  EXPECT_EQ(child.priority, 3);                    // rightmost
  EXPECT_EQ(child.order_key, 9);                   // rightmost
  EXPECT_EQ(child.progress, 10);                   // leftmost
  EXPECT_EQ(child.failed_on, "2025-03-01");        // leftmost
  EXPECT_EQ(child.evidence, (std::vector<std::string>{"abc1234..def5678", "x..y"}));
  EXPECT_EQ(child.deps, (std::vector<std::string>{"aaaaaa", "bbbbbb"}));
  EXPECT_EQ(child.note, "remember this");
  EXPECT_EQ(child.file_path, "/p/VORN.md");

  // The parent has no stable ID: no parent_id.
  EXPECT_EQ(rows[2].id, "orphan1");
  // Depth still counts the parent line that gives no row, so an indent level of 1 together with an
  // empty parent_id is a valid pair.
  EXPECT_EQ(rows[2].indent_level, 1u);
  EXPECT_EQ(rows[2].parent_id, std::nullopt);
  // Under a level-2 heading that names no column.
  EXPECT_EQ(rows[3].id, "plain01");
  EXPECT_EQ(rows[3].column_id, std::nullopt);

  // The stored list texts.
  Projection p = open_ok();
  rebuild_ok(p, "/p/VORN.md", doc);
  // List items are joined with the byte 0x1F. Some literals are split in two because a hex escape
  // takes in all hex digits that follow: "\x1fb" would be read as one escape, while "\x1fm" ends
  // by itself.
  EXPECT_EQ(query(p, "SELECT tags,assignees,evidence,deps,order_key FROM tasks WHERE id='child01'")[0],
            (std::vector<std::string>{"a\x1f" "b", "li\x1fmo", "abc1234..def5678\x1fx..y",
                                      "aaaaaa\x1f" "bbbbbb", "9"}));
  // An empty list is stored as empty text, while a missing scalar is stored as NULL. The query
  // helper keeps the two apart.
  EXPECT_EQ(query(p, "SELECT tags,assignees,evidence,deps,priority,note FROM tasks WHERE id='parent1'")[0],
            (std::vector<std::string>{"", "", "", "", "NULL", "NULL"}));
}

TEST(ProjectionRows, LineNumbersSkipTasksWithoutIds) {
  // Tasks without IDs, a note, blank lines and loose text stand between the tasks with IDs, so a
  // count that advances only on projected rows comes out too low.
  const std::string text = std::string(kHeader) +
                           "\n## Todo\n"
                           "- [ ] no id one\n"
                           "- [ ] first <!--t:first1-->\n"
                           "  ↳ a note <!--n:first1-->\n"
                           "\n\n"
                           "- [ ] no id two\n"
                           "- [ ] no id three\n"
                           "text in between\n"
                           "- [ ] second <!--t:second-->\n"
                           "- [ ] no id four\n"
                           "- [ ] third <!--t:third1-->";  // no final line break
  const auto rows = project_ok(parse_ok(text));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].line, line_of(text, "first <!--"));
  EXPECT_EQ(rows[1].line, line_of(text, "second <!--"));
  EXPECT_EQ(rows[2].line, line_of(text, "third <!--"));
  // After the nine lines of the frontmatter, a blank line, the heading and a task.
  EXPECT_EQ(rows[0].line, 13u);
}

TEST(ProjectionRows, TaskOnFirstLine) {
  // Built by hand: a parsed task file always starts with its frontmatter.
  model::Document doc;
  // The "\r\n" endings check that a pair counts as one line break.
  doc.text = "- [ ] one <!--t:aaaaaa-->\r\n- [ ] two\r\n- [ ] three <!--t:cccccc-->\r\n";
  auto task = [&](std::string_view needle, std::optional<std::string> id) {
    model::Task t;
    t.id = std::move(id);
    // The needle follows the six characters of "- [ ] ", so stepping back by six lands on the
    // first byte of the line.
    const std::size_t start = doc.text.find(needle) - 6;
    const std::size_t end = doc.text.find('\r', start);
    t.line_range = {start, end};
    // line_range stops before the break, while line_with_break takes in both of its bytes, hence
    // the 2.
    t.line_with_break = {start, end + 2};
    return t;
  };
  doc.tasks = {task("one", "aaaaaa"), task("two", std::nullopt), task("three", "cccccc")};
  const auto rows = projection::task_rows(doc, "x");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].line, 1u);
  EXPECT_EQ(rows[1].line, 3u);
  // Without a note the hash covers the line alone, so the "\r\n" after it plays no part.
  EXPECT_EQ(rows[0].source_hash_text(), text::fnv1a64_hex("- [ ] one <!--t:aaaaaa-->"));
}

TEST(ProjectionRows, SourceHashCoversTheNoteLine) {
  const std::string task_line = "- [ ] Task <!--t:abcdef-->";
  // Reads the first row only, so the documents given to it hold a single task with an ID.
  auto hash_of = [](const model::Document& doc) {
    Projection p = open_ok();
    rebuild_ok(p, "/p/VORN.md", doc);
    return query(p, "SELECT source_hash FROM tasks")[0][0];
  };

  const std::string plain = hash_of(board(task_line + "\nafter\n"));
  // The line break after the task is not hashed when no note follows.
  EXPECT_EQ(plain, text::fnv1a64_hex(task_line));

  const std::string note_line = "  ↳ first note <!--n:abcdef-->\n";
  const std::string with_note = hash_of(board(task_line + "\n" + note_line + "after\n"));
  // With a note the hashed span runs from the start of the task line to the end of the note line,
  // including both line breaks. The text "after" stays outside.
  EXPECT_EQ(with_note, text::fnv1a64_hex(task_line + "\n" + note_line));

  // The file hash covers the whole text, spans of tasks included.
  const model::Document doc = board(task_line + "\n" + note_line + "- [ ] b <!--t:bbbbbb-->");
  Projection p = open_ok();
  rebuild_ok(p, "/p/VORN.md", doc);
  EXPECT_EQ(query(p, "SELECT hash FROM files")[0][0], text::fnv1a64_hex(doc.text));
  // The last task has neither a note nor a final line break, and its hash is still that of the
  // bare line.
  EXPECT_EQ(query(p, "SELECT source_hash FROM tasks WHERE id='bbbbbb'")[0][0],
            text::fnv1a64_hex("- [ ] b <!--t:bbbbbb-->"));

  const std::string edited =
      hash_of(board(task_line + "\n  ↳ second note <!--n:abcdef-->\nafter\n"));
  // The task line is the same in both boards. Only the note differs, so comparing source_hash is
  // enough to notice an edited note.
  EXPECT_NE(edited, with_note);
}

TEST(ProjectionRows, FileWithoutTasksStillHasFileAndColumnRows) {
  const std::string text = std::string(kHeader) + "\n## Done\n\ntext\n\n## Todo\n";
  const model::Document doc = parse_ok(text);
  Projection p = open_ok();
  rebuild_ok(p, "/p/VORN.md", doc);

  auto tasks = p.tasks();
  ASSERT_TRUE(tasks.has_value());
  EXPECT_TRUE(tasks->empty());
  // The mtime is NULL because the text was parsed without any source information.
  EXPECT_EQ(query(p, "SELECT path,mtime,hash FROM files"),
            (std::vector<std::vector<std::string>>{{"/p/VORN.md", "NULL", text::fnv1a64_hex(text)}}));
  // Document column order (by heading position), not the frontmatter's.
  EXPECT_EQ(query(p, "SELECT file_path,id,name,kind,position FROM columns ORDER BY position"),
            (std::vector<std::vector<std::string>>{{"/p/VORN.md", "done", "Done", "done", "0"},
                                                   {"/p/VORN.md", "todo", "Todo", "NULL", "1"}}));
}

TEST(ProjectionRows, ModificationTime) {
  const std::string text = std::string(kHeader) + "- [ ] a <!--t:aaaaaa-->\n";
  auto mtime_of = [&](std::optional<model::FileTime> modified) {
    model::SourceInfo source{"/p/VORN.md", modified, text::fnv1a64(text)};
    Projection p = open_ok();
    rebuild_ok(p, "/p/VORN.md", parse_ok(text, source));
    return query(p, "SELECT mtime FROM files")[0][0];
  };
  // Seconds and nanoseconds are merged into one count: 1700000000 times 10^9, plus 123456789.
  EXPECT_EQ(mtime_of(model::FileTime{1700000000, 123456789}), "1700000000123456789");
  EXPECT_EQ(mtime_of(std::nullopt), "NULL");
  // A time before the epoch is stored like a missing one and not as a negative number.
  EXPECT_EQ(mtime_of(model::FileTime{-1, 5}), "NULL");
  // The seconds alone still fit in 64 bits, as 9223372036, but adding 999999999 nanoseconds passes
  // the maximum by 145224192. The result is clamped there instead of wrapping round to a negative
  // value.
  EXPECT_EQ(mtime_of(model::FileTime{std::numeric_limits<std::int64_t>::max() / 1'000'000'000, 999'999'999}),
            "9223372036854775807");

  using projection::mtime_nanos;
  // These pin the edges. The epoch gives 0, the exact maximum and the value one below it come
  // through unchanged, and one second more is clamped.
  EXPECT_EQ(mtime_nanos({0, 0}), 0);
  EXPECT_EQ(mtime_nanos({9'223'372'036, 854'775'807}), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(mtime_nanos({9'223'372'036, 854'775'806}), std::numeric_limits<std::int64_t>::max() - 1);
  EXPECT_EQ(mtime_nanos({9'223'372'037, 0}), std::numeric_limits<std::int64_t>::max());
}

TEST(ProjectionRows, PathIsStoredAsLossyText) {
  const auto rows = project_ok(board("- [ ] a <!--t:aaaaaa-->\n"), std::string("/p/\xff/VORN.md"));
  ASSERT_EQ(rows.size(), 1u);
  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, which is EF BF BD. A stored
  // path therefore cannot always be turned back into the real file name.
  EXPECT_EQ(rows[0].file_path, "/p/\xEF\xBF\xBD/VORN.md");
}

// ---- Batches and failures ----------------------------------------------------------

// Records the expanded SQL text of every statement run on the connection.
int trace_statements(unsigned, void* context, void* stmt, void*) {
  // The context is the address given to sqlite3_trace_v2, so the vector has to live as long as the
  // trace is switched on.
  auto* sqls = static_cast<std::vector<std::string>*>(context);
  // sqlite3_sql returns the text with its ? placeholders still in it, not the bound values. The
  // batch test counts those placeholders.
  sqls->emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}

// Which optional values task `i` of the batch fixture carries. The periods
// do not divide 500, so one slot of the insert statement holds a value in one
// batch and NULL or an empty text in the next.
bool has_tag(int i) { return i % 3 != 0; }
// The first slot of the statement serves tasks 0, 500 and 1000. Their remainders by 7 are 0, 3 and
// 6, so the due date goes from absent to present to absent, and a value left bound from the batch
// before would show.
bool has_due(int i) { return i % 7 == 3; }
// For the same three tasks the remainders by 11 are 0, 5 and 10, so a priority is set in the first
// batch and missing in the next two.
bool has_priority(int i) { return i % 11 < 5; }

TEST(ProjectionBatches, ManyTasksInsertInBatchesOfFiveHundred) {
  std::string body = "## Todo\n";
  // 1201 tasks make two full batches of 500 and a last one of 201, so both the full and the
  // shorter statement are used.
  for (int i = 0; i < 1201; ++i) {
    body += fmt::format("- [ ] Task {}", i);
    if (has_tag(i)) body += fmt::format(" #t{}", i % 3);
    if (has_due(i)) body += fmt::format(" 📅2026-01-{:02}", 1 + i % 28);
    if (has_priority(i)) body += fmt::format(" !{}", 1 + i % 4);
    body += fmt::format(" <!--t:k{:05}-->\n", i);
    // Hits at 0, 100 and so on up to 1200, which is 13 extra tasks. They must not use up a slot in
    // a batch.
    if (i % 100 == 0) body += "- [ ] Without id\n";
  }
  const model::Document doc = board(body);
  ASSERT_EQ(doc.tasks.size(), 1201u + 13u);

  Projection p = open_ok();
  std::vector<std::string> sqls;
  sqlite3_trace_v2(p.connection().raw(), SQLITE_TRACE_STMT, trace_statements, &sqls);
  rebuild_ok(p, "/p/VORN.md", doc);
  // Stops the trace before the queries below run. It also matters at the end of the test, where
  // sqls is destroyed before p because it was declared later.
  sqlite3_trace_v2(p.connection().raw(), 0, nullptr, nullptr);

  std::vector<std::size_t> batch_rows;
  for (const std::string& sql : sqls) {
    if (!sql.starts_with("INSERT INTO tasks(")) continue;
    std::size_t groups = 0;
    // Each row's group of placeholders opens with "(?,", so the number of hits is the number of
    // rows in the statement.
    for (std::size_t at = sql.find("(?,"); at != std::string::npos; at = sql.find("(?,", at + 1)) ++groups;
    batch_rows.push_back(groups);
  }
  EXPECT_EQ(batch_rows, (std::vector<std::size_t>{500, 500, 201}));

  // Every batch stores each row's own hash, though the rows of all batches
  // are built in one reused buffer.
  const auto hashes = query(p, "SELECT id,source_hash FROM tasks ORDER BY line");
  ASSERT_EQ(hashes.size(), 1201u);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const std::string marker = fmt::format("<!--t:k{:05}-->", i);
    const std::size_t end = doc.text.find(marker) + marker.size();
    // Searching backwards from the end of the marker finds the break before this line, and one
    // past it is the line's first byte. The tasks here have no notes, so the line alone is what
    // was hashed.
    const std::size_t start = doc.text.rfind('\n', end - 1) + 1;
    ASSERT_EQ(hashes[i], (std::vector<std::string>{fmt::format("k{:05}", i),
                                                   text::fnv1a64_hex(doc.text.substr(start, end - start))}));
  }

  auto rows = p.tasks();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1201u);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const ProjectedTask& row = (*rows)[i];
    ASSERT_EQ(row.id, fmt::format("k{:05}", i));
    ASSERT_EQ(row.body, fmt::format("Task {}", i));
    const int n = static_cast<int>(i);
    ASSERT_EQ(row.tags, has_tag(n) ? std::vector<std::string>{fmt::format("t{}", n % 3)}
                                   : std::vector<std::string>{});
    ASSERT_EQ(row.due, has_due(n) ? std::optional(fmt::format("2026-01-{:02}", 1 + n % 28))
                                  : std::nullopt);
    ASSERT_EQ(row.priority, has_priority(n) ? std::optional<std::uint8_t>(1 + n % 4) : std::nullopt);
    ASSERT_EQ(row.line, line_of(doc.text, fmt::format("<!--t:k{:05}", i)));
  }
}

TEST(ProjectionFailures, DuplicateIdsFailAndRollBack) {
  const model::Document dup =
      board("- [ ] one <!--t:same01-->\n- [ ] two <!--t:other1-->\n- [ ] three <!--t:same01-->\n");
  // Projecting the document directly reports the same error text as the rebuild further down, so
  // callers see one message on either path.
  auto result = projection::project_document("/p/VORN.md", dup);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), error::Kind::Projection);
  EXPECT_EQ(result.error().display(), "SQLite projection error: UNIQUE constraint failed: tasks.id");

  // A failed rebuild leaves what the tables held before.
  Projection p = open_ok();
  rebuild_ok(p, "/p/VORN.md", board("## Todo\n- [ ] kept <!--t:kept01-->\n"));
  const Projection::Input inputs[] = {{"/p/VORN.md", dup}};
  auto failed = p.rebuild(inputs);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "SQLite projection error: UNIQUE constraint failed: tasks.id");
  auto rows = p.tasks();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "kept01");
  EXPECT_EQ(query(p, "SELECT count(*) FROM columns")[0][0], "1");
  // A transaction left open would make the next rebuild fail, since SQLite refuses a BEGIN inside
  // another one.
  EXPECT_FALSE(p.connection().in_transaction());
}

TEST(ProjectionFailures, RepeatedColumnHeadingFails) {
  // The uniqueness is on file path and column ID together, so a column may appear once per file
  // and still be used in several files.
  auto result = projection::project_document(
      "/p/VORN.md", board("## Todo\n- [ ] a <!--t:aaaaaa-->\n## Todo\n- [ ] b <!--t:bbbbbb-->\n"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "SQLite projection error: UNIQUE constraint failed: columns.file_path, columns.id");
}

TEST(ProjectionFailures, UnexpectedStoredValueEndsTheRead) {
  Projection p = open_ok();
  rebuild_ok(p, "/p/VORN.md", board("- [ ] a <!--t:aaaaaa-->\n- [ ] b <!--t:bbbbbb-->\n"));
  // SQLite accepts the text value here, so the wrong type comes to light only when tasks() reads
  // the row.
  ASSERT_TRUE(p.connection().exec("UPDATE tasks SET completed='yes' WHERE id='bbbbbb'").has_value());
  auto rows = p.tasks();
  // The row for "aaaaaa" is still fine, yet the call returns an error and no partial list.
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), error::Kind::Projection);
}

TEST(ProjectionRebuild, SeveralFilesReadBackByPathThenLine) {
  const model::Document a = board("- [ ] a1 <!--t:aaaaa1-->\n- [ ] a2 <!--t:aaaaa2-->\n");
  const model::Document b = board("\n\n- [ ] b1 <!--t:bbbbb1-->\n");
  Projection p = open_ok();
  // The inputs are given in reverse path order, so rows that come back in input order fail the
  // check below.
  const Projection::Input inputs[] = {{"/z/VORN.md", a}, {"/a/VORN.md", b}};
  ASSERT_TRUE(p.rebuild(inputs).has_value());
  auto rows = p.tasks();
  ASSERT_TRUE(rows.has_value());
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& r : *rows) got.emplace_back(r.id, r.line);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{
                     {"bbbbb1", 12}, {"aaaaa1", 10}, {"aaaaa2", 11}}));

  // A second rebuild replaces everything.
  rebuild_ok(p, "/a/VORN.md", b);
  EXPECT_EQ(query(p, "SELECT count(*) FROM tasks")[0][0], "1");
  EXPECT_EQ(query(p, "SELECT count(*) FROM files")[0][0], "1");
}

}  // namespace
