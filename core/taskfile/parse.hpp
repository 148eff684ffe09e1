// The task-file parser: turns the text of a task file into a model::Document or
// refuses it with one error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/taskfile/model.hpp"
#include "platform/yaml.hpp"

namespace vorn::parse {

// One line of a text: content from `start` to `end` (a CR before the LF excluded),
// the next line starting at `next`.
struct Line {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t next = 0;
  friend bool operator==(const Line&, const Line&) = default;
};

// A task-list checkbox the CommonMark pass reported.
struct Marker {
  model::Range range;
  bool checked = false;
};

// Lines split at LF; a CR before an LF belongs to the break; a final line without
// LF is included; no empty line follows a final LF.
std::vector<Line> line_table(std::string_view text);

// Reads the file, checks UTF-8, records its modification time and hash, parses.
error::Result<model::Document> parse_file(const std::filesystem::path& path);

// Parses `text` (which becomes the document's text) with the given source facts.
// A text parsed lately is answered from a copy of that parse.
error::Result<model::Document> parse_inner(std::string text,
                                           std::optional<model::SourceInfo> source = std::nullopt);

// Parses `text` as parse_inner does, but neither looks in nor fills the
// memos: what a text no earlier parse saw costs (for benchmarks).
error::Result<model::Document> parse_uncached(std::string text);

// The parse of `text` as one shared, unchanging value without source facts: a
// text parsed lately is handed out as it is, not copied.
error::Result<std::shared_ptr<const model::Document>> parse_shared(std::string text);
// The same for a caller that has the FNV-1a 64 hash of `text` already.
error::Result<std::shared_ptr<const model::Document>> parse_shared(std::string text, std::uint64_t hash);

// A task file read whole: the facts of the read (path, modification time,
// hash of the bytes) and the shared parse of its bytes, which carries no
// source facts of its own.
struct ReadFile {
  model::SourceInfo source;
  std::shared_ptr<const model::Document> document;
};
// parse_file's read, checks and errors, with the parse shared as above.
error::Result<ReadFile> read_file(const std::filesystem::path& path);

// The FNV-1a 64 hash of `text` when it is a text parsed lately (found
// by comparing bytes, without hashing); nothing otherwise.
std::optional<std::uint64_t> known_hash(std::string_view text);

// Whether `text` parses: parse_inner's error, or success; no document is built
// for a text parsed lately.
error::Status check_text(std::string_view text);

// One range of an earlier text and the length of what replaced it in a new
// text: `before` (offsets into the earlier text) became `length` bytes.
struct Replaced {
  model::Range before;
  std::size_t length = 0;
};

// check_text of `text`, which is the text of `earlier` with the ranges in
// `replaced` (in text order, none overlapping) replaced. When the parse of
// the earlier text is still kept, the task lines outside the replaced ranges
// take their tasks from it instead of being read again; the outcome is the
// same either way, and so is the document kept for `text`.
error::Status check_edited(const model::Document& earlier, std::string_view text,
                           std::span<const Replaced> replaced);
// How many tasks the parses of check_edited have taken from earlier parses in
// this process (for tests and benchmarks).
std::size_t tasks_taken_from_earlier() noexcept;

// document.repeats_an_id(), worked out once for a parse the memo keeps (the
// readers, the source check and the board of one write all ask about it).
bool repeats_an_id(const model::Document& document);

// Classifies one word by the metadata token table. Never fails.
model::MetadataValue classify_token(std::string_view word);

// A YAML value written out as YAML text, trimmed; "unknown" when it cannot be.
std::string render_yaml_value(const yaml::Value& value);

}  // namespace vorn::parse
