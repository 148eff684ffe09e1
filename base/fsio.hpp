// File-descriptor helpers shared by the core modules: owning wrappers for a
// descriptor and a directory stream, opening and whole-buffer I/O that resume
// after signals, and reads with or without a byte limit. Failures are OS error
// codes (errno values); the callers map them to their own errors.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>

namespace vorn::fsio {

// An open directory stream (or null), closed when it goes out of scope.
class Dir {
 public:
  explicit Dir(DIR* dir = nullptr) noexcept : dir_(dir) {}
  Dir(Dir&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  Dir& operator=(Dir&&) = delete;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  DIR* get() const noexcept { return dir_; }
  explicit operator bool() const noexcept { return dir_ != nullptr; }

 private:
  DIR* dir_;
};

// ::open, repeated while a signal interrupts it; -1 with errno set on failure.
// The caller passes every flag it wants, O_CLOEXEC included.
int open_retry(const char* path, int flags, mode_t mode = 0) noexcept;
inline int open_retry(const std::filesystem::path& path, int flags, mode_t mode = 0) noexcept {
  return open_retry(path.c_str(), flags, mode);
}

// Every byte up to the end of the file.
std::expected<std::string, int> read_all(int fd);

// The bytes up to the end of the file, but never more than `limit`: a caller
// that must tell a longer file asks for one byte past its own limit.
std::expected<std::string, int> read_at_most(int fd, std::size_t limit);
// The same for a file whose size the caller has just taken (with fstat): the
// buffer is sized from it without asking again.
std::expected<std::string, int> read_at_most(int fd, std::size_t limit, std::size_t size);

// Opens `path` with `flags` (retrying on signals) and reads it whole.
std::expected<std::string, int> read_whole(const std::filesystem::path& path,
                                           int flags = O_RDONLY | O_CLOEXEC);

// Writes every byte, resuming after signals; 0 or the OS error code. A write
// that makes no progress is reported as EIO.
int write_all(int fd, std::string_view bytes) noexcept;

// fsync, repeated while a signal interrupts it; 0 or the OS error code.
int sync_retry(int fd) noexcept;

}  // namespace vorn::fsio
