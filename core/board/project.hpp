// Projects of several Markdown task sources: finding the sources below a
// project root within fixed read limits, the path checks every project-level
// action relies on, and the in-memory adoption of lists that are not yet
// managed task files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/board/column_setup.hpp"
#include "core/error.hpp"
#include "core/taskfile/history.hpp"
#include "core/taskfile/model.hpp"
#include "platform/walk.hpp"

namespace vorn::json {
class Writer;
}

namespace vorn::project {

// The ignore rules of every walk over a project: its own and git's ignore
// files (a parent's too, and outside a repository as well), the repository's
// and the global excludes, hidden entries skipped. Callers choose links,
// order and pruning.
walk::Options project_walk_options();

// ---- Limits -------------------------------------------------------------------

// Bytes read of one source; a file of exactly this size is still read.
inline constexpr std::uint64_t source_read_limit = 2u * 1024 * 1024;
// Bytes read by one discovery (and by one adoption or column write).
inline constexpr std::uint64_t project_read_budget = 16u * 1024 * 1024;
// Walk items (the root, every entry and every walk error) one discovery examines.
inline constexpr std::size_t traversal_limit = 10000;
// Sources one discovery lists.
inline constexpr std::size_t source_limit = 256;
// Bytes read of a Markdown file to look for the `vorn-spec` key in its frontmatter.
inline constexpr std::size_t head_read_limit = 1024;
// Bytes of an unmanaged source shown as its preview.
inline constexpr std::size_t preview_limit = 16384;
// Paths the write-metadata check examines (history blobs not counted).
inline constexpr std::size_t write_metadata_limit = 10000;

// ---- Sources ------------------------------------------------------------------

enum class SourceStatus : std::uint8_t { Managed, Unmanaged, Error };
// "managed", "unmanaged", "error".
std::string_view to_string(SourceStatus status) noexcept;

// What the front end sees of one source.
struct TaskSource {
  std::string path;  // relative to the root, components joined with "/"
  SourceStatus status = SourceStatus::Error;
  bool writable = false;
  std::string preview;  // start of an unmanaged source's text; empty otherwise
  bool preview_truncated = false;
  std::uint64_t loose_candidates = 0;
  bool loose = false;
  std::optional<std::string> error;  // display text of what made the source unusable
  std::string revision;              // content_revision of the bytes read; empty when unread
  std::uint64_t task_count = 0;
  model::CompletionPolicy completion_policy = model::CompletionPolicy::Normal;

