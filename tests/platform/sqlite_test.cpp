/*
 * Exercises a SQLite wrapper against real databases: files in a temporary directory where locking,
 * the write-ahead log or durability matter, and in-memory ones elsewhere. The usual path is to
 * open a Connection, prepare a Statement, bind, step and read columns, with writes grouped in a
 * Transaction. Calls report failure through Result or Status, and the must helpers unwrap these
 * where success is expected. A statement has to be reset before it is bound or run again, and it
 * keeps its bindings across the reset. Scopes matter throughout, because destroying an object
 * closes the connection or rolls back the open transaction.
 */
#include "platform/sqlite.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vorn::sqlite {
namespace {

// Takes the result by value so that move-only objects such as connections and transactions can be
// moved out to the caller.
template <class T>
T must(Result<T> r) {
  // Throwing ends just this test; gtest reports it with the message.
  if (!r) throw std::runtime_error("unexpected SQLite failure: " + r.error().message);
  return std::move(*r);
}
// ASSERT_TRUE returns only from this helper, so unlike the overload above a failure is recorded
// but the calling test carries on.
void must(Status s) {
  ASSERT_TRUE(s.has_value()) << s.error().message;
}

// The single value of a one-row query, as text.
std::string scalar_text(Connection& db, std::string_view sql) {
  // Column values exist only while a row is current, so the step has to come before the read.
  auto st = must(db.prepare(sql));
  EXPECT_EQ(must(st.step()), Step::Row);
  return must(st.column_text(0));
}
std::int64_t scalar_int(Connection& db, std::string_view sql) {
  auto st = must(db.prepare(sql));
  EXPECT_EQ(must(st.step()), Step::Row);
  return must(st.column_int(0));
}

// Each test gets a fixture of its own and with it an empty directory, so the store file does not
// exist until the test opens it.
class SqliteFile : public ::testing::Test {
 protected:
  Connection open_store() { return must(Connection::open(path_, Options::store())); }
  // Declared before path_, whose initializer uses it; members are initialized in order of
  // declaration.
  vorn::testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "store.sqlite";
};

TEST_F(SqliteFile, StoreOptionsAreInForce) {
  auto db = open_store();
  EXPECT_EQ(scalar_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar_int(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar_int(db, "PRAGMA busy_timeout"), 5000);
  must(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY)"));
  // The log lies beside the database while db is open, so this has to be checked before the
  // connection closes.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "store.sqlite-wal"));

  // WAL is a property of the file: a plain second connection sees it too.
  auto plain = must(Connection::open(path_));
  EXPECT_EQ(scalar_text(plain, "PRAGMA journal_mode"), "wal");
  // Foreign key enforcement belongs to the connection, not to the file, so the plain one does not
  // pick it up from the store connection.
  EXPECT_EQ(scalar_int(plain, "PRAGMA foreign_keys"), 0);
}

TEST_F(SqliteFile, AKeptLogIsEmptiedNotDeletedByTheLastClose) {
  namespace fs = std::filesystem;
  const fs::path wal = dir_ / "store.sqlite-wal";
  Options keep = Options::store();
  keep.keep_wal = true;
  {
    auto db = must(Connection::open(path_, keep));
    // The blob alone is 100000 bytes, so the log must grow beyond that size once the row is
    // written to it.
    must(db.exec("CREATE TABLE t(v); INSERT INTO t VALUES(zeroblob(100000))"));
    EXPECT_GT(fs::file_size(wal), 100000u);
    // Locals are destroyed in reverse order, so reader closes first and db is the last to close,
    // the one that must empty the log.
    auto reader = must(Connection::open(path_, keep));
    EXPECT_EQ(scalar_int(reader, "SELECT length(v) FROM t"), 100000);
  }
  // Left whole, the log would be read through again by the next open.
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_EQ(fs::file_size(wal), 0u);
  {
    auto plain = must(Connection::open(path_, Options::store()));
    EXPECT_EQ(scalar_int(plain, "SELECT length(v) FROM t"), 100000);
    // This write puts content in the log again. The connection was opened without keep_wal, so its
    // close at the end of the block removes the file.
    must(plain.exec("INSERT INTO t VALUES(1)"));
  }
  EXPECT_FALSE(fs::exists(wal));
}

TEST_F(SqliteFile, ForeignKeysAreEnforced) {
  auto db = open_store();
  must(db.exec(
      "CREATE TABLE parent(id TEXT PRIMARY KEY);"
      "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id TEXT NOT NULL REFERENCES parent(id) ON DELETE CASCADE);"
      "INSERT INTO parent VALUES('p1');"
      "INSERT INTO child(parent_id) VALUES('p1');"));
  auto orphan = db.exec("INSERT INTO child(parent_id) VALUES('nope')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code, SQLITE_CONSTRAINT);
  // The extended code carries the primary one in its low byte: 787 is 19 + 3 * 256, where 19 is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(orphan.error().extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");

  must(db.exec("DELETE FROM parent WHERE id='p1'"));
  // The child row goes with its parent through ON DELETE CASCADE, which also works only while
  // foreign keys are enforced.
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM child"), 0);
}

TEST_F(SqliteFile, BusyTimeoutAppliesBetweenConnections) {
  auto writer = open_store();
  must(writer.exec("CREATE TABLE t(v INTEGER)"));
  // Immediate mode takes the write lock at begin instead of at the first write, so the lock is
  // held from here until held commits.
  auto held = must(Transaction::begin(writer, Transaction::Mode::Immediate));
  must(writer.exec("INSERT INTO t VALUES(1)"));

  // A short timeout runs out while the write lock is held.
  Options impatient = Options::store();
  impatient.busy_timeout_ms = 100;
  auto other = must(Connection::open(path_, impatient));
  auto busy = Transaction::begin(other, Transaction::Mode::Immediate);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, SQLITE_BUSY);
  EXPECT_EQ(busy.error().message, "database is locked");
  // The refused begin must leave the connection outside a transaction, since it is used for a
  // plain read next.
  EXPECT_FALSE(other.in_transaction());
  // Readers are not blocked by a writer in WAL mode and see the committed state.
  EXPECT_EQ(scalar_int(other, "SELECT count(*) FROM t"), 0);

  // A long timeout outlasts a writer that commits soon.
  auto patient = open_store();
  // The helper thread ends the writer's transaction while this thread is blocked in begin. The
  // writer's connection is not used here in the meantime.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(held.commit());
  });
  auto waited = Transaction::begin(patient, Transaction::Mode::Immediate);
  // Joined before the assertion: leaving the test early with a joinable thread would terminate the
  // whole program.
  release.join();
  ASSERT_TRUE(waited) << waited.error().message;
  must(patient.exec("INSERT INTO t VALUES(2)"));
  must(waited->commit());
  // Both rows count, one from the writer that was waited for and one from this connection.
  EXPECT_EQ(scalar_int(patient, "SELECT count(*) FROM t"), 2);
}

