// Replacing a file whole: the bytes go to a temporary sibling that is flushed,
// given the target's permission bits and renamed over the target, and the
// folder is flushed after the rename.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace vorn::base {

// The path an operation failed on and the OS error code.
struct PathFailure {
  std::filesystem::path path;
  int os_code = 0;
  friend bool operator==(const PathFailure&, const PathFailure&) = default;
};

// A replacement of `target` made ready but not yet in place: the temporary
// sibling ".{temp_stem}.vorn-tmp-{pid}-{n}" (n counts up past leftovers) holds
// the new bytes, flushed to disk, with the target's permission bits. `commit`
// renames it over the target; dropping it uncommitted removes it. Callers that
// must look at the target once more right before it is replaced do so between
// `prepare` and `commit`.
class PreparedReplace {
 public:
  // A failure names the temporary path; a write that makes no progress is EIO.
  static std::expected<PreparedReplace, PathFailure> prepare(const std::filesystem::path& target,
                                                             std::string_view bytes,
                                                             std::string_view temp_stem);

  PreparedReplace(PreparedReplace&& other) noexcept;
  PreparedReplace(const PreparedReplace&) = delete;
  PreparedReplace& operator=(const PreparedReplace&) = delete;
  PreparedReplace& operator=(PreparedReplace&&) = delete;
  ~PreparedReplace();

  // Renames the temporary file over the target and flushes the folder. A
  // failed rename names the target and removes the temporary file.
  std::expected<void, PathFailure> commit() &&;

  // Like `commit`, for a target that someone else may replace at any moment:
  // the new file changes places with the target in one exchange, and the file
  // it displaced must be the one identified by `dev` and `ino`. When it is
  // not (another file was renamed over the target while this one was on its
  // way), that file is put back, the new one is removed and the result is
  // false. A target that no longer exists is left absent (false). Where the
  // file system cannot exchange, this is a plain `commit`.
  std::expected<bool, PathFailure> commit_replacing(dev_t dev, ino_t ino) &&;

  const std::filesystem::path& temp_path() const noexcept { return temp_; }

 private:
  PreparedReplace(std::filesystem::path target, std::filesystem::path dir, std::filesystem::path temp,
                  dev_t dev, ino_t ino)
      : target_(std::move(target)), dir_(std::move(dir)), temp_(std::move(temp)), dev_(dev), ino_(ino) {}

  std::filesystem::path target_;
  std::filesystem::path dir_;
  std::filesystem::path temp_;  // empty once renamed (or moved from)
  dev_t dev_ = 0;               // the temporary file's identity
  ino_t ino_ = 0;
};

// prepare, then commit: the whole replace in one call. The temporary file
// never outlives a failed call.
std::expected<void, PathFailure> atomic_write(const std::filesystem::path& target,
                                              std::string_view bytes, std::string_view temp_stem);

// fsync of a folder (after a rename into it); failures are ignored, as the
// rename itself has happened.
void sync_dir(const std::filesystem::path& dir) noexcept;

// A new file written whole inside the folder open at `dir_fd`, for writers
// that must not follow anything below that folder: the bytes go to a
// temporary entry ".vorn-tmp-{pid}-{n}" (created exclusively, so never
// through a link; n counts up past leftovers), flushed, and `place` renames
// it within the folder. Dropping it unplaced removes it. The descriptor must
// stay open while the file lives. Failures are OS error codes.
class NewFileAt {
 public:
  static std::expected<NewFileAt, int> write(int dir_fd, std::string_view bytes);

  NewFileAt(NewFileAt&& other) noexcept : dir_fd_(other.dir_fd_), temp_(std::exchange(other.temp_, {})) {}
  NewFileAt(const NewFileAt&) = delete;
  NewFileAt& operator=(const NewFileAt&) = delete;
  NewFileAt& operator=(NewFileAt&&) = delete;
  ~NewFileAt();

  // Renames the file to `name` in the folder and flushes the folder; 0 or
  // the OS error. An entry of that name is replaced itself, a link too
  // (never what it points at); with `keep_existing` an existing entry fails
  // with EEXIST instead and the file stays unplaced for another name.
  int place(std::string_view name, bool keep_existing = false);

 private:
  NewFileAt(int dir_fd, std::string temp) : dir_fd_(dir_fd), temp_(std::move(temp)) {}
  int dir_fd_;
  std::string temp_;  // empty once placed (or moved from)
};

}  // namespace vorn::base
