/*
 * Turns the tasks of parsed documents into rows of an in-memory SQLite database and reads them
 * back ordered by file path and line. A rebuild walks each document once, folds a task's metadata
 * tokens into single values and separator-joined list texts, and binds the rows in batches through
 * SQLite's C interface; the read-back splits the lists again. Tasks without an ID get no row. The
 * schema has to be in place before a rebuild, which opening takes care of, and a rebuild replaces
 * all earlier rows inside one transaction. Row buffers and bound statements are reused across
 * documents, so fields are reset and bindings tracked with care.
 */
#include "core/taskfile/projection.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"

namespace vorn::projection {

namespace {

// The task ID alone is the primary key, so the same ID in two files makes the insert fail and the
// rebuild roll back; column IDs need only be unique within their file. The index on file_path and
// line matches the order of the read-back. ensure_schema recreates the tables only when the stored
// SCHEMA_HASH differs, so a change here has to change that value too.
constexpr std::string_view kSchema =
    "CREATE TABLE metadata(key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE files(path TEXT PRIMARY KEY, mtime INTEGER, hash TEXT NOT NULL);\n"
    "CREATE TABLE columns(file_path TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL, "
    "kind TEXT, position INTEGER NOT NULL, PRIMARY KEY(file_path,id));\n"
    "CREATE TABLE tasks(id TEXT PRIMARY KEY, body TEXT NOT NULL, completed INTEGER NOT NULL, "
    "column_id TEXT, indent_level INTEGER NOT NULL, parent_id TEXT, due TEXT, "
    "tags TEXT NOT NULL, assignees TEXT NOT NULL, priority INTEGER, order_key INTEGER, "
    "evidence TEXT NOT NULL, deps TEXT NOT NULL, progress INTEGER, failed_on TEXT, note TEXT, "
    "file_path TEXT NOT NULL, line INTEGER NOT NULL, source_hash TEXT NOT NULL);\n"
    "CREATE INDEX tasks_file_line ON tasks(file_path,line);";

// The order of these names is the order in which BatchInsert::run binds a row. Swapping two of
// them without swapping the binds would store values under the wrong column.
constexpr std::string_view kInsertTasksHead =
    "INSERT INTO tasks(id,body,completed,column_id,indent_level,parent_id,due,tags,assignees,"
    "priority,order_key,evidence,deps,progress,failed_on,note,file_path,line,source_hash) VALUES ";
constexpr std::string_view kRowPlaceholders = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// Must agree with the name list, the placeholders and the number of binds per row in
// BatchInsert::run.
constexpr int kColumnsPerRow = 19;
// A full batch has 500 * 19 = 9500 parameters, which has to stay below SQLite's limit on
// parameters per statement.
constexpr std::size_t kBatchRows = 500;

// Projection::tasks reads these columns by position, 0 to 17, so a column added in the middle
// shifts each later index there. The source hash is stored but not read back.
constexpr std::string_view kSelectTasks =
    "SELECT id,body,completed,column_id,indent_level,parent_id,due,tags,assignees,priority,"
    "order_key,evidence,deps,progress,failed_on,note,file_path,line FROM tasks "
    "ORDER BY file_path,line";

// The projection's error: "SQLite projection error: {message}".
std::unexpected<error::Error> fail(const sqlite::Error& e) {
  return std::unexpected<error::Error>(error::projection(e.message));
}

// Appends the parts of a stored list text to `out`, which is sized once.
void split_into(std::string_view stored, std::vector<std::string>& out) {
  // An empty text stands for an empty list. Without this return the loop below would add one empty
  // part.
  if (stored.empty()) return;
  // There is one part more than there are separators: two separators give three parts, and two
  // adjacent ones give an empty part between them.
  out.reserve(out.size() + 1 +
              static_cast<std::size_t>(std::ranges::count(stored, LIST_SEPARATOR)));
  for (;;) {
    const std::size_t cut = stored.find(LIST_SEPARATOR);
    if (cut == std::string_view::npos) {
      out.emplace_back(stored);
      return;
    }
    out.emplace_back(stored.substr(0, cut));
    stored.remove_prefix(cut + 1);
  }
}

// Counts the LFs in the half-open range from `from` to `to`, which must satisfy from <= to <=
// text.size(). For "a\nb\nc" with 0 and 4 the result is 2. RowCursor adds these counts up to get
// line numbers.
std::size_t count_lf(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  const char* p = text.data() + from;
  const char* const end = text.data() + to;
  while (p < end) {
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (hit == nullptr) break;
    ++n;
    p = static_cast<const char*>(hit) + 1;
  }
  return n;
}

// Lets a missing value be stored as NULL, which the reader later tells apart from an empty text.
sqlite::Status bind_text(sqlite::Statement& s, int index, std::optional<std::string_view> v) {
  return v ? s.bind_text(index, *v) : s.bind_null(index);
}

template <class I>
sqlite::Status bind_int(sqlite::Statement& s, int index, std::optional<I> v) {
  return v ? s.bind_int(index, static_cast<std::int64_t>(*v)) : s.bind_null(index);
}

// Builds one INSERT with a placeholder group per row. `rows` must be at least 1, since SQL ending
// in VALUES does not prepare. The reserve counts a comma for each group, one more than is written,
// so the text grows without reallocating.
std::string insert_tasks_sql(std::size_t rows) {
  std::string sql;
  sql.reserve(kInsertTasksHead.size() + rows * (kRowPlaceholders.size() + 1));
  sql.append(kInsertTasksHead);
  for (std::size_t i = 0; i < rows; ++i) {
    if (i != 0) sql.push_back(',');
    sql.append(kRowPlaceholders);
  }
  return sql;
}

// A statement on the raw handle, for the two statements that touch every
// task: the batch insert and the read-back. The connection outlives it.
class RawStatement {
 public:
  static error::Result<RawStatement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    // The handle is wrapped before the code is checked, so that each way out of here finalizes
    // whatever SQLite returned. A failed prepare leaves it null, which the unique_ptr skips.
    RawStatement statement(db, raw);
    if (rc != SQLITE_OK) return statement.failure(rc);
    return statement;
  }

