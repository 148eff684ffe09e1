// The workspace registry's commands: workspaces and registered projects
// (workspace_list, workspace_create, workspace_rename, workspace_delete,
// workspace_add_project, workspace_remove_project, workspace_delete_project,
// workspace_relink_project, workspace_open_project) and each project's profile
// and environment (project_profile_get, project_profile_set, environment_get,
// environment_set_declared, environment_scan).
//
// Every command decodes its arguments first, then needs the registry store of
// the managed workspace::WorkspaceState; without one it is refused with
// kRegistryUnavailable. The store opens its own connection per operation, so
// the commands take no lock of their own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/workspace/store.hpp"

namespace vorn::desktop {

class CommandTable;

inline constexpr std::string_view kRegistryUnavailable = "工作空间注册表不可用：无法确定用户主目录";

void register_workspace_commands(CommandTable& table);

// The registry state start-up places: VORN_WORKSPACE_STORE when set and not
// empty, else ~/.vorn/workspace; without either, no store and the line
// "workspace store unavailable: {}" on standard error.
workspace::WorkspaceState startup_workspace_state();

// The registry store of the managed state, or kRegistryUnavailable; checked
// after the arguments were decoded.
std::expected<workspace::WorkspaceStore, std::string> registry_store(const workspace::WorkspaceState* state);

// The folder of a registered project by its id (compared byte for byte), or
// the text to fail with.
std::expected<std::filesystem::path, std::string> registered_project_path(const workspace::WorkspaceStore& store,
                                                                           std::string_view project_id);

}  // namespace vorn::desktop