// Turning a rollback-journal database (new, or made by an older build) into
// WAL needs it alone. While another connection writes to it (or switches it
// too), SQLite answers "database is locked" at once, without its busy
// handler: the switch waits as long as the busy timeout allows, like any other
// lock, and reports the lock when that runs out.
TEST_F(SqliteFile, TheSwitchToWalWaitsForAWriterWithinTheBusyTimeout) {
  {
    auto setup = must(Connection::open(path_));
    must(setup.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1)"));
    // "delete" is SQLite's normal rollback journal. The block closes this connection, so the
    // writer opened next is the only one left on the file.
    ASSERT_EQ(scalar_text(setup, "PRAGMA journal_mode"), "delete");
  }
  // The writer waits for locks like any store connection (its commit needs the
  // switching connection's read lock gone), but keeps the rollback journal.
  auto writer = must(Connection::open(path_, Options{5000, false, false}));
  // The transaction is handed back open, so the write lock lasts as long as the caller keeps the
  // returned object or until it commits.
  auto writing = [&] {
    auto tx = must(Transaction::begin(writer, Transaction::Mode::Immediate));
    must(writer.exec("INSERT INTO t VALUES(2)"));
    return tx;
  };

  // Held for longer than the timeout: a clear failure, and still no WAL.
  {
    auto held = writing();
    Options impatient = Options::store();
    impatient.busy_timeout_ms = 150;
    const auto start = std::chrono::steady_clock::now();
    auto refused = Connection::open(path_, impatient);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, SQLITE_BUSY);
    EXPECT_EQ(refused.error().message, "database is locked");
    // The lower bound tells waiting from giving up: SQLite's immediate answer would come long
    // before 150 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    must(held.commit());
    EXPECT_EQ(scalar_text(writer, "PRAGMA journal_mode"), "delete");
  }

  // Done within the timeout: the switch goes through once it can.
  auto held = writing();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(held.commit());
  });
  // The helper commits after about 150 ms, well inside the 5000 ms of the store options, so this
  // open has to wait and then succeed.
  auto switched = Connection::open(path_, Options::store());
  release.join();
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ(scalar_text(*switched, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar_int(*switched, "SELECT count(*) FROM t"), 3);
}

