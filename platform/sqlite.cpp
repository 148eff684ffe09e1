/*
 * Turns SQLite's C calls into results that hold either a value or an Error with SQLite's code and
 * text. The connection handle sits in a shared pointer that is passed on to the statements and
 * transactions made from it. The usual path is to open, which applies the options, then prepare,
 * bind, step and read columns; a column can be read only while the last step gave a row. A
 * Transaction that is destroyed while still active rolls back.
 */
#include "platform/sqlite.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace vorn::sqlite {
namespace {

// The error of a call that returned `rc` on `db`. The connection's message is
// used when it belongs to this failure; otherwise the generic text of the code.
Error make_error(sqlite3* db, int rc) {
  // The low byte of an extended code is its primary code: 2067, a unique constraint failure, gives
  // 2067 & 0xff = 19, SQLITE_CONSTRAINT. The connection remembers only its latest failure, so its
  // extended code and its message are each used only when their primary code equals that of `rc`.
  Error e;
  e.code = rc & 0xff;
  const int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  e.extended_code = (ext & 0xff) == e.code ? ext : rc;
  const bool own = db != nullptr && (sqlite3_errcode(db) & 0xff) == e.code;
  e.message = own ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}

// A failure this layer detects itself.
std::unexpected<Error> own_error(int code, std::string message) {
  // There is no finer code for such a failure, so the same one fills both fields.
  return std::unexpected(Error{code, code, std::move(message)});
}

std::unexpected<Error> closed() { return own_error(SQLITE_MISUSE, "connection is closed"); }

// Runs each statement in the text and drops any rows, since no callback is given. On failure
// SQLite allocates `msg`, which replaces the message from make_error and must be released with
// sqlite3_free.
Status exec_raw(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error e = make_error(db, rc);
  if (msg != nullptr) {
    e.message = msg;
    sqlite3_free(msg);
  }
  return std::unexpected(std::move(e));
}

const char* type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "INTEGER";
    case ColumnType::Float:
      return "FLOAT";
    case ColumnType::Text:
      return "TEXT";
    case ColumnType::Blob:
      return "BLOB";
    // Leaves the switch for the final return, which also covers a value outside the enum. Having
    // no default lets the compiler warn about a newly added enumerator.
    case ColumnType::Null:
      break;
  }
  return "NULL";
}

// Ask for the type before reading the value: once SQLite has converted a column, the type it
// reports is no longer defined. SQLITE_NULL takes the default branch.
ColumnType type_of(sqlite3_stmt* stmt, int index) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

// Steps `stmt`, starting it again while it fails with SQLITE_BUSY, until
// `timeout_ms` have passed. For the switch of a rollback-journal database to
// WAL: it reads the header and then needs the file to itself, and SQLite
// answers SQLITE_BUSY at once there instead of calling the busy handler
// (two connections each holding their read lock would wait on each other),
// so two processes opening a new or older store together would fail.
int step_past_busy(sqlite3_stmt* stmt, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // A timeout of zero or less still allows one attempt, because the deadline is compared only
  // after a step.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    // The mask makes extended busy codes count as busy too. On giving up, the statement is not
    // reset, so the connection still holds the failure for make_error.
    if ((rc & 0xff) != SQLITE_BUSY || Clock::now() >= deadline) return rc;
    sqlite3_reset(stmt);
    // The sleep is cut to the time left, so the last attempt comes at about the deadline; a
    // remainder already below zero returns at once.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms each time.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// The busy timeout is set first so that the statements after it can already wait for locks. `file`
// is false for in-memory databases, which cannot use WAL: they would answer "memory" and fail the
// check on the mode.
Status apply_options(sqlite3* db, const Options& options, bool file) {
  if (int rc = sqlite3_busy_timeout(db, options.busy_timeout_ms); rc != SQLITE_OK) {
    return std::unexpected(make_error(db, rc));
  }
  if (options.keep_wal && file) {
    // Passed by address because SQLite reads the wanted setting from it and writes the current one
    // back. With it on, the WAL files stay on disk after the last connection closes.
    int keep = 1;
    if (int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep); rc != SQLITE_OK) {
      return std::unexpected(make_error(db, rc));
    }
    // Emptied when the last connection closes: a log left whole would be
    // read through again by the next open to rebuild its index.
    if (auto limited = exec_raw(db, "PRAGMA journal_size_limit=0"); !limited) return limited;
  }
  if (options.wal && file) {
    // The pragma answers with the journal mode now in force.
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &raw, nullptr);
    // Finalizes the statement on every return below. `mode` and `now` point into memory of this
    // statement, so they are valid only while it lives.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    if (rc == SQLITE_OK) rc = step_past_busy(raw, options.busy_timeout_ms);
    if (rc != SQLITE_ROW) return std::unexpected(make_error(db, rc));
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    const std::string_view now = mode != nullptr ? mode : "";
    // SQLite does not treat a refused switch as an error; it answers with the mode still in force,
    // such as "delete".
    if (now != "wal") {
      return own_error(SQLITE_ERROR, fmt::format("cannot switch journal mode to WAL (still {})", now));
    }
  }
  // This setting belongs to the connection and is not stored in the database file, so each open
  // has to make it again.
  if (options.foreign_keys) return exec_raw(db, "PRAGMA foreign_keys=ON");
  return {};
}