  sqlite3_stmt* get() const noexcept { return stmt_.get(); }

  // SQLite's own message when it belongs to this failure, else the code's text.
  std::unexpected<error::Error> failure(int rc) const {
    // The low byte of an SQLite code is its primary code, so an extended code such as 1555
    // (primary key constraint) still matches its primary code 19. Without a match the connection's
    // message may belong to some other call.
    const bool own = (sqlite3_errcode(db_) & 0xff) == (rc & 0xff);
    return error::fail(error::projection(own ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
  }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
  };
  RawStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// The multi-row task insert binds close to 200,000 values for a large file.
// Texts are bound without a copy: each row outlives the execution of its
// batch. Bindings survive a reset, so a parameter that already holds the value
// is not bound again: a NULL, the same integer, or a text at the same address
// with the same size (SQLite reads a static text only when the statement runs,
// so a reused row buffer is seen with its current content).
class BatchInsert {
 public:
  // Prepares an INSERT for exactly `rows` rows. The statement can be run repeatedly, but only with
  // that many rows each time.
  static error::Result<BatchInsert> prepare(sqlite3* db, std::size_t rows) {
    auto statement = RawStatement::prepare(db, insert_tasks_sql(rows));
    if (!statement) return std::unexpected(std::move(statement.error()));
    const int expected = kColumnsPerRow * static_cast<int>(rows);
    // run() walks `bound_` with a plain pointer and no bounds check, so the number of parameters
    // SQLite sees has to equal the size that vector is given.
    if (const int count = sqlite3_bind_parameter_count(statement->get()); count != expected) {
      return error::fail(error::projection(
          fmt::format("insert statement has {} parameters, expected {}", count, expected)));
    }
    return BatchInsert(std::move(*statement), static_cast<std::size_t>(expected));
  }

  // Binds the rows (as many as the statement was prepared for) and runs it once.
  error::Status run(std::span<const TaskRow> rows) {
    // `rows` must have the size the statement was prepared for: fewer rows would leave values of
    // an earlier run bound at the end, and more would walk past the end of `bound_`.
    sqlite3_stmt* const stmt = statement_.get();
    int rc = SQLITE_OK;
    Held* held = bound_.data();  // the parameter bound next
    int i = 0;                   // its 1-based index
    // Records a value as held only after SQLite has accepted it, so `bound_` keeps describing the
    // real bindings. The first failure is left in `rc` and stops further binds, while `held` and
    // `i` still advance together through the remaining parameters.
    const auto settle = [&](int result, Held now) {
      if (result == SQLITE_OK) {
        *held = now;
      } else {
        rc = result;
        // Unknown equals neither NULL nor a text or integer, so the next run cannot skip this
        // parameter.
        held->kind = Held::Unknown;  // after a failure, bind again
      }
    };
    const auto null = [&] {
      ++i;
      if (rc == SQLITE_OK && held->kind != Held::Null) settle(sqlite3_bind_null(stmt, i), Held{});
      ++held;
    };
    const auto text = [&](std::string_view v) {
      ++i;
      // An empty text must stay a text, never NULL: it points at a static "".
      const char* data = v.empty() ? kEmptyText : v.data();
      const Held now{Held::Text, data, static_cast<std::uint64_t>(v.size())};
      if (rc == SQLITE_OK && !held->same(now)) {
        settle(sqlite3_bind_text64(stmt, i, data, v.size(), SQLITE_STATIC, SQLITE_UTF8), now);
      }
      ++held;
    };
    const auto opt_text = [&](const std::optional<std::string_view>& v) {
      if (v) {
        text(*v);
      } else {
        null();
      }
    };
    const auto integer = [&](std::int64_t v) {
      ++i;
      // The cast to unsigned maps each int64 value to a different word, so negative integers
      // compare correctly as well.
      const Held now{Held::Integer, nullptr, static_cast<std::uint64_t>(v)};
      if (rc == SQLITE_OK && !held->same(now)) settle(sqlite3_bind_int64(stmt, i, v), now);
      ++held;
    };
    const auto opt_integer = [&](auto v) {
      if (v) {
        integer(static_cast<std::int64_t>(*v));
      } else {
        null();
      }
    };
    // These 19 calls follow the column order of kInsertTasksHead. Each call uses up one parameter
    // even when it skips the bind, which keeps later values aligned with their columns.
    for (const TaskRow& row : rows) {
      text(row.id);
      text(row.body);
      integer(row.completed ? 1 : 0);
      opt_text(row.column_id);
      integer(static_cast<std::int64_t>(row.indent_level));
      opt_text(row.parent_id);
      opt_text(row.due);
      text(row.tags);
      text(row.assignees);
      opt_integer(row.priority);
      opt_integer(row.order_key);
      text(row.evidence);
      text(row.deps);
      opt_integer(row.progress);
      opt_text(row.failed_on);
      opt_text(row.note);
      text(row.file_path);
      integer(static_cast<std::int64_t>(row.line));
      text(row.source_hash_text());
    }
    if (rc == SQLITE_OK) {
      // An INSERT that has run to its end reports SQLITE_DONE, which is turned into SQLITE_OK so
      // that one test below covers both binding and execution.
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    // The error is built before the reset because it reads the connection's current message, which
    // later SQLite calls may replace. The reset makes the statement ready for another run and
    // leaves its bindings alone.
    auto result = rc == SQLITE_OK ? error::Status{} : statement_.failure(rc);
    sqlite3_reset(stmt);
    return result;
  }

 private:
  // A string_view may be empty with a null data pointer, and SQLite binds a null pointer as NULL,
  // which NOT NULL columns such as tags would refuse. One fixed address also lets repeated empty
  // texts count as already bound.
  static constexpr const char* kEmptyText = "";

  // What a parameter holds.
  struct Held {
    enum Kind : std::uint8_t { Null, Text, Integer, Unknown };
    Kind kind = Null;
    const char* data = nullptr;  // Text: where SQLite reads it
    std::uint64_t word = 0;      // Text: its size; Integer: the value
    // Compares the address and size of a text, not its bytes. That is enough because SQLite reads
    // the bytes at that address when the statement runs.
    bool same(const Held& other) const noexcept {
      return kind == other.kind && data == other.data && word == other.word;
    }
  };

  BatchInsert(RawStatement statement, std::size_t parameters)
      : statement_(std::move(statement)), bound_(parameters) {}

  RawStatement statement_;
  std::vector<Held> bound_;  // by parameter; a new statement holds only NULLs
};

// Typed access to the columns of the current row. Values are strict: a value
// of another storage class (NULL where the column is not optional) is an
// error, and the first error of a row is kept.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // The view points into memory SQLite owns for the current row, so it has to be used or copied
  // before the next step.
  std::string_view text(int col) { return text_of(col, sqlite3_column_type(stmt_, col)); }
  // Leaves `out` untouched on NULL, so the caller has to pass an unset optional. A value of the
  // wrong type sets it to an empty text and records the error.
  void optional_text(int col, std::optional<std::string>& out) {
    const int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_NULL) return;
    out.emplace(text_of(col, type));
  }
  void list(int col, std::vector<std::string>& out) { split_into(text(col), out); }
  std::int64_t integer(int col) { return integer_of(col, sqlite3_column_type(stmt_, col)); }
  std::optional<std::int64_t> optional_integer(int col) {
    const int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_NULL) return std::nullopt;
    return integer_of(col, type);
  }

