// The registry file: creation, schema versions, ids, canonical paths and the
// path status, on real SQLite files in temporary folders.
#include "core/workspace/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace vorn::workspace {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Opens the file through SQLite directly, past WorkspaceStore, so preparing or checking a file
// does not set off the store's own creation and version steps. Some tests call it on a path that
// holds no file yet and rely on the open creating one. The connection is moved out, so the caller
// owns it.
sqlite::Connection raw(const fs::path& file) {
  auto db = sqlite::Connection::open(file);
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

// Reads the first column of the first row over a connection of its own, so the answer comes from
// what is in the file and not from a connection the test still holds. A value that cannot be read
// as text comes back as a marker string, which makes the comparison fail with something readable.
std::string query_text(const fs::path& file, std::string_view sql) {
  auto db = raw(file);
  auto q = db.prepare(sql);
  EXPECT_TRUE(q.has_value()) << sql;
  auto step = q->step();
  EXPECT_TRUE(step && *step == sqlite::Step::Row) << sql;
  auto t = q->column_text(0);
  return t ? *t : std::string("<not text>");
}

// Falls back to -1 because a count(*) can never be negative: a value that could not be read then
// differs from every expected count, including 0.
std::int64_t query_int(const fs::path& file, std::string_view sql) {
  auto db = raw(file);
  auto q = db.prepare(sql);
  auto step = q->step();
  EXPECT_TRUE(step && *step == sqlite::Step::Row) << sql;
  return q->column_int(0).value_or(-1);
}

// Matches on the name alone, whatever the kind of schema object. Names of tables are unique within
// a SQLite schema, so the count is 1 when the table is there and 0 when it is not.
bool has_table(const fs::path& file, std::string_view name) {
  auto db = raw(file);
  auto q = db.prepare("SELECT count(*) FROM sqlite_master WHERE name = ?1");
  (void)q->bind_text(1, name);
  (void)q->step();
  return q->column_int(0).value_or(0) == 1;
}

// A registry written by version 2: no knowledge tables, some rows.
void write_version_2(const fs::path& file) {
  // ASSERT_TRUE needs a void function, and a failure in it returns from this helper only, not from
  // the calling test. The timestamps differ from each other (10, 11, 20, 21, 30, 40), so a value
  // that lands in the wrong column can be told apart.
  auto db = raw(file);
  ASSERT_TRUE(db.exec(R"(
    CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    CREATE TABLE workspaces (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
      created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    CREATE TABLE projects (id TEXT PRIMARY KEY, canonical_path TEXT NOT NULL UNIQUE, root_path TEXT NOT NULL,
      name TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_opened_at INTEGER);
    CREATE TABLE workspace_projects (workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
      project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE, sort_order INTEGER NOT NULL DEFAULT 0,
      added_at INTEGER NOT NULL, PRIMARY KEY (workspace_id, project_id));
    CREATE TABLE project_profiles (project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
      description TEXT NOT NULL DEFAULT '', project_type TEXT NOT NULL DEFAULT '',
      lifecycle_status TEXT NOT NULL DEFAULT '', tech_stack TEXT NOT NULL DEFAULT '[]',
      current_milestone TEXT NOT NULL DEFAULT '', progress_summary TEXT NOT NULL DEFAULT '',
      blockers TEXT NOT NULL DEFAULT '', next_action TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE environment_profiles (project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
      declared_json TEXT NOT NULL DEFAULT '{}', observed_json TEXT, scanned_at INTEGER, confirmed_at INTEGER,
      status TEXT NOT NULL DEFAULT 'unscanned');
    INSERT INTO meta VALUES ('schema_version', '2');
    INSERT INTO workspaces VALUES ('ws0000000001', 'Old', 'kept', 10, 11);
    INSERT INTO projects VALUES ('pr0000000001', '/nowhere/old', '/nowhere/old', 'old', 20, 21, NULL);
    INSERT INTO workspace_projects VALUES ('ws0000000001', 'pr0000000001', 0, 30);
    INSERT INTO project_profiles (project_id, description, updated_at) VALUES ('pr0000000001', 'goal', 40);
  )"));
}

TEST(WorkspaceStore, FreshStoreCreatesFolderFileAndRecordsVersion4) {
  TempDir tmp;
  // None of the three nested folders exists yet, so the open has to create the whole chain before
  // SQLite can create the file.
  const WorkspaceStore store(tmp / "a" / "b" / "workspace");
  auto db = store.open();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_TRUE(fs::is_regular_file(tmp / "a" / "b" / "workspace" / "workspace.sqlite"));
  EXPECT_EQ(query_text(store.database_path(), "SELECT value FROM meta WHERE key = 'schema_version'"), "4");
  // Write-ahead mode is recorded in the database file itself, so a second plain connection sees it
  // without setting anything.
  EXPECT_EQ(query_text(store.database_path(), "PRAGMA journal_mode"), "wal");
  for (std::string_view table : {"meta", "workspaces", "projects", "workspace_projects", "project_profiles",
                                 "environment_profiles", "knowledge_documents", "knowledge_fts"}) {
    EXPECT_TRUE(has_table(store.database_path(), table)) << table;
  }
  // Foreign key enforcement belongs to a connection, not to the file, and plain SQLite usually
  // starts with it off. It therefore has to be asked of the connection that open() returned;
  // query_text would report on its own new one.
  auto q = db->prepare("PRAGMA foreign_keys");
  (void)q->step();
  EXPECT_EQ(q->column_int(0).value_or(0), 1);
  // Opening again changes nothing.
  ASSERT_TRUE(store.open().has_value());
  // One row means the second open neither added another version entry nor left other keys behind.
  EXPECT_EQ(query_int(store.database_path(), "SELECT count(*) FROM meta"), 1);
}

// No explicit open() is made: list_workspaces is the first operation to touch the old file and has
// to upgrade it before it reads. The row checks then show that the upgrade added tables around the
// existing data instead of rebuilding it.
TEST(WorkspaceStore, Version2FileGainsTablesKeepsRowsAndRecords4) {
  TempDir tmp;
  const WorkspaceStore store(tmp.path());
  write_version_2(store.database_path());
  auto workspaces = store.list_workspaces();
  ASSERT_TRUE(workspaces.has_value()) << workspaces.error().display();
  ASSERT_EQ(workspaces->size(), 1u);
  EXPECT_EQ((*workspaces)[0].name, "Old");
  EXPECT_EQ((*workspaces)[0].description, "kept");
  ASSERT_EQ((*workspaces)[0].projects.size(), 1u);
  // The stored path /nowhere/old is not on disk, so the status is worked out while listing; the
  // version 2 tables have no column for it.
  EXPECT_EQ((*workspaces)[0].projects[0].path_status, "missing");
  EXPECT_EQ((*workspaces)[0].projects[0].workspace_ids, std::vector<std::string>{"ws0000000001"});
  // The profile row gave a value for the description and for updated_at = 40 and took the column
  // defaults elsewhere. Finding 40 again shows that the upgrade did not stamp the row with the
  // current time.
  auto profile = store.project_profile("pr0000000001");
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->description, "goal");
  EXPECT_EQ(profile->updated_at, 40);
  EXPECT_TRUE(has_table(store.database_path(), "knowledge_documents"));
  EXPECT_TRUE(has_table(store.database_path(), "knowledge_fts"));
  EXPECT_EQ(query_text(store.database_path(), "SELECT value FROM meta WHERE key = 'schema_version'"), "4");
}

// Version 5 is one above the supported 4, the smallest step that must be refused. A reading call
// and a writing call have to give the same message, since the refusal happens while the file is
// opened and before the operation's own work.
TEST(WorkspaceStore, NewerVersionIsRefusedByEveryOperationAndKept) {
  TempDir tmp;
  const WorkspaceStore store(tmp.path());
  {
    // The inner block ends the raw connection before the store opens the same file, so the two do
    // not overlap.
    auto db = raw(store.database_path());
    ASSERT_TRUE(db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                        "INSERT INTO meta VALUES ('schema_version', '5');"));
  }
  const std::string refusal = "工作空间注册表无效: workspace.sqlite schema v5 比当前应用（v4）更新；请升级应用";
  auto list = store.list_workspaces();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().display(), refusal);
  auto projects = store.list_projects();
  ASSERT_FALSE(projects.has_value());
  EXPECT_EQ(projects.error().display(), refusal);
  auto created = store.create_workspace("x", "");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().display(), refusal);
  EXPECT_EQ(query_text(store.database_path(), "SELECT value FROM meta WHERE key = 'schema_version'"), "5");
  // The prepared file held nothing but meta, so this query can run only because a refused open
  // still creates the missing tables. The zero shows that the refused create_workspace stored no
  // row, and the version above stays at 5.
  EXPECT_EQ(query_int(store.database_path(), "SELECT count(*) FROM workspaces"), 0);
}

