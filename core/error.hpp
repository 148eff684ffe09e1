// The one error type of the core library. Every fallible operation returns
// `error::Result<T>`; the display text of an error is what the front end sees.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_error.hpp"

namespace vorn::error {

// Declared in display-table order; the numeric value is the variant's index.
enum class Kind : std::uint8_t {
  Io,
  NotUtf8,
  ConflictMarker,
  MissingFrontmatter,
  NoProjectOpen,
  UnsupportedSpec,
  InvalidFrontmatter,
  TaskNotFound,
  NoStableId,
  ColumnNotFound,
  InvalidTaskId,
  DuplicateTaskId,
  EditOverlap,
  InvalidEditRange,
  OptimisticLock,
  WriteValidation,
  InvalidTaskLine,
  Projection,
  LockTimeout,
  AlreadyExists,
  RandomSource,
  InvalidConfiguration,
  CaptureInboxCorrupt,
  NoHomeDir,
  HistoryVersionNotFound,
  HistoryEncode,
  InvalidAlignmentResponse,
  InvalidLlmConfiguration,
  InvalidAiFeedRecord,
  AiFeedCorrupt,
  AiSessionNotFound,
  DigestConfirmationRequired,
  DigestMismatch,
  ReadingRecordNotFound,
  InvalidLink,
  FetchFailed,
  NoReadableContent,
  InvalidMarker,
  InvalidInput,
  WorkspaceNotFound,
  RegisteredProjectNotFound,
  InvalidRegistry,
  PathAlreadyRegistered,
};

inline constexpr std::size_t kind_count = 43;

using base::display_path;
using base::os_error_text;

class Error {
 public:
  Kind kind() const noexcept { return kind_; }

  // Payload accessors; each is meaningful only for the variants that carry it.
  const std::string& text() const noexcept { return text_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  int os_code() const noexcept { return os_code_; }
  std::uint64_t number() const noexcept { return number_; }
  const std::vector<std::uint64_t>& changed_lines() const noexcept { return lines_a_; }
  const std::vector<std::uint64_t>& expected_lines() const noexcept { return lines_b_; }

  std::string display() const;

  // Variants without payload.
  static Error simple(Kind kind);
  // Variants with one text payload (also the SQLite message of Projection).
  static Error with_text(Kind kind, std::string text);
  // Variants with a path and a text (InvalidConfiguration, CaptureInboxCorrupt, AiFeedCorrupt).
  static Error with_path_text(Kind kind, std::filesystem::path path, std::string text);

  static Error io(std::filesystem::path path, int os_code);
  static Error conflict_marker(std::uint64_t line);
  static Error write_validation(std::vector<std::uint64_t> changed,
                                std::vector<std::uint64_t> expected);
  static Error lock_timeout(std::uint64_t millis, std::filesystem::path lock_file);
  static Error already_exists(std::filesystem::path path);
  static Error history_version_not_found(std::uint64_t version);

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::filesystem::path path_;
  int os_code_ = 0;
  std::uint64_t number_ = 0;
  std::vector<std::uint64_t> lines_a_;
  std::vector<std::uint64_t> lines_b_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Builders named after the system's conventions.
Error io_error(const std::filesystem::path& path, int os_code);
// Builds InvalidFrontmatter from the YAML layer's message.
Error invalid_frontmatter(std::string yaml_message);
Error frontmatter_not_mapping();
Error invalid_task_line(std::string message);
// Wraps an SQLite layer failure message.
Error projection(std::string sqlite_message);

}  // namespace vorn::error
