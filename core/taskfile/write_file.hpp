// The file side of writing a task file: the atomic replace through a temporary
// sibling and the optimistic lock that re-checks a file before it is replaced.
#pragma once

#include <filesystem>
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

// A view of a document as it was read; checks the file still has the same bytes
// and modification time before it is replaced.
class OptimisticLock {
 public:
  explicit OptimisticLock(const model::Document& document) : document_(&document) {}

  error::Status validate() const;
  // Validates, applies the changes, replaces the file atomically and re-reads it.
  // The caller holds the file's advisory lock across the call.
  error::Result<model::Document> write(const std::vector<Change>& changes) const;

  const model::Document& document() const noexcept { return *document_; }

 private:
  const model::Document* document_;
};

}  // namespace vorn::write