  const std::optional<std::string>& error() const noexcept { return error_; }

 private:
  // `type` is the column's storage class, read once per value.
  std::string_view text_of(int col, int type) {
    if (!expect(col, type, SQLITE_TEXT, "TEXT")) return {};
    // The database is UTF-8 and the value a text, so neither call converts it:
    // the size may come first, and an empty text (most list columns) needs no
    // pointer.
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    if (size == 0) return {};
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return data != nullptr ? std::string_view(data, size) : std::string_view();
  }
  std::int64_t integer_of(int col, int type) {
    if (!expect(col, type, SQLITE_INTEGER, "INTEGER")) return 0;
    return sqlite3_column_int64(stmt_, col);
  }

  // A mismatch does not stop the reading: the caller gets an empty or zero value and checks
  // error() once after the whole row. If column 9 held text, the message would be "column 9
  // (priority) holds TEXT, not INTEGER".
  bool expect(int col, int found, int type, const char* wanted) {
    if (found == type) return true;
    if (!error_) {
      const char* name = sqlite3_column_name(stmt_, col);
      error_ = fmt::format("column {} ({}) holds {}, not {}", col, name != nullptr ? name : "",
                           type_name(found), wanted);
    }
    return false;
  }
  static const char* type_name(int type) {
    switch (type) {
      case SQLITE_INTEGER:
        return "INTEGER";
      case SQLITE_FLOAT:
        return "FLOAT";
      case SQLITE_TEXT:
        return "TEXT";
      case SQLITE_BLOB:
        return "BLOB";
      default:
        return "NULL";
    }
  }

