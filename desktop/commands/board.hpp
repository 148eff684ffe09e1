// The desktop facade over the project backend, and the board commands built on
// it. Every board operation goes through ops::DesktopOps, which
//   - serialises access to the one project backend behind the backend lock
//     (taken first, before any advisory file lock of the core, and held across
//     the whole core call);
//   - adds the desktop's rules: which paths may be opened as a project, and
//     the project-path guards that refuse a write while the front end still
//     shows another project;
//   - turns every core error into its display text, the text the command
//     rejects with.
// A lock whose holder ended by an exception stays poisoned for the life of the
// process; every later operation then fails with "desktop backend lock is
// poisoned".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agents/contract.hpp"
#include "core/agents/prompt.hpp"
#include "core/board/intent.hpp"
#include "core/board/project.hpp"
#include "core/taskfile/model.hpp"
#include "desktop/app_state.hpp"
#include "desktop/payload/board_snapshot.hpp"
#include "desktop/payload/sources.hpp"

namespace vorn::desktop {

class CommandTable;

// True for exactly "vorn", "vorn.md" and "vorn.txt"; the caller lower-cases
// the name in ASCII first.
bool is_task_file_name(std::string_view lowered) noexcept;

// Adds open_project, create_vorn_md, snapshot, mutate, project_snapshot,
// project_mutate and desktop_status.
void register_board_commands(CommandTable& table);

namespace ops {

template <class T>
using Outcome = std::expected<T, std::string>;

using BackendGuard = ProjectMutex::Guard;

inline constexpr std::string_view kBackendPoisoned = "desktop backend lock is poisoned";
inline constexpr std::string_view kStatusPoisoned = "desktop status lock is poisoned";
inline constexpr std::string_view kProjectChanged = "project changed before this write; reload and retry";
inline constexpr std::string_view kColumnProjectChanged =
    "project changed before column setup; review the current source again";
inline constexpr std::string_view kNoProjectOpen = "no project is open";
inline constexpr std::string_view kVornMdExists =
    "该目录已有 VORN.md：直接选择这个项目即可；要接管现有清单请用 `vorn init --adopt`。";
// Followed by the system's error text.
inline constexpr std::string_view kVornMdCannotCreate = "VORN.md 无法创建：";
// Read budget of a file opened as a project that is not named like a task file.
inline constexpr std::uint64_t kOpenReadBudget = 2u * 1024 * 1024 + 1;
// What create_vorn_md writes: three columns and one heading for each.
inline constexpr std::string_view kVornMdTemplate =
    "---\nvorn-spec: 1\ncolumns:\n  - {id: vorn, name: Vorn}\n  - {id: doing, name: Doing}\n"
    "  - {id: done, name: Done, type: done}\n---\n\n# Project tasks\n\n## Vorn\n\n## Doing\n\n## Done\n";

// Results of the AI feed operations (commands/ai.hpp).
struct AiListing;
struct AiToTask;
// Result of the repository scan (commands/scan.hpp).
struct ScanRepositoryResult;

// The facade. Holds nothing but the borrowed state; arguments are only read.
class DesktopOps {
 public:
  explicit DesktopOps(AppState& state) noexcept : state_(&state) {}

  // The held backend lock, released when the guard goes.
  Outcome<BackendGuard> lock_backend() const;

  // Opens a folder, or the folder of a task file with that file selected, and
  // derives its board. Refuses a symbolic link, anything but a folder or a
  // regular file, and a file that is neither named like a task file nor
  // parses as one. Once root and selection are set they stay set, even when
  // deriving the board then fails.
  Outcome<project::ProjectSnapshot> open_project(std::string_view path) const;
  // The board of every source (no selection, nothing loose).
  Outcome<project::ProjectSnapshot> snapshot() const;
  Outcome<project::ProjectSnapshot> project_snapshot_loose(const std::optional<std::string>& source,
                                                           const std::vector<std::string>& loose) const;
  // Applies the intent to a source. With `project_path`, refuses unless it is
  // the open root (compared component by component).
  Outcome<project::ProjectSnapshot> project_mutate_for(const std::optional<std::string>& source,
                                                       const DesktopIntent& intent,
                                                       const std::optional<std::string>& project_path) const;
  // As snapshot(), as a SnapshotState; never fails.
  SnapshotState snapshot_value() const;
  // The task file a source resolves to; the lock is held only while resolving.
  Outcome<std::filesystem::path> resolve_source_path(const std::optional<std::string>& source) const;
  // The path and the parsed document of a source, read without the lock.
  Outcome<std::pair<std::filesystem::path, model::Document>> read_source(
      const std::optional<std::string>& source) const;
  // The backend lock, held only when the open root's text is `expected` byte for byte.
  Outcome<BackendGuard> lock_expected_project(std::string_view expected) const;

