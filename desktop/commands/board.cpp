/*
 * Turns the board commands into calls on the one project backend. A command reads its arguments,
 * stops if the Call has failed, then runs a DesktopOps method or a sequence and encodes the result
 * or passes on the error text. The DesktopOps methods reach the backend through lock_backend and
 * work on the root and pinned source that open_project stores there. open_and_watch lets that lock
 * go before it starts the watcher and saves the preferences, and create_vorn_md ends in the same
 * sequence.
 */
#include "desktop/commands/board.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "core/taskfile/parse.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/payload/board_intent.hpp"
#include "desktop/preferences.hpp"
#include "desktop/watch.hpp"

namespace vorn::desktop {
namespace fs = std::filesystem;

bool is_task_file_name(std::string_view lowered) noexcept {
  return lowered == "vorn" || lowered == "vorn.md" || lowered == "vorn.txt";
}

namespace ops {
namespace {

std::unexpected<std::string> reject(const error::Error& e) { return std::unexpected(e.display()); }
std::unexpected<std::string> reject(std::string_view text) { return std::unexpected(std::string(text)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
    // through intact. 'V' is 86, and 86 - 65 + 97 gives 118, 'v'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Outcome<project::ProjectSnapshot> displayed(error::Result<project::ProjectSnapshot> r) {
  if (!r) return reject(r.error());
  return std::move(*r);
}

}  // namespace

// ---- DesktopOps -------------------------------------------------------------------------------

Outcome<BackendGuard> DesktopOps::lock_backend() const {
  auto guard = state_->project->lock();
  // The guard is empty when the lock is poisoned; callers pass this text on without touching the
  // backend.
  if (!guard) return reject(kBackendPoisoned);
  return std::move(*guard);
}

Outcome<project::ProjectSnapshot> DesktopOps::open_project(std::string_view path_text) const {
  auto guard = lock_backend();
  if (!guard) return std::unexpected(std::move(guard.error()));
  project::ProjectBackend& backend = **guard;
  const fs::path path(path_text);

  struct stat link {};
  // lstat has to come before canonical, which resolves links: afterwards a selected link could no
  // longer be told from its target. Only the last component is tested, so a link among the parent
  // folders is resolved below.
  if (::lstat(path.c_str(), &link) != 0) return reject(error::io_error(path, errno));
  if (S_ISLNK(link.st_mode)) return reject(project::invalid("selected project path must not be a symlink"));

  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return reject(error::io_error(path, ec.value()));

  struct stat meta {};
  const bool have_meta = ::stat(canonical.c_str(), &meta) == 0;
  if (have_meta && S_ISDIR(meta.st_mode)) {
    backend.root = canonical;
    // Without the reset, a file pinned by an earlier open would stay selected in the newly opened
    // folder.
    backend.pinned_source.reset();
  } else {
    if (!have_meta || !S_ISREG(meta.st_mode))
      return reject(project::invalid("project must be a directory or regular file"));
    const std::string name = canonical.filename().native();
    if (name.empty() || !text::is_valid_utf8(name)) return reject(project::invalid("invalid source filename"));
    // "VORN.MD" lower-cases to "vorn.md" and skips the trial parse, so a task file with broken
    // content can still be opened. A file such as "notes.md" must parse first, and is read within
    // a budget of 2 * 1024 * 1024 + 1 = 2097153 bytes.
    if (!is_task_file_name(ascii_lower(name))) {
      std::uint64_t budget = kOpenReadBudget;
      auto content = project::bounded_read(canonical, budget);
      if (!content) return reject(content.error());
      if (auto parsed = parse::parse_inner(std::move(*content)); !parsed) return reject(parsed.error());
    }
    if (!canonical.has_parent_path() || canonical.parent_path() == canonical)
      return reject(project::invalid("missing parent"));
    // Opening "/work/notes.md" sets the root to "/work" and pins "notes.md". Both are assigned
    // only after every check has passed, so a refused path leaves the previously open project in
    // place.
    backend.root = canonical.parent_path();
    backend.pinned_source = name;
  }
  // The guard is still held here, so the board is derived from the root and selection just set,
  // not from those of a concurrent open.
  return displayed(backend.snapshot(std::nullopt, {}));
}

Outcome<project::ProjectSnapshot> DesktopOps::snapshot() const {
  auto guard = lock_backend();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return displayed((**guard).snapshot(std::nullopt, {}));
}

Outcome<project::ProjectSnapshot> DesktopOps::project_snapshot_loose(const std::optional<std::string>& source,
                                                                     const std::vector<std::string>& loose) const {
  auto guard = lock_backend();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return displayed((**guard).snapshot(source, loose));
}

Outcome<project::ProjectSnapshot> DesktopOps::project_mutate_for(const std::optional<std::string>& source,
                                                                 const DesktopIntent& intent,
                                                                 const std::optional<std::string>& project_path) const {
  auto guard = lock_backend();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const project::ProjectBackend& backend = **guard;
  if (project_path) {
    // The check and the write share one hold of the lock, so no other open can switch the root
    // between them. With no project open, a given path is refused too; without a path, the write
    // goes to whatever root is open.
    if (!backend.root || !same_path_components(fs::path(*project_path), *backend.root)) return reject(kProjectChanged);
  }
  return displayed(backend.mutate(source, intent));
}

SnapshotState DesktopOps::snapshot_value() const { return SnapshotState::from(snapshot()); }

Outcome<fs::path> DesktopOps::resolve_source_path(const std::optional<std::string>& source) const {
  auto guard = lock_backend();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto bound = (**guard).source_backend(source);
  if (!bound) return reject(bound.error());
  if (!bound->path) return reject(kNoProjectOpen);
  return *bound->path;
}

Outcome<std::pair<fs::path, model::Document>> DesktopOps::read_source(const std::optional<std::string>& source) const {
  auto path = resolve_source_path(source);
  if (!path) return std::unexpected(std::move(path.error()));
  // The lock was released when resolve_source_path returned, so a slow parse does not hold up
  // other operations. The path stays the one resolved, even if another project is opened
  // meanwhile.
  auto document = parse::parse_file(*path);
  if (!document) return reject(document.error());
  return std::pair<fs::path, model::Document>(std::move(*path), std::move(*document));
}

Outcome<BackendGuard> DesktopOps::lock_expected_project(std::string_view expected) const {
  auto guard = lock_backend();
  if (!guard) return guard;
  const auto& root = (**guard).root;
  // The text is compared byte for byte, so "/work/app/" does not match the root "/work/app". A
  // root that is not valid UTF-8 is refused whatever was expected.
  if (!root || !text::is_valid_utf8(root->native()) || root->native() != expected) return reject(kColumnProjectChanged);
  // The lock moves to the caller with the guard, so the comparison holds for as long as the caller
  // keeps it.
  return guard;
}

// ---- Sequences ----------------------------------------------------------------------------------

Outcome<project::ProjectSnapshot> open_and_watch(const AppLink& app, AppState& state, std::string_view path) {
  // The guard lives inside open_project and is gone when the call returns; the snapshot is a
  // separate value that needs no lock.
  auto snapshot = DesktopOps(state).open_project(path);
  if (!snapshot) return snapshot;
  // The backend lock is released here: the watcher's callback takes it.
  const fs::path root(snapshot->project_path);
  // A starter placed in the state takes precedence over the real watcher.
  auto started = state.start_watcher ? state.start_watcher(app, state, root) : watch::start_watcher(app, state, root);
  if (!started) return std::unexpected(std::move(started.error()));
  // Reached only when both the open and the watcher succeeded, so a failed attempt does not
  // replace the remembered project.
  save_preferences(state.preferences_path, fs::path(snapshot->project_path));
  return snapshot;
}

Outcome<project::ProjectSnapshot> create_vorn_md(const AppLink& app, AppState& state, std::string_view dir) {
  const fs::path target = fs::path(dir) / "VORN.md";
  // Created exclusively: whatever exists at the target, a dangling link
  // included, is left alone, and no check-then-write race can overwrite it.
  fsio::Fd fd(fsio::open_retry(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EEXIST) return reject(kVornMdExists);
    return std::unexpected(std::string(kVornMdCannotCreate) + error::os_error_text(errno));
  }
  int write_error = fsio::write_all(fd.get(), kVornMdTemplate);
  // The close runs even after a failed write, but its error counts only when the write succeeded:
  // a write that ended in ENOSPC keeps that code, while an error first reported on closing is not
  // lost.
  if (const int close_error = fd.close(); write_error == 0) write_error = close_error;
  if (write_error != 0) {
    // A partial template would block every retry with the "already exists"
    // refusal: the file this call created goes again.
    ::unlink(target.c_str());
    return std::unexpected(std::string(kVornMdCannotCreate) + error::os_error_text(write_error));
  }
  // From here the new file stays, even if opening or watching the folder fails; a retry is then
  // refused because VORN.md exists, and the folder is opened with open_project instead.
  return open_and_watch(app, state, dir);
}

Outcome<DesktopStatus> desktop_status(AppState& state) {
  auto guard = state.status.lock();
  if (!guard) return reject(kStatusPoisoned);
  // The copy is made while the guard is held, so the caller gets a consistent status and no
  // reference into the locked state.
  return **guard;
}

}  // namespace ops

// ---- Commands ----------------------------------------------------------------------------------------

namespace {

Answer snapshot_answer(ops::Outcome<project::ProjectSnapshot> outcome) {
  if (!outcome) return failure(std::move(outcome.error()));
  return encode_snapshot(*outcome);
}

Answer open_project_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto path = call.path("path", PathForm::Absolute);
  // The reads above record their failures in the Call, so one test covers them all. It must
  // precede the operation, which dereferences the state and uses the path.
  if (call.failed()) return call.rejection();
  return snapshot_answer(ops::open_and_watch(call.app(), *state, path));
}

Answer create_vorn_md_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto dir = call.path("dir", PathForm::Absolute);
  if (call.failed()) return call.rejection();
  return snapshot_answer(ops::create_vorn_md(call.app(), *state, dir));
}

Answer snapshot_command(Call& call) {
  AppState* state = call.state<AppState>();
  if (call.failed()) return call.rejection();
  return snapshot_answer(ops::DesktopOps(*state).snapshot());
}

Answer mutate_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto intent = call.required_with("intent", payload::read_intent);
  if (call.failed()) return call.rejection();
  // Neither a source nor a project path is passed, so the project guard does not apply to this
  // command; project_mutate is the form that accepts both.
  return snapshot_answer(ops::DesktopOps(*state).project_mutate_for(std::nullopt, intent, std::nullopt));
}

