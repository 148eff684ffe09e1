// A part of the shell registered by the application, in order, before the
// shell is built. The shell attaches every plug-in, in registration order,
// once the configured windows exist; the application finds one by its type.
#pragma once

#include <string_view>

#include "desktop/shell/error.hpp"
#include "desktop/shell/ipc.hpp"

namespace vorn::json {
class Value;
}

namespace vorn::shell {

class App;
class Window;

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The plug-in's identifier ("clipboard-manager", "dialog", ...).
  virtual std::string_view name() const = 0;
  // Called once on the main thread when the shell has been built. A failure
  // stops the build with the plug-in's text.
  virtual Result<void> attach(App& app) {
    (void)app;
    return {};
  }
  // An operation a page asks of this plug-in through the bridge (the shell
  // routes these itself; they never reach the command handler). The default
  // refuses every operation.
  virtual void page_call(App& app, Window& window, std::string_view op, const json::Value& args,
                         Responder responder);
};

}  // namespace vorn::shell
