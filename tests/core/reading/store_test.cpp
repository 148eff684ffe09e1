// The reading store's folder, schema, migrations, byline repair, path-name
// check and concurrent use by two processes, on real SQLite files.
#include "core/reading/store.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/reading/hosts.hpp"
#include "tests/core/reading/store_fixture.hpp"

namespace vorn::reading::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kCurrentColumns = {
    "id", "url", "title", "site_name", "excerpt", "byline", "cover_file", "content_html",
    "markdown", "word_count", "reading_minutes", "added_at", "last_opened_at", "progress_percent",
    "progress_anchor", "read_at", "kind", "updated_at", "saved_reason", "focus_questions",
    "revisit_condition", "personal_notes", "revisit_type", "parse_status", "parse_error",
    "parse_attempts", "parse_retry_at"};

std::vector<std::string> columns_of(sqlite::Connection& db, std::string_view table) {
  auto st = must(db.prepare(fmt::format("PRAGMA table_info({})", table)));
  std::vector<std::string> names;
  while (must(st.step()) == sqlite::Step::Row) names.push_back(must(st.column_text(1)));
  return names;
}

// A database as the first release made it: sixteen article columns, no
// context, parse state, kind or update time.
void write_old_schema(const fs::path& root) {
  fs::create_directories(root);
  auto db = must(sqlite::Connection::open(root / "reading.sqlite"));
  must(db.exec(R"sql(
    CREATE TABLE articles (
      id TEXT PRIMARY KEY, url TEXT NOT NULL, title TEXT NOT NULL,
      site_name TEXT NOT NULL DEFAULT '', excerpt TEXT NOT NULL DEFAULT '', byline TEXT,
      cover_file TEXT, content_html TEXT NOT NULL, markdown TEXT,
      word_count INTEGER NOT NULL DEFAULT 0, reading_minutes INTEGER NOT NULL DEFAULT 0,
      added_at INTEGER NOT NULL, last_opened_at INTEGER,
      progress_percent INTEGER NOT NULL DEFAULT 0, progress_anchor TEXT, read_at INTEGER);
    CREATE UNIQUE INDEX articles_url ON articles(url);
    CREATE TABLE annotations (
      id TEXT PRIMARY KEY, article_id TEXT NOT NULL REFERENCES articles(id) ON DELETE CASCADE,
      quote TEXT NOT NULL, start INTEGER NOT NULL, end INTEGER NOT NULL,
      note TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    INSERT INTO articles (id, url, title, content_html, word_count, added_at, progress_percent,
                          progress_anchor)
      VALUES ('rold1', 'https://old.example/1', 'Old one', '<p>old</p>', 12, 5, 40, 'idx:3');
    INSERT INTO articles (id, url, title, content_html, added_at)
      VALUES ('rold2', 'https://old.example/2', 'Old two', '', 6);
    INSERT INTO annotations VALUES ('a1', 'rold1', 'quote', 1, 4, '', 7, 7);
  )sql"));
}

TEST_F(StoreTest, FirstConnectCreatesTheStore) {
  auto db = must(store_.connect());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "store" / "reading.sqlite"));
  EXPECT_EQ(columns_of(db, "articles"), kCurrentColumns);
  EXPECT_EQ(columns_of(db, "annotations"),
            (std::vector<std::string>{"id", "article_id", "quote", "start", "end", "note",
                                      "created_at", "updated_at"}));
  EXPECT_EQ(columns_of(db, "article_project_links"),
            (std::vector<std::string>{"article_id", "project_ref", "label", "created_at"}));
  EXPECT_EQ(columns_of(db, "article_task_links"),
            (std::vector<std::string>{"article_id", "task_ref", "label", "created_at"}));

  EXPECT_EQ(scalar("SELECT group_concat(name || ':' || type, ' ') FROM (SELECT name, type FROM "
                   "sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "annotations:table annotations_article:index article_project_links:table "
            "article_task_links:table articles:table articles_url:index");
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar("PRAGMA busy_timeout"), "5000");
}

TEST_F(StoreTest, RootThatIsAFileIsAnIoError) {
  vorn::testing::write_file(dir_ / "file", "x");
  const ReadingStore store(dir_ / "file");
  auto db = store.connect();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), error::Kind::Io);
  EXPECT_TRUE(db.error().display().starts_with(
      fmt::format("I/O error for {}: ", (dir_ / "file").string())))
      << db.error().display();

  // Missing parents are created.
  const ReadingStore deep(dir_ / "a" / "b" / "c");
  must(deep.connect());
  EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "c" / "reading.sqlite"));
}

