// The owning wrapper for a file descriptor, shared by every layer that opens
// descriptors (header only, so the platform layers can use it too).
#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace vorn::fsio {

// An open descriptor (or -1), closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (not retried on EINTR: on Linux it is gone
  // either way) and takes `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }
  // Closes now; the OS error of the close, 0 on success (an interrupted close
  // has released the descriptor all the same and counts as success).
  int close() noexcept {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

 private:
  int fd_;
};

}  // namespace vorn::fsio