TEST_F(SqliteFile, ReportsSqliteOwnMessages) {
  auto db = open_store();
  must(db.exec("CREATE TABLE t(id TEXT PRIMARY KEY, n INTEGER NOT NULL)"));
  auto insert = must(db.prepare("INSERT INTO t(id,n) VALUES(?1,?2)"));
  must(insert.bind_text(1, "a"));
  must(insert.bind_int(2, 1));
  must(insert.execute());
  // The reset rewinds the statement but keeps "a" and 1 bound, so the next step tries to insert
  // the same key again.
  insert.reset();
  auto dup = insert.step();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT);
  EXPECT_EQ(dup.error().extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.id");

  // The statement is usable again after a failed step.
  insert.reset();
  // Only the key is bound anew; n still holds 1 from the first round, or its NOT NULL rule would
  // reject the row.
  must(insert.bind_text(1, "b"));
  must(insert.execute());
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM t"), 2);

  struct Case {
    std::string sql;
    int code;
    std::string message;
  };
  // The first three messages are SQLite's own. The last two come from the wrapper, which wants
  // exactly one statement per prepare and reports SQLITE_MISUSE otherwise.
  const Case cases[] = {
      {"SELEC 1", SQLITE_ERROR, "near \"SELEC\": syntax error"},
      {"SELECT * FROM missing", SQLITE_ERROR, "no such table: missing"},
      {"INSERT INTO t(id) VALUES('c')", SQLITE_CONSTRAINT, "NOT NULL constraint failed: t.n"},
      {"SELECT 1; SELECT 2", SQLITE_MISUSE, "more than one statement given to prepare"},
      {"  -- only a comment\n", SQLITE_MISUSE, "no SQL statement to prepare"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = db.prepare(c.sql);
    // Some cases fail in prepare and the NOT NULL one only when it runs. Turning a prepare error
    // into a Status lets both kinds share the checks below.
    auto err = st ? st->execute() : Status(std::unexpected(st.error()));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().code, c.code);
    EXPECT_EQ(err.error().message, c.message);
  }
  // One statement followed by white space and a comment is fine.
  EXPECT_EQ(scalar_int(db, "SELECT 7;  -- seven\n"), 7);

  // SQLite creates a missing database file but not the directories above it.
  auto missing_dir = Connection::open(dir_ / "no" / "such" / "dir.sqlite");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(missing_dir.error().message, "unable to open database file");
}

TEST_F(SqliteFile, TransactionRollsBackUnlessCommitted) {
  auto db = open_store();
  must(db.exec("CREATE TABLE t(v INTEGER)"));
  {
    auto tx = must(Transaction::begin(db));
    must(db.exec("INSERT INTO t VALUES(1)"));
    EXPECT_TRUE(db.in_transaction());
  }  // dropped: rolled back
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM t"), 0);

  {
    auto tx = must(Transaction::begin(db, Transaction::Mode::Immediate));
    must(db.exec("INSERT INTO t VALUES(2)"));
    must(tx.commit());
    // A second commit reports an error instead of passing silently, so a caller cannot take it for
    // a new commit.
    EXPECT_FALSE(tx.commit());  // ended already
  }
  {
    auto tx = must(Transaction::begin(db));
    must(db.exec("INSERT INTO t VALUES(3)"));
    must(tx.rollback());
  }
  // Durable: a new connection sees exactly the committed row.
  auto again = open_store();
  // The values are joined with commas, so a row that escaped either rollback would show as "1,2"
  // or "2,3".
  EXPECT_EQ(scalar_text(again, "SELECT group_concat(v) FROM t"), "2");

  // A transaction cannot be nested; the failed begin leaves the outer one alone.
  auto outer = must(Transaction::begin(db));
  // begin fails inside SQLite here, and the failed result must not roll back the transaction that
  // outer still owns.
  auto inner = Transaction::begin(db);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message, "cannot start a transaction within a transaction");
  EXPECT_TRUE(db.in_transaction());
}