TEST_F(StoreTest, OldDatabaseGainsItsColumnsInOrderAndKeepsItsRows) {
  write_old_schema(store_.root());
  auto db = must(store_.connect());
  EXPECT_EQ(columns_of(db, "articles"),
            (std::vector<std::string>{
                "id", "url", "title", "site_name", "excerpt", "byline", "cover_file",
                "content_html", "markdown", "word_count", "reading_minutes", "added_at",
                "last_opened_at", "progress_percent", "progress_anchor", "read_at",
                "saved_reason", "focus_questions", "revisit_condition", "personal_notes",
                "revisit_type", "parse_status", "parse_error", "parse_attempts", "parse_retry_at",
                "kind", "updated_at"}));

  const auto old = must(store_.get("rold1"));
  EXPECT_EQ(old.title, "Old one");
  EXPECT_EQ(old.word_count, 12u);
  EXPECT_EQ(old.progress_percent, 40u);
  EXPECT_EQ(old.progress_anchor, "idx:3");
  EXPECT_EQ(old.annotation_count, 1u);
  EXPECT_EQ(old.kind, "article");
  EXPECT_EQ(old.updated_at, std::nullopt);
  EXPECT_EQ(old.parse_status, "ok");
  EXPECT_EQ(old.context, ReadingContext::empty());
  EXPECT_EQ(scalar("SELECT parse_attempts FROM articles WHERE id = 'rold2'"), "0");
  EXPECT_EQ(scalar("SELECT parse_retry_at FROM articles WHERE id = 'rold2'"), "NULL");
  EXPECT_EQ(must(store_.list()).size(), 2u);

  // Nothing left to add: the schema does not change again.
  const std::string version = scalar("PRAGMA schema_version");
  must(store_.connect());
  EXPECT_EQ(scalar("PRAGMA schema_version"), version);
}

TEST_F(StoreTest, PartlyMigratedDatabaseGetsOnlyTheMissingColumns) {
  write_old_schema(store_.root());
  {
    auto db = must(sqlite::Connection::open(store_.database_path()));
    must(db.exec("ALTER TABLE articles ADD COLUMN saved_reason TEXT NOT NULL DEFAULT '';"
                 "ALTER TABLE articles ADD COLUMN kind TEXT NOT NULL DEFAULT 'article';"));
  }
  auto db = must(store_.connect());
  auto cols = columns_of(db, "articles");
  ASSERT_EQ(cols.size(), kCurrentColumns.size());
  EXPECT_EQ(cols[16], "saved_reason");
  EXPECT_EQ(cols[17], "kind");
  EXPECT_EQ(cols[18], "focus_questions");
  EXPECT_EQ(cols.back(), "updated_at");
}

TEST_F(StoreTest, UrlsAreUniqueAndDeletingCascades) {
  insert({.id = "r1", .url = "https://a.example/"});
  try {
    insert({.id = "r2", .url = "https://a.example/"});
    FAIL() << "a second row with the same url was stored";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: articles.url"),
              std::string::npos);
  }
  must(store_.upsert_annotation({"a1", "r1", "quote", 0, 5, ""}));
  must(store_.link("r1", ReadingStore::LinkKind::Project, "proj", ""));
  must(store_.link("r1", ReadingStore::LinkKind::Task, "task", ""));
  exec("DELETE FROM articles WHERE id = 'r1'");
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM annotations) + (SELECT COUNT(*) FROM "
                   "article_project_links) + (SELECT COUNT(*) FROM article_task_links)"),
            "0");
}

TEST(ReadingDefaults, Texts) {
  EXPECT_EQ(default_kind(), "article");
  EXPECT_EQ(default_parse_status(), "ok");
  EXPECT_EQ(default_revisit_type(), "NONE");
  const auto empty = ReadingContext::empty();
  EXPECT_EQ(empty.revisit_type, "NONE");
  EXPECT_EQ(empty.parse_status, "ok");
  EXPECT_TRUE(empty.saved_reason.empty() && empty.project_links.empty());
}

TEST_F(StoreTest, RepairGivesPublicAccountArticlesTheirAccountName) {
  struct Case {
    std::string url;
    std::string byline;
    std::string site_name;
    std::string excerpt;
    std::string expected_site;
  };
  const std::string wx = fmt::format("https://{}/s/", kWechatArticleHost);
  const Case cases[] = {
      {wx + "1", "张三", "张三", "原创 张三 科技周刊", "科技周刊"},
      {wx + "2", "张三", "张三", "  原创，  张三   科技周刊  ", "科技周刊"},
      {wx + "3", "张三", "张三", "原创,张三 周刊", "周刊"},
      // Two words after the author: not the profile line.
      {wx + "4", "张三", "张三", "原创 张三 科技 周刊", "张三"},
      // Pattern characters in the byline match only themselves.
      {wx + "5", "A.B", "A.B", "原创 AxB 周刊", "A.B"},
      {wx + "6", "A.B", "A.B", "原创 A.B 周刊", "周刊"},
      {wx + "7", "[x]+", "[x]+", "原创 [x]+ 周刊", "周刊"},
      {wx + "8", "[x]+", "[x]+", "原创 xx 周刊", "[x]+"},
      // Other sites, and rows whose site name already differs, are left alone.
      {"https://example.com/1", "张三", "张三", "原创 张三 科技周刊", "张三"},
      {wx + "9", "张三", "别的", "原创 张三 科技周刊", "别的"},
      // An empty byline never matches.
      {wx + "10", "", "", "原创  周刊", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    insert({.id = fmt::format("r{}", n++), .url = c.url, .site_name = c.site_name,
            .excerpt = c.excerpt, .byline = c.byline});
  }
  must(store_.connect());  // the repair runs at every connect
  n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(scalar(fmt::format("SELECT site_name FROM articles WHERE id = 'r{}'", n++)),
              c.expected_site)
        << c.url << " " << c.excerpt;
  }
}

