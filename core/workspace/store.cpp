#include "core/workspace/store.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"

namespace vorn::workspace {
namespace fs = std::filesystem;
using error::Error;
using error::Kind;

namespace detail {
Error sql(const sqlite::Error& e) { return error::projection(e.message); }
}  // namespace detail

namespace {

// Every table of the current version, in the order the versions added them:
// 1 meta, workspaces, projects, workspace_projects; 2 the two profile tables;
// 3 knowledge_documents; 4 knowledge_fts.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  canonical_path TEXT NOT NULL UNIQUE,
  root_path TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_opened_at INTEGER
);
CREATE TABLE IF NOT EXISTS workspace_projects (
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  sort_order INTEGER NOT NULL DEFAULT 0,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (workspace_id, project_id)
);
CREATE TABLE IF NOT EXISTS project_profiles (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  description TEXT NOT NULL DEFAULT '',
  project_type TEXT NOT NULL DEFAULT '',
  lifecycle_status TEXT NOT NULL DEFAULT '',
  tech_stack TEXT NOT NULL DEFAULT '[]',
  current_milestone TEXT NOT NULL DEFAULT '',
  progress_summary TEXT NOT NULL DEFAULT '',
  blockers TEXT NOT NULL DEFAULT '',
  next_action TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS environment_profiles (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  declared_json TEXT NOT NULL DEFAULT '{}',
  observed_json TEXT,
  scanned_at INTEGER,
  confirmed_at INTEGER,
  status TEXT NOT NULL DEFAULT 'unscanned'
);
CREATE TABLE IF NOT EXISTS knowledge_documents (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  logical_type TEXT NOT NULL DEFAULT 'general',
  title TEXT NOT NULL DEFAULT '',
  classification_source TEXT NOT NULL DEFAULT 'suggested',
  content_hash TEXT NOT NULL DEFAULT '',
  modified_at INTEGER NOT NULL DEFAULT 0,
  indexed_at INTEGER NOT NULL DEFAULT 0,
  tombstone INTEGER NOT NULL DEFAULT 0,
  UNIQUE (project_id, relative_path)
);
CREATE VIRTUAL TABLE IF NOT EXISTS knowledge_fts USING fts5(doc_id UNINDEXED, title, body);
)sql";

// The tables kSchema creates.
constexpr std::array<const char*, 8> kTables = {"meta",           "workspaces",          "projects",
                                                "workspace_projects", "project_profiles", "environment_profiles",
                                                "knowledge_documents", "knowledge_fts"};

std::optional<std::int64_t> parse_version(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const char* begin = text.data();
  if (begin != end && *begin == '+') ++begin;  // a sign is allowed, as a signed decimal
  if (begin == end) return std::nullopt;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The recorded version; nothing when there is no row or its value is not a
// number.
error::Result<std::optional<std::int64_t>> recorded_version(sqlite::Connection& db) {
  auto read = db.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
  if (!read) return error::fail(detail::sql(read.error()));
  auto step = read->step();
  if (!step) return error::fail(detail::sql(step.error()));
  std::optional<std::int64_t> recorded;
  if (*step == sqlite::Step::Row) {
    auto type = read->column_type(0);
    if (!type) return error::fail(detail::sql(type.error()));
    if (*type == sqlite::ColumnType::Text) {
      auto text = read->column_text(0);
      if (!text) return error::fail(detail::sql(text.error()));
      recorded = parse_version(*text);
    } else if (*type == sqlite::ColumnType::Integer) {
      auto number = read->column_int(0);
      if (!number) return error::fail(detail::sql(number.error()));
      recorded = *number;
    }
  }
  return recorded;
}

// Whether the file is ready as it is: every table there and the current
// version recorded. Asked before anything is written, on the schema SQLite
// read when the connection was set up; any doubt (a failed read included)
// answers no, and the full creation and settling run.
bool is_current(sqlite::Connection& db) {
  for (const char* table : kTables) {
    if (!db.has_table(table)) return false;
  }
  auto recorded = recorded_version(db);
  return recorded && *recorded == kSchemaVersion;
}

// The recorded version, upgraded or repaired, inside the caller's transaction.
error::Status settle_version(sqlite::Connection& db) {
  auto version = recorded_version(db);
  if (!version) return error::fail(version.error());
  const std::optional<std::int64_t> recorded = *version;
  if (recorded == kSchemaVersion) return {};
  if (recorded && *recorded > kSchemaVersion) {
    return error::fail(Error::with_text(
        Kind::InvalidRegistry,
        fmt::format("workspace.sqlite schema v{} 比当前应用（v{}）更新；请升级应用", *recorded, kSchemaVersion)));
  }
  // Missing, older, or not a number: record the current version. A value that
  // does not parse is replaced rather than failing every open for good.
  auto write = db.prepare(
      "INSERT INTO meta (key, value) VALUES ('schema_version', ?1) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!write) return error::fail(detail::sql(write.error()));
  if (auto b = write->bind_int(1, kSchemaVersion); !b) return error::fail(detail::sql(b.error()));
  if (auto done = write->execute(); !done) return error::fail(detail::sql(done.error()));
  return {};
}

}  // namespace

// ---- Helpers ------------------------------------------------------------------------------------

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::string id_from_bits(std::uint64_t bits) {
  std::string id(12, '0');
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = kIdAlphabet[(bits >> (5 * i)) & 31];
  return id;
}

std::string new_id(EntropySource entropy) {
  if (entropy == nullptr) entropy = [](void* buffer, std::size_t length) { return ::getentropy(buffer, length); };
  unsigned char bytes[8] = {};
  std::uint64_t bits = 0;
  if (entropy(bytes, sizeof bytes) == 0) {
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | bytes[i];
  } else {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    bits = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  }
  return id_from_bits(bits);
}

error::Result<std::string> canonical_dir(std::string_view path) {
  const fs::path given{std::string(path)};
  if (path.find('\0') != std::string_view::npos) return error::fail(error::io_error(given, EINVAL));
  char* resolved = ::realpath(given.c_str(), nullptr);
  if (resolved == nullptr) return error::fail(error::io_error(given, errno));
  std::string canonical(resolved);
  std::free(resolved);
  struct stat meta {};
  if (::stat(canonical.c_str(), &meta) != 0 || !S_ISDIR(meta.st_mode)) {
    return error::fail(
        Error::with_text(Kind::InvalidRegistry, fmt::format("{} 不是目录", text::utf8_lossy(canonical))));
  }
  return text::utf8_lossy(canonical);
}

std::string_view project_path_status(const fs::path& path) {
  struct stat meta {};
  return ::stat(path.c_str(), &meta) == 0 && S_ISDIR(meta.st_mode) ? kReachable : kMissing;
}

error::Result<std::vector<std::string>> collect_string_rows(sqlite::Statement& statement) {
  std::vector<std::string> out;
  for (;;) {
    auto step = statement.step();
    if (!step) return error::fail(detail::sql(step.error()));
    if (*step == sqlite::Step::Done) break;
    auto text = statement.column_text(0);
    if (!text) return error::fail(detail::sql(text.error()));
    out.push_back(std::move(*text));
  }
  statement.reset();
  return out;
}

// ---- Store ---------------------------------------------------------------------------------------

error::Result<WorkspaceStore> WorkspaceStore::global() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return error::fail(Error::simple(Kind::NoHomeDir));
  return WorkspaceStore(fs::path(home) / ".vorn" / "workspace");
}

namespace {

// A connection that finds the registry locked tries again every millisecond,
// for as long as the store's busy timeout. A knowledge scan commits in
// pieces with a short pause after each: SQLite's own handler, whose tries
// grow to 100 ms apart, would mostly miss those pauses and let a waiting
// write run out of time.
int retry_when_busy(void*, int tries) {
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point first;
  const Clock::time_point now = Clock::now();
  if (tries == 0) first = now;
  if (now - first >= std::chrono::milliseconds(sqlite::Options::store().busy_timeout_ms)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

}  // namespace

error::Result<sqlite::Connection> WorkspaceStore::open() const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return error::fail(error::io_error(dir_, ec.value()));
  // The write-ahead log stays between connections: every operation opens
  // and closes one, and would otherwise create and delete it each time.
  sqlite::Options options = sqlite::Options::store();
  options.keep_wal = true;
  auto db = sqlite::Connection::open(database_path(), options);
  if (!db) return error::fail(detail::sql(db.error()));
  if (int rc = sqlite3_busy_handler(db->raw(), retry_when_busy, nullptr); rc != SQLITE_OK) {
    return error::fail(detail::sql(sqlite::Error{rc, rc, sqlite3_errstr(rc)}));
  }
  // An existing file of the current version needs nothing written: the
  // creation batch would only find every table there.
  if (is_current(*db)) return std::move(*db);
  // The creation batch and the version settle together: a file of an older
  // version gains its tables and its new version at once, or neither.
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return error::fail(detail::sql(tx.error()));
  if (auto created = db->exec(kSchema); !created) return error::fail(detail::sql(created.error()));
  auto settled = settle_version(*db);
  if (!settled && settled.error().kind() != Kind::InvalidRegistry) return error::fail(settled.error());
  // A newer file keeps its version; the tables it lacked stay created.
  if (auto committed = tx->commit(); !committed) return error::fail(detail::sql(committed.error()));
  if (!settled) return error::fail(settled.error());
  return std::move(*db);
}

}  // namespace vorn::workspace
