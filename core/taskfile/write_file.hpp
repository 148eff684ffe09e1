// The file side of writing a task file: the atomic replace through a temporary
// sibling and the optimistic lock that re-checks a file before it is replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/taskfile/model.hpp"
#include "core/taskfile/write.hpp"

namespace vorn::write {

// Writes `bytes` to a temporary sibling ".{name}.vorn-tmp-{pid}-{n}", flushes it,
// keeps the target's permission bits, renames it over `target` and flushes the folder.
// Errors name the temporary path, or the target when the rename fails; a write
// that makes no progress ("failed to write whole buffer") is reported as EIO.
// The temporary file never outlives a failed call.
error::Status atomic_write(const std::filesystem::path& target, std::string_view bytes);

// The largest task file the readers take in (a file of exactly this size is
// still read). A write whose result would be longer is refused, so no write
// can leave a file that every later read and write refuses.
inline constexpr std::uint64_t task_file_size_limit = 2u * 1024 * 1024;

// The one way a task file is replaced, for every writer of one (board
// intents, whole-file rewrites, adoption, column setup): refuses a `text`
// over `task_file_size_limit` before anything is written; writes the
// temporary sibling; then checks once more that the file is still the one
// `read_as` describes: its bytes' hash first, then a stat of the path (same
// file, size and modification time as the bytes just hashed) as the very last
// step before the rename. The rename exchanges the files and checks that the
// one it displaced is the one just checked, so a save renamed in while the
// rename was on its way is put back rather than lost. A changed file is an
// OptimisticLock error and leaves no temporary file. The caller holds the
// file's advisory lock.
error::Status replace_task_file(const model::SourceInfo& read_as, std::string_view text);
// The same for a caller that holds the bytes of that read (`read_as.hash` is
// their hash): the file's bytes are compared with them first and hashed only
// when they differ, which gives the hash comparison's verdict without hashing
// a file that is unchanged.
error::Status replace_task_file(const model::SourceInfo& read_as, std::string_view text,
                                std::optional<std::string_view> as_read);

// The refusal of a task-file text over `task_file_size_limit`: InvalidTaskLine
// "source would exceed 2 MiB read limit". Writers that take a restore point
// check before it, so a refused write leaves nothing behind.
error::Status check_task_file_size(std::string_view text);

// The optimistic check of a file read as `read_as`: the file at its path
// still has the bytes (by their hash) and the modification time of that read.
// `as_read`, when given, are the bytes of that read, as for replace_task_file.
error::Status validate_read(const model::SourceInfo& read_as,
                            std::optional<std::string_view> as_read = std::nullopt);

// A view of a document as it was read; checks the file still has the same bytes
// and modification time before it is replaced.
class OptimisticLock {
 public:
  explicit OptimisticLock(const model::Document& document) : document_(&document) {}

  error::Status validate() const;
  // Validates, applies the changes, replaces the file through
  // `replace_task_file` and re-reads it. The caller holds the file's advisory
  // lock across the call.
  error::Result<model::Document> write(const std::vector<Change>& changes) const;

  const model::Document& document() const noexcept { return *document_; }

 private:
  const model::Document* document_;
};

}  // namespace vorn::write