// sqlite3_close_v2 accepts a handle that still has unfinalized statements and puts off the real
// close until they are gone. shared_ptr calls its deleter for a null pointer too, which
// sqlite3_close_v2 ignores.
Result<std::shared_ptr<sqlite3>> open_handle(const char* name, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name, &raw, flags, nullptr);
  // Even a failed open may hand back a handle that must be closed.
  std::shared_ptr<sqlite3> db(raw, [](sqlite3* d) { sqlite3_close_v2(d); });
  // The message is read from the handle here, while `db` still keeps it open.
  if (rc != SQLITE_OK) return std::unexpected(make_error(raw, rc));
  return db;
}

}  // namespace

// --- Connection ---

Result<Connection> Connection::open(const std::filesystem::path& path, const Options& options,
                                    int flags) {
  auto db = open_handle(path.c_str(), flags);
  if (!db) return std::unexpected(std::move(db.error()));
  // If an option cannot be applied, `db` goes out of scope and closes the handle, so callers never
  // get a half-configured connection.
  if (auto ok = apply_options(db->get(), options, true); !ok) return std::unexpected(std::move(ok.error()));
  return Connection(std::move(*db));
}

Result<Connection> Connection::open_in_memory(const Options& options) {
  // NOMUTEX leaves out SQLite's own lock per connection, so this connection and its statements
  // must not be used by two threads at once. Each ":memory:" open makes a separate, empty
  // database.
  constexpr int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;  // 0x8046
  auto db = open_handle(":memory:", flags);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto ok = apply_options(db->get(), options, false); !ok) return std::unexpected(std::move(ok.error()));
  return Connection(std::move(*db));
}

// Stops at the first statement that fails. The ones before it keep their effect unless a
// transaction is open around them.
Status Connection::exec(std::string_view sql) {
  if (!db_) return closed();
  const std::string script(sql);  // sqlite3_exec wants a terminated string
  return exec_raw(db_.get(), script.c_str());
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (!db_) return closed();
  // The length is passed as an int; a larger size could turn negative, which SQLite takes to mean
  // "read up to the first NUL".
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return own_error(SQLITE_TOOBIG, "string or blob too big");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_.get(), rc));
  // Built before the checks below, so that the early returns finalize the statement.
  Statement statement(db_, raw);
  // SQLite reports success with a null statement when the text is empty or holds only comments.
  if (raw == nullptr) return own_error(SQLITE_MISUSE, "no SQL statement to prepare");

  // What follows the first statement may only be white space and comments,
  // which compile to nothing.
  const char* const end = sql.data() + sql.size();
  // For "SELECT 1; -- done" the rest compiles to nothing and `next` reaches the end. For "SELECT
  // 1; SELECT 2" the rest yields a statement, and prepare fails instead of silently ignoring it. A
  // syntax error in the rest fails as well.
  while (tail != nullptr && tail < end) {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    rc = sqlite3_prepare_v2(db_.get(), tail, static_cast<int>(end - tail), &extra, &next);
    if (rc != SQLITE_OK) return std::unexpected(make_error(db_.get(), rc));
    if (extra != nullptr) {
      sqlite3_finalize(extra);
      return own_error(SQLITE_MISUSE, "more than one statement given to prepare");
    }
    // Without progress the loop would never end.
    if (next == tail) break;
    tail = next;
  }
  return statement;
}

std::int64_t Connection::last_insert_rowid() const noexcept {
  return db_ ? sqlite3_last_insert_rowid(db_.get()) : 0;
}
std::int64_t Connection::changes() const noexcept { return db_ ? sqlite3_changes64(db_.get()) : 0; }
// Autocommit is off exactly while a transaction is open, whether it was begun by Transaction or by
// plain SQL given to exec.
bool Connection::in_transaction() const noexcept { return db_ && sqlite3_get_autocommit(db_.get()) == 0; }