  sqlite3_stmt* stmt_;
  std::optional<std::string> error_;
};

// Splits any number of rows into full batches and one remainder: 1200 rows become 500, 500 and
// 200. The full-size statement is created on first use and stays with the caller, so later calls
// skip its preparation. A remainder gets a statement of its own size, dropped after use.
error::Status insert_tasks(sqlite::Connection& db, std::span<const TaskRow> rows,
                           std::optional<BatchInsert>& full_batch) {
  while (!rows.empty()) {
    const std::size_t n = std::min(rows.size(), kBatchRows);
    if (n == kBatchRows) {
      if (!full_batch) {
        auto prepared = BatchInsert::prepare(db.raw(), n);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        full_batch.emplace(std::move(*prepared));
      }
      if (auto ok = full_batch->run(rows.first(n)); !ok) return ok;
    } else {
      auto partial = BatchInsert::prepare(db.raw(), n);
      if (!partial) return std::unexpected(std::move(partial.error()));
      if (auto ok = partial->run(rows.first(n)); !ok) return ok;
    }
    rows = rows.subspan(n);
  }
  return {};
}

// Keeps the low 8 bits: 0 to 255 come back unchanged, 300 becomes 44 and -1 becomes 255. NULL
// stays unset.
std::optional<std::uint8_t> low_byte(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(*v) & 0xFF);
}

}  // namespace

// The inverse of the joining in fold_into, for one stored list text.
std::vector<std::string> split_list(std::string_view stored) {
  std::vector<std::string> out;
  split_into(stored, out);
  return out;
}

