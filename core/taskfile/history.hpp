// Restore points of task files and the line diff that previews show. Each
// directory's task files share one history folder, .vorn/history, holding the
// blobs "v{:06}.snap" and the append-only index "index.jsonl".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/json.hpp"

namespace vorn::history {

// One line of index.jsonl.
struct HistoryEntry {
  std::uint64_t version = 0;
  std::string at;    // local RFC 3339 time with a "+HH:MM" offset
  std::string file;  // the task file's name
  std::string op;    // the word of the write that followed
  std::uint64_t bytes = 0;
  std::string blob;  // "v{:06}.snap" of the version
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// The entry as a JSON object with the keys version, at, file, op, bytes, blob.
void write_json(json::Writer& writer, const HistoryEntry& entry);
// The compact JSON object of write_json, no line break; refuses text fields
// that are not valid UTF-8.
error::Result<std::string> to_json(const HistoryEntry& entry);
// One index line as an entry: an object with the six keys, each once and of its
// type (other keys ignored), and a blob name that is the version's own. Anything
// else is nothing.
std::optional<HistoryEntry> parse_entry(std::string_view line);

// "v" + the version zero-padded to six digits + ".snap".
std::string blob_name(std::uint64_t version);
// The version a blob name stands for, when the name is exactly blob_name of it.
std::optional<std::uint64_t> blob_version(std::string_view name);

// Local time as RFC 3339: 0, 3, 6 or 9 fraction digits (the shortest exact one)
// and the offset as "+HH:MM" / "-HH:MM", never "Z". Uses the process's TZ.
std::string format_local_time(std::int64_t seconds, std::uint32_t nanoseconds);
std::string local_time_now();

// The history folder of a task file: its directory joined with ".vorn/history".
std::filesystem::path history_dir(const std::filesystem::path& task_file);

struct History {
  std::filesystem::path dir;

  std::filesystem::path index_path() const { return dir / "index.jsonl"; }

  // Creates the folder (and parents) and, when missing, the "*\n" .gitignore of its parent.
  error::Status ensure_layout() const;
  // One more than the largest version named by the index or by a blob in the
  // folder, so a number is never handed out twice; 1 for an empty history.
  // Fails only when the largest version is the largest 64-bit number. Right
  // after a restore point of this process, while the index and the folder
  // read as that write left them, the number follows from it without reading
  // the index again.
  error::Result<std::uint64_t> next_version() const;
  // Appends the entry as one line. The caller holds the index lock.
  error::Status append_index(const HistoryEntry& entry) const;
  // All readable entries, sorted by version (stable); never fails. Lines that are
  // not UTF-8 are skipped like any other unreadable line.
  std::vector<HistoryEntry> entries() const;
  error::Result<HistoryEntry> entry(std::uint64_t version) const;
  // The blob's text of a version.
  error::Result<std::string> read(std::uint64_t version) const;
  // The entries of one task file, by its file name.
  error::Result<std::vector<HistoryEntry>> entries_for(
      const std::filesystem::path& task_file) const;
  error::Result<std::string> read_for(const std::filesystem::path& task_file,
                                      std::uint64_t version) const;
};

// Stores the task file's current bytes as the next version. Nothing when the
// file cannot be read (no restore point, no error).
error::Result<std::optional<HistoryEntry>> snapshot(const History& history,
                                                    const std::filesystem::path& task_file,
                                                    std::string_view op);

enum class DiffKind : std::uint8_t { Context, Added, Removed };
// "context", "added", "removed".
std::string_view to_string(DiffKind kind) noexcept;

struct DiffHunk {
  std::optional<std::uint64_t> left_line;   // 1-based; absent for an added line
  std::optional<std::uint64_t> right_line;  // 1-based; absent for a removed line
  DiffKind kind = DiffKind::Context;
  std::string text;  // the line without its break
  friend bool operator==(const DiffHunk&, const DiffHunk&) = default;
};

// {"left_line":…,"right_line":…,"kind":"…","text":"…"}, absent numbers as null.
std::string to_json(const DiffHunk& hunk);
// A JSON array of hunks.
std::string to_json(const std::vector<DiffHunk>& hunks);

struct DiffCounts {
  std::size_t added = 0;
  std::size_t removed = 0;
  friend bool operator==(const DiffCounts&, const DiffCounts&) = default;
};
DiffCounts diff_counts(const std::vector<DiffHunk>& hunks) noexcept;

// The largest comparison table diff_lines builds, in bytes.
inline constexpr std::uint64_t diff_table_budget = 64ull * 1024 * 1024;

// Lines split at LF, a CR before the LF dropped, no empty line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text);

// The longest-common-subsequence line diff (removals before additions on ties).
// The common head and tail of the texts are set aside before the table is built;
// when the table for the rest would exceed diff_table_budget the texts are
// refused with InvalidInput instead of exhausting memory.
error::Result<std::vector<DiffHunk>> diff_lines(std::string_view left, std::string_view right);

}  // namespace vorn::history
