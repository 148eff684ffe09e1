/*
 * Replaces a file's contents in one step and guards edits of a parsed document against changes
 * made on disk since it was read. atomic_write fills a temporary file beside the target, syncs it
 * and renames it over the target, so a reader opening the path finds either the old bytes or the
 * new ones in full. OptimisticLock compares the file with the hash and modification time kept in
 * the document, applies the changes, writes through atomic_write and parses the result. It takes
 * no advisory lock itself; a caller that must keep other writers out holds one around it.
 */
#include "core/write_file.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fsio.hpp"
#include "core/lock.hpp"
#include "core/parse.hpp"
#include "core/text.hpp"

namespace vorn::write {

namespace {

// A temporary sibling being filled: closed, and removed unless it was renamed
// into place, whenever it goes out of scope.
class TempFile {
 public:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  // The moved-from object is left with fd -1 and renamed_ true, so its destructor neither closes
  // the descriptor nor unlinks the file the new owner holds.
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

// Creates ".{name}.vorn-tmp-{pid}-{n}" exclusively, counting n up past leftovers.
error::Result<TempFile> create_temp(const std::filesystem::path& dir, const std::string& name) {
  const auto pid = static_cast<long long>(::getpid());
  for (std::uint32_t n = 0;; ++n) {
    std::filesystem::path path = dir / fmt::format(".{}.vorn-tmp-{}-{}", name, pid, n);
    // O_EXCL turns an existing name into EEXIST: for "board.md" and pid 41, a leftover
    // ".board.md.vorn-tmp-41-0" makes the next try end in "-1".
    const int fd = fsio::open_retry(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(std::move(path), fd);
    const int code = errno;
    if (code != EEXIST || n == std::numeric_limits<std::uint32_t>::max()) {
      return error::fail(error::Error::io(path, code));
    }
  }
}

// Best effort: the rename has already taken effect when this runs, so a failure here is not
// reported.
void sync_dir(const std::filesystem::path& dir) noexcept {
  const fsio::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  (void)fsio::sync_retry(fd.get());
}

}  // namespace

error::Status atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path dir = lock::sibling_dir(target);
  // An empty path cannot be opened by sync_dir; "." names the same folder.
  if (dir.empty()) dir = ".";
  auto temp = create_temp(dir, lock::sibling_base_name(target));
  if (!temp) return error::fail(std::move(temp.error()));

  if (const int code = fsio::write_all(temp->fd(), bytes)) {
    return error::fail(error::Error::io(temp->path(), code));
  }
  // Synced before the rename, so that a crash cannot leave the target's name on data that never
  // reached the disk.
  if (const int code = fsio::sync_retry(temp->fd())) {
    return error::fail(error::Error::io(temp->path(), code));
  }
  struct stat target_stat{};
  if (::stat(target.c_str(), &target_stat) == 0) {
    // Keeps the permissions of the file being replaced; the mask drops the type bits, so 0100640
    // becomes 0640. Without a target the creation mode stays.
    if (::fchmod(temp->fd(), target_stat.st_mode & 07777) != 0) {
      return error::fail(error::Error::io(temp->path(), errno));
    }
  }
  temp->close();
  if (::rename(temp->path().c_str(), target.c_str()) != 0) {
    return error::fail(error::Error::io(target, errno));
  }
  temp->mark_renamed();
  sync_dir(dir);
  return {};
}

error::Status OptimisticLock::validate() const {
  const auto& source = document_->source;
  if (!source) return error::fail(error::Error::simple(error::Kind::OptimisticLock));

  auto bytes = fsio::read_whole(source->path);
  if (!bytes) return error::fail(error::Error::io(source->path, bytes.error()));
  struct stat st{};
  if (::stat(source->path.c_str(), &st) != 0) {
    return error::fail(error::Error::io(source->path, errno));
  }
  if (text::fnv1a64(*bytes) != source->hash) {
    return error::fail(error::Error::simple(error::Kind::OptimisticLock));
  }
  const model::FileTime modified{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                 static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  // The time is compared as well as the hash, so a file rewritten with identical bytes is still
  // refused.
  if (source->modified != modified) {
    return error::fail(error::Error::simple(error::Kind::OptimisticLock));
  }
  return {};
}

error::Result<model::Document> OptimisticLock::write(const std::vector<Change>& changes) const {
  if (auto valid = validate(); !valid) return error::fail(std::move(valid.error()));
  const auto& source = document_->source;
  if (!source || source->path.empty()) {
    return error::fail(error::Error::simple(error::Kind::OptimisticLock));
  }
  auto text = apply_changes(*document_, changes);
  if (!text) return error::fail(std::move(text.error()));
  if (auto written = atomic_write(source->path, *text); !written) {
    return error::fail(std::move(written.error()));
  }
  return parse::parse_file(source->path);
}

}  // namespace vorn::write
