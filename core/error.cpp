/*
 * Turns an error's kind and payload into the message a user reads, and builds errors that carry
 * the payload their kind's message needs. A builder starts from the private constructor, which
 * leaves the payload empty or zero, and fills just the fields for its kind; display() later
 * switches on that kind and reads the same fields back. Builder and case must therefore agree,
 * because a value stored in a field that the case does not read never appears in the message. The
 * free functions at the end fix the kind for some failures and hand over to the static builders.
 */
#include "core/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"

namespace vorn::error {

namespace {

// Both line lists of WriteValidation go through here: {3, 7} becomes "[3, 7]", and an empty vector
// still shows as "[]" instead of leaving a gap in the sentence.
std::string line_list(const std::vector<std::uint64_t>& lines) {
  return fmt::format("[{}]", fmt::join(lines, ", "));
}

}  // namespace

// Each enumerator has its own case and there is no default, so a compiler can warn when a new Kind
// lacks a message. The return after the switch is reached only by a value outside the enumerators
// and gives an empty string.
std::string Error::display() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("I/O error for {}: {}", display_path(path_), os_error_text(os_code_));
    case Kind::NotUtf8:
      return "file is not valid UTF-8";
    case Kind::ConflictMarker:
      // number_ is shared between kinds and means a line here, milliseconds for LockTimeout and a
      // version for HistoryVersionNotFound.
      return fmt::format("git conflict marker found on line {}; file is read-only", number_);
    case Kind::MissingFrontmatter:
      return "not a VORN.md task file: missing frontmatter with vorn-spec: 1";
    case Kind::NoProjectOpen:
      return "no project is open";
    case Kind::UnsupportedSpec:
      return fmt::format("unsupported vorn-spec version {}; upgrade required", text_);
    case Kind::InvalidFrontmatter:
      return fmt::format("invalid frontmatter: {}", text_);
    case Kind::TaskNotFound:
      return fmt::format("task not found: {}", text_);
    case Kind::NoStableId:
      return "task has no stable ID; select it by index or assign an ID first";
    case Kind::ColumnNotFound:
      return fmt::format("column not found: {}", text_);
    case Kind::InvalidTaskId:
      return fmt::format("invalid task ID `{}`; expected at least 6 lowercase base36 characters",
                         text_);
    case Kind::DuplicateTaskId:
      return fmt::format("duplicate task ID: {}", text_);
    case Kind::EditOverlap:
      return "edit ranges overlap";
    case Kind::InvalidEditRange:
      return "invalid edit range";
    case Kind::OptimisticLock:
      return "optimistic lock failed: file changed since it was read; rebase required";
    case Kind::WriteValidation:
      // The order matters, as lines_a_ holds the changed lines and lines_b_ the expected ones: {4,
      // 9} against {4} reads "changed lines [4, 9] exceeded expected lines [4]".
      return fmt::format("write validation failed: changed lines {} exceeded expected lines {}",
                         line_list(lines_a_), line_list(lines_b_));
    case Kind::InvalidTaskLine:
      return fmt::format("operation would create an invalid task line: {}", text_);
    case Kind::Projection:
      return fmt::format("SQLite projection error: {}", text_);
    case Kind::LockTimeout:
      return fmt::format("timed out after {}ms waiting for advisory lock {}", number_,
                         display_path(path_));
    case Kind::AlreadyExists:
      return fmt::format(
          "{} already exists; use `vorn init --adopt` to take over the existing list and "
          "backfill stable IDs (a restore point is created first)",
          display_path(path_));
    case Kind::RandomSource:
      return fmt::format("operating system random source failed: {}", text_);
    case Kind::InvalidConfiguration:
      return fmt::format("invalid configuration {}: {}", display_path(path_), text_);
    case Kind::CaptureInboxCorrupt:
      return fmt::format("capture inbox {} is corrupt: {}", display_path(path_), text_);
    case Kind::NoHomeDir:
      return "could not resolve the current user's home directory";
    case Kind::HistoryVersionNotFound:
      return fmt::format("history version {} not found", number_);
    case Kind::HistoryEncode:
      return fmt::format("could not encode history entry: {}", text_);
    case Kind::InvalidAlignmentResponse:
      return fmt::format("invalid alignment response: {}", text_);
    case Kind::InvalidLlmConfiguration:
      return fmt::format("invalid LLM configuration: {}", text_);
    case Kind::InvalidAiFeedRecord:
      return fmt::format("invalid ai-feed record: {}", text_);
    case Kind::AiFeedCorrupt:
      return fmt::format("ai feed store {} is corrupt: {}", display_path(path_), text_);
    case Kind::AiSessionNotFound:
      return fmt::format("ai session not found: {}", text_);
    case Kind::DigestConfirmationRequired:
      return "此记录需要参数摘要确认；先用 `vorn ai get` 查看最新参数，再用 --confirm-digest "
             "<摘要> 确认";
    case Kind::DigestMismatch:
      return fmt::format(
          "参数摘要不匹配（期望 {}）；记录参数已变化，旧审批失效，请查看最新参数后重新确认", text_);
    case Kind::ReadingRecordNotFound:
      return fmt::format("阅读记录不存在: {}", text_);
    case Kind::InvalidLink:
      // The text is the whole message, with no prefix added, so whoever builds this kind must pass
      // a complete sentence. InvalidInput below works the same way.
      return text_;
    case Kind::FetchFailed:
      return fmt::format("抓取失败: {}", text_);
    case Kind::NoReadableContent:
      return fmt::format("无法提取正文: {}", text_);
    case Kind::InvalidMarker:
      return fmt::format("标记无效: {}", text_);
    case Kind::InvalidInput:
      return text_;
    case Kind::WorkspaceNotFound:
      return fmt::format("工作空间不存在: {}", text_);
    case Kind::RegisteredProjectNotFound:
      return fmt::format("注册项目不存在: {}", text_);
    case Kind::InvalidRegistry:
      return fmt::format("工作空间注册表无效: {}", text_);
    case Kind::PathAlreadyRegistered:
      return fmt::format("路径已被其他项目注册: {}", text_);
  }
  return {};
}