namespace {

// Folds a task's tokens into `out`, whose list texts must start empty (they
// keep their capacity when reused) and whose single values must be unset.
// Shared by TokenFold and TaskRow, which name these fields alike.
template <class Out>
void fold_into(const model::Task& task, Out& out) {
  // The flags record that a list already has a part. Testing the text for emptiness would miss an
  // empty first part and drop the separator after it.
  bool any_tag = false, any_assignee = false, any_evidence = false, any_dep = false;
  // Adds its parts as a single list entry, with a separator only in front of the second and later
  // entries. Evidence passes three parts, so from "a" to "b" is stored as the one entry "a..b".
  const auto append = [](std::string& list, bool& any, auto... parts) {
    if (any) list.push_back(LIST_SEPARATOR);
    any = true;
    (list.append(parts), ...);
  };
  for (const model::MetadataToken& token : task.tokens) {
    // Token kinds without a branch here are passed over and leave no trace in the row.
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, model::value::Tag>) {
            append(out.tags, any_tag, v.name);
          } else if constexpr (std::is_same_v<V, model::value::Assignee>) {
            append(out.assignees, any_assignee, v.name);
          } else if constexpr (std::is_same_v<V, model::value::Evidence>) {
            append(out.evidence, any_evidence, v.from, std::string_view(".."), v.to);
          } else if constexpr (std::is_same_v<V, model::value::BlockedBy>) {
            append(out.deps, any_dep, v.id);
          } else if constexpr (std::is_same_v<V, model::value::Due>) {
            // Due, priority and order key are overwritten by each further token, so the last one
            // in the task wins.
            out.due = v.date;
          } else if constexpr (std::is_same_v<V, model::value::Priority>) {
            out.priority = v.value;
          } else if constexpr (std::is_same_v<V, model::value::OrderKey>) {
            out.order_key = v.value;
          } else if constexpr (std::is_same_v<V, model::value::Progress>) {
            // Progress and failed keep the first token instead: progress values 30 and then 60
            // give 30.
            if (!out.progress) out.progress = v.value;
          } else if constexpr (std::is_same_v<V, model::value::Failed>) {
            if (!out.failed_on) out.failed_on = v.date;
          }
        },
        token.value);
  }
}

// Fills `row` (possibly a reused one) for a task that has a stable ID.
void fill_row(TaskRow& row, const model::Document& document, const model::Task& task,
              std::string_view file_path, std::uint64_t line, std::uint64_t source_hash) {
  row.id = *task.id;
  row.body = task.body;
  row.completed = task.checked;
  // A reused row still holds the previous task's values, so each optional field is reset before it
  // is set conditionally. Otherwise a task without a column would take over the column of the row
  // before it.
  row.column_id.reset();
  if (task.column) row.column_id = *task.column;
  row.indent_level = task.level;
  row.parent_id.reset();
  if (task.parent) {
    // The parent is stored as an index into the document's tasks. When that parent has no ID,
    // parent_id stays unset and no higher ancestor is tried.
    const model::Task& parent = document.tasks[*task.parent];
    if (parent.id) row.parent_id = *parent.id;
  }
  row.tags.clear();
  row.assignees.clear();
  row.evidence.clear();
  row.deps.clear();
  row.due.reset();
  row.priority.reset();
  row.order_key.reset();
  row.progress.reset();
  row.failed_on.reset();
  fold_into(task, row);
  row.note.reset();
  if (task.note) row.note = task.note->text;
  row.file_path = file_path;
  row.line = line;
  std::uint64_t hash = source_hash;
  // Writes the hash as hex from the last digit to the first, four bits at a time, so the front is
  // padded with zeros: 0x1f puts 'f' last, '1' before it and '0' everywhere else. The test reads
  // `i` before the decrement, which makes the loop end after index 0.
  for (std::size_t i = row.source_hash.size(); i-- > 0;) {
    row.source_hash[i] = "0123456789abcdef"[hash & 0xF];
    hash >>= 4;
  }
}

// The FNV-1a hashes of a document's whole text and of each task's source span,
// in one pass over the text: inside a span both hashes advance together.
struct DocumentHashes {
  std::uint64_t text = text::fnv_offset_basis;
  std::vector<std::uint64_t> tasks;  // by task index
};

DocumentHashes hash_document(const model::Document& document) {
  DocumentHashes out;
  out.tasks.resize(document.tasks.size(), text::fnv_offset_basis);
  const auto* bytes = reinterpret_cast<const unsigned char*>(document.text.data());
  const std::size_t size = document.text.size();
  std::uint64_t h = text::fnv_offset_basis;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < document.tasks.size(); ++i) {
    const model::Task& task = document.tasks[i];
    const std::size_t start = task.line_range.start;
    // The span has to be the one task_source_hash uses, as both produce the same stored hash.
    const std::size_t end = task.note ? task.note->line_with_break.end : task.line_range.end;
    if (start < pos || end < start || end > size) {
      // Not in ascending order (never so for a parsed document): hash alone.
      out.tasks[i] = task_source_hash(document, task);
      // `pos` does not move here, so the bytes of this span still enter the whole-text hash
      // exactly once, through a later loop.
      continue;
    }
    // Bytes between two tasks count only for the whole text. With 10 bytes and one task at 3 to 7,
    // bytes 0 to 2 are hashed here, 3 to 6 go into both hashes below, and 7 to 9 are taken by the
    // loop after the last task.
    for (; pos < start; ++pos) h = (h ^ bytes[pos]) * text::fnv_prime;
    std::uint64_t t = text::fnv_offset_basis;
    for (; pos < end; ++pos) {
      h = (h ^ bytes[pos]) * text::fnv_prime;
      t = (t ^ bytes[pos]) * text::fnv_prime;
    }
    out.tasks[i] = t;
  }
  for (; pos < size; ++pos) h = (h ^ bytes[pos]) * text::fnv_prime;
  out.text = h;
  return out;
}

