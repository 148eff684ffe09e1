// Replacing a file whole: the bytes go to a temporary sibling that is flushed,
// given the target's permission bits and renamed over the target, and the
// folder is flushed after the rename.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace vorn::base {

// The path an operation failed on and the OS error code.
struct PathFailure {
  std::filesystem::path path;
  int os_code = 0;
  friend bool operator==(const PathFailure&, const PathFailure&) = default;
};

// Writes `bytes` to ".{temp_stem}.vorn-tmp-{pid}-{n}" beside `target` (n counts
// up past leftovers), flushes it, keeps the target's permission bits, renames
// it over `target` and flushes the folder. A failure names the temporary path,
// or the target when the rename fails; a write that makes no progress is EIO.
// The temporary file never outlives a failed call.
std::expected<void, PathFailure> atomic_write(const std::filesystem::path& target,
                                              std::string_view bytes, std::string_view temp_stem);

// fsync of a folder (after a rename into it); failures are ignored, as the
// rename itself has happened.
void sync_dir(const std::filesystem::path& dir) noexcept;

}  // namespace vorn::base
