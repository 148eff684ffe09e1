// Everything about the application fixed at build time: identity, the windows
// created at start, the URL schemes, the security settings and the deep-link
// scheme. Start-up assembles it with the embedded front end into one
// AppContext and hands that to the shell.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/shell/app_config.hpp"
#include "desktop/shell/assets.hpp"

namespace vorn::desktop {

using shell::AppConfig;
using shell::AppContext;
using shell::WindowConfig;
using shell::app_origin;
using shell::app_url;
using shell::asset_origin;
using shell::asset_root;
using shell::find_window_config;
using shell::keychain_service;

// The configuration of this build.
const AppConfig& app_config();

// Assembles the application context from the embedded front end.
AppContext build_app_context(shell::AssetTable assets);

// The placeholder front end (frontend/placeholder), embedded at build time.
std::span<const shell::EmbeddedFile> placeholder_frontend();

// The application's front end (frontend/dist when it was built, else the
// placeholder), embedded at build time.
std::span<const shell::EmbeddedFile> embedded_frontend();

}  // namespace vorn::desktop