Answer project_snapshot_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto source = call.optional_path("sourcePath");
  auto loose = call.optional_paths("looseSources");
  if (call.failed()) return call.rejection();
  // A missing looseSources is treated as an empty list, while a missing sourcePath stays nullopt
  // and reaches the backend as no selection.
  return snapshot_answer(ops::DesktopOps(*state).project_snapshot_loose(source, loose.value_or(std::vector<std::string>{})));
}

Answer project_mutate_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto source = call.optional_path("sourcePath");
  auto intent = call.required_with("intent", payload::read_intent);
  auto project_path = call.optional_path("projectPath");
  if (call.failed()) return call.rejection();
  return snapshot_answer(ops::DesktopOps(*state).project_mutate_for(source, intent, project_path));
}

Answer desktop_status_command(Call& call) {
  AppState* state = call.state<AppState>();
  if (call.failed()) return call.rejection();
  auto status = ops::desktop_status(*state);
  if (!status) return failure(std::move(status.error()));
  return encode_desktop_status(*status);
}

}  // namespace

// The names are what callers use to reach the handlers. Each is added with add, not add_async, and
// its handler returns the finished Answer itself.
void register_board_commands(CommandTable& table) {
  table.add("open_project", open_project_command);
  table.add("create_vorn_md", create_vorn_md_command);
  table.add("snapshot", snapshot_command);
  table.add("mutate", mutate_command);
  table.add("project_snapshot", project_snapshot_command);
  table.add("project_mutate", project_mutate_command);
  table.add("desktop_status", desktop_status_command);
}

}  // namespace vorn::desktop