// Looks only in the main database, so temporary and attached tables are not found. Views, a closed
// connection and a failure to read the schema also give false.
bool Connection::has_table(const std::string& name) const noexcept {
  // With no column named, SQLite only looks the table up, reading the schema
  // first when it has not yet.
  return db_ && sqlite3_table_column_metadata(db_.get(), "main", name.c_str(), nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr) == SQLITE_OK;
}

// --- Statement ---

Status Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(make_error(db_.get(), rc));
}

// Parameter indexes start at 1, unlike column indexes, which start at 0. SQLite refuses to bind on
// a statement that has been stepped and not reset, so reset it before binding new values.
Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_.get(), index)); }
Status Statement::bind_int(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}
Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_.get(), index, value));
}
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `value` need not outlive it.
Status Statement::bind_text(int index, std::string_view value) {
  // A null data pointer would bind NULL; an empty text must stay a text.
  const char* data = value.data() != nullptr ? value.data() : "";
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind_blob(int index, std::string_view bytes) {
  // An empty view may have a null pointer, which would bind NULL; a zeroblob of length 0 keeps the
  // value a blob.
  if (bytes.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_.get(), index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

// The name includes its marker character, as in ":id". SQLite returns 0 for an unknown name and
// sets no error, so the error is made here.
Result<int> Statement::parameter_index(std::string_view name) const {
  const std::string key(name);
  const int index = sqlite3_bind_parameter_index(stmt_.get(), key.c_str());
  if (index == 0) return own_error(SQLITE_RANGE, fmt::format("no parameter named {}", name));
  return index;
}

// This is the largest parameter index, not the number of markers: a statement whose only parameter
// is ?5 gives 5.
int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_.get()); }

namespace {

// Looks the parameter up, then binds by index.
template <class Bind>
Status by_name(const Statement& st, std::string_view name, Bind bind) {
  auto index = st.parameter_index(name);
  if (!index) return std::unexpected(std::move(index.error()));
  return bind(*index);
}

}  // namespace

// The lambda's int argument selects the overload that takes an index, so neither this method nor
// the ones below call themselves.
Status Statement::bind_null(std::string_view name) {
  return by_name(*this, name, [&](int i) { return bind_null(i); });
}
Status Statement::bind_int(std::string_view name, std::int64_t value) {
  return by_name(*this, name, [&](int i) { return bind_int(i, value); });
}
Status Statement::bind_double(std::string_view name, double value) {
  return by_name(*this, name, [&](int i) { return bind_double(i, value); });
}
Status Statement::bind_text(std::string_view name, std::string_view value) {
  return by_name(*this, name, [&](int i) { return bind_text(i, value); });
}
Status Statement::bind_blob(std::string_view name, std::string_view bytes) {
  return by_name(*this, name, [&](int i) { return bind_blob(i, bytes); });
}

Result<Step> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  // Updated on every step, failed ones included, so check_column refuses reads after the last row
  // or after an error.
  has_row_ = rc == SQLITE_ROW;
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return std::unexpected(make_error(db_.get(), rc));
}

// Runs the statement to its end and ignores any rows. It is reset on success and on failure alike,
// so it can be bound and executed again.
Status Statement::execute() {
  for (;;) {
    auto s = step();
    if (!s || *s == Step::Done) {
      // The error in `s` was filled when the step failed and holds its own text, so the reset
      // cannot change what is returned.
      reset();
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
  }
}

// Bound values survive a reset and are used again by the next run; clear_bindings sets them back
// to NULL.
void Statement::reset() noexcept {
  // The code returned repeats the last step's failure, which was reported then.
  sqlite3_reset(stmt_.get());
  has_row_ = false;
}

void Statement::clear_bindings() noexcept { sqlite3_clear_bindings(stmt_.get()); }

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_.get()); }

// Copied because SQLite's pointer lasts only as long as the statement at most. An index out of
// range gives an empty name.
std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_.get(), index);
  return name != nullptr ? name : "";
}

// SQLite leaves reading a column without a row, or out of range, undefined, so the typed reads
// pass through this check by way of column_type.
Status Statement::check_column(int index) const {
  if (!has_row_) return own_error(SQLITE_MISUSE, "no current row");
  if (index < 0 || index >= column_count()) {
    return own_error(SQLITE_RANGE, fmt::format("column index {} out of range", index));
  }
  return {};
}

Result<ColumnType> Statement::column_type(int index) const {
  if (auto ok = check_column(index); !ok) return std::unexpected(std::move(ok.error()));
  return type_of(stmt_.get(), index);
}

