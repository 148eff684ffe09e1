// The repository scan: work written down in a project but not yet on its
// board. Tagged comments in source code ("VORN", "FIXME", "HACK", "XXX") and
// Markdown checkboxes without a stable ID are reported, findings the target
// task file already holds are left out, and the rest can be rendered as new
// task lines in the target's text. The scan only reads; nothing here writes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/taskfile/id.hpp"
#include "core/taskfile/model.hpp"

namespace vorn::scan {

// One Markdown checkbox without a stable ID.
struct LooseCheckbox {
  std::string path;  // relative to the scanned root, "/"-separated
  std::uint64_t line = 0;
  std::string text;  // after the marker, trimmed
  bool completed = false;
  friend bool operator==(const LooseCheckbox&, const LooseCheckbox&) = default;
};

// One tagged comment.
struct CodeComment {
  std::string path;
  std::uint64_t line = 0;
  std::string marker;  // "VORN", "FIXME", "HACK" or "XXX"
  std::string text;
  friend bool operator==(const CodeComment&, const CodeComment&) = default;
};

struct ScanStats {
  std::uint64_t files_scanned = 0;        // read and examined
  std::uint64_t files_skipped = 0;        // too large or unreadable (not UTF-8 included)
  std::uint64_t duplicates_filtered = 0;  // the target already has a task with the same body
  friend bool operator==(const ScanStats&, const ScanStats&) = default;
};

struct ScanReport {
  std::vector<LooseCheckbox> loose_checkboxes;
  std::vector<CodeComment> code_comments;
  ScanStats stats;
};

struct Switches {
  bool markdown = true;  // look for loose checkboxes in Markdown files
  bool comments = true;  // look for tagged comments in source files
};

// Largest file read; bigger ones are counted as skipped without being read.
inline constexpr std::uint64_t largest_file = 2u * 1024 * 1024;

// The tags, in the order they are tried.
inline constexpr std::array<std::string_view, 4> tags{"VORN", "FIXME", "HACK", "XXX"};

using KnownBodies = std::unordered_set<std::string>;

// Walks `root` with the ignore-aware walker (hidden entries skipped, ignore
// files honoured also outside a repository, links not followed) and collects
// the findings of every regular file but the target itself, sorted by path
// and line. Never fails: unreadable entries are skipped or counted.
ScanReport scan(const std::filesystem::path& root, const std::filesystem::path& target,
                const model::Document& target_document, Switches switches);

// The normalised bodies of the document's tasks.
KnownBodies known_bodies(const model::Document& document);

// Lower-cased, every character that is not alphanumeric turned into a space,
// words joined by single spaces.
std::string normalize_body(std::string_view text);

// Appends the loose checkboxes of one Markdown file's text; a text that parses
// as a task file yields nothing.
void collect_loose_checkboxes(std::string_view relative_path, std::string_view text, const KnownBodies& known,
                              ScanReport& report);

// Appends the tagged comments of one source file's text, comments starting at
// one of `openers` (or continuing a block comment).
void collect_code_comments(std::string_view relative_path, std::string_view text, const KnownBodies& known,
                           ScanReport& report, std::span<const std::string_view> openers);

// By extension, ASCII case-insensitive: "md" and "markdown"; the 26 scanned
// source extensions; the comment openers of a file ("#" for shell, Python and
// Ruby; "--" then "/*" for SQL and Lua; "//" then "/*" for everything else).
bool is_markdown(std::string_view path);
bool is_source(std::string_view path);
std::span<const std::string_view> openers_for(std::string_view path);

// `path` below `root` ("/"-separated; a path outside stays whole), invalid
// UTF-8 replaced by U+FFFD, backslashes turned into "/".
std::string relative(const std::filesystem::path& root, const std::filesystem::path& path);

// What an imported text or path may hold on a task or note line: every C0
// control character (a lone CR ends a Markdown line too) becomes a space, and
// "<!--" and "-->" are removed until none is left, so no finding can plant a
// stable-ID or note marker or start a second line.
std::string neutralize(std::string_view text);

// The target's text with every finding as a new task (checkboxes first, then
// comments) carrying a fresh stable ID and a note line naming where it was
// found, at the end of the section of column `column`, else at the end of the
// text. Findings whose text is empty once neutralised are left out. The text
// is returned unchanged when there is nothing to import; the only failure is
// the random source's.
error::Result<std::string> import_text(const model::Document& document, const ScanReport& report,
                                       const std::optional<std::string>& column);
error::Result<std::string> import_text(const model::Document& document, const ScanReport& report,
                                       const std::optional<std::string>& column, const id::ByteSource& random);

}  // namespace vorn::scan