// Walks a document's tasks in order, counting lines in one forward pass.
class RowCursor {
 public:
  // `task_hashes`, when given, holds each task's source hash by task index.
  RowCursor(const model::Document& document, std::string_view file_path,
            const std::vector<std::uint64_t>* task_hashes = nullptr)
      : document_(document), file_path_(file_path), task_hashes_(task_hashes) {}

  // Fills `row` with the next task that has a stable ID; false at the end.
  bool next(TaskRow& row) {
    const auto& tasks = document_.tasks;
    while (index_ < tasks.size()) {
      const std::size_t i = index_++;
      const model::Task& task = tasks[i];
      const std::size_t start = task.line_range.start;
      if (start > offset_) {
        line_ += count_lf(document_.text, offset_, start);
        offset_ = start;
      }
      if (task.id) {
        const std::uint64_t hash =
            task_hashes_ != nullptr ? (*task_hashes_)[i] : task_source_hash(document_, task);
        fill_row(row, document_, task, file_path_, line_, hash);
        return true;
      }
    }
    return false;
  }

 private:
  // The cursor only refers to the document, the path and the hashes, so they must outlive it.
  const model::Document& document_;
  std::string_view file_path_;
  const std::vector<std::uint64_t>* task_hashes_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  std::uint64_t line_ = 1;
};

}  // namespace

// A fresh fold meets fold_into's demand for empty lists and unset values.
TokenFold fold_tokens(const model::Task& task) {
  TokenFold fold;
  fold_into(task, fold);
  return fold;
}

// The hash runs from the start of the task line to the end of its note, line break included, or to
// the end of the line when there is no note. Editing the note therefore changes the task's hash as
// well.
std::uint64_t task_source_hash(const model::Document& document, const model::Task& task) {
  const std::size_t start = task.line_range.start;
  const std::size_t end = task.note ? task.note->line_with_break.end : task.line_range.end;
  return text::fnv1a64(document.slice(model::Range{start, end}));
}

std::optional<std::int64_t> mtime_nanos(const model::FileTime& time) {
  if (time.seconds < 0) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kBillion = 1'000'000'000;
  const auto nanos = static_cast<std::int64_t>(time.nanoseconds);
  // Dividing the limit avoids an overflow in the test itself. The largest exact result comes from
  // 9223372036 seconds and 854775807 nanoseconds; one nanosecond more is clamped to the maximum.
  if (time.seconds > (kMax - nanos) / kBillion) return kMax;
  return time.seconds * kBillion + nanos;
}

// `index` must be a valid task index, and `line` is stored as given without being checked against
// the text. A task without an ID yields nothing.
std::optional<TaskRow> task_row(const model::Document& document, std::size_t index,
                                std::string_view file_path, std::uint64_t line) {
  const model::Task& task = document.tasks[index];
  if (!task.id) return std::nullopt;
  TaskRow row;
  fill_row(row, document, task, file_path, line, task_source_hash(document, task));
  return row;
}

std::vector<TaskRow> task_rows(const model::Document& document, std::string_view file_path) {
  std::vector<TaskRow> rows;
  rows.reserve(document.tasks.size());
  RowCursor cursor(document, file_path);
  // One scratch row is filled again and copied for each result; the cursor resets its fields every
  // time.
  TaskRow row;
  while (cursor.next(row)) rows.push_back(row);
  return rows;
}

// The page size has to be set before ensure_schema creates the first table, because SQLite fixes
// it once the database has content.
error::Result<Projection> Projection::open_in_memory() {
  auto db = sqlite::Connection::open_in_memory();
  if (!db) return fail(db.error());
  // Larger pages make the task inserts (three b-trees per row) about a tenth
  // faster; the database is new, so the size can still be chosen.
  if (auto ok = db->exec("PRAGMA page_size=8192"); !ok) return fail(ok.error());
  Projection projection(std::move(*db));
  if (auto ok = projection.ensure_schema(); !ok) return std::unexpected(std::move(ok.error()));
  return projection;
}

