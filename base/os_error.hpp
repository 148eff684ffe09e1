// How operating-system errors and paths are shown to people: one wording for
// every layer.
#pragma once

#include <filesystem>
#include <string>

namespace vorn::base {

// "{strerror text} (os error {n})": the one display of an operating-system error.
std::string os_error_text(int code);

// A path shown as text: invalid UTF-8 sequences become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace vorn::base