// An open skips the creation batch only for a file that needs none: any
// missing table or other recorded version is still brought forward, or
// refused, by whichever operation opens the file first (here a search).
TEST(WorkspaceStore, EveryOpenBringsTheFileForwardOrRefusesIt) {
  const std::string newer = "工作空间注册表无效: workspace.sqlite schema v5 比当前应用（v4）更新；请升级应用";
  struct Case {
    std::string_view change;  // made to a file of the current version
    std::string refusal;      // empty when the file is brought forward
  };
  // The changes cover a table missing at the current version, an older version with and without
  // its tables, no recorded version, one that is not a number, and a newer one. In the last case a
  // table is missing and the version is 5: the table is created, yet the open is refused.
  const std::vector<Case> cases = {
      {"", ""},
      {"DROP TABLE knowledge_fts", ""},
      {"DROP TABLE project_profiles", ""},
      {"DROP TABLE knowledge_fts; DROP TABLE knowledge_documents; UPDATE meta SET value = '2'", ""},
      {"UPDATE meta SET value = '3'", ""},
      {"DELETE FROM meta", ""},
      {"UPDATE meta SET value = 'four'", ""},
      {"UPDATE meta SET value = '5'", newer},
      {"DROP TABLE knowledge_fts; UPDATE meta SET value = '5'", newer},
  };
  // Each case gets its own folder and store, so the damage of one case cannot hide or cause the
  // result of the next.
  for (const Case& c : cases) {
    TempDir tmp;
    const WorkspaceStore store(tmp / "store");
    fs::create_directories(tmp / "project");
    auto w = store.create_workspace("w", "");
    ASSERT_TRUE(w.has_value());
    auto added = store.add_project(w->id, (tmp / "project").string());
    ASSERT_TRUE(added.has_value());
    // The raw connection is a temporary that is gone when this statement ends, so the search below
    // is the first to open the changed file.
    ASSERT_TRUE(raw(store.database_path()).exec(c.change)) << c.change;

    // Nothing has been indexed for the project, so a successful search has no hits. What counts is
    // whether the open behind it succeeds, even where the table it searches was just dropped.
    auto hits = store.knowledge_search(added->project.id, "x");
    if (c.refusal.empty()) {
      ASSERT_TRUE(hits.has_value()) << c.change << ": " << hits.error().display();
      EXPECT_TRUE(hits->empty());
    } else {
      ASSERT_FALSE(hits.has_value()) << c.change;
      EXPECT_EQ(hits.error().display(), c.refusal);
    }
    EXPECT_EQ(query_text(store.database_path(), "SELECT value FROM meta WHERE key = 'schema_version'"),
              c.refusal.empty() ? "4" : "5")
        << c.change;
    // Checked for refused files too: every table must be present afterwards, whatever the outcome
    // of the search.
    for (std::string_view table : {"meta", "workspaces", "projects", "workspace_projects", "project_profiles",
                                   "environment_profiles", "knowledge_documents", "knowledge_fts"}) {
      EXPECT_TRUE(has_table(store.database_path(), table)) << c.change << ": " << table;
    }
    // The project added before the change must still be there, so bringing a file forward may not
    // recreate the projects table or empty it.
    EXPECT_EQ(query_int(store.database_path(), "SELECT count(*) FROM projects"), 1) << c.change;
  }
}

