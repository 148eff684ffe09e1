#include "core/taskfile/write_file.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_write.hpp"
#include "base/fsio.hpp"
#include "base/text.hpp"
#include "core/taskfile/lock.hpp"
#include "core/taskfile/parse.hpp"

namespace vorn::write {

error::Status atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  auto written = base::atomic_write(target, bytes, lock::sibling_base_name(target));
  if (!written) return error::fail(error::Error::io(written.error().path, written.error().os_code));
  return {};
}

namespace {

model::FileTime modified_time(const struct stat& st) {
  return model::FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                         static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

error::Error changed() { return error::Error::simple(error::Kind::OptimisticLock); }

// Reads the file at `read_as.path` through one descriptor and checks that its
// bytes hash to `read_as.hash` and that it carries `read_as.modified`. On
// success `held` is the stat of the very file whose bytes were hashed.
// `as_read`, when given, holds the bytes `read_as.hash` was taken of: bytes
// equal to them have that hash, and only other bytes are hashed (the verdict
// is the hash comparison's either way).
error::Status matches_read(const model::SourceInfo& read_as, struct stat& held,
                           std::optional<std::string_view> as_read) {
  const fsio::Fd fd(fsio::open_retry(read_as.path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return error::fail(error::Error::io(read_as.path, errno));
  auto bytes = fsio::read_all(fd.get());
  if (!bytes) return error::fail(error::Error::io(read_as.path, bytes.error()));
  if (::fstat(fd.get(), &held) != 0) return error::fail(error::Error::io(read_as.path, errno));
  const bool same_hash = (as_read && *as_read == *bytes) || text::fnv1a64(*bytes) == read_as.hash;
  if (!same_hash) return error::fail(changed());
  if (read_as.modified != modified_time(held)) return error::fail(changed());
  // Bytes appended while they were read show as a size the read did not see.
  if (static_cast<std::uint64_t>(held.st_size) != bytes->size()) return error::fail(changed());
  return {};
}

// The last look before the rename: the path still names the file that was
// hashed, with the size and modification time it had then.
error::Status still_held(const std::filesystem::path& path, const struct stat& held) {
  struct stat now{};
  if (::stat(path.c_str(), &now) != 0) return error::fail(error::Error::io(path, errno));
  if (now.st_dev != held.st_dev || now.st_ino != held.st_ino || now.st_size != held.st_size ||
      modified_time(now) != modified_time(held)) {
    return error::fail(changed());
  }
  return {};
}

}  // namespace

error::Status check_task_file_size(std::string_view text) {
  if (text.size() > task_file_size_limit) {
    return error::fail(error::invalid_task_line("source would exceed 2 MiB read limit"));
  }
  return {};
}

error::Status replace_task_file(const model::SourceInfo& read_as, std::string_view text) {
  return replace_task_file(read_as, text, std::nullopt);
}

error::Status replace_task_file(const model::SourceInfo& read_as, std::string_view text,
                                std::optional<std::string_view> as_read) {
  if (auto fits = check_task_file_size(text); !fits) return fits;
  const std::filesystem::path& path = read_as.path;
  auto prepared = base::PreparedReplace::prepare(path, text, lock::sibling_base_name(path));
  if (!prepared) return error::fail(error::Error::io(prepared.error().path, prepared.error().os_code));
  // Hash first, stat last: nothing but the rename follows the stat.
  struct stat held{};
  if (auto same = matches_read(read_as, held, as_read); !same) return same;
  if (auto same = still_held(path, held); !same) return same;
  // A save renamed in while the rename was on its way is caught there and
  // put back.
  auto renamed = std::move(*prepared).commit_replacing(held.st_dev, held.st_ino);
  if (!renamed) return error::fail(error::Error::io(renamed.error().path, renamed.error().os_code));
  if (!*renamed) return error::fail(changed());
  return {};
}

error::Status validate_read(const model::SourceInfo& read_as, std::optional<std::string_view> as_read) {
  struct stat held{};
  return matches_read(read_as, held, as_read);
}

error::Status OptimisticLock::validate() const {
  const auto& source = document_->source;
  if (!source) return error::fail(changed());
  return validate_read(*source);
}

error::Result<model::Document> OptimisticLock::write(const std::vector<Change>& changes) const {
  if (auto valid = validate(); !valid) return error::fail(std::move(valid.error()));
  const auto& source = document_->source;
  if (!source || source->path.empty()) return error::fail(changed());
  auto text = apply_changes(*document_, changes);
  if (!text) return error::fail(std::move(text.error()));
  if (auto replaced = replace_task_file(*source, *text); !replaced) {
    return error::fail(std::move(replaced.error()));
  }
  return parse::parse_file(source->path);
}

}  // namespace vorn::write
