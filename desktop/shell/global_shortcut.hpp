// The global-shortcut plug-in: system-wide key combinations on X11 through
// keybinder-3.0. Every registered shortcut calls the one handler given at
// construction, on the main thread, when its keys are pressed (the X server
// reports the press of a grabbed combination only, never its release).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "desktop/shell/plugin.hpp"

namespace vorn::shell {

// Super+Shift+Space, by the key's position in the layout's base level.
inline constexpr std::string_view kCaptureShortcut = "<Super><Shift>space";

enum class ShortcutState : std::uint8_t { Pressed, Released };

struct ShortcutEvent {
  std::string accelerator;
  ShortcutState state = ShortcutState::Pressed;
  std::uint32_t time = 0;  // the X event time, for focusing a window
};

using ShortcutHandler = std::function<void(App& app, const ShortcutEvent& event)>;

class GlobalShortcutPlugin final : public Plugin {
 public:
  explicit GlobalShortcutPlugin(ShortcutHandler handler) : handler_(std::move(handler)) {}
  ~GlobalShortcutPlugin() override;
  std::string_view name() const override { return "global-shortcut"; }
  Result<void> attach(App& app) override;

  // Grabs the combination (GTK accelerator syntax). Fails with a text of its
  // own when the display server offers no global shortcuts, the text is no
  // shortcut, it is registered already, or another program holds the grab.
  Result<void> register_shortcut(std::string_view accelerator);
  void unregister_shortcut(std::string_view accelerator);
  bool is_registered(std::string_view accelerator) const;

 private:
  static void on_key(const char* keystring, void* user_data);
  ShortcutHandler handler_;
  App* app_ = nullptr;
  std::set<std::string, std::less<>> registered_;
};

}  // namespace vorn::shell
