/*
 * Turns front-end calls about saved notes into work on the reading state and, for triage, on a
 * project source too. Each handler decodes through the Call, returns the recorded rejection if
 * that failed, and otherwise encodes the result. Triage reads the note's text, creates the task,
 * marks the note, then rereads the board and the list for its answer. Creating the task is the
 * turning point: a failure before it rejects the call, while one after it travels inside a
 * successful answer.
 */
#include "desktop/commands/capture.hpp"

#include <filesystem>
#include <utility>

#include "core/board/intent.hpp"
#include "desktop/commands/board.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/payload/capture.hpp"
#include "desktop/preferences.hpp"
#include "desktop/reading/capture.hpp"

namespace vorn::desktop {
namespace fs = std::filesystem;

namespace ops {

// The guard lives until return, so the root that is checked, the source that is bound and the task
// that is created belong to one state of the backend. Success gives the new task's ID.
Outcome<std::string> DesktopOps::triage_note_for(std::string_view text, const std::optional<std::string>& column,
                                                 const std::optional<std::string>& source,
                                                 const std::optional<std::string>& project_path) const {
  auto guard = lock_backend();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const project::ProjectBackend& backend = **guard;
  // Without project_path the check is skipped. With it, a backend that has no root refuses just as
  // a different root does: a call sent for /a/b ends here when the root is now /a/c.
  if (project_path && (!backend.root || !same_path_components(fs::path(*project_path), *backend.root))) {
    return std::unexpected(std::string(kTriageProjectChanged));
  }
  auto bound = backend.source_backend(source);
  if (!bound) return std::unexpected(bound.error().display());
  auto task_id = desktop::CaptureProject(*bound).create_task(text, column);
  if (!task_id) return std::unexpected(task_id.error().display());
  return std::move(*task_id);
}

}  // namespace ops

namespace {

// What a sorted capture is labelled with: the name of the column its task
// went into (the ID when the source no longer names it), else the default.
std::string triage_label(const ops::DesktopOps& ops, const std::optional<std::string>& column,
                         const std::optional<std::string>& source) {
  if (!column) return std::string(reading::kDefaultTriageLabel);
  // A failed read falls through to the raw ID: the task already exists, so a missing label must
  // not fail the call.
  if (auto read = ops.read_source(source)) {
    for (const model::Column& c : read->second.columns) {
      if (c.id == *column) return c.name;
    }
  }
  return *column;
}

}  // namespace

std::expected<std::string, std::string> capture_triage_body(const reading::ReadingState& reading, AppState& app,
                                                            std::string_view id, const std::optional<std::string>& column,
                                                            const std::optional<std::string>& source,
                                                            const std::optional<std::string>& project_path) {
  auto text = reading::capture_note_text(reading, id);
  if (!text) return std::unexpected(std::move(text.error()));
  const ops::DesktopOps ops(app);
  // The backend guard is released when this returns, before ops is used again for the label and
  // the snapshot.
  auto task_id = ops.triage_note_for(*text, column, source, project_path);
  if (!task_id) return std::unexpected(std::move(task_id.error()));

  payload::TriageOutcome outcome{std::move(*task_id), std::nullopt};
  const std::string label = triage_label(ops, column, source);
  // Marking comes after creation, so a failure between the two leaves a note still waiting rather
  // than a sorted note without a task.
  if (auto marked = reading::mark_note_triaged(reading, id, label); !marked) {
    outcome.retained_message = std::move(marked.error());
  }
  // The task exists now: neither of the reads below rejects the command.
  const SnapshotState snapshot = ops.snapshot_value();
  // Handed to the encoder without a check, so a failed listing does not turn into a rejection.
  const auto captures = reading::capture_notes(reading);
  return payload::encode_capture_triage(outcome, snapshot, captures);
}

namespace {

Answer capture_list_command(Call& call) {
  auto* state = call.state<reading::ReadingState>();
  if (call.failed()) return call.rejection();
  auto notes = reading::capture_notes(*state);
  if (!notes) return failure(std::move(notes.error()));
  return payload::encode_capture_list(*notes);
}

Answer capture_append_command(Call& call) {
  auto* state = call.state<reading::ReadingState>();
  auto text = call.required<std::string>("text");
  if (call.failed()) return call.rejection();
  auto appended = reading::capture_append_note(*state, text);
  if (!appended) return failure(std::move(appended.error()));
  return payload::encode_capture_appended(appended->first, appended->second);
}

Answer capture_delete_command(Call& call) {
  auto* state = call.state<reading::ReadingState>();
  auto id = call.required<std::string>("id");
  if (call.failed()) return call.rejection();
  auto notes = reading::capture_delete_note(*state, id);
  if (!notes) return failure(std::move(notes.error()));
  return payload::encode_capture_list(*notes);
}

Answer capture_triage_command(Call& call) {
  // The field names tell the two states apart in the failure text, which would otherwise say
  // `state` for both.
  auto* reading = call.state<reading::ReadingState>("reading");
  auto* app = call.state<AppState>("app");
  auto id = call.required<std::string>("id");
  auto column = call.optional<std::string>("column");
  // Both paths use PathForm::Any: a relative one passes, but one holding a NUL character is
  // refused before a task is created.
  auto source = call.optional_path("sourcePath");
  auto project_path = call.optional_path("projectPath");
  if (call.failed()) return call.rejection();
  return capture_triage_body(*reading, *app, id, column, source, project_path);
}

Answer capture_migrate_inbox_command(Call& call) {
  auto* state = call.state<reading::ReadingState>();
  if (call.failed()) return call.rejection();
  auto migration = reading::migrate_capture_inbox(*state);
  if (!migration) return failure(std::move(migration.error()));
  return payload::encode_capture_migration(*migration);
}

}  // namespace

// Registered with add, so these commands run on the calling thread and have answered when dispatch
// returns.
void register_capture_commands(CommandTable& table) {
  table.add("capture_list", capture_list_command);
  table.add("capture_append", capture_append_command);
  table.add("capture_delete", capture_delete_command);
  table.add("capture_triage", capture_triage_command);
  table.add("capture_migrate_inbox", capture_migrate_inbox_command);
}

}  // namespace vorn::desktop
