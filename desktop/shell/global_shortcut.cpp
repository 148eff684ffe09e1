/*
 * Binds system-wide key combinations through keybinder and forwards presses to the plug-in's
 * handler. attach must come first, since it stores the App and initialises the library;
 * register_shortcut then binds with `this` as user data, which on_key casts back. registered_
 * mirrors the successful bindings, so the destructor can undo them before the object goes away.
 */
#include "desktop/shell/global_shortcut.hpp"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <fmt/format.h>

#include "desktop/shell/app.hpp"

namespace vorn::shell {
namespace {
// Shared by all instances, so keybinder_init runs once however many plug-ins attach.
bool keybinder_ready = false;
}

GlobalShortcutPlugin::~GlobalShortcutPlugin() {
  for (const std::string& accel : registered_) keybinder_unbind(accel.c_str(), &GlobalShortcutPlugin::on_key);
}

Result<void> GlobalShortcutPlugin::attach(App& app) {
  app_ = &app;
  if (!keybinder_ready) {
    keybinder_init();
    keybinder_ready = true;
  }
  return {};
}

Result<void> GlobalShortcutPlugin::register_shortcut(std::string_view accelerator) {
  std::string accel(accelerator);
  if (!keybinder_ready || !keybinder_supported()) {
    return fail("global shortcuts need an X11 display");
  }
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accel.c_str(), &key, &mods);
  // GTK reports an unparsable accelerator as key 0.
  if (key == 0) return fail(fmt::format("{} is not a valid shortcut", accel));
  // The comparison is by spelling: "<Ctrl>a" and "<Control>a" are two different strings here.
  if (registered_.contains(accel)) return fail(fmt::format("{} is registered already", accel));
  if (!keybinder_bind(accel.c_str(), &GlobalShortcutPlugin::on_key, this)) {
    return fail(fmt::format("{} is grabbed by another program", accel));
  }
  // Recorded only after the bind succeeded, so a refused shortcut is not unbound later.
  registered_.insert(std::move(accel));
  return {};
}

void GlobalShortcutPlugin::unregister_shortcut(std::string_view accelerator) {
  auto it = registered_.find(accelerator);
  if (it == registered_.end()) return;
  // The unbind comes before the erase because it reads the string stored in the set.
  keybinder_unbind(it->c_str(), &GlobalShortcutPlugin::on_key);
  registered_.erase(it);
}

bool GlobalShortcutPlugin::is_registered(std::string_view accelerator) const {
  return registered_.contains(accelerator);
}

void GlobalShortcutPlugin::on_key(const char* keystring, void* user_data) {
  auto* self = static_cast<GlobalShortcutPlugin*>(user_data);
  // Presses are dropped silently until both an App and a handler are set.
  if (self->app_ == nullptr || !self->handler_) return;
  ShortcutEvent event{keystring != nullptr ? keystring : "", ShortcutState::Pressed,
                      keybinder_get_current_event_time()};
  self->handler_(*self->app_, event);
}

}  // namespace vorn::shell
