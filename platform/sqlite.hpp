// A thin RAII layer over SQLite 3: connections, prepared statements,
// transaction guards and script execution. Every fallible call returns a
// `std::expected` whose error carries SQLite's own result codes and message.
//
// Lifetimes: a `Connection` and every `Statement` or `Transaction` made from it
// share ownership of the one database handle. The handle is closed when the
// last of them is destroyed, so a statement can never outlive (dangle from) its
// connection; dropping the `Connection` object while statements are alive only
// gives up its share. Objects of this layer are not thread-safe: use one
// connection, and what was made from it, on one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::sqlite {

struct Error {
  int code = SQLITE_ERROR;           // primary result code, e.g. SQLITE_BUSY
  int extended_code = SQLITE_ERROR;  // extended result code, e.g. SQLITE_CONSTRAINT_UNIQUE
  // SQLite's own message ("UNIQUE constraint failed: tasks.id"); for the few
  // failures this layer detects itself, a message in the same style.
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Applied right after opening, in this order.
struct Options {
  int busy_timeout_ms = 0;    // how long to retry when the database is locked
  bool wal = false;           // journal_mode=WAL (file databases only)
  bool foreign_keys = false;  // enforce foreign keys
  // Keep the -wal and -shm files when the last connection closes (emptied
  // rather than deleted), so that the next open does not create them again.
  bool keep_wal = false;

  // The convention of the application's stores: WAL, foreign keys, 5000 ms.
  static Options store() { return Options{5000, true, true}; }
};

class Statement;

class Connection {
 public:
  // Opens (by default creating) the database file. The path is passed to
  // SQLite as bytes; it is not read as a URI unless `flags` has SQLITE_OPEN_URI.
  static Result<Connection> open(const std::filesystem::path& path, const Options& options = {},
                                 int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // A private database ":memory:" opened read-write, create, with URI names and
  // without SQLite's internal mutex. `Options::wal` is ignored: an in-memory
  // database has no file to journal to.
  static Result<Connection> open_in_memory(const Options& options = {});

  // Runs a script of zero or more statements separated by semicolons.
  Status exec(std::string_view sql);
  // Prepares exactly one statement; trailing SQL other than white space and
  // comments is refused (use `exec` for scripts).
  Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const noexcept;
  std::int64_t changes() const noexcept;  // rows changed by the last statement
  bool in_transaction() const noexcept;   // not in autocommit mode
  // Whether the main database has a table (a virtual one included; a view or
  // an index is not a table) by this name, without compiling any SQL. Asked of
  // the schema this connection has read (read now if it has not yet), which
  // may not hold a table another connection created since. False also when
  // the schema cannot be read.
  bool has_table(const std::string& name) const noexcept;
  sqlite3* raw() const noexcept { return db_.get(); }

 private:
  explicit Connection(std::shared_ptr<sqlite3> db) : db_(std::move(db)) {}
  friend class Transaction;
  std::shared_ptr<sqlite3> db_;
};

enum class Step : std::uint8_t { Row, Done };
enum class ColumnType : std::uint8_t { Integer, Float, Text, Blob, Null };

// One prepared statement. Parameters are numbered from 1 (as in SQL "?1");
// columns from 0. Named parameters are given with their prefix (":id").
class Statement {
 public:
  Status bind_null(int index);
  Status bind_int(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);  // an empty text stays '' (not NULL)
  Status bind_blob(int index, std::string_view bytes);  // an empty blob stays X'' (not NULL)
  Status bind_null(std::string_view name);
  Status bind_int(std::string_view name, std::int64_t value);
  Status bind_double(std::string_view name, double value);
  Status bind_text(std::string_view name, std::string_view value);
  Status bind_blob(std::string_view name, std::string_view bytes);
  // The 1-based index of a named parameter.
  Result<int> parameter_index(std::string_view name) const;
  int parameter_count() const noexcept;

  // Row: a row is available through the column getters; Done: finished.
  Result<Step> step();
  // Steps until Done, ignoring any rows, then resets (bindings are kept), so
  // the statement can be bound and run again at once.
  Status execute();
  // Makes the statement ready to run again; bindings are kept.
  void reset() noexcept;
  void clear_bindings() noexcept;

  // Column access for the current row. The getters are strict: a value of
  // another storage class (NULL included) is an SQLITE_MISMATCH error, except
  // that `column_double` also takes integers. The optional forms map NULL to
  // nothing. Without a current row, or with an index out of range, they fail.
  int column_count() const noexcept;
  std::string column_name(int index) const;  // empty when out of range
  Result<ColumnType> column_type(int index) const;
  Result<std::int64_t> column_int(int index) const;
  Result<double> column_double(int index) const;
  Result<std::string> column_text(int index) const;
  Result<std::string> column_blob(int index) const;
  Result<std::optional<std::int64_t>> column_optional_int(int index) const;
  Result<std::optional<double>> column_optional_double(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  Result<std::optional<std::string>> column_optional_blob(int index) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
  };
  Statement(std::shared_ptr<sqlite3> db, sqlite3_stmt* stmt) : db_(std::move(db)), stmt_(stmt) {}
  friend class Connection;

  Status check_bind(int rc) const;
  Status check_column(int index) const;
  template <class T, class Get>
  Result<std::optional<T>> optional_column(int index, Get get) const;

  // Declared first, destroyed last: the statement is finalized before the
  // handle share is released.
  std::shared_ptr<sqlite3> db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  bool has_row_ = false;
};

// A transaction guard: BEGIN on creation, ROLLBACK on destruction unless
// `commit` succeeded. A failed commit (for example SQLITE_BUSY) leaves the
// transaction open: the caller may retry `commit` or let the guard roll back.
class Transaction {
 public:
  enum class Mode : std::uint8_t { Deferred, Immediate };

  static Result<Transaction> begin(Connection& connection, Mode mode = Mode::Deferred);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  // Rolls back now; a no-op when SQLite already ended the transaction.
  Status rollback();

 private:
  explicit Transaction(std::shared_ptr<sqlite3> db) : db_(std::move(db)) {}
  std::shared_ptr<sqlite3> db_;
  bool active_ = true;
};

}  // namespace vorn::sqlite
