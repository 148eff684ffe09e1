// Shared benchmark support: synthetic task files (columns, nested tasks, notes
// and every kind of metadata token, generated deterministically from a seed),
// project trees, git histories, private temporary folders and parsing that
// aborts with the parser's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/taskfile/model.hpp"
#include "platform/process.hpp"
#include "platform/sqlite.hpp"

namespace vorn::bench {

// A fresh private folder under the system temporary folder, removed with
// everything in it when the object goes away. Construction aborts with a
// message when the folder cannot be made; `try_create` returns the message
// instead, for a benchmark that skips rather than aborts.
// The path is canonical, so code that compares resolved paths sees the same
// text. Moving hands the folder over: the moved-from object removes nothing.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir& operator=(TempDir&&) = delete;

  static std::expected<TempDir, std::string> try_create();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

// Parse `text` or the file at `file`; on failure print the error's display
// text to stderr and abort the benchmark.
model::Document parse_or_abort(std::string text);
model::Document parse_or_abort(const std::filesystem::path& file);

// A task file of `tasks` tasks in three columns, the same for the same seed.
std::string generate_task_file(std::size_t tasks, std::uint64_t seed = 42);

// The offsets of the box characters (the byte between "[" and "]") of the
// first `most` open top-level task lines of `text`, for benchmarks that tick
// one task after another.
std::vector<std::size_t> open_boxes(std::string_view text, std::size_t most = 64);

// Writes a project tree under `root`: 99 folders of 100 files (with the root,
// 10,000 walk items), a task file of `tasks_per_source` tasks in every fifth
// folder until `sources` are made, a tenth of the other files Markdown notes
// (half with a frontmatter), the rest source files, and a ".gitignore".
void generate_project_tree(const std::filesystem::path& root, int sources = 20,
                           std::size_t tasks_per_source = 500);

// Runs git in `dir` with no global or system configuration; aborts the
// benchmark with git's message when it fails.
process::Output git(const std::filesystem::path& dir, std::vector<std::string> args,
                    std::optional<std::string> input = std::nullopt);

// Makes `dir` a repository whose branch main holds the history of a
// fast-import `stream`, checked out.
void import_history(const std::filesystem::path& dir, std::string stream);

// The value of a store or SQLite result; aborts with its message otherwise
// (setting up a benchmark's data never fails quietly).
template <class T>
T must(error::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "store: %s\n", r.error().display().c_str());
    std::abort();
  }
  return std::move(*r);
}
template <class T>
T must(sqlite::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "sqlite: %s\n", r.error().message.c_str());
    std::abort();
  }
  return std::move(*r);
}
inline void must(sqlite::Status s) {
  if (!s) {
    std::fprintf(stderr, "sqlite: %s\n", s.error().message.c_str());
    std::abort();
  }
}

}  // namespace vorn::bench
