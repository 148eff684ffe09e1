/*
 * Opens the reading database and brings it to its current shape, and supplies the path and
 * default-value helpers around it. A connection passes through fixed stages: create the root
 * folder, open SQLite, create absent tables, add absent columns, switch foreign keys on, then
 * repair account names. A failure in any stage but the last fails the whole connect. No connection
 * is kept between calls, so each stage has to be harmless when repeated on an up-to-date database,
 * by this process or another.
 */
#include "core/reading/store.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/reading/hosts.hpp"
#include "core/reading/store_sql.hpp"
#include "platform/regex.hpp"

namespace vorn::reading {

using detail::db_fail;

namespace {

// Run on each connect, so every statement is IF NOT EXISTS. A table that already exists is left as
// it is: a new column of articles must also go into kMigrations, or older databases never get it.
// The unique index on url allows one row per address. The cascades act only while foreign keys are
// on for the connection.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS articles (
  id TEXT PRIMARY KEY,
  url TEXT NOT NULL,
  title TEXT NOT NULL,
  site_name TEXT NOT NULL DEFAULT '',
  excerpt TEXT NOT NULL DEFAULT '',
  byline TEXT,
  cover_file TEXT,
  content_html TEXT NOT NULL,
  markdown TEXT,
  word_count INTEGER NOT NULL DEFAULT 0,
  reading_minutes INTEGER NOT NULL DEFAULT 0,
  added_at INTEGER NOT NULL,
  last_opened_at INTEGER,
  progress_percent INTEGER NOT NULL DEFAULT 0,
  progress_anchor TEXT,
  read_at INTEGER,
  kind TEXT NOT NULL DEFAULT 'article',
  updated_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS articles_url ON articles(url);
CREATE TABLE IF NOT EXISTS annotations (
  id TEXT PRIMARY KEY,
  article_id TEXT NOT NULL REFERENCES articles(id) ON DELETE CASCADE,
  quote TEXT NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS annotations_article ON annotations(article_id, start);
CREATE TABLE IF NOT EXISTS article_project_links (
  article_id TEXT NOT NULL REFERENCES articles(id) ON DELETE CASCADE,
  project_ref TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  PRIMARY KEY (article_id, project_ref)
);
CREATE TABLE IF NOT EXISTS article_task_links (
  article_id TEXT NOT NULL REFERENCES articles(id) ON DELETE CASCADE,
  task_ref TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  PRIMARY KEY (article_id, task_ref)
);
)sql";

// One column of articles, spliced as raw text into ALTER TABLE. SQLite adds a NOT NULL column only
// with a non-null default, which also fills the existing rows.
struct Migration {
  std::string_view name;
  std::string_view type;
};

// Columns added after the first release, in the order they were added.
constexpr std::array<Migration, 11> kMigrations{{
    {"saved_reason", "TEXT NOT NULL DEFAULT ''"},
    {"focus_questions", "TEXT NOT NULL DEFAULT ''"},
    {"revisit_condition", "TEXT NOT NULL DEFAULT ''"},
    {"personal_notes", "TEXT NOT NULL DEFAULT ''"},
    {"revisit_type", "TEXT NOT NULL DEFAULT 'NONE'"},
    {"parse_status", "TEXT NOT NULL DEFAULT 'ok'"},
    {"parse_error", "TEXT NOT NULL DEFAULT ''"},
    {"parse_attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"parse_retry_at", "INTEGER"},
    {"kind", "TEXT NOT NULL DEFAULT 'article'"},
    {"updated_at", "INTEGER"},
}};

// Collects the column names articles has now. The transparent comparator lets a string_view be
// looked up without building a string.
error::Result<std::set<std::string, std::less<>>> article_columns(sqlite::Connection& db) {
  VORN_READING_TRY(info, db.prepare("PRAGMA table_info(articles)"));
  std::set<std::string, std::less<>> names;
  for (;;) {
    auto step = info.step();
    if (!step) return db_fail(step.error());
    if (*step == sqlite::Step::Done) break;
    // Column 0 of table_info is the position, column 1 the name.
    auto name = info.column_text(1);
    if (!name) return db_fail(name.error());
    names.insert(std::move(*name));
  }
  return names;
}

bool any_missing(const std::set<std::string, std::less<>>& columns) {
  for (const auto& m : kMigrations)
    if (!columns.contains(m.name)) return true;
  return false;
}

// Adds the missing columns in one IMMEDIATE transaction: another process that
// gets there first is waited for, and its columns are then seen as present.
error::Status migrate(sqlite::Connection& db) {
  auto columns = article_columns(db);
  if (!columns) return error::fail(std::move(columns.error()));
  // This first look takes no write lock, so a connect to an up-to-date database does not queue
  // behind writers here.
  if (!any_missing(*columns)) return {};

  VORN_READING_TRY(tx, sqlite::Transaction::begin(db, sqlite::Transaction::Mode::Immediate));
  // Read again under the lock: the first answer may be out of date if another process migrated
  // while this one waited.
  columns = article_columns(db);
  if (!columns) return error::fail(std::move(columns.error()));
  for (const auto& m : kMigrations) {
    if (columns->contains(m.name)) continue;
    auto added = db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", "articles", m.name, m.type));
    // A writer that does not take the lock first (an older build) may have
    // added it meanwhile: the column is there, which is all that matters.
    if (!added && !added.error().message.starts_with("duplicate column name"))
      return db_fail(added.error());
  }
  VORN_READING_CHECK(tx.commit());
  return {};
}

}  // namespace

// Wall-clock time, which can step backwards when the system clock is set.
std::int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// These three match the column defaults in the schema and kMigrations; change them together.
std::string default_kind() { return "article"; }
std::string default_parse_status() { return "ok"; }
std::string default_revisit_type() { return "NONE"; }

bool is_safe_path_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and the
    // test below 0x20 would refuse them.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      // U+0085 is C2 85 and is refused; é is C3 A9 and passes.
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

error::Result<ReadingStore> ReadingStore::global() {
  const char* home = std::getenv("HOME");
  // An empty HOME would otherwise give the relative path .vorn/reading, a store that depends on
  // the working directory.
  if (home == nullptr || *home == '\0') return error::fail(error::Error::simple(error::Kind::NoHomeDir));
  return ReadingStore(std::filesystem::path(home) / ".vorn" / "reading");
}

// The id is joined as given: an absolute one would replace the root and ".." would climb out of
// images.
std::filesystem::path ReadingStore::image_dir(std::string_view id) const {
  return root_ / "images" / std::filesystem::path(std::string(id));
}

std::optional<std::filesystem::path> ReadingStore::checked_image_dir(std::string_view id) const {
  if (!is_safe_path_name(id)) return std::nullopt;
  return image_dir(id);
}

error::Result<sqlite::Connection> ReadingStore::connect() const {
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  if (ec) return error::fail(error::io_error(root_, ec.value()));
  // create_directories reports an existing file at the root as success on
  // some library versions; SQLite would then fail with a vaguer message.
  if (!std::filesystem::is_directory(root_, ec))
    return error::fail(error::io_error(root_, ec ? ec.value() : ENOTDIR));

  sqlite::Options options;
  // A connection that meets another's lock waits up to five seconds before it fails as busy.
  options.busy_timeout_ms = 5000;
  options.wal = true;
  VORN_READING_TRY(db, sqlite::Connection::open(database_path(), options));
  VORN_READING_CHECK(db.exec(kSchema));
  if (auto migrated = migrate(db); !migrated) return error::fail(std::move(migrated.error()));
  VORN_READING_CHECK(db.exec("PRAGMA foreign_keys = ON;"));
  repair_wechat_bylines(db);
  return std::move(db);
}

// Works in three steps: collect candidates, match their excerpts, write the new names. A repaired
// row no longer has site_name equal to byline, so the next connect does not select it again.
void repair_wechat_bylines(sqlite::Connection& db) {
  struct Candidate {
    std::string id;
    std::string byline;
    std::string excerpt;
  };
  // Collected first, so that the select is finished and destroyed before the write transaction
  // begins.
  std::vector<Candidate> candidates;
  {
    // The url test runs over the url index alone, so a connect does not read
    // every article row (each holding its whole body) to find the few
    // public-account ones.
    auto select = db.prepare(
        "SELECT id, byline, excerpt FROM articles WHERE rowid IN (SELECT rowid FROM articles "
        "WHERE url LIKE ?1) AND byline IS NOT NULL AND byline <> '' AND site_name = byline");
    if (!select) return;
    if (!select->bind_text(1, fmt::format("%{}%", kWechatArticleHost))) return;
    for (;;) {
      auto step = select->step();
      // A failed step ends the collection but keeps the candidates found so far.
      if (!step || *step == sqlite::Step::Done) break;
      auto id = select->column_text(0);
      auto byline = select->column_text(1);
      auto excerpt = select->column_text(2);
      if (!id || !byline || !excerpt) break;
      candidates.push_back({std::move(*id), std::move(*byline), std::move(*excerpt)});
    }
  }

  struct Repair {
    std::string id;
    std::string site_name;
  };
  std::vector<Repair> repairs;
  for (const auto& c : candidates) {
    const std::string_view byline = text::trim_white_space(c.byline);
    const std::string_view excerpt = text::trim_white_space(c.excerpt);
    // The byline is escaped because it may hold regex characters. With byline "张三", the excerpt
    // "原创 张三 读书会" gives the account "读书会"; an account name containing a space does not match,
    // since only one unbroken word may follow the author.
    auto pattern = regex::Regex::compile(
        fmt::format("^原创[，,]?\\s*{}\\s+(\\S+)\\s*$", regex::escape(byline)));
    if (!pattern) continue;
    auto m = pattern->find(excerpt);
    if (!m) continue;
    // An account named like its author would be written again unchanged.
    if (m->group(1) == c.byline) continue;
    repairs.push_back({c.id, std::string(m->group(1))});
  }
  // With nothing to repair, the usual case, no write lock is taken.
  if (repairs.empty()) return;

  auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::Immediate);
  // Giving up here loses nothing: the rows still match and are tried again on the next connect.
  if (!tx) return;
  auto update = db.prepare("UPDATE articles SET site_name = ?2 WHERE id = ?1");
  if (!update) return;
  for (const auto& r : repairs) {
    // A failed update leaves that row as it was; the others go on.
    if (!update->bind_text(1, r.id) || !update->bind_text(2, r.site_name)) continue;
    (void)update->execute();
  }
  (void)tx->commit();
}

}  // namespace vorn::reading
