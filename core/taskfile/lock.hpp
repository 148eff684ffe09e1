// Cross-process advisory locks: every writer of a shared file takes an exclusive
// flock on the sibling lock file ".{name}.lock" for its whole read-modify-write.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace vorn::lock {

// A held lock; releasing happens when the guard is destroyed.
class FileLockGuard {
 public:
  FileLockGuard(FileLockGuard&& other) noexcept;
  FileLockGuard& operator=(FileLockGuard&& other) noexcept;
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  ~FileLockGuard();

  // The lock file.
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  friend class LockedWriter;
  FileLockGuard(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void release() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
};

// A request for the lock of `path`; cheap, holds nothing open.
class LockedWriter {
 public:
  // The polling interval while the lock is held by someone else.
  static constexpr std::chrono::milliseconds poll_interval{5};

  LockedWriter(std::filesystem::path path, std::chrono::nanoseconds timeout)
      : path_(std::move(path)), timeout_(timeout) {}

  // Polls every 5 ms on a monotonic clock until the lock is taken or the timeout
  // passed; a zero timeout makes exactly one attempt. The lock is not re-entrant.
  error::Result<FileLockGuard> lock() const;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::chrono::nanoseconds timeout() const noexcept { return timeout_; }

 private:
  std::filesystem::path path_;
  std::chrono::nanoseconds timeout_;
};

// ".{name}.lock" beside the target ("VORN.md" when the name is missing or not UTF-8).
std::filesystem::path lock_path_for(const std::filesystem::path& target);

// The name the sibling files of `target` (lock, temporary file) are built from:
// its last component, or "VORN.md" when it has none or the name is not UTF-8.
std::string sibling_base_name(const std::filesystem::path& target);

// The folder the sibling files of `target` lie in: its parent, or the empty path
// (the current directory) when it has none.
std::filesystem::path sibling_dir(const std::filesystem::path& target);

// A timeout in whole milliseconds, remainder dropped; negative counts as zero.
std::uint64_t whole_millis(std::chrono::nanoseconds timeout) noexcept;

}  // namespace vorn::lock
