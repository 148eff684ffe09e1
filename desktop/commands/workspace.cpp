/*
 * Handlers that carry a named command to the workspace registry store and turn the store's result
 * into an Answer. A handler reads the managed state and its arguments from the Call, tests
 * call.failed() once after the last read, and only then asks registry_store for the store. Most
 * finish by giving the store's result to answer, with a payload encoder where there is a record to
 * send back. Opening and scanning a project first resolve its id to a folder through find_project.
 * The handlers share nothing but the WorkspaceState that startup_workspace_state builds.
 */
#include "desktop/commands/workspace.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "desktop/commands/board.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/payload/workspace.hpp"

namespace vorn::desktop {
namespace {

using workspace::WorkspaceState;
using workspace::WorkspaceStore;

// After the arguments: the store, or the refusal without one.
#define VORN_REGISTRY_STORE(state)   \
  auto store = registry_store(state); \
  if (!store) return failure(std::move(store.error()))

Answer workspace_list(Call& call) {
  auto* state = call.state<WorkspaceState>();
  // The reads above note a failure in the call instead of returning it, so this test has to come
  // before any value they produced is used.
  if (call.failed()) return call.rejection();
  // The macro declares store in this scope and may itself return from the handler. It expands to
  // two statements, so it cannot be the body of an unbraced if.
  VORN_REGISTRY_STORE(state);
  return answer(store->list_workspaces(), payload::encode_workspaces);
}

Answer workspace_create(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto name = call.required<std::string>("name");
  auto description = call.required<std::string>("description");
  if (call.failed()) return call.rejection();
  VORN_REGISTRY_STORE(state);
  return answer(store->create_workspace(name, description), payload::encode_workspace);
}

Answer workspace_rename(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto id = call.required<std::string>("id");
  auto name = call.required<std::string>("name");
  if (call.failed()) return call.rejection();
  VORN_REGISTRY_STORE(state);
  return answer(store->rename_workspace(id, name), payload::encode_workspace);
}

Answer workspace_delete(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto id = call.required<std::string>("id");
  if (call.failed()) return call.rejection();
  VORN_REGISTRY_STORE(state);
  // No encoder is passed, unlike create and rename: a deletion has no record to send back.
  return answer(store->delete_workspace(id));
}

Answer workspace_add_project(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto workspace_id = call.required<std::string>("workspaceId");
  auto path = call.path("path", PathForm::Absolute);
  if (call.failed()) return call.rejection();
  VORN_REGISTRY_STORE(state);
  return answer(store->add_project(workspace_id, path), payload::encode_registration);
}

// Needs both ids because it addresses a project within one workspace; workspace_delete_project
// takes the project id alone.
Answer workspace_remove_project(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto workspace_id = call.required<std::string>("workspaceId");
  auto project_id = call.required<std::string>("projectId");
  if (call.failed()) return call.rejection();
  VORN_REGISTRY_STORE(state);
  return answer(store->remove_project_from_workspace(workspace_id, project_id));
}

Answer workspace_delete_project(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  if (call.failed()) return call.rejection();
  VORN_REGISTRY_STORE(state);
  return answer(store->delete_project(project_id));
}

// Gives an existing project id a new folder. This is the way out of the unreachable-folder refusal
// in workspace_open_project, whose text asks the user to link the folder again.
Answer workspace_relink_project(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  auto path = call.path("path", PathForm::Absolute);
  if (call.failed()) return call.rejection();
  VORN_REGISTRY_STORE(state);
  return answer(store->relink_project(project_id, path), payload::encode_project);
}

// The registered project with exactly this id, from the whole list.
std::expected<workspace::RegisteredProject, std::string> find_project(const WorkspaceStore& store,
                                                                      std::string_view id) {
  // The lookup reads the whole list on each call, so its cost grows with the number of registered
  // projects. A failure to list is passed on as its display text, distinct from the not-found text
  // below.
  auto projects = store.list_projects();
  if (!projects) return std::unexpected(projects.error().display());
  for (workspace::RegisteredProject& p : *projects) {
    // p refers to an element of the local list, so without the move the project would be copied;
    // the list is discarded on return anyway.
    if (p.id == id) return std::move(p);
  }
  return std::unexpected(fmt::format("注册项目不存在: {}", id));
}

// Resolves the id and checks the folder before touching the board, so an unknown or unreachable
// project is refused without starting the opening sequence. Two managed states are needed here,
// and each is requested by its own argument name.
Answer workspace_open_project(Call& call) {
  auto* app_state = call.state<AppState>("state");
  auto* state = call.state<WorkspaceState>("workspaceState");
  auto project_id = call.required<std::string>("projectId");
  if (call.failed()) return call.rejection();
  VORN_REGISTRY_STORE(state);
  auto project = find_project(*store, project_id);
  if (!project) return failure(std::move(project.error()));
  // path_status comes from the list find_project has just read, not from a check made here.
  if (project->path_status != workspace::kReachable) {
    return failure(fmt::format("项目目录不可达：{}。请重新关联目录。", project->root_path));
  }
  // The board's own opening sequence: open, watch, remember as the last project.
  auto snapshot = ops::open_and_watch(call.app(), *app_state, project->root_path);
  // Returning here also skips touch_project, so a failed opening is not recorded as an opening.
  if (!snapshot) return failure(std::move(snapshot.error()));
  // The time of opening is bookkeeping: a failure to record it is not the
  // user's concern once the board shows the project.
  (void)store->touch_project(project_id);
  return encode_snapshot(*snapshot);
}

Answer project_profile_get(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  if (call.failed()) return call.rejection();
  VORN_REGISTRY_STORE(state);
  return answer(store->project_profile(project_id), payload::encode_profile);
}

Answer project_profile_set(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  // The reader decodes a structured argument, and its failure surfaces through the same failed()
  // test as a missing projectId.
  auto profile = call.required_with("profile", payload::read_project_profile);
  if (call.failed()) return call.rejection();
  VORN_REGISTRY_STORE(state);
  return answer(store->set_project_profile(project_id, std::move(profile)), payload::encode_profile);
}

Answer environment_get(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  if (call.failed()) return call.rejection();
  VORN_REGISTRY_STORE(state);
  return answer(store->environment_profile(project_id), payload::encode_environment);
}

Answer environment_set_declared(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  // The JSON is taken as plain text and handed on unparsed; if the store rejects it, that error
  // reaches the caller through answer.
  auto declared = call.required<std::string>("declaredJson");
  if (call.failed()) return call.rejection();
  VORN_REGISTRY_STORE(state);
  return answer(store->set_declared_environment(project_id, declared), payload::encode_environment);
}

// Works in two steps: the project's folder is scanned first, then the observation is recorded
// under the project id. The answer encodes what the store returns from recording, not the raw
// scan.
Answer environment_scan(Call& call) {
  auto* state = call.state<WorkspaceState>();
  auto project_id = call.required<std::string>("projectId");
  if (call.failed()) return call.rejection();
  VORN_REGISTRY_STORE(state);
  auto project = find_project(*store, project_id);
  if (!project) return failure(std::move(project.error()));
  const profile::ObservedEnvironment observed = profile::scan_environment(project->root_path);
  return answer(store->record_environment_scan(project_id, observed), payload::encode_environment);
}

#undef VORN_REGISTRY_STORE

}  // namespace

// A null state and a state with an empty store get the same refusal. On success the caller
// receives its own copy of the store, so the managed state stays unchanged through this const
// pointer.
std::expected<WorkspaceStore, std::string> registry_store(const WorkspaceState* state) {
  if (state == nullptr || !state->store) return std::unexpected(std::string(kRegistryUnavailable));
  return *state->store;
}

// The handlers have internal linkage, so a command can be reached only through the name given
// here; a new handler does nothing until it is added.
void register_workspace_commands(CommandTable& table) {
  table.add("workspace_list", workspace_list);
  table.add("workspace_create", workspace_create);
  table.add("workspace_rename", workspace_rename);
  table.add("workspace_delete", workspace_delete);
  table.add("workspace_add_project", workspace_add_project);
  table.add("workspace_remove_project", workspace_remove_project);
  table.add("workspace_delete_project", workspace_delete_project);
  table.add("workspace_relink_project", workspace_relink_project);
  table.add("workspace_open_project", workspace_open_project);
  table.add("project_profile_get", project_profile_get);
  table.add("project_profile_set", project_profile_set);
  table.add("environment_get", environment_get);
  table.add("environment_set_declared", environment_set_declared);
  table.add("environment_scan", environment_scan);
}

// Failing to find a store does not stop start-up: the returned state is merely empty, and the
// workspace commands then refuse through registry_store.
workspace::WorkspaceState startup_workspace_state() {
  // The null test must precede the dereference. With the variable set to /tmp/ws the store is
  // built on /tmp/ws and global() is not called; an empty value falls through to global().
  if (const char* dir = std::getenv("VORN_WORKSPACE_STORE"); dir != nullptr && *dir != '\0') {
    return WorkspaceState{WorkspaceStore(dir)};
  }
  auto global = WorkspaceStore::global();
  if (!global) {
    fmt::print(stderr, "workspace store unavailable: {}\n", global.error().display());
    return WorkspaceState{};
  }
  return WorkspaceState{std::move(*global)};
}

// Gives the folder as registered without looking at path_status, so a caller that needs it to
// exist must check for itself.
std::expected<std::filesystem::path, std::string> registered_project_path(const WorkspaceStore& store,
                                                                           std::string_view project_id) {
  auto project = find_project(store, project_id);
  if (!project) return std::unexpected(std::move(project.error()));
  return std::filesystem::path(project->root_path);
}

}  // namespace vorn::desktop