  friend bool operator==(const TaskSource&, const TaskSource&) = default;
};

// One discovered source: what the front end sees, plus the text and its parse
// (for an unmanaged source, the parse with the adoption frontmatter added in
// memory). Both are present exactly when the source was read and parsed. The
// parse is shared and never changed (a parse of the same text made lately is
// handed out again); it carries no source facts.
// What a file or folder looked like when it was looked at: a later look
// that finds the same tells that it has not changed since (to the file
// system's timestamp resolution).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `path`, links followed or not; nothing when it cannot be looked at.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path, bool follow_links);

struct Source : TaskSource {
  std::optional<std::string> text;
  std::shared_ptr<const model::Document> document;
  // The file as found just before it was read (root joined with `path`).
  std::optional<FileStamp> stamp;
};

// Writes the source as one JSON object: keys path, status, writable, preview,
// preview_truncated, loose_candidates, loose, error (null when absent),
// revision, task_count, completion_policy ("normal" / "strict").
void write_json(json::Writer& writer, const TaskSource& source);
std::string to_json(const TaskSource& source);

struct Discovery {
  std::vector<Source> sources;        // sorted by path bytes
  std::vector<std::string> warnings;  // in the order they arose
  // Every folder the walk listed (its path as walked, the root joined with
  // the folder's relative path), stamped before it was listed; none for a
  // project opened on one file.
  std::vector<std::pair<std::string, FileStamp>> folders;
};

// Finds and reads the sources of the project at `root` (canonical). With
// `pinned_source` (a file name relative to the root) that one file is the only
// candidate and nothing is walked. Fails only without a root or when the
// root's path passes through a symbolic link; every other problem ends up in a
// source record or a warning.
error::Result<Discovery> discover_sources(const std::optional<std::filesystem::path>& root,
                                          const std::optional<std::string>& pinned_source);

// Reads a regular file of at most `source_read_limit` bytes whose size fits the
// remaining `budget`, lowering the budget by the bytes read. Never blocks on a
// FIFO or device, never reads more than the limit plus one byte, and refuses
// a file that changed size while it was read.
error::Result<std::string> bounded_read(const std::filesystem::path& path, std::uint64_t& budget);

// The canonical path of the regular file `relative` names below `root`,
// reached through no symbolic link.
error::Result<std::filesystem::path> resolve_source(const std::optional<std::filesystem::path>& root,
                                                    std::string_view relative);

// The components of `path` below `root` joined with "/".
error::Result<std::string> relative_source_path(const std::filesystem::path& root,
                                                const std::filesystem::path& path);

// Succeeds when no prefix of the path (made absolute) is a symbolic link.
error::Status reject_symlink_components(const std::filesystem::path& path);

// Succeeds when neither the lock file beside `source` nor the `.vorn` folder
// beside it (with everything inside) is or holds a symbolic link.
error::Status check_write_metadata(const std::filesystem::path& source);

// The write metadata is sound and both the file and its folder carry a write
// permission bit. Never reports why not.
bool is_writable(const std::filesystem::path& source);

// 16 lowercase hexadecimal digits of the FNV-1a 64 hash of the text's bytes.
std::string content_revision(std::string_view text);

// ---- Adoption -------------------------------------------------------------------

// The refusal every project-level operation reports: InvalidTaskLine with `message`.
error::Error invalid(std::string message);

struct Adopted {
  model::Document document;
  // The text needed no frontmatter change and every task carries a stable ID.
  bool already_managed = false;
};

// Parses `text` as a task file, adding the adoption frontmatter (or its
// `vorn-spec` key) in memory when the text lacks it.
error::Result<Adopted> adopt_text(std::string_view text);

// The loose reading of a list: plain bullet items outside the frontmatter and
// outside fenced code become unchecked task items.
std::string loosen(std::string_view text);

// The text of an unmanaged list adopted as a task file: loosened first when
// `loose`, the frontmatter (or its `vorn-spec` key) added, and an ID marker
// " <!--t:{}-->" appended to every task line without a stable ID. The IDs are
// hashes of the given text, the line's offset and a counter, so adopting the
// same text twice gives the same IDs.
error::Result<std::string> backfill_ids(std::string_view text, bool loose);

// What adopting a source would write.
struct AdoptPreview {
  std::string source_path;  // as passed
  std::string base_hash;    // content_revision of the text the preview was made from
  std::vector<history::DiffHunk> diff;  // current text on the left
  std::string proposed;
};

// The candidate headings of a managed source for column setup.
struct ColumnSetupOptions {
  std::string source_path;  // as passed
  std::string base_hash;    // content_revision of the source's text
  std::vector<column_setup::ColumnHeadingOption> headings;
  bool configured = false;  // the frontmatter already lists columns
};

}  // namespace vorn::project

// ---- Project backend --------------------------------------------------------------
// The one object through which the command layer and the task-file watcher reach
// a project's board: the project snapshot (the board of one selected source, or
// of every readable source merged), the board backend of one writable source,
// and board intents routed to their source. Nothing is cached between calls:
// every operation discovers and reads the sources again.

#include <chrono>

#include "core/board/board.hpp"
#include "core/board/intent.hpp"

