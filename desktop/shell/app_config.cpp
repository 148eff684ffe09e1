/*
 * Derives addresses, the asset folder and the keychain name from the configuration on each call,
 * storing nothing.
 */
#include "desktop/shell/app_config.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace vorn::shell {

std::string app_origin(const AppConfig& config) {
  return fmt::format("{}://{}", config.app_scheme, config.app_host);
}

// Leading slashes are dropped, so "/index.html" and "index.html" give the same address; an empty
// page gives the origin plus "/".
std::string app_url(const AppConfig& config, std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return fmt::format("{}/{}", app_origin(config), page);
}

std::string asset_origin(const AppConfig& config) {
  return fmt::format("{}://{}", config.asset_scheme, config.asset_host);
}

std::optional<std::filesystem::path> asset_root(const AppConfig& config) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  // An absolute asset_scope would replace the home folder here rather than extend it.
  return std::filesystem::path(home) / config.asset_scope;
}

std::string keychain_service(const AppConfig& config) { return fmt::format("{}.auth", config.identifier); }

// The first match wins; the pointer refers into the array behind config.windows and lives only as
// long as it.
const WindowConfig* find_window_config(const AppConfig& config, std::string_view label) {
  for (const WindowConfig& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace vorn::shell