// The write-ahead log stays between operations, emptied: a log left whole
// would be read through again by every later open.
TEST(WorkspaceStore, TheLogStaysEmptyBetweenOperations) {
  TempDir tmp;
  const WorkspaceStore store(tmp.path());
  ASSERT_TRUE(store.create_workspace("w", "described at some length").has_value());
  // SQLite names the log after the database file with -wal added. By default it deletes the log
  // when the last connection closes, so both checks matter: the file has to remain, and its length
  // has to be 0.
  const fs::path wal = tmp / "workspace.sqlite-wal";
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_EQ(fs::file_size(wal), 0u);
  auto list = store.list_workspaces();
  ASSERT_TRUE(list.has_value());
  // With an empty log, the row can only come from the main database file, so the log was copied
  // there before it was cut.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].description, "described at some length");
}

TEST(WorkspaceStore, UnparsableVersionIsRepaired) {
  // "4.0" and " 4" are near misses that a lenient number parser could accept as 4. They have to
  // end up as the exact text 4 as well.
  for (std::string_view bad : {"four", "", "4.0", " 4"}) {
    TempDir tmp;
    const WorkspaceStore store(tmp.path());
    {
      auto db = raw(store.database_path());
      // Formatting the value straight into the SQL works because none of the listed values
      // contains a quote.
      auto insert = fmt::format("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                                "INSERT INTO meta VALUES ('schema_version', '{}');", bad);
      ASSERT_TRUE(db.exec(insert));
    }
    auto list = store.list_workspaces();
    ASSERT_TRUE(list.has_value()) << bad << ": " << list.error().display();
    EXPECT_EQ(query_text(store.database_path(), "SELECT value FROM meta WHERE key = 'schema_version'"), "4") << bad;
  }
}

TEST(WorkspaceStore, UncreatableFolderIsAnIoError) {
  TempDir tmp;
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the user has; a test based on permissions would not fail for root.
  const fs::path file = tmp / "file";
  testing::write_file(file, "x");
  const WorkspaceStore store(file / "workspace");
  auto db = store.open();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), error::Kind::Io);
  // Compares the prefix only, since the text after it comes from the system.
  EXPECT_TRUE(db.error().display().starts_with("I/O error for " + (file / "workspace").string() + ": ")) << db.error().display();
}

