// JSON of the workspace registry's records, as the workspace, profile and
// environment commands answer them: compact, keys in fixed order, every key
// always written (null only where a value may be absent), and the reader of
// the project profile a command receives.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/workspace/store.hpp"
#include "platform/json.hpp"

namespace vorn::desktop::payload {

// id, root_path, name, path_status, created_at, updated_at, last_opened_at, workspace_ids.
void write_project(json::Writer& w, const workspace::RegisteredProject& project);
std::string encode_project(const workspace::RegisteredProject& project);
// id, name, description, created_at, updated_at, projects.
std::string encode_workspace(const workspace::Workspace& workspace);
std::string encode_workspaces(const std::vector<workspace::Workspace>& workspaces);
// {"project": ..., "created": ...}
std::string encode_registration(const workspace::ProjectRegistration& registration);
// The nine members of the profile, updated_at last.
std::string encode_profile(const workspace::ProjectProfile& profile);
// declared_json, observed, scanned_at, confirmed_at, status.
std::string encode_environment(const workspace::EnvironmentProfile& environment);

// A ProjectProfile argument: an object with all nine members (others ignored)
// or an array of the nine values in order.
std::expected<workspace::ProjectProfile, json::Error> read_project_profile(const json::Value& value,
                                                                         const json::ReadOptions& options);

}  // namespace vorn::desktop::payload
