#include "base/atomic_write.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fsio.hpp"

namespace vorn::base {

namespace {

// A temporary sibling being filled: closed, and removed unless it was renamed
// into place, whenever it goes out of scope.
class TempFile {
 public:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(TempFile&& other) noexcept
      : path_(std::move(other.path_)),
        fd_(std::exchange(other.fd_, -1)),
        renamed_(std::exchange(other.renamed_, true)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    close();
    if (!renamed_) (void)::unlink(path_.c_str());
  }

  const std::filesystem::path& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }
  void close() noexcept {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = -1;
  }
  void mark_renamed() noexcept { renamed_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool renamed_ = false;
};

// Creates ".{stem}.vorn-tmp-{pid}-{n}" exclusively, counting n up past leftovers.
std::expected<TempFile, PathFailure> create_temp(const std::filesystem::path& dir,
                                                 std::string_view stem) {
  const auto pid = static_cast<long long>(::getpid());
  for (std::uint32_t n = 0;; ++n) {
    std::filesystem::path path = dir / fmt::format(".{}.vorn-tmp-{}-{}", stem, pid, n);
    const int fd = fsio::open_retry(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(std::move(path), fd);
    const int code = errno;
    if (code != EEXIST || n == std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(PathFailure{std::move(path), code});
    }
  }
}

}  // namespace

void sync_dir(const std::filesystem::path& dir) noexcept {
  const fsio::Fd fd(fsio::open_retry(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  (void)fsio::sync_retry(fd.get());
}

std::expected<void, PathFailure> atomic_write(const std::filesystem::path& target,
                                              std::string_view bytes, std::string_view temp_stem) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto temp = create_temp(dir, temp_stem);
  if (!temp) return std::unexpected(std::move(temp.error()));

  if (const int code = fsio::write_all(temp->fd(), bytes)) {
    return std::unexpected(PathFailure{temp->path(), code});
  }
  if (const int code = fsio::sync_retry(temp->fd())) {
    return std::unexpected(PathFailure{temp->path(), code});
  }
  struct stat target_stat{};
  if (::stat(target.c_str(), &target_stat) == 0) {
    if (::fchmod(temp->fd(), target_stat.st_mode & 07777) != 0) {
      return std::unexpected(PathFailure{temp->path(), errno});
    }
  }
  temp->close();
  if (::rename(temp->path().c_str(), target.c_str()) != 0) {
    return std::unexpected(PathFailure{target, errno});
  }
  temp->mark_renamed();
  sync_dir(dir);
  return {};
}

}  // namespace vorn::base
