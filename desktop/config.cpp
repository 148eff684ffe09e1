#include "desktop/config.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace vorn::desktop {
namespace {

constexpr std::array<WindowConfig, 2> kWindows{{
    {.label = "main",
     .page = "index.html",
     .title = "Pemtor Orlix",
     .width = 1180,
     .height = 780,
     .visible = true,
     .decorated = true,
     .always_on_top = false,
     .drag_drop = false,
     .resizable = true},
    {.label = "capture",
     .page = "index.html",
     .title = "Orlix 速记",
     .width = 520,
     .height = 180,
     .visible = false,
     .decorated = false,
     .always_on_top = true,
     .drag_drop = true,
     .resizable = true},
}};

constexpr std::array<std::string_view, 2> kBridgeWindows{"main", "capture"};
constexpr std::array<std::string_view, 1> kDeepLinkSchemes{"orlix"};

// Scripts only from the app itself; no plug-in objects, frames or <base>;
// pictures from the app, the asset scheme, https, data: and blob:, and plain
// http for the pictures of saved articles that stayed on their page's server
// (only pictures: scripts, frames and objects stay closed); styles may be
// inline. Other fetch kinds are left open (the front end talks to
// loopback services and posts usage events).
constexpr std::string_view kCsp =
    "script-src 'self'; object-src 'none'; frame-src 'none'; child-src 'none'; base-uri 'none'; "
    "img-src 'self' orlix-asset: https: http: data: blob:; style-src 'self' 'unsafe-inline'";

const AppConfig kConfig{
    .product_name = "Pemtor Orlix",
    .version = "0.1.2",
    .identifier = "com.pemtor.orlix",
    .package_name = "vorn-desktop",
    .app_scheme = "orlix-app",
    .app_host = "localhost",
    .asset_scheme = "orlix-asset",
    .asset_host = "localhost",
    .asset_scope = ".vorn/reading",
    .windows = kWindows,
    .bridge_windows = kBridgeWindows,
    .deep_link_schemes = kDeepLinkSchemes,
    .content_security_policy = kCsp,
};

}  // namespace

const AppConfig& app_config() { return kConfig; }

AppContext build_app_context(shell::AssetTable assets) {
  return AppContext{.config = &app_config(), .assets = std::move(assets)};
}

}  // namespace vorn::desktop
