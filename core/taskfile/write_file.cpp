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
