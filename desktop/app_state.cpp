/*
 * Builds what start-up hands to the desktop state: the link to the shell's events, the feed path
 * and the board backend.
 */
#include "desktop/app_state.hpp"

#include <chrono>
#include <cstdlib>

#include "desktop/shell/app.hpp"

namespace vorn::desktop {

AppLink AppLink::from_shell(const shell::AppHandle& handle) {
  // The callback and the link's shell pointer share this one copy, so neither depends on the
  // caller's handle staying alive.
  auto shared = std::make_shared<const shell::AppHandle>(handle);
  return AppLink([shared](std::string_view event, std::string payload) { shared->emit(event, std::move(payload)); },
                 shared);
}

error::Result<std::filesystem::path> ai_store_path() {
  const char* value = std::getenv("VORN_AI_STORE");
  if (value != nullptr && *value != '\0') return std::filesystem::path(value);
  return ai::global_ai_path();
}

project::ProjectBackend default_project_backend() {
  return project::ProjectBackend::from_backend(
      desktop::DesktopBackend::with_clock(std::chrono::seconds(2), std::make_shared<desktop::SystemClock>()));
}

}  // namespace vorn::desktop