TEST(Sqlite, BindsAndReadsEveryTypeUnchanged) {
  auto db = must(Connection::open_in_memory());
  // The columns have no declared type, so SQLite applies no conversion and stores each value with
  // the type it was bound with.
  must(db.exec("CREATE TABLE v(n, i, d, t, b)"));
  // The explicit length of 7 keeps the bytes after the first NUL; from the bare literal the string
  // would end after "a".
  const std::string blob("a\0b\0\xff\x00z", 7);
  const std::string text = "Grüße 世界 🚀\ttab \"quotes\" 'x' ";
  const std::string text_with_nul("be\0fore", 7);

  struct Row {
    std::int64_t i;
    double d;
    std::string t;
    std::string b;
  };
  // The rows pair empty values, the smallest and the largest 64-bit integer, a tiny fraction,
  // multibyte text and embedded NUL bytes.
  const Row rows[] = {
      {0, 0.0, "", ""},
      {std::numeric_limits<std::int64_t>::min(), -1.5e-300, text, blob},
      {std::numeric_limits<std::int64_t>::max(), 3.141592653589793, text_with_nul, std::string(1, '\0')},
  };
  // Plain and named parameters share one numbering from left to right, so :d is 3, @t is 4 and $b
  // is 5.
  auto insert = must(db.prepare("INSERT INTO v(n,i,d,t,b) VALUES(?,?,:d,@t,$b)"));
  EXPECT_EQ(insert.parameter_count(), 5);
  for (const auto& r : rows) {
    insert.reset();
    must(insert.bind_null(1));
    must(insert.bind_int(2, r.i));
    must(insert.bind_double(":d", r.d));
    must(insert.bind_text("@t", r.t));
    must(insert.bind_blob("$b", r.b));
    must(insert.execute());
  }
  // changes() covers only the latest insert, so it is 1 and not 3, while the row id has counted up
  // to 3.
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 3);

  auto select = must(db.prepare("SELECT n,i,d,t,b,typeof(t),typeof(b) FROM v ORDER BY rowid"));
  for (const auto& r : rows) {
    ASSERT_EQ(must(select.step()), Step::Row);
    EXPECT_EQ(must(select.column_type(0)), ColumnType::Null);
    EXPECT_EQ(must(select.column_optional_int(0)), std::nullopt);
    // The optional getters turn NULL into an empty optional; the plain ones treat it as an error.
    EXPECT_EQ(must(select.column_optional_text(0)), std::nullopt);
    EXPECT_EQ(must(select.column_int(1)), r.i);
    EXPECT_EQ(must(select.column_optional_int(1)), r.i);
    // Exact equality is right here: SQLite stores a double in full, so nothing is rounded on the
    // way.
    EXPECT_EQ(must(select.column_double(2)), r.d);
    EXPECT_EQ(must(select.column_text(3)), r.t);
    EXPECT_EQ(must(select.column_optional_text(3)), r.t);
    EXPECT_EQ(must(select.column_blob(4)), r.b);
    EXPECT_EQ(must(select.column_optional_blob(4)), r.b);
    // Empty values keep their type instead of turning into NULL.
    EXPECT_EQ(must(select.column_text(5)), "text");
    EXPECT_EQ(must(select.column_text(6)), "blob");
  }
  EXPECT_EQ(must(select.step()), Step::Done);

  // Views without storage (null data pointer) still bind empty values, not NULL.
  auto empty = must(db.prepare("SELECT typeof(?1), typeof(?2), length(?2)"));
  must(empty.bind_text(1, std::string_view()));
  must(empty.bind_blob(2, std::string_view()));
  ASSERT_EQ(must(empty.step()), Step::Row);
  EXPECT_EQ(must(empty.column_text(0)), "text");
  EXPECT_EQ(must(empty.column_text(1)), "blob");
  EXPECT_EQ(must(empty.column_int(2)), 0);

  auto wrong_name = insert.bind_int(":nope", 1);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().code, SQLITE_RANGE);
  // The prefix is part of the name, both for the lookup and in the message.
  EXPECT_EQ(wrong_name.error().message, "no parameter named :nope");
  // The statement has parameters 1 to 5, so 6 is the first index past the end.
  auto wrong_index = insert.bind_int(6, 1);
  ASSERT_FALSE(wrong_index);
  EXPECT_EQ(wrong_index.error().code, SQLITE_RANGE);
}

