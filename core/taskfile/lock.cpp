#include "core/taskfile/lock.hpp"

#include <cerrno>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"

namespace vorn::lock {

namespace {

constexpr std::string_view fallback_name = "VORN.md";

// Sleeps for `duration` on the monotonic clock; a signal does not cut it short.
void sleep_for(std::chrono::nanoseconds duration) noexcept {
  timespec request{};
  request.tv_sec = static_cast<time_t>(duration.count() / 1'000'000'000);
  request.tv_nsec = static_cast<long>(duration.count() % 1'000'000'000);
  timespec remaining{};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) {
    request = remaining;
  }
}

}  // namespace

std::string sibling_base_name(const std::filesystem::path& target) {
  std::string name = target.filename().native();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return std::string(fallback_name);
  }
  return name;
}

std::filesystem::path sibling_dir(const std::filesystem::path& target) {
  return target.parent_path();
}

std::filesystem::path lock_path_for(const std::filesystem::path& target) {
  return sibling_dir(target) / fmt::format(".{}.lock", sibling_base_name(target));
}

std::uint64_t whole_millis(std::chrono::nanoseconds timeout) noexcept {
  // Nanoseconds in 64 bits always fit as milliseconds; only negatives need care.
  if (timeout.count() <= 0) return 0;
  return static_cast<std::uint64_t>(timeout.count()) / 1'000'000u;
}

FileLockGuard::FileLockGuard(FileLockGuard&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLockGuard& FileLockGuard::operator=(FileLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLockGuard::~FileLockGuard() { release(); }

void FileLockGuard::release() noexcept {
  if (fd_ < 0) return;
  // Closing drops the lock as well, so a failing unlock changes nothing.
  (void)::flock(fd_, LOCK_UN);
  (void)::close(fd_);
  fd_ = -1;
}

error::Result<FileLockGuard> LockedWriter::lock() const {
  std::filesystem::path lock_path = lock_path_for(path_);

  // Never truncated, never written: only the advisory lock on it means anything.
  // O_NOFOLLOW: a symbolic link planted at the lock file's name is refused.
  int fd = -1;
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return error::fail(error::Error::io(lock_path, errno));
  // From here on the descriptor belongs to the guard, which closes it on every path.
  FileLockGuard guard(std::move(lock_path), fd);

  const auto first_attempt = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return guard;
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK) return error::fail(error::Error::io(guard.path(), code));
    if (std::chrono::steady_clock::now() - first_attempt >= timeout_) {
      return error::fail(error::Error::lock_timeout(whole_millis(timeout_), guard.path()));
    }
    sleep_for(poll_interval);
  }
}

}  // namespace vorn::lock