// Keeps the tables when their stored schema hash equals SCHEMA_HASH. In each other case, including
// a new database, all four tables are dropped and created empty.
error::Status Projection::ensure_schema() {
  {
    // The table is looked up first because preparing a SELECT on a missing table would fail. The
    // block ends both reads before the drops below, since SQLite refuses to drop a table while a
    // statement on the same connection is still reading.
    auto exists = db_.prepare(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='metadata')");
    if (!exists) return fail(exists.error());
    auto step = exists->step();
    if (!step) return fail(step.error());
    auto flag = exists->column_int(0);
    if (!flag) return fail(flag.error());
    if (*flag != 0) {
      auto stored = db_.prepare("SELECT value FROM metadata WHERE key='schema_hash'");
      if (!stored) return fail(stored.error());
      auto row = stored->step();
      if (!row) return fail(row.error());
      if (*row == sqlite::Step::Row) {
        auto value = stored->column_text(0);
        if (!value) return fail(value.error());
        if (*value == SCHEMA_HASH) return {};
      }
    }
  }

  // Dropping, creating and storing the hash commit together, so a failure in between cannot leave
  // tables without the hash that describes them.
  auto tx = sqlite::Transaction::begin(db_);
  if (!tx) return fail(tx.error());
  for (std::string_view table : {"tasks", "columns", "files", "metadata"}) {
    if (auto ok = db_.exec(fmt::format("DROP TABLE IF EXISTS {}", table)); !ok) return fail(ok.error());
  }
  if (auto ok = db_.exec(kSchema); !ok) return fail(ok.error());
  auto insert = db_.prepare("INSERT INTO metadata(key,value) VALUES('schema_hash',?1)");
  if (!insert) return fail(insert.error());
  if (auto ok = insert->bind_text(1, SCHEMA_HASH); !ok) return fail(ok.error());
  if (auto ok = insert->execute(); !ok) return fail(ok.error());
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return {};
}

// The inputs are the complete new content: rows of a file that is not among them are gone after
// the commit.
error::Status Projection::rebuild(std::span<const Input> inputs) {
  auto tx = sqlite::Transaction::begin(db_);
  if (!tx) return fail(tx.error());
  // On failure the guard rolls back, leaving the tables as they were.
  if (auto ok = rebuild_in(inputs); !ok) return ok;
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return {};
}

