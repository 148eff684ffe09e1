// The shape of an application's configuration as the shell reads it: identity,
// the windows created at start, the URL schemes, the security settings and the
// deep-link schemes, and the front end it serves. The application fills it in.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/shell/assets.hpp"

namespace vorn::shell {

struct WindowConfig {
  std::string_view label;
  std::string_view page;       // path of the embedded page, e.g. "index.html"
  std::string_view title;
  int width = 0;               // inner size in logical pixels
  int height = 0;
  bool visible = true;         // shown at start
  bool decorated = true;       // title bar and frame
  bool always_on_top = false;
  bool drag_drop = false;      // the shell takes file drops itself (else the page gets them)
  bool resizable = true;
};

struct AppConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;     // reverse-DNS; also names data folders and the keychain service
  std::string_view package_name;

  // The embedded front end is served as app_scheme://app_host/<path>.
  std::string_view app_scheme;
  std::string_view app_host;
  // Local files under $HOME/<asset_scope> are served as
  // asset_scheme://asset_host/<percent-encoded absolute path>.
  std::string_view asset_scheme;
  std::string_view asset_host;
  std::string_view asset_scope;    // relative to the home folder

  std::span<const WindowConfig> windows;         // created in this order
  std::span<const std::string_view> bridge_windows;  // labels that get the IPC bridge
  std::span<const std::string_view> deep_link_schemes;

  // Sent with every page of the app scheme.
  std::string_view content_security_policy;
};

// "orlix-app://localhost" (no trailing slash).
std::string app_origin(const AppConfig& config);
// The URL of an embedded page: "orlix-app://localhost/index.html".
std::string app_url(const AppConfig& config, std::string_view page);
// "orlix-asset://localhost".
std::string asset_origin(const AppConfig& config);
// $HOME/<asset_scope>, or nothing when HOME is unset or empty.
std::optional<std::filesystem::path> asset_root(const AppConfig& config);
// The keychain service of the device key: the identifier followed by ".auth".
std::string keychain_service(const AppConfig& config);
// The window of that label in the configuration, or nullptr.
const WindowConfig* find_window_config(const AppConfig& config, std::string_view label);

// The configuration together with the front end it serves.
struct AppContext {
  const AppConfig* config = nullptr;
  AssetTable assets;
};

}  // namespace vorn::shell