TEST(Sqlite, ColumnGettersAreStrict) {
  auto db = must(Connection::open_in_memory());
  // One column for each storage class, so that a getter can be tried against types it must refuse.
  auto st = must(db.prepare("SELECT 1 AS i, 2.5 AS d, 'x' AS t, x'00' AS b, NULL AS n"));
  auto before = st.column_int(0);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, "no current row");
  ASSERT_EQ(must(st.step()), Step::Row);
  EXPECT_EQ(st.column_count(), 5);
  EXPECT_EQ(st.column_name(2), "t");
  EXPECT_EQ(must(st.column_double(0)), 1.0);  // integers widen to double

  struct Case {
    Status result;
    std::string message;
  };
  // The getters return different result types; keeping just the error lets them share one table.
  auto status = [](auto r) { return r ? Status() : Status(std::unexpected(r.error())); };
  // The getters run while this array is built, so the row from the step above must still be
  // current. The optional getter is as strict as the others about TEXT, since it makes an
  // exception only for NULL.
  const Case cases[] = {
      {status(st.column_int(1)), "column 1 (d) holds FLOAT, not INTEGER"},
      {status(st.column_int(2)), "column 2 (t) holds TEXT, not INTEGER"},
      {status(st.column_text(0)), "column 0 (i) holds INTEGER, not TEXT"},
      {status(st.column_text(3)), "column 3 (b) holds BLOB, not TEXT"},
      {status(st.column_blob(2)), "column 2 (t) holds TEXT, not BLOB"},
      {status(st.column_text(4)), "column 4 (n) holds NULL, not TEXT"},
      {status(st.column_double(2)), "column 2 (t) holds TEXT, not FLOAT"},
      {status(st.column_optional_int(2)), "column 2 (t) holds TEXT, not INTEGER"},
      {status(st.column_int(5)), "column index 5 out of range"},
      {status(st.column_int(-1)), "column index -1 out of range"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.message;
    EXPECT_EQ(c.result.error().message, c.message);
  }
  EXPECT_EQ(must(st.step()), Step::Done);
  // After Done there is no current row, so reading fails again as it did before the first step.
  EXPECT_FALSE(st.column_int(0));
}

TEST(Sqlite, MultiRowInsertsUpToFiveHundredRows) {
  // 500 rows per statement, with 3 and with 19 parameters a row (9500 in all).
  for (int width : {3, 19}) {
    SCOPED_TRACE(width);
    auto db = must(Connection::open_in_memory());
    std::vector<std::string> cols;
    for (int c = 0; c < width; ++c) cols.push_back(fmt::format("c{}", c));
    // c0 is the key and the other columns have no type. For a width of 3 this reads "CREATE TABLE
    // t(c0 TEXT PRIMARY KEY, c1,c2)".
    must(db.exec(fmt::format("CREATE TABLE t({} TEXT PRIMARY KEY, {})", cols[0],
                             fmt::join(cols.begin() + 1, cols.end(), ","))));
    // A width of 3 gives "(?,?,?)", and the statement below repeats that tuple 500 times.
    const std::string tuple = fmt::format("({})", fmt::join(std::vector<std::string>(width, "?"), ","));
    auto insert = must(db.prepare(fmt::format("INSERT INTO t VALUES {}",
                                              fmt::join(std::vector<std::string>(500, tuple), ","))));
    ASSERT_EQ(insert.parameter_count(), width * 500);

    auto tx = must(Transaction::begin(db));
    // Runs on across the rows and starts at 1, as SQLite numbers parameters. Column c of a row has
    // number row * width + c + 1, so with a width of 3 the second row starts at 4.
    int param = 1;
    for (int row = 0; row < 500; ++row) {
      must(insert.bind_text(param++, fmt::format("id{:03}", row)));
      for (int c = 1; c < width; ++c) {
        // Odd columns get integers and even ones NULL, so both kinds of value alternate within a
        // tuple.
        if (c % 2 == 1) {
          must(insert.bind_int(param++, row * 100 + c));
        } else {
          must(insert.bind_null(param++));
        }
      }
    }
    must(insert.execute());
    EXPECT_EQ(db.changes(), 500);
    must(tx.commit());
    EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM t"), 500);
    // Row 499, column 1 holds 499 * 100 + 1 = 49901, which would differ if the numbering had
    // slipped anywhere before the last row.
    EXPECT_EQ(scalar_int(db, "SELECT c1 FROM t WHERE c0='id499'"), 49901);

    // The same statement again violates the key; nothing of it stays.
    insert.reset();
    // Left open on purpose of the check: it is never committed, and being declared after insert
    // and db it is destroyed, and so rolled back, before either of them.
    auto tx2 = must(Transaction::begin(db));
    auto dup = insert.execute();
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, fmt::format("UNIQUE constraint failed: t.{}", cols[0]));
  }
}

