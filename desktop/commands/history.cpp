/*
 * Lists the restore points of a task file, previews one against the current text and writes a
 * whole new text back. Each command decodes its arguments, stops if the call has failed and hands
 * over to a DesktopOps method. A preview carries the base_hash of the text it was compared with;
 * apply_rewrite has to bring that hash back, and rewrite_file compares it with the file as read
 * under the lock. A file whose text changed in between is therefore refused instead of
 * overwritten.
 */
#include "desktop/commands/history.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/siphash.hpp"
#include "core/taskfile/history.hpp"
#include "core/taskfile/lock.hpp"
#include "core/taskfile/parse.hpp"
#include "core/taskfile/write_file.hpp"
#include "desktop/commands/board.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/payload/sources.hpp"
#include "desktop/preferences.hpp"

namespace vorn::desktop {
namespace fs = std::filesystem;

namespace ops {
namespace {

constexpr std::chrono::seconds kRewriteLockTimeout{2};

std::unexpected<std::string> reject(const error::Error& e) { return std::unexpected(e.display()); }

// Steps under the file's advisory lock: the base-hash check, the restore
// point and the replace. Nothing is written when the proposed text equals
// the current one.
error::Status rewrite_file(const fs::path& path, std::string_view proposed, std::string_view expected_hash,
                           std::string_view op) {
  // The guard lives until the function returns, so the read, the checks, the restore point, the
  // replace and the final read all happen under one lock.
  auto guard = lock::LockedWriter(path, kRewriteLockTimeout).lock();
  if (!guard) return error::fail(std::move(guard.error()));
  auto current = parse::parse_file(path);
  if (!current) return error::fail(std::move(current.error()));
  // The hash is taken from the text just read under the lock, not from an earlier read, so a
  // change made between preview and apply shows up here as an OptimisticLock error.
  if (base_hash(current->text) != expected_hash) return error::fail(error::Error::simple(error::Kind::OptimisticLock));
  // Comes after the hash check, so a stale preview is refused even when its proposed text happens
  // to match the file.
  if (proposed == current->text) return {};
  // The proposed text must parse as a task file before anything is touched; the parsed result
  // itself is dropped, as only success matters.
  if (auto parsed = parse::parse_inner(std::string(proposed)); !parsed) return error::fail(std::move(parsed.error()));
  // Refused before the restore point, so a refused write leaves nothing behind.
  if (auto fits = write::check_task_file_size(proposed); !fits) return fits;
  const write::OptimisticLock optimistic(*current);
  // Validated once before the restore point and again after it. The lock is advisory, so a program
  // that ignores it can still change the file while the snapshot is being made.
  if (auto valid = optimistic.validate(); !valid) return valid;
  auto restore = history::snapshot(history::History{history::history_dir(path)}, path, op);
  if (!restore) return error::fail(std::move(restore.error()));
  if (auto valid = optimistic.validate(); !valid) return valid;
  if (!current->source) return error::fail(error::Error::simple(error::Kind::OptimisticLock));
  if (auto written = write::replace_task_file(*current->source, proposed); !written) return written;
  // Reads the file back to confirm that it parses from disk. A failure here is returned as an
  // error although the replace has already happened; the restore point taken above still holds the
  // earlier text.
  if (auto reread = parse::parse_file(path); !reread) return error::fail(std::move(reread.error()));
  return {};
}

}  // namespace

std::string base_hash(std::string_view text) {
  base::SipHasher13 hasher(0, 0);
  hasher.write(text);
  hasher.write("\xFF");
  // Zero-padded to a fixed width, so a hash value of 0x1a gives "000000000000001a". rewrite_file
  // compares the digits as plain strings, so an upper-case or unpadded hash would never match.
  return fmt::format("{:016x}", hasher.finish());
}

// A source that cannot be resolved is an error, but restore points that cannot be read give an
// empty list, so the caller cannot tell that case from a file without history.
Outcome<std::vector<history::HistoryEntry>> DesktopOps::history_list_source(
    const std::optional<std::string>& source) const {
  auto path = resolve_source_path(source);
  if (!path) return std::unexpected(std::move(path.error()));
  auto entries = history::History{history::history_dir(*path)}.entries_for(*path);
  if (!entries) return std::vector<history::HistoryEntry>{};
  // entries_for's order is turned round here, in place, to put the newest entry first.
  std::reverse(entries->begin(), entries->end());
  return std::move(*entries);
}

Outcome<payload::RewritePreview> DesktopOps::history_preview_source(std::uint64_t version,
                                                                    const std::optional<std::string>& source) const {
  auto read = read_source(source);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto& [path, document] = *read;
  auto stored = history::History{history::history_dir(path)}.read_for(path, version);
  if (!stored) return reject(stored.error());
  auto diff = history::diff_lines(*stored, document.text);
  if (!diff) return reject(diff.error());
  // The hash is that of the current file, not of the stored text, because it is the current file
  // that must be unchanged when the stored text comes back as the proposed one. The diff is made
  // before the stored text is moved into the result.
  return payload::RewritePreview{std::move(*diff), std::move(*stored), base_hash(document.text)};
}

Outcome<project::ProjectSnapshot> DesktopOps::apply_rewrite_for(std::string_view proposed, std::string_view hash,
                                                                std::string_view op,
                                                                const std::optional<std::string>& source,
                                                                const std::optional<std::string>& project_path) const {
  // The backend guard is held to the end, so the project check, the write and the new board all
  // use the same backend.
  auto guard = lock_backend();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const project::ProjectBackend& backend = **guard;
  // Without a project path the check is skipped. With one, it must name the root of the open
  // project; having no open project counts as a change too.
  if (project_path && (!backend.root || !same_path_components(fs::path(*project_path), *backend.root))) {
    return std::unexpected(std::string(kRewriteProjectChanged));
  }
  auto bound = backend.source_backend(source);
  if (!bound) return reject(bound.error());
  if (!bound->path) return std::unexpected(std::string(kNoSourceSelected));
  // An error from rewrite_file ends the call here, so a board is built only after the file was
  // written or already held the proposed text.
  if (auto written = rewrite_file(*bound->path, proposed, hash, op); !written) return reject(written.error());
  // The file is written now; a board that cannot be built is still the answer.
  auto board = backend.snapshot(std::nullopt, {});
  if (!board) return reject(board.error());
  return std::move(*board);
}

}  // namespace ops

namespace {

Answer history_list_command(Call& call) {
  // The state pointer is dereferenced only after call.failed() has been checked below; the other
  // two commands keep the same order.
  AppState* state = call.state<AppState>();
  auto source = call.optional_path("sourcePath");
  if (call.failed()) return call.rejection();
  auto entries = ops::DesktopOps(*state).history_list_source(source);
  if (!entries) return failure(std::move(entries.error()));
  return payload::encode_history_entries(*entries);
}

Answer history_preview_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto version = call.required<std::uint64_t>("version");
  auto source = call.optional_path("sourcePath");
  if (call.failed()) return call.rejection();
  auto preview = ops::DesktopOps(*state).history_preview_source(version, source);
  if (!preview) return failure(std::move(preview.error()));
  return payload::encode_rewrite_preview(*preview);
}

Answer apply_rewrite_command(Call& call) {
  AppState* state = call.state<AppState>();
  // The text, the hash and the op label are required, while the source and project paths are
  // optional. A failed decode of any of them stops the command before the backend is locked.
  auto proposed = call.required<std::string>("proposed");
  auto hash = call.required<std::string>("baseHash");
  auto op = call.required<std::string>("op");
  auto source = call.optional_path("sourcePath");
  auto project_path = call.optional_path("projectPath");
  if (call.failed()) return call.rejection();
  auto board = ops::DesktopOps(*state).apply_rewrite_for(proposed, hash, op, source, project_path);
  if (!board) return failure(std::move(board.error()));
  return encode_snapshot(*board);
}

}  // namespace

void register_history_commands(CommandTable& table) {
  table.add("history_list", history_list_command);
  table.add("history_preview", history_preview_command);
  table.add("apply_rewrite", apply_rewrite_command);
}

}  // namespace vorn::desktop