  // The AI feed (commands/ai.cpp): every record below `workspace`, hidden and
  // handled ones included; a record turned into a task of a source.
  Outcome<AiListing> ai_list(const std::optional<std::string>& workspace) const;
  Outcome<AiToTask> ai_to_task(std::string_view source, std::string_view session,
                               const std::optional<std::string>& column,
                               const std::optional<std::string>& source_path,
                               const std::optional<std::string>& project_path) const;
  // Reviews (commands/review.cpp): the open project's contract findings; an
  // agent's alignment reply judged against a source's tasks.
  Outcome<contract::ContractReport> contract_check() const;
  Outcome<prompt::AlignmentReviewReport> alignment_review_source(std::string_view raw,
                                                                 const std::optional<std::string>& source) const;

  // Adoption and column setup (commands/sources.cpp): previews write
  // nothing; the applies carry the preview's base hash and return the board.
  Outcome<project::AdoptPreview> preview_adopt_with(std::string_view source, bool loose) const;
  Outcome<project::ProjectSnapshot> apply_adopt_for(std::string_view source, std::string_view base_hash,
                                                    const std::optional<std::string>& project_path,
                                                    bool loose) const;
  Outcome<project::ColumnSetupOptions> column_setup_options(std::string_view source,
                                                            std::string_view expected_project) const;
  Outcome<column_setup::ColumnPreview> preview_columns(std::string_view source,
                                                       const column_setup::ColumnSetupSelection& selection,
                                                       std::string_view expected_project) const;
  Outcome<project::ProjectSnapshot> apply_columns(std::string_view source, std::string_view base_hash,
                                                  const column_setup::ColumnSetupSelection& selection,
                                                  std::string_view expected_project) const;
  // History and whole-file rewrites (commands/history.cpp).
  Outcome<std::vector<history::HistoryEntry>> history_list_source(const std::optional<std::string>& source) const;
  Outcome<payload::RewritePreview> history_preview_source(std::uint64_t version,
                                                          const std::optional<std::string>& source) const;
  Outcome<project::ProjectSnapshot> apply_rewrite_for(std::string_view proposed, std::string_view base_hash,
                                                      std::string_view op, const std::optional<std::string>& source,
                                                      const std::optional<std::string>& project_path) const;

  // The repository scan (commands/scan.cpp): the findings below the open root
  // that the source does not hold yet and, with `import_into`, the preview of
  // the source with them as new tasks. The walk runs without the lock.
  Outcome<ScanRepositoryResult> scan_repository_source(bool markdown, bool comments,
                                                       const std::optional<std::string>& import_into,
                                                       const std::optional<std::string>& source) const;
  // A capture turned into a task of a source (commands/capture.cpp): the new
  // task's stable ID. With `project_path`, refuses unless it is the open root.
  Outcome<std::string> triage_note_for(std::string_view text, const std::optional<std::string>& column,
                                       const std::optional<std::string>& source,
                                       const std::optional<std::string>& project_path) const;

  AppState& state() const noexcept { return *state_; }

 private:
  AppState* state_;
};

// The opening sequence: open the project, start its task-file watcher (which
// replaces the previous one; the project lock is not held), remember it in
// desktop.json (failures ignored), and give the board.
Outcome<project::ProjectSnapshot> open_and_watch(const AppLink& app, AppState& state, std::string_view path);

// Creates `dir`/VORN.md from the template (refused when anything exists
// there) and opens `dir` as a project.
Outcome<project::ProjectSnapshot> create_vorn_md(const AppLink& app, AppState& state, std::string_view dir);

// A copy of the desktop status.
Outcome<DesktopStatus> desktop_status(AppState& state);

}  // namespace ops
}  // namespace vorn::desktop
