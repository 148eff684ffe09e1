/*
 * Offers two preview-then-apply flows on the project backend: adopting a source, and setting up
 * its columns. The commands decode their arguments, call DesktopOps, and encode a preview, the
 * column options or the resulting board. Each DesktopOps method holds the backend lock for its
 * whole backend call. No choice is remembered here between the two steps, so apply receives them
 * again together with a base hash. The column methods need an expected project to get the lock,
 * while adoption compares projects only when a path is given.
 */
#include "desktop/commands/sources.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "desktop/commands/board.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/payload/board_intent.hpp"
#include "desktop/payload/sources.hpp"
#include "desktop/preferences.hpp"

namespace vorn::desktop {
namespace fs = std::filesystem;

namespace ops {
namespace {

// Replaces the backend's error object with its display text, the form the commands pass to
// failure. The result is taken by value so that a preview or snapshot can be moved out instead of
// copied.
template <class T>
Outcome<T> displayed(error::Result<T> result) {
  if (!result) return std::unexpected(result.error().display());
  return std::move(*result);
}

}  // namespace

// The guard lives until the return value is built, so no other holder of the lock can change the
// backend during the preview.
Outcome<project::AdoptPreview> DesktopOps::preview_adopt_with(std::string_view source, bool loose) const {
  auto guard = lock_backend();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return displayed((**guard).preview_adopt_with(source, loose));
}

Outcome<project::ProjectSnapshot> DesktopOps::apply_adopt_for(std::string_view source, std::string_view base_hash,
                                                              const std::optional<std::string>& project_path,
                                                              bool loose) const {
  auto guard = lock_backend();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const project::ProjectBackend& backend = **guard;
  // Without a project_path there is nothing to compare. With one, the open project has to match:
  // for /a/b the root /a/b goes on, while /a/c or no open project is refused. The missing root is
  // tested first because the comparison dereferences it.
  if (project_path && (!backend.root || !same_path_components(fs::path(*project_path), *backend.root))) {
    return std::unexpected(std::string(kAdoptProjectChanged));
  }
  // Runs under the same guard as the comparison, so no other lock holder can change the project
  // between the check and the adoption.
  return displayed(backend.apply_adopt_with(source, base_hash, loose));
}

Outcome<project::ColumnSetupOptions> DesktopOps::column_setup_options(std::string_view source,
                                                                      std::string_view expected_project) const {
  // The expected project is settled while taking the lock, so a refusal ends the call before the
  // source is looked at, and the guard then covers the backend call.
  auto guard = lock_expected_project(expected_project);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return displayed((**guard).column_setup_options(source));
}

Outcome<column_setup::ColumnPreview> DesktopOps::preview_columns(std::string_view source,
                                                                 const column_setup::ColumnSetupSelection& selection,
                                                                 std::string_view expected_project) const {
  auto guard = lock_expected_project(expected_project);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return displayed((**guard).preview_columns(source, selection));
}

// Takes the whole selection again, plus a base_hash that the preview has no parameter for, because
// this class keeps nothing from the preview call.
Outcome<project::ProjectSnapshot> DesktopOps::apply_columns(std::string_view source, std::string_view base_hash,
                                                            const column_setup::ColumnSetupSelection& selection,
                                                            std::string_view expected_project) const {
  auto guard = lock_expected_project(expected_project);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return displayed((**guard).apply_columns(source, base_hash, selection));
}

}  // namespace ops

namespace {

Answer preview_adopt_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto source = call.path("sourcePath");
  auto loose = call.optional<bool>("loose");
  if (call.failed()) return call.rejection();
  // An absent loose counts as false. The apply command uses the same default, so a preview and an
  // apply that both omit it agree.
  auto preview = ops::DesktopOps(*state).preview_adopt_with(source, loose.value_or(false));
  if (!preview) return failure(std::move(preview.error()));
  return payload::encode_adopt_preview(*preview);
}

Answer apply_adopt_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto source = call.path("sourcePath");
  auto base_hash = call.required<std::string>("baseHash");
  // Optional, unlike expectedProjectPath in the column commands; when it is absent, the adoption
  // goes to whichever project is open.
  auto project_path = call.optional_path("projectPath");
  auto loose = call.optional<bool>("loose");
  if (call.failed()) return call.rejection();
  auto board = ops::DesktopOps(*state).apply_adopt_for(source, base_hash, project_path, loose.value_or(false));
  if (!board) return failure(std::move(board.error()));
  return encode_snapshot(*board);
}

Answer column_setup_options_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto source = call.path("sourcePath");
  auto expected = call.path("expectedProjectPath");
  if (call.failed()) return call.rejection();
  auto options = ops::DesktopOps(*state).column_setup_options(source, expected);
  if (!options) return failure(std::move(options.error()));
  return payload::encode_column_options(*options);
}

Answer preview_columns_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto source = call.path("sourcePath");
  // The apply command decodes its selection with the same reader, so one payload can be sent to
  // both.
  auto selection = call.required_with("selection", payload::read_column_setup_selection);
  auto expected = call.path("expectedProjectPath");
  if (call.failed()) return call.rejection();
  auto preview = ops::DesktopOps(*state).preview_columns(source, selection, expected);
  if (!preview) return failure(std::move(preview.error()));
  return payload::encode_column_preview(*preview);
}

Answer apply_columns_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto source = call.path("sourcePath");
  auto base_hash = call.required<std::string>("baseHash");
  auto selection = call.required_with("selection", payload::read_column_setup_selection);
  auto expected = call.path("expectedProjectPath");
  if (call.failed()) return call.rejection();
  auto board = ops::DesktopOps(*state).apply_columns(source, base_hash, selection, expected);
  if (!board) return failure(std::move(board.error()));
  // Success answers with the board snapshot the backend returned, encoded as for apply_adopt, so
  // the caller needs no second request to get the board.
  return encode_snapshot(*board);
}

}  // namespace

void register_source_commands(CommandTable& table) {
  table.add("preview_adopt", preview_adopt_command);
  table.add("apply_adopt", apply_adopt_command);
  table.add("column_setup_options", column_setup_options_command);
  table.add("preview_columns", preview_columns_command);
  table.add("apply_columns", apply_columns_command);
}

}  // namespace vorn::desktop