error::Status Projection::rebuild_in(std::span<const Input> inputs) {
  // The metadata table is left out, so the schema hash survives a rebuild.
  for (std::string_view sql : {"DELETE FROM tasks", "DELETE FROM columns", "DELETE FROM files"}) {
    if (auto ok = db_.exec(sql); !ok) return fail(ok.error());
  }
  auto insert_column =
      db_.prepare("INSERT INTO columns(file_path,id,name,kind,position) VALUES(?1,?2,?3,?4,?5)");
  if (!insert_column) return fail(insert_column.error());
  // A path that occurs twice among the inputs updates its row instead of failing on the primary
  // key.
  auto insert_file = db_.prepare(
      "INSERT INTO files(path,mtime,hash) VALUES(?1,?2,?3) ON CONFLICT(path) DO UPDATE SET "
      "mtime=excluded.mtime,hash=excluded.hash");
  if (!insert_file) return fail(insert_file.error());
  // Declared outside the loop over inputs, so the 500-row statement is prepared at most once per
  // rebuild and keeps its bindings from file to file.
  std::optional<BatchInsert> full_batch;
  std::vector<TaskRow> batch;
  // The buffer never holds more than kBatchRows rows, so it does not reallocate. Rows stay at
  // their addresses, which lets BatchInsert recognise texts that are already bound.
  batch.reserve(kBatchRows);

  for (const Input& input : inputs) {
    const model::Document& doc = input.document;
    const std::string path = error::display_path(input.path);

    for (std::size_t i = 0; i < doc.columns.size(); ++i) {
      const model::Column& column = doc.columns[i];
      sqlite::Statement& s = *insert_column;
      // Each step runs only while `ok` holds, so the first failure is the one reported.
      sqlite::Status ok = s.bind_text(1, path);
      if (ok) ok = s.bind_text(2, column.id);
      if (ok) ok = s.bind_text(3, column.name);
      if (ok) ok = bind_text(s, 4, column.kind ? std::optional<std::string_view>(*column.kind)
                                               : std::nullopt);
      if (ok) ok = s.bind_int(5, static_cast<std::int64_t>(i));
      if (ok) ok = s.execute();
      if (!ok) return fail(ok.error());
    }

    // One pass yields both the file hash stored below and the task hashes handed to the cursor.
    const DocumentHashes hashes = hash_document(doc);
    std::optional<std::int64_t> mtime;
    if (doc.source && doc.source->modified) mtime = mtime_nanos(*doc.source->modified);
    {
      sqlite::Statement& s = *insert_file;
      sqlite::Status ok = s.bind_text(1, path);
      if (ok) ok = bind_int(s, 2, mtime);
      if (ok) ok = s.bind_text(3, text::hex16(hashes.text));
      if (ok) ok = s.execute();
      if (!ok) return fail(ok.error());
    }

    // Rows are built batch by batch into one reused buffer of at most 500.
    RowCursor cursor(doc, path, &hashes.tasks);
    std::size_t filled = 0;
    bool more = true;
    while (more) {
      if (batch.size() <= filled) batch.emplace_back();
      // On false the slot at `filled` holds no new task and is not counted, so what an earlier
      // batch left there is not inserted.
      more = cursor.next(batch[filled]);
      if (more) ++filled;
      // Writes when the buffer is full or when the tasks end with rows left over. With exactly 500
      // rows the first write empties the buffer, and the next call to the cursor ends the loop
      // with nothing more to insert.
      if (filled == kBatchRows || (!more && filled > 0)) {
        const std::span<const TaskRow> rows(batch.data(), filled);
        if (auto ok = insert_tasks(db_, rows, full_batch); !ok) return ok;
        filled = 0;
      }
    }
  }
  return {};
}

error::Result<std::vector<ProjectedTask>> Projection::tasks() {
  std::vector<ProjectedTask> out;
  {
    // The count only sizes the result up front; the read below does not depend on it.
    auto count = db_.prepare("SELECT count(*) FROM tasks");
    if (!count) return fail(count.error());
    auto step = count->step();
    if (!step) return fail(step.error());
    auto n = count->column_int(0);
    if (!n) return fail(n.error());
    out.reserve(static_cast<std::size_t>(*n));
  }

  auto select = RawStatement::prepare(db_.raw(), kSelectTasks);
  if (!select) return std::unexpected(std::move(select.error()));
  sqlite3_stmt* const stmt = select->get();
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return select->failure(rc);

    // A new reader for each row starts without an error, so the check at the end of the loop
    // concerns this row alone.
    RowReader r(stmt);
    ProjectedTask& t = out.emplace_back();
    t.id = r.text(0);
    t.body = r.text(1);
    t.completed = r.integer(2) != 0;
    r.optional_text(3, t.column_id);
    t.indent_level = static_cast<std::uint64_t>(r.integer(4));
    r.optional_text(5, t.parent_id);
    r.optional_text(6, t.due);
    r.list(7, t.tags);
    r.list(8, t.assignees);
    t.priority = low_byte(r.optional_integer(9));
    t.order_key = r.optional_integer(10);
    r.list(11, t.evidence);
    r.list(12, t.deps);
    t.progress = low_byte(r.optional_integer(13));
    r.optional_text(14, t.failed_on);
    r.optional_text(15, t.note);
    t.file_path = r.text(16);
    t.line = static_cast<std::uint64_t>(r.integer(17));
    // The first failing row ends the read with its error.
    if (r.error()) return error::fail(error::projection(*r.error()));
  }
  return out;
}

// The database exists only for this call: it is opened, filled from the one document, read and
// dropped. Since the rows pass through SQLite, tasks without an ID are absent from the result and
// a repeated ID is an error.
error::Result<std::vector<ProjectedTask>> project_document(const std::filesystem::path& path,
                                                           const model::Document& document) {
  auto projection = Projection::open_in_memory();
  if (!projection) return std::unexpected(std::move(projection.error()));
  const Projection::Input inputs[] = {{path, document}};
  if (auto ok = projection->rebuild(inputs); !ok) return std::unexpected(std::move(ok.error()));
  return projection->tasks();
}

}  // namespace vorn::projection
