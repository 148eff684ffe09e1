/*
 * Wraps the raw descriptor calls so that callers get whole results: interrupted calls are
 * repeated, short reads and writes are continued, and failures come back as errno values. The
 * reading functions all end in read_into, and differ only in the limit and the first buffer size
 * they hand it.
 */
#include "base/fsio.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace vorn::fsio {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

Dir::~Dir() {
  if (dir_ != nullptr) (void)::closedir(dir_);
}

int open_retry(const char* path, int flags, mode_t mode) noexcept {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

std::expected<std::string, int> read_into(int fd, std::size_t limit, std::size_t capacity) {
  std::string bytes;
  if (limit == 0) return bytes;
  bytes.resize(std::min(limit, capacity));
  std::size_t done = 0;
  for (;;) {
    // The buffer always has room before a read, so a read of 0 bytes can only mean the end of the
    // file.
    if (done == bytes.size()) {
      if (done >= limit) break;
      // Comparing with half the limit keeps done * 2 from overflowing. With a limit of 200000 and
      // a full buffer of 65536, the size goes to 131072 and then straight to 200000.
      const std::size_t grown = done > limit / 2 ? limit : std::max(done * 2, done + kChunk);
      bytes.resize(std::min(limit, grown));
    }
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

std::expected<std::string, int> read_at_most(int fd, std::size_t limit) {
  // A regular file's size sizes the buffer up front (plus one byte, so that the
  // end of the file shows without growing it); anything else grows in chunks.
  std::size_t capacity = kChunk;
  struct stat st {};
  // The size is only a first guess: a file reporting 0 starts with one byte and grows if more
  // arrives.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < std::numeric_limits<std::size_t>::max()) capacity = static_cast<std::size_t>(size) + 1;
  }
  return read_into(fd, limit, capacity);
}

std::expected<std::string, int> read_at_most(int fd, std::size_t limit, std::size_t size) {
  // The extra byte is left out at the maximum, where adding it would wrap to 0.
  return read_into(fd, limit, size < std::numeric_limits<std::size_t>::max() ? size + 1 : size);
}

std::expected<std::string, int> read_all(int fd) {
  return read_at_most(fd, std::numeric_limits<std::size_t>::max());
}

std::expected<std::string, int> read_whole(const std::filesystem::path& path, int flags) {
  Fd fd(open_retry(path, flags));
  if (!fd) return std::unexpected(errno);
  return read_all(fd.get());
}

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    // A short write is normal for pipes and sockets: if 4 of 10 bytes went out, the next turn
    // offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int sync_retry(int fd) noexcept {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace vorn::fsio