namespace {

// The text reads like "column 2 (name) holds NULL, not INTEGER".
std::unexpected<Error> mismatch(const Statement& st, int index, ColumnType found, const char* wanted) {
  return own_error(SQLITE_MISMATCH, fmt::format("column {} ({}) holds {}, not {}", index, st.column_name(index),
                                                type_name(found), wanted));
}

}  // namespace

// Strict on purpose of type: SQLite would convert the text '42' to 42, and NULL to 0, but both are
// a mismatch here. For columns that may be NULL there is column_optional_int.
Result<std::int64_t> Statement::column_int(int index) const {
  auto type = column_type(index);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != ColumnType::Integer) return mismatch(*this, index, *type, "INTEGER");
  return sqlite3_column_int64(stmt_.get(), index);
}

Result<double> Statement::column_double(int index) const {
  auto type = column_type(index);
  if (!type) return std::unexpected(std::move(type.error()));
  // Integers are accepted too and converted; beyond 2^53 not every integer has an exact double.
  if (*type != ColumnType::Float && *type != ColumnType::Integer) return mismatch(*this, index, *type, "FLOAT");
  return sqlite3_column_double(stmt_.get(), index);
}

Result<std::string> Statement::column_text(int index) const {
  auto type = column_type(index);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != ColumnType::Text) return mismatch(*this, index, *type, "TEXT");
  // Pointer first, then its size, as SQLite documents.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
  // A byte count, so a text with NUL bytes inside comes back whole.
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  if (data == nullptr) return std::unexpected(make_error(db_.get(), SQLITE_NOMEM));
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> Statement::column_blob(int index) const {
  auto type = column_type(index);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != ColumnType::Blob) return mismatch(*this, index, *type, "BLOB");
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_.get(), index));
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  if (size == 0) return std::string();  // a zero-length blob has no pointer
  // With the zero-length case handled above, a null pointer is taken as a failed allocation.
  if (data == nullptr) return std::unexpected(make_error(db_.get(), SQLITE_NOMEM));
  return std::string(data, static_cast<std::size_t>(size));
}

// `get` points to one of the strict column readers. NULL becomes a successful result holding an
// empty optional, while a value of another wrong type is still a mismatch error from the reader.
template <class T, class Get>
Result<std::optional<T>> Statement::optional_column(int index, Get get) const {
  auto type = column_type(index);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == ColumnType::Null) return std::optional<T>();
  auto value = (this->*get)(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

Result<std::optional<std::int64_t>> Statement::column_optional_int(int index) const {
  return optional_column<std::int64_t>(index, &Statement::column_int);
}
Result<std::optional<double>> Statement::column_optional_double(int index) const {
  return optional_column<double>(index, &Statement::column_double);
}
Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  return optional_column<std::string>(index, &Statement::column_text);
}
Result<std::optional<std::string>> Statement::column_optional_blob(int index) const {
  return optional_column<std::string>(index, &Statement::column_blob);
}

// --- Transaction ---

Result<Transaction> Transaction::begin(Connection& connection, Mode mode) {
  if (!connection.db_) return closed();
  // IMMEDIATE takes the write lock now, so a competing writer shows up here; plain BEGIN waits
  // until the first read or write to take any lock. SQLite does not nest transactions, so
  // beginning a second one on the same connection fails.
  auto ok = exec_raw(connection.db_.get(), mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!ok) return std::unexpected(std::move(ok.error()));
  return Transaction(connection.db_);
}

// Clearing active_ in the source leaves one object in charge of ending the transaction; the
// moved-from one does nothing when destroyed.
Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::move(other.db_)), active_(std::exchange(other.active_, false)) {}

Transaction::~Transaction() {
  // A destructor cannot report a failure, so the result is dropped; call rollback() directly to
  // see it.
  if (active_) (void)rollback();
}

Status Transaction::commit() {
  if (!active_) return own_error(SQLITE_MISUSE, "transaction already ended");
  auto ok = exec_raw(db_.get(), "COMMIT");
  // A failed COMMIT, for instance one that met SQLITE_BUSY, can leave the transaction open.
  // active_ then stays true, so the caller may try again and the destructor still rolls back.
  if (ok) active_ = false;
  return ok;
}

Status Transaction::rollback() {
  if (!active_) return {};
  // Cleared before the ROLLBACK runs, so a failed one is not repeated by the destructor, and a
  // second call returns success without doing anything.
  active_ = false;
  // Some failures make SQLite roll back by itself; then there is nothing left to end.
  if (sqlite3_get_autocommit(db_.get()) != 0) return {};
  return exec_raw(db_.get(), "ROLLBACK");
}

}  // namespace vorn::sqlite
