#include "base/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"

namespace vorn::base {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly not buf).
  const char* msg = ::strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, code);
}

std::string display_path(const std::filesystem::path& path) {
  return text::utf8_lossy(path.native());
}

}  // namespace vorn::base
