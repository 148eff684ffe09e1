/*
 * Puts new contents in place by filling a temporary entry in the target's folder and renaming it
 * to the final name, so that name never shows a half-written file. The bytes are flushed before
 * the rename, and the folder is flushed after it. The temporary name passes from TempFile to
 * PreparedReplace, and whichever object holds a non-empty name unlinks it on destruction, so
 * clearing the name ends that duty. NewFileAt follows the same plan with entry names relative to
 * an open folder descriptor.
 */
#include "base/atomic_write.hpp"

#include <cerrno>
#include <cstdio>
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

// A temporary sibling being filled: closed, and removed unless released to
// the caller, whenever it goes out of scope.
class TempFile {
 public:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
    // A moved-from path has an unspecified value; without the clear, this destructor could unlink
    // a file the new owner still holds.
    other.path_.clear();
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }

  const std::filesystem::path& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_.get(); }
  // Closes the file; the OS error of the close, 0 on success.
  int close() noexcept { return fd_.close(); }
  // The caller takes over the (closed) file and its removal.
  std::filesystem::path release() noexcept { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
  fsio::Fd fd_;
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
    // Only a name already taken leads to the next number; any other error ends the search at once.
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

std::expected<PreparedReplace, PathFailure> PreparedReplace::prepare(const std::filesystem::path& target,
                                                                    std::string_view bytes,
                                                                    std::string_view temp_stem) {
  std::filesystem::path dir = target.parent_path();
  // A bare name such as "notes.txt" has no parent path, so the current folder is used. The
  // temporary file must share the target's folder because rename cannot cross file systems.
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
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644. When stat fails, as for a new target, the file keeps 0666 less the umask.
    if (::fchmod(temp->fd(), target_stat.st_mode & 07777) != 0) {
      return std::unexpected(PathFailure{temp->path(), errno});
    }
  }
  // The identity is taken while the descriptor is open; commit_replacing later uses it to tell
  // this file from a stranger's.
  struct stat own{};
  if (::fstat(temp->fd(), &own) != 0) return std::unexpected(PathFailure{temp->path(), errno});
  // A failed close must return before release(), while `temp` still has the duty to remove the
  // file.
  if (const int code = temp->close()) return std::unexpected(PathFailure{temp->path(), code});
  return PreparedReplace(target, std::move(dir), temp->release(), own.st_dev, own.st_ino);
}

PreparedReplace::PreparedReplace(PreparedReplace&& other) noexcept
    : target_(std::move(other.target_)),
      dir_(std::move(other.dir_)),
      temp_(std::exchange(other.temp_, {})),
      dev_(other.dev_),
      ino_(other.ino_) {}

PreparedReplace::~PreparedReplace() {
  if (!temp_.empty()) (void)::unlink(temp_.c_str());
}

std::expected<void, PathFailure> PreparedReplace::commit() && {
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    return std::unexpected(PathFailure{target_, errno});  // the destructor removes the temporary file
  }
  temp_.clear();
  sync_dir(dir_);
  return {};
}

std::expected<bool, PathFailure> PreparedReplace::commit_replacing(dev_t dev, ino_t ino) && {
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
    const int code = errno;
    // These codes mean the exchange is not supported here. The plain commit then replaces whatever
    // is in place, without comparing `dev` and `ino`.
    if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP) {
      auto renamed = std::move(*this).commit();
      if (!renamed) return std::unexpected(std::move(renamed.error()));
      return true;
    }
    if (code == ENOENT) return false;  // the target went away: nothing to replace
    return std::unexpected(PathFailure{target_, code});
  }
  // temp_ now names the file that was in place.
  struct stat displaced{};
  // lstat looks at the entry itself, so a symbolic link is compared by its own identity, not by
  // that of the file it points at.
  if (::lstat(temp_.c_str(), &displaced) == 0 && displaced.st_dev == dev && displaced.st_ino == ino) {
    (void)::unlink(temp_.c_str());
    temp_.clear();
    sync_dir(dir_);
    return true;
  }
  // Someone else's file was in place: it goes back, and the new file goes.
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    // Normally the second exchange brings our own file back to temp_, and the destructor removes
    // it. Say B was displaced and C was then renamed over our file: exchanging back leaves B at
    // the target and C at temp_, so C is renamed over B.
    struct stat back{};
    if (::lstat(temp_.c_str(), &back) != 0 || back.st_dev != dev_ || back.st_ino != ino_) {
      // A still newer file arrived meanwhile and now sits here: the newest wins.
      (void)::rename(temp_.c_str(), target_.c_str());
      temp_.clear();
    }
  } else if (::rename(temp_.c_str(), target_.c_str()) == 0) {
    // The plain rename put the displaced file back over whatever held the target name, so nothing
    // is left under the temporary name to remove.
    temp_.clear();
  } else {
    // Their file keeps the temporary name rather than being removed.
    const int code = errno;
    temp_.clear();
    return std::unexpected(PathFailure{target_, code});
  }
  sync_dir(dir_);
  return false;
}

std::expected<NewFileAt, int> NewFileAt::write(int dir_fd, std::string_view bytes) {
  const auto pid = static_cast<long long>(::getpid());
  fsio::Fd fd;
  std::string temp;
  for (std::uint32_t n = 0;;) {
    temp = fmt::format(".vorn-tmp-{}-{}", pid, n);
    fd.reset(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) break;
    const int code = errno;
    // An interrupted open tries the same name again, which is why n is raised at the end of the
    // body and not in the loop header.
    if (code == EINTR) continue;
    if (code != EEXIST || n == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(code);
    ++n;
  }
  // From here `file` owns the name, so each early return below unlinks the entry. The final return
  // moves the name out, which leaves the local destructor nothing to remove.
  NewFileAt file(dir_fd, std::move(temp));
  if (const int code = fsio::write_all(fd.get(), bytes)) return std::unexpected(code);
  if (const int code = fsio::sync_retry(fd.get())) return std::unexpected(code);
  if (const int code = fd.close()) return std::unexpected(code);
  return file;
}

NewFileAt::~NewFileAt() {
  if (!temp_.empty()) (void)::unlinkat(dir_fd_, temp_.c_str(), 0);
}

int NewFileAt::place(std::string_view name, bool keep_existing) {
  const std::string target(name);
  int done = keep_existing ? ::renameat2(dir_fd_, temp_.c_str(), dir_fd_, target.c_str(), RENAME_NOREPLACE)
                           : ::renameat(dir_fd_, temp_.c_str(), dir_fd_, target.c_str());
  if (done != 0 && keep_existing && (errno == EINVAL || errno == ENOSYS)) {
    // No exchange-free rename on this file system: look, then rename.
    struct stat existing{};
    // Links are not followed, so even a dangling link counts as an existing entry.
    if (::fstatat(dir_fd_, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    done = ::renameat(dir_fd_, temp_.c_str(), dir_fd_, target.c_str());
  }
  // On failure temp_ stays set: the caller can call place again with another name, or drop the
  // object to remove the file.
  if (done != 0) return errno;
  temp_.clear();
  (void)fsio::sync_retry(dir_fd_);
  return 0;
}

std::expected<void, PathFailure> atomic_write(const std::filesystem::path& target,
                                              std::string_view bytes, std::string_view temp_stem) {
  auto prepared = PreparedReplace::prepare(target, bytes, temp_stem);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::move(*prepared).commit();
}

}  // namespace vorn::base