namespace vorn::project {

// A board column with the source it comes from.
struct ProjectColumn : desktop::DesktopColumn {
  std::string source_path;
  friend bool operator==(const ProjectColumn&, const ProjectColumn&) = default;
};

// A board task with the source it comes from.
struct ProjectTask : desktop::DesktopTask {
  std::string source_path;
  friend bool operator==(const ProjectTask&, const ProjectTask&) = default;
};

struct ProjectTodayBuckets {
  std::vector<ProjectTask> overdue;
  std::vector<ProjectTask> today;
  std::vector<ProjectTask> upcoming;
  std::vector<ProjectTask> next;
  friend bool operator==(const ProjectTodayBuckets&, const ProjectTodayBuckets&) = default;
};

struct ProjectSnapshot {
  std::string project_path;  // the root, lossy UTF-8
  std::string revision;      // 16 hex digits over the selection, the sources and the warnings
  // Strict when any source shown on the board is strict.
  model::CompletionPolicy completion_policy = model::CompletionPolicy::Normal;
  std::vector<ProjectColumn> columns;
  std::vector<ProjectTask> tasks;
  ProjectTodayBuckets today;  // each list the concatenation of the sources' ranked lists
  std::vector<TaskSource> sources;             // every discovered source, in discovery order
  std::optional<std::string> selected_source;  // as requested
  std::vector<std::string> warnings;           // discovery's, then the boards'
  friend bool operator==(const ProjectSnapshot&, const ProjectSnapshot&) = default;
};


// The revision of a project snapshot: FNV-1a 64 over one text rendering the
// selection, every field of every source record and every warning, in order.
std::string project_revision(const std::optional<std::string>& selected,
                             const std::vector<TaskSource>& sources,
                             const std::vector<std::string>& warnings);

// Reads one source again as a loose source: plain list items become tasks. The
// source turns unmanaged (or error), read-only and loose; its text, preview,
// loose candidates and revision stay.
void make_loose(Source& source);

// A source as a write left it: its path and the content revision of its bytes.
struct SourceRevision {
  std::string path;
  std::string revision;
};

// What a board write leaves for the change event its own write sets off: the
// HEAD its board was derived with and the sources as the write left them.
struct WriteEcho {
  // How long after the write its change event may still use it.
  static constexpr std::chrono::seconds window{2};
  desktop::HeadMemoHandle heads;
  std::vector<SourceRevision> sources;
  std::chrono::steady_clock::time_point at;
};

struct ProjectBackend {
  std::optional<std::filesystem::path> root;  // absent while no project is open
  // Set when the project was opened on one task file: its name below `root`.
  std::optional<std::string> pinned_source;
  // Every per-source backend is a copy of this one with its own file path.
  desktop::DesktopBackend backend;
  // How long the project-level writers wait for a file lock.
  std::chrono::nanoseconds lock_timeout = std::chrono::seconds(2);
  // The last board write, until the change event it sets off takes it. Like
  // every field, guarded by the lock the command layer holds the backend with.
  mutable std::optional<WriteEcho> last_write;

  // A backend bound to a file opens the project of that file alone; an unbound
  // one opens no project.
  static ProjectBackend from_backend(desktop::DesktopBackend backend);

  // A copy for one operation: its derives resolve HEAD once per folder.
  ProjectBackend in_one_operation() const;

  // The project's board: of the source `selected` (a path relative to the
  // root) or, without a selection, of every source with a document. Sources
  // named in `loose` are read as loose sources for this snapshot.
  error::Result<ProjectSnapshot> snapshot(const std::optional<std::string>& selected,
                                          const std::vector<std::string>& loose) const;

  // The snapshot a change of the project's files sends (no selection, no
  // loose sources). When the sources are byte for byte those the last board
  // write left, within `WriteEcho::window` of it, the write's HEAD serves
  // again: the board is the one the write derived, found again without
  // asking git. Either way the last write is used up.
  error::Result<ProjectSnapshot> snapshot_after_change() const;

  // A board backend bound to one managed, writable source; without `source`
  // the project must consist of exactly one managed source.
  error::Result<desktop::DesktopBackend> source_backend(const std::optional<std::string>& source) const;

  // Applies the intent to one source and returns the merged board of all
  // sources (no selection, no loose sources).
  error::Result<ProjectSnapshot> mutate(const std::optional<std::string>& source,
                                        const desktop::DesktopIntent& intent) const;

  // The parsed document of one managed source, writable when asked.
  error::Result<model::Document> managed_document(std::string_view source, bool require_writable) const;

  // Adoption of an unmanaged source: the preview writes nothing; apply takes
  // the preview's base hash, rewrites the file under its lock with an "adopt"
  // restore point and returns the board of every source.
  error::Result<AdoptPreview> preview_adopt_with(std::string_view source, bool loose) const;
  error::Result<ProjectSnapshot> apply_adopt_with(std::string_view source, std::string_view base_hash,
                                                  bool loose) const;

  // Column setup of a managed source without columns: the candidate headings,
  // the verified rewrite as a preview, and the same rewrite of the current
  // file written under its lock with a "configure-columns" restore point.
  error::Result<ColumnSetupOptions> column_setup_options(std::string_view source) const;
  error::Result<column_setup::ColumnPreview> preview_columns(std::string_view source,
                                                             const column_setup::ColumnSetupSelection& selection) const;
  error::Result<ProjectSnapshot> apply_columns(std::string_view source, std::string_view base_hash,
                                               const column_setup::ColumnSetupSelection& selection) const;

 private:
  // source_backend over a discovery already made.
  error::Result<desktop::DesktopBackend> source_backend_of(const Discovery& discovery,
                                                           const std::optional<std::string>& source) const;
  // The snapshot of what discovery found, its derives resolving HEAD through `heads`.
  error::Result<ProjectSnapshot> snapshot_of(Discovery discovery, const std::optional<std::string>& selected,
                                             const std::vector<std::string>& loose,
                                             desktop::HeadMemoHandle heads) const;
};

}  // namespace vorn::project