TEST(Sqlite, InMemoryDatabasesArePrivate) {
  auto a = must(Connection::open_in_memory(Options::store()));
  auto b = must(Connection::open_in_memory());
  must(a.exec("CREATE TABLE only_in_a(x)"));
  EXPECT_FALSE(b.exec("SELECT * FROM only_in_a"));
  // A database in memory cannot use a write-ahead log, so the store options must accept "memory"
  // here instead of failing, and still apply the foreign key setting.
  EXPECT_EQ(scalar_text(a, "PRAGMA journal_mode"), "memory");
  EXPECT_EQ(scalar_int(a, "PRAGMA foreign_keys"), 1);
}

TEST(Sqlite, HasTableFindsTablesAndVirtualTablesOnly) {
  auto db = must(Connection::open_in_memory());
  EXPECT_FALSE(db.has_table("plain"));
  must(db.exec(
      "CREATE TABLE plain(x); CREATE INDEX plain_x ON plain(x); CREATE VIEW seen AS SELECT x FROM plain;"
      "CREATE VIRTUAL TABLE words USING fts5(body)"));
  EXPECT_TRUE(db.has_table("plain"));
  EXPECT_TRUE(db.has_table("words"));
  // FTS5 keeps its data in ordinary tables named after the virtual one, and has_table finds those
  // as well.
  EXPECT_TRUE(db.has_table("words_docsize"));
  // Views and indexes are listed in the same schema table as tables, so the lookup has to tell
  // them apart by kind.
  EXPECT_FALSE(db.has_table("seen"));
  EXPECT_FALSE(db.has_table("plain_x"));
  EXPECT_FALSE(db.has_table("missing"));
}

TEST(Sqlite, StatementsKeepTheirConnectionAlive) {
  // Declared outside the block so that the statement outlives the connection that prepared it.
  std::optional<Statement> st;
  {
    auto db = must(Connection::open_in_memory());
    must(db.exec("CREATE TABLE t(v); INSERT INTO t VALUES('still here')"));
    st.emplace(must(db.prepare("SELECT v FROM t")));
  }  // the Connection object is gone; the database is not
  ASSERT_EQ(must(st->step()), Step::Row);
  EXPECT_EQ(must(st->column_text(0)), "still here");
}

TEST(Sqlite, Fts5IsAvailable) {
  auto db = must(Connection::open_in_memory());
  must(db.exec(
      "CREATE VIRTUAL TABLE docs USING fts5(title, body);"
      "INSERT INTO docs VALUES('Build notes', 'cmake and ninja build the tree');"
      "INSERT INTO docs VALUES('Release', 'tag the build, then publish');"
      "INSERT INTO docs VALUES('Ideas', 'nothing about compiling here');"));
  // rank orders the best match first, as FTS5 gives better matches lower values.
  auto st = must(db.prepare("SELECT title FROM docs WHERE docs MATCH ?1 ORDER BY rank"));
  must(st.bind_text(1, "build"));
  std::vector<std::string> titles;
  while (must(st.step()) == Step::Row) titles.push_back(must(st.column_text(0)));
  // The third document speaks of compiling but never contains the word "build", so it stays out.
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles[0], "Build notes");  // matches in title and body rank first

  // The loop above ran the statement to its end; it has to be reset before SQLite accepts a new
  // binding.
  st.reset();
  // The bound text is a query and not just a word: "title:" limits the search to that column. Case
  // is ignored, so "release" finds "Release".
  must(st.bind_text(1, "title:release"));
  ASSERT_EQ(must(st.step()), Step::Row);
  EXPECT_EQ(must(st.column_text(0)), "Release");
  EXPECT_EQ(must(st.step()), Step::Done);
}

}  // namespace
}  // namespace vorn::sqlite
