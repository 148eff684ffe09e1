// The sign-in commands: auth_status reports the sign-in state, auth_start_login
// begins a browser sign-in, auth_refresh renews the access token and
// auth_unbind ends this device's binding. Each answers the status (the same
// JSON the event "auth://changed" carries) or the failure's text. Everything
// but auth_status runs off the window's thread: the keyring may wait on its
// unlock prompt and the account service on the network.
#pragma once

#include <filesystem>
#include <optional>

#include "core/auth/state.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands/external.hpp"

namespace vorn::desktop {

class CommandTable;

inline constexpr std::string_view kAuthChangedEvent = "auth://changed";

// The sign-in operations' view of the application: events through `app`,
// the browser through `launcher` (checked with open_in_browser first).
auth::AuthHost auth_host(const AppLink& app, const auth::AuthState& state, BrowserLauncher launcher);

// The folder of the account file: the folder of desktop.json, else
// "orlix-auth" in the temporary folder.
std::filesystem::path auth_folder(const std::optional<std::filesystem::path>& preferences);

// Adds auth_status, auth_start_login, auth_refresh and auth_unbind.
void register_auth_commands(CommandTable& table);

}  // namespace vorn::desktop
