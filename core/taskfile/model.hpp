// The in-memory model of a task file: a parsed document with its frontmatter,
// columns, tasks, notes and metadata tokens. All positions are byte offsets into
// `Document::text` (a byte-order mark included) and all ranges are half-open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/yaml.hpp"

namespace vorn::model {

struct Range {
  std::size_t start = 0;
  std::size_t end = 0;

  constexpr std::size_t size() const noexcept { return end - start; }
  constexpr bool empty() const noexcept { return start == end; }
  friend constexpr bool operator==(const Range&, const Range&) = default;
};

enum class LineEnding : std::uint8_t { Lf = 0, CrLf = 1, Mixed = 2, None = 3 };

enum class CompletionPolicy : std::uint8_t { Normal, Strict };
// "Normal" / "Strict" (diagnostics); YAML spells them `normal` and `strict`.
std::string_view to_string(CompletionPolicy policy) noexcept;

// A file modification time as the file system reports it.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend constexpr bool operator==(const FileTime&, const FileTime&) = default;
};

struct SourceInfo {
  std::filesystem::path path;
  std::optional<FileTime> modified;
  std::uint64_t hash = 0;  // FNV-1a 64 of the file's bytes
  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

struct ColumnDefinition {
  std::string id;
  std::string name;
  std::optional<std::string> type;
  friend bool operator==(const ColumnDefinition&, const ColumnDefinition&) = default;
};

struct Frontmatter {
  std::string yaml;
  yaml::Value value;
  std::uint64_t spec_version = 1;
  std::vector<ColumnDefinition> column_definitions;
  CompletionPolicy completion_policy = CompletionPolicy::Normal;
  Range range;
  Range yaml_range;
};

struct Column {
  std::string id;
  std::string name;
  std::optional<std::string> kind;
  Range heading_range;
  Range range;
  friend bool operator==(const Column&, const Column&) = default;
};

// The 13 kinds of a metadata token, in the order of their variant index.
namespace value {
struct StableId { std::string id; friend bool operator==(const StableId&, const StableId&) = default; };
struct Tag { std::string name; friend bool operator==(const Tag&, const Tag&) = default; };
struct Assignee { std::string name; friend bool operator==(const Assignee&, const Assignee&) = default; };
struct Due { std::string date; friend bool operator==(const Due&, const Due&) = default; };
struct Done { std::string date; friend bool operator==(const Done&, const Done&) = default; };
struct Priority { std::uint8_t value; friend bool operator==(const Priority&, const Priority&) = default; };
struct OrderKey { std::int64_t value; friend bool operator==(const OrderKey&, const OrderKey&) = default; };
struct Evidence {
  std::string from;
  std::string to;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};
struct BlockedBy { std::string id; friend bool operator==(const BlockedBy&, const BlockedBy&) = default; };
struct Reference {
  std::string target;
  std::string id;
  friend bool operator==(const Reference&, const Reference&) = default;
};
struct Progress { std::uint8_t value; friend bool operator==(const Progress&, const Progress&) = default; };
struct Failed { std::string date; friend bool operator==(const Failed&, const Failed&) = default; };
struct Plain { friend bool operator==(const Plain&, const Plain&) = default; };
}  // namespace value

using MetadataValue =
    std::variant<value::StableId, value::Tag, value::Assignee, value::Due, value::Done,
                 value::Priority, value::OrderKey, value::Evidence, value::BlockedBy,
                 value::Reference, value::Progress, value::Failed, value::Plain>;

enum class TokenKind : std::uint8_t {
  StableId,
  Tag,
  Assignee,
  Due,
  Done,
  Priority,
  OrderKey,
  Evidence,
  BlockedBy,
  Reference,
  Progress,
  Failed,
  Plain,
};

inline TokenKind kind_of(const MetadataValue& v) noexcept {
  return static_cast<TokenKind>(v.index());
}

struct MetadataToken {
  std::string raw;  // the word exactly as written, U+FE0F included
  MetadataValue value;
  Range range;

  TokenKind kind() const noexcept { return kind_of(value); }
  friend bool operator==(const MetadataToken&, const MetadataToken&) = default;
};

struct Note {
  std::string text;
  std::string indent;
  Range line_range;
  Range line_with_break;
  friend bool operator==(const Note&, const Note&) = default;
};

struct Task {
  std::optional<std::string> id;
  bool checked = false;
  char checkbox = ' ';  // ' ', 'x' or 'X'
  std::string body;
  std::string indent;
  std::size_t level = 0;
  std::optional<std::size_t> parent;
  std::vector<std::size_t> children;
  std::optional<std::string> column;
  std::vector<MetadataToken> tokens;
  std::vector<MetadataToken> plain_tokens;
  std::optional<Note> note;
  Range line_range;
  Range line_with_break;
  Range checkbox_range;
  Range body_range;
  Range tokens_range;

  // Not checked, and carries a Progress or Failed token.
  bool partial() const noexcept;
  friend bool operator==(const Task&, const Task&) = default;
};

struct UnrecognizedTaskLikeLine {
  std::string text;
  std::size_t line = 0;  // 1-based
  Range range;
  friend bool operator==(const UnrecognizedTaskLikeLine&, const UnrecognizedTaskLikeLine&) = default;
};

struct Document {
  std::string text;
  Frontmatter frontmatter;
  std::vector<Column> columns;
  std::vector<Task> tasks;
  std::vector<UnrecognizedTaskLikeLine> unrecognized;
  std::optional<SourceInfo> source;
  bool has_bom = false;
  bool ends_with_newline = false;
  LineEnding line_ending = LineEnding::None;

  // Stable IDs carried by more than one task, each once, in byte order.
  std::vector<std::string> duplicate_ids() const;
  // Whether two tasks carry one stable ID (duplicate_ids() is not empty),
  // without building the list.
  bool repeats_an_id() const noexcept;
  // The first task whose ID equals `id`.
  const Task* task(std::string_view id) const noexcept;
  std::string_view slice(Range r) const noexcept { return std::string_view(text).substr(r.start, r.size()); }
};

// 6 or more characters, each 0-9 or a-z.
constexpr bool is_valid_task_id(std::string_view id) noexcept {
  if (id.size() < 6) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace vorn::model