// Fits kinds whose message needs no payload. Nothing checks this: simple(Kind::TaskNotFound) would
// display "task not found: " with nothing after the colon.
Error Error::simple(Kind kind) { return Error(kind); }

// Accepts any kind without a check, so the caller must pick one whose case in display() reads
// text_.
Error Error::with_text(Kind kind, std::string text) {
  Error e(kind);
  e.text_ = std::move(text);
  return e;
}

Error Error::with_path_text(Kind kind, std::filesystem::path path, std::string text) {
  Error e(kind);
  e.path_ = std::move(path);
  e.text_ = std::move(text);
  return e;
}

// Keeps the raw code and leaves its translation to display(), so callers can still branch on
// os_code().
Error Error::io(std::filesystem::path path, int os_code) {
  Error e(Kind::Io);
  e.path_ = std::move(path);
  e.os_code_ = os_code;
  return e;
}

Error Error::conflict_marker(std::uint64_t line) {
  Error e(Kind::ConflictMarker);
  e.number_ = line;
  return e;
}

// Both arguments are vectors of the same type, so swapping them compiles and silently reverses the
// message.
Error Error::write_validation(std::vector<std::uint64_t> changed,
                              std::vector<std::uint64_t> expected) {
  Error e(Kind::WriteValidation);
  e.lines_a_ = std::move(changed);
  e.lines_b_ = std::move(expected);
  return e;
}

// The time comes first and the path second, the order in which the message names them.
Error Error::lock_timeout(std::uint64_t millis, std::filesystem::path lock_file) {
  Error e(Kind::LockTimeout);
  e.number_ = millis;
  e.path_ = std::move(lock_file);
  return e;
}

Error Error::already_exists(std::filesystem::path path) {
  Error e(Kind::AlreadyExists);
  e.path_ = std::move(path);
  return e;
}

Error Error::history_version_not_found(std::uint64_t version) {
  Error e(Kind::HistoryVersionNotFound);
  e.number_ = version;
  return e;
}

// Copies the path into the by-value parameter of Error::io, so the caller keeps its own.
Error io_error(const std::filesystem::path& path, int os_code) { return Error::io(path, os_code); }

Error invalid_frontmatter(std::string yaml_message) {
  return Error::with_text(Kind::InvalidFrontmatter, std::move(yaml_message));
}

// Shares its kind with invalid_frontmatter, so only the text tells the two apart. Displays as
// "invalid frontmatter: frontmatter must be a mapping".
Error frontmatter_not_mapping() {
  return Error::with_text(Kind::InvalidFrontmatter, "frontmatter must be a mapping");
}

Error invalid_task_line(std::string message) {
  return Error::with_text(Kind::InvalidTaskLine, std::move(message));
}

Error projection(std::string sqlite_message) {
  return Error::with_text(Kind::Projection, std::move(sqlite_message));
}

}  // namespace vorn::error
