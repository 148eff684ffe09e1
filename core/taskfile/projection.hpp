// The task projection: parsed task files mirrored into a private in-memory
// SQLite database and read back as flat, typed rows. A projection lives for one
// call of `project_document`; nothing is written to disk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/taskfile/model.hpp"
#include "platform/sqlite.hpp"

namespace vorn::projection {

// Stored in metadata(key='schema_hash'); a database holding another value is
// dropped and created anew.
inline constexpr std::string_view SCHEMA_HASH = "vorn-core-schema-v2-4b8d19e7";

// Separator of the list columns (tags, assignees, evidence, deps).
inline constexpr char LIST_SEPARATOR = '\x1f';

// One task row read back, fields in the order of the SELECT.
struct ProjectedTask {
  std::string id;
  std::string body;
  bool completed = false;
  std::optional<std::string> column_id;
  std::uint64_t indent_level = 0;
  std::optional<std::string> parent_id;
  std::optional<std::string> due;
  std::vector<std::string> tags;
  std::vector<std::string> assignees;
  std::optional<std::uint8_t> priority;
  std::optional<std::int64_t> order_key;
  std::vector<std::string> evidence;  // each "{from}..{to}"
  std::vector<std::string> deps;
  std::optional<std::uint8_t> progress;
  std::optional<std::string> failed_on;
  std::optional<std::string> note;
  std::string file_path;
  std::uint64_t line = 0;
  friend bool operator==(const ProjectedTask&, const ProjectedTask&) = default;
};

// A task's metadata tokens folded left to right: list kinds are collected in
// line order as stored (joined with LIST_SEPARATOR), due / priority / order key
// keep the last token, progress and the failure date the first. Views borrow
// from the task.
struct TokenFold {
  std::string tags;
  std::string assignees;
  std::string evidence;  // each "{from}..{to}"
  std::string deps;
  std::optional<std::string_view> due;
  std::optional<std::uint8_t> priority;
  std::optional<std::int64_t> order_key;
  std::optional<std::uint8_t> progress;
  std::optional<std::string_view> failed_on;
};
TokenFold fold_tokens(const model::Task& task);

// A stored list text split at every LIST_SEPARATOR; an empty text is an empty list.
std::vector<std::string> split_list(std::string_view stored);

// The 19 values of one `tasks` row, in the table's column order. Views borrow
// from the document and from the path text the row was built with.
struct TaskRow {
  std::string_view id;
  std::string_view body;
  bool completed = false;
  std::optional<std::string_view> column_id;
  std::uint64_t indent_level = 0;
  std::optional<std::string_view> parent_id;
  std::optional<std::string_view> due;
  std::string tags;
  std::string assignees;
  std::optional<std::uint8_t> priority;
  std::optional<std::int64_t> order_key;
  std::string evidence;
  std::string deps;
  std::optional<std::uint8_t> progress;
  std::optional<std::string_view> failed_on;
  std::optional<std::string_view> note;
  std::string_view file_path;
  std::uint64_t line = 0;
  std::array<char, 16> source_hash{};  // 16 lower-case hex digits

  std::string_view source_hash_text() const noexcept {
    return std::string_view(source_hash.data(), source_hash.size());
  }
};

// The row of the task at `index`, whose 1-based line is `line`; nothing for a
// task without a stable ID.
std::optional<TaskRow> task_row(const model::Document& document, std::size_t index,
                                std::string_view file_path, std::uint64_t line);

// Every row of a document in document order. Line numbers come from one
// forward pass: each task counts only the LF bytes since the previous task.
std::vector<TaskRow> task_rows(const model::Document& document, std::string_view file_path);

// The FNV-1a hash of a task's source: its line without the break, or, when it
// has a note, its line, break and note line with the note's break.
std::uint64_t task_source_hash(const model::Document& document, const model::Task& task);

// A file's modification time as whole nanoseconds since the epoch, saturated
// at INT64_MAX; nothing before 1970.
std::optional<std::int64_t> mtime_nanos(const model::FileTime& time);

class Projection {
 public:
  struct Input {
    std::filesystem::path path;
    const model::Document& document;
  };

  // A new private database (":memory:") with the schema in place.
  static error::Result<Projection> open_in_memory();

  // Recreates the schema unless metadata holds the current schema hash.
  error::Status ensure_schema();
  // Replaces the content of files, columns and tasks, in one transaction.
  error::Status rebuild(std::span<const Input> inputs);
  // Every task row, ordered by file path and line.
  error::Result<std::vector<ProjectedTask>> tasks();

  sqlite::Connection& connection() noexcept { return db_; }

 private:
  explicit Projection(sqlite::Connection db) : db_(std::move(db)) {}
  error::Status rebuild_in(std::span<const Input> inputs);
  sqlite::Connection db_;
};

// Projects one parsed task file and returns its task rows; the database is
// dropped before returning.
error::Result<std::vector<ProjectedTask>> project_document(const std::filesystem::path& path,
                                                           const model::Document& document);

}  // namespace vorn::projection
