// The clipboard plug-in: the system clipboard's text, read on the main thread.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "desktop/shell/plugin.hpp"

namespace vorn::shell {

inline constexpr std::string_view kClipboardNoText = "the clipboard holds no text";

class ClipboardPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "clipboard-manager"; }

  // Main thread: asks for the clipboard's text and calls `done` on the main
  // thread once it has arrived (never inside this call).
  static void read_text(std::function<void(Result<std::string>)> done);
  // Any other thread: the same through a future that the main loop fulfils.
  // Never wait on it on the main thread (it would wait for itself).
  static std::future<Result<std::string>> read_text_from_worker();
  // Main thread: puts text on the clipboard.
  static void write_text(std::string_view text);
};

}  // namespace vorn::shell