TEST(PathNames, OnlyPlainNamesAreSafe) {
  const std::pair<std::string_view, bool> cases[] = {
      {"r0123456789ab", true},
      {"cover.png", true},
      {"名字 with space.jpg", true},
      {"..x", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {"a\\b", false},
      {std::string_view("..\0x", 4), false},
      {"a\x01", false},
      {"a\n", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085, a C1 control
      {"\xc2\xa0", true},    // U+00A0 is not a control
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(is_safe_path_name(name), safe) << ::testing::PrintToString(std::string(name));
  }
}

TEST_F(StoreTest, RemoveOfAnUnsafeIdTouchesNoFolder) {
  must(store_.connect());
  fs::create_directories(store_.root() / "images" / "rkeep");
  vorn::testing::write_file(store_.root() / "images" / "rkeep" / "1.png", "png");
  // Rows like these can only come from outside (a sync server, a hand edit);
  // removing them must never delete the store or its image folders.
  const std::string unsafe[] = {"..", ".", std::string("..\0x", 4), "../..", "a/../.."};
  int n = 0;
  for (const auto& id : unsafe) {
    insert({.id = id, .url = fmt::format("https://u.example/{}", n++)});
    must(store_.remove(id));
    EXPECT_TRUE(fs::exists(store_.root() / "reading.sqlite"));
    EXPECT_TRUE(fs::exists(store_.root() / "images" / "rkeep" / "1.png"));
    EXPECT_FALSE(store_.checked_image_dir(id).has_value());
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM articles"), "0");

  // An ID that names no article fails and touches nothing either.
  auto missing = store_.remove("rkeep");
  EXPECT_EQ(failure(missing), "阅读记录不存在: rkeep");
  EXPECT_TRUE(fs::exists(store_.root() / "images" / "rkeep" / "1.png"));
}

// Runs `work` in a child process; returns its exit status.
template <class F>
pid_t spawn(F work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int failures = 0;
    try {
      failures = work();
    } catch (...) {
      failures = 100;
    }
    ::_exit(failures > 100 ? 100 : failures);
  }
  return pid;
}

TEST_F(StoreTest, TwoProcessesWriteOneStoreAtOnce) {
  // Both start on an old database, so they also race on the migration.
  write_old_schema(store_.root());
  const fs::path log_dir = dir_.path();
  auto work = [&](std::string_view who) {
    const ReadingStore store(store_.root());
    std::ofstream log(log_dir / fmt::format("{}.log", who));
    int failures = 0;
    auto check = [&](const auto& r, std::string_view what) {
      if (r) return;
      ++failures;
      log << what << ": " << r.error().display() << "\n";
    };
    for (int i = 0; i < 60; ++i) {
      const std::string id = fmt::format("{}{}", who, i);
      auto db = store.connect();
      check(db, "connect");
      if (!db) continue;
      auto st = db->prepare(
          "INSERT INTO articles (id, url, title, content_html, added_at) VALUES (?1, ?2, 't', '', ?3)");
      if (!st || !st->bind_text(1, id) || !st->bind_text(2, "https://c.example/" + id) ||
          !st->bind_int(3, i)) {
        ++failures;
        continue;
      }
      if (auto ok = st->execute(); !ok) {
        ++failures;
        log << "insert: " << ok.error().message << "\n";
      }
      check(store.set_progress(id, 30, "idx:1"), "set_progress");
      check(store.touch(id), "touch");
      check(store.upsert_annotation({id + "a", id, "q", 0, 1, ""}), "annotation");
      check(store.link(id, ReadingStore::LinkKind::Project, "p", ""), "link");
      check(store.mark_failed(id, "boom"), "mark_failed");
      check(store.set_read(id, true), "set_read");
      check(store.list(), "list");
      if (i % 3 == 0) check(store.remove(id), "remove");
    }
    return failures;
  };
  const pid_t child = spawn([&] { return work("c"); });
  ASSERT_GT(child, 0);
  const int parent_failures = work("p");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << vorn::testing::read_file(dir_ / "c.log");
  EXPECT_EQ(parent_failures, 0) << vorn::testing::read_file(dir_ / "p.log");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM articles WHERE id LIKE 'c%' OR id LIKE 'p%'"),
            std::to_string(2 * 40));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM articles WHERE parse_attempts = 1"), "80");
}

}  // namespace
}  // namespace vorn::reading::testing