TEST(WorkspaceIds, TwelveCharactersOfTheAlphabetFromEntropyOrTheClock) {
  // Each character takes five bits, lowest bits first: 31 fills the first group and gives v, while
  // 1 << 5 sets the second group to 1 and gives 01 followed by zeros. Twelve groups use 60 of the
  // 64 bits.
  EXPECT_EQ(id_from_bits(0), "000000000000");
  EXPECT_EQ(id_from_bits(31), "v00000000000");
  EXPECT_EQ(id_from_bits(1u << 5), "010000000000");
  // The top four bits are dropped.
  EXPECT_EQ(id_from_bits(0xF000000000000000ull), "000000000000");
  EXPECT_EQ(id_from_bits(0x0FFFFFFFFFFFFFFFull), "vvvvvvvvvvvv");

  auto fixed = [](void* buffer, std::size_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = 0;
    bytes[0] = 33;  // little-endian: the value 33 = 1 + 32
    return 0;
  };
  EXPECT_EQ(new_id(fixed), "110000000000");

  // A source that fails makes new_id fall back to the clock. The two ids are checked for length
  // and alphabet but not compared, as two clock readings may lie very close together.
  auto failing = [](void*, std::size_t) { return -1; };
  const std::string a = new_id(failing);
  const std::string b = new_id(failing);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of(kIdAlphabet), std::string::npos) << id;
  }
  EXPECT_NE(new_id(), new_id());
}

TEST(CanonicalDir, ResolvesLinksAndRefusesFilesAndMissingPaths) {
  TempDir tmp;
  // The temporary folder may itself lie behind a link, so it is resolved first; otherwise the
  // expected path could differ from the correct answer.
  const fs::path real = fs::canonical(tmp.path()) / "proj";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, tmp / "link");
  testing::write_file(real / "file.txt", "x");

  for (std::string path : {real.string(), (tmp / "link").string(), (real / "sub" / "..").string(), real.string() + "/"}) {
    auto c = canonical_dir(path);
    ASSERT_TRUE(c.has_value()) << path << ": " << c.error().display();
    EXPECT_EQ(*c, real.string()) << path;
  }

  // Reached through the link, yet the message names the real path: links are resolved before the
  // check that the target is a folder.
  auto file = canonical_dir((tmp / "link" / "file.txt").string());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().display(), "工作空间注册表无效: " + (real / "file.txt").string() + " 不是目录");

  // The path must be looked up as written. Folding nope/.. away as text would name another path in
  // the message, while the expected error repeats the input unchanged.
  const std::string missing = (tmp / "nope" / ".." / "x").string();
  auto gone = canonical_dir(missing);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(), "I/O error for " + missing + ": No such file or directory (os error 2)");

  // The explicit length of 6 keeps the NUL and the x in the string. Passed on as a C string it
  // would end at /tmp, an existing folder, so the call has to fail instead of answering for a
  // shorter path.
  auto nul = canonical_dir(std::string("/tmp\0x", 6));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), error::Kind::Io);
}

TEST(PathStatus, FollowsTheFolderOnDisk) {
  TempDir tmp;
  const fs::path dir = tmp / "d";
  EXPECT_EQ(project_path_status(dir), "missing");
  fs::create_directory(dir);
  EXPECT_EQ(project_path_status(dir), "reachable");
  fs::create_directory_symlink(dir, tmp / "l");
  EXPECT_EQ(project_path_status(tmp / "l"), "reachable");
  fs::remove(dir);
  // The same path exists again, but as a regular file: "missing" means that no folder is there,
  // not that nothing is.
  testing::write_file(dir, "now a file");
  EXPECT_EQ(project_path_status(dir), "missing");
}

}  // namespace
}  // namespace vorn::workspace
