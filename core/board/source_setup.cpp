// The project operations that rewrite a whole source once: adoption of an
// unmanaged list and column setup of a managed file without columns. Both
// preview without a lock and apply under the file's advisory lock, checking
// the file against the caller's base hash and twice more against the first
// read before the one replace path every task-file writer goes through.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/board/project.hpp"
#include "core/taskfile/lock.hpp"
#include "core/taskfile/parse.hpp"
#include "core/taskfile/write_file.hpp"

namespace vorn::project {
namespace fs = std::filesystem;

namespace {

// Reported when the file no longer holds what the caller's hash or an earlier read saw.
error::Error changed() { return error::Error::simple(error::Kind::OptimisticLock); }

// Restore point, two more reads and the replace: the common end of both
// applies. `first` is the text the rewrite was computed from; `budget` is the
// apply call's read budget.
error::Status write_rewrite(const ProjectBackend& backend, std::string_view source, const fs::path& path,
                            std::string_view first, std::uint64_t& budget, std::string_view op,
                            std::string_view new_text) {
  // Refused before the restore point, so a refused write leaves nothing behind.
  if (auto fits = write::check_task_file_size(new_text); !fits) return fits;
  // The snapshot is taken while the file still holds the old text. If it fails, the replace is not
  // attempted.
  auto restore = history::snapshot(history::History{history::history_dir(path)}, path, op);
  if (!restore) return error::fail(std::move(restore.error()));
  // The source is resolved once more because the snapshot took time; one that no longer resolves
  // stops the write.
  if (auto again = resolve_source(backend.root, source); !again) return error::fail(std::move(again.error()));
  auto last = bounded_read(path, budget);
  if (!last) return error::fail(std::move(last.error()));
  // The full bytes are compared, not hashes. A change made since the first read would otherwise be
  // overwritten by text computed without it.
  if (*last != first) return error::fail(changed());
  // The replace compares the file with these facts once more just before the rename.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return error::fail(error::io_error(path, errno));
  // Pairs the modification time with a hash of the bytes just read, as the state of the file that
  // the new text is based on.
  const model::SourceInfo read_as{path,
                                  model::FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
                                  text::fnv1a64(*last)};
  return write::replace_task_file(read_as, new_text);
}

}  // namespace

// ---- Adoption ----------------------------------------------------------------------

error::Result<std::string> backfill_ids(std::string_view text, bool loose) {
  // With loose set, the text goes through loosen() first. All offsets below refer to
  // document.text, not to the argument.
  auto adopted = adopt_text(loose ? loosen(text) : std::string(text));
  if (!adopted) return error::fail(std::move(adopted.error()));
  if (adopted->already_managed) return error::fail(invalid("source is already managed"));
  const model::Document& document = adopted->document;
  // Existing IDs have to be unique before new ones are added; the first duplicate is named in the
  // error.
  if (const std::vector<std::string> duplicates = document.duplicate_ids(); !duplicates.empty()) {
    return error::fail(error::Error::with_text(error::Kind::DuplicateTaskId, duplicates.front()));
  }
  std::unordered_set<std::string> taken;
  for (const model::Task& task : document.tasks) {
    if (task.id) taken.insert(*task.id);
  }
  // New IDs are derived from the input text instead of drawn at random, so the same text and flag
  // give the same IDs. That lets apply_adopt_with() compute the rewrite again and still arrive at
  // what the preview showed, once the base hash matches.
  const std::string seed = content_revision(text);
  std::string result = document.text;
  // Last to first: an insertion never moves an offset still to be used.
  for (auto task = document.tasks.rbegin(); task != document.tasks.rend(); ++task) {
    if (task->id) continue;
    std::string candidate;
    // The line start tells tasks of one text apart. If a candidate is already taken, the next
    // counter value changes the hashed input and so gives another one.
    for (std::uint64_t counter = 0;; ++counter) {
      candidate = content_revision(fmt::format("{}:{}:{}", seed, task->line_range.start, counter));
      if (taken.insert(candidate).second) break;
    }
    result.insert(task->line_range.end, fmt::format(" <!--t:{}-->", candidate));
  }
  // The finished text must parse as a managed file, so a rewrite that does not is refused before a
  // caller sees it.
  if (auto parsed = parse::parse_inner(result); !parsed) return error::fail(std::move(parsed.error()));
  return result;
}

error::Result<AdoptPreview> ProjectBackend::preview_adopt_with(std::string_view source, bool loose) const {
  auto discovered = discover_sources(root, pinned_source);
  if (!discovered) return error::fail(std::move(discovered.error()));
  auto target = std::find_if(discovered->sources.begin(), discovered->sources.end(),
                             [&](const Source& s) { return s.path == source; });
  if (target == discovered->sources.end()) return error::fail(invalid("source is not in the discovered project"));
  if (auto resolved = resolve_source(root, source); !resolved) return error::fail(std::move(resolved.error()));
  // This changes only the local discovery result. The status is tested afterwards, so the state
  // that make_loose() leaves is what decides.
  if (loose) make_loose(*target);
  if (target->status != SourceStatus::Unmanaged || !target->text) {
    return error::fail(invalid("only an unmanaged valid source can be adopted"));
  }
  const std::string& current = *target->text;
  auto proposed = backfill_ids(current, loose);
  if (!proposed) return error::fail(std::move(proposed.error()));
  // Only the line diff's own table limit bounds an adoption: it adds one
  // marker per line, so a large file with a few lines to adopt diffs cheaply.
  auto diff = history::diff_lines(current, *proposed);
  if (!diff) {
    // An InvalidInput error from the diff is replaced by the refusal text shared with column
    // setup; other kinds pass through unchanged.
    if (diff.error().kind() != error::Kind::InvalidInput) return error::fail(std::move(diff.error()));
    return error::fail(invalid(std::string(column_setup::diff_budget_refusal)));
  }
  // The revision is of the text before the rewrite. apply_adopt_with() expects it back as
  // base_hash and recomputes the proposal instead of taking it from the caller.
  return AdoptPreview{std::string(source), content_revision(current), std::move(*diff), std::move(*proposed)};
}

// Checks without the lock, takes the lock, then reads and computes everything again under it.
// Nothing read before the lock goes into the written text.
error::Result<ProjectSnapshot> ProjectBackend::apply_adopt_with(std::string_view source, std::string_view base_hash,
                                                                bool loose) const {
  // Run for its refusals only, and its result is dropped: a source that cannot be adopted fails
  // before any waiting for the lock.
  if (auto preview = preview_adopt_with(source, loose); !preview) return error::fail(std::move(preview.error()));
  auto path = resolve_source(root, source);
  if (!path) return error::fail(std::move(path.error()));
  if (!is_writable(*path)) return error::fail(invalid("source is read-only"));
  // guard lives until the function returns, so the replace and the closing project snapshot both
  // come before its release.
  auto guard = lock::LockedWriter(*path, lock_timeout).lock();
  if (!guard) return error::fail(std::move(guard.error()));
  // The wait for the lock can be long enough for the path to change, so the source is resolved
  // again before the first read.
  if (auto again = resolve_source(root, source); !again) return error::fail(std::move(again.error()));

  // One budget serves both reads here and the one in write_rewrite(), which receives it by
  // reference.
  std::uint64_t budget = project_read_budget;
  auto text = bounded_read(*path, budget);
  if (!text) return error::fail(std::move(text.error()));
  // Ties the apply to the text the caller previewed; a file edited since then is refused, not
  // adopted in its new form.
  if (content_revision(*text) != base_hash) return error::fail(changed());
  auto new_text = backfill_ids(*text, loose);
  if (!new_text) return error::fail(std::move(new_text.error()));
  if (auto parsed = parse::parse_inner(*new_text); !parsed) return error::fail(std::move(parsed.error()));

  if (auto again = resolve_source(root, source); !again) return error::fail(std::move(again.error()));
  if (!is_writable(*path)) return error::fail(invalid("source is read-only"));
  // The lock is advisory, so a program that ignores it can still write. This second read catches a
  // change made while the new text was computed.
  auto second = bounded_read(*path, budget);
  if (!second) return error::fail(std::move(second.error()));
  if (*second != *text) return error::fail(changed());

  if (auto written = write_rewrite(*this, source, *path, *text, budget, "adopt", *new_text); !written) {
    return error::fail(std::move(written.error()));
  }
  return snapshot(std::nullopt, {});
}

// ---- Column setup --------------------------------------------------------------------

error::Result<ColumnSetupOptions> ProjectBackend::column_setup_options(std::string_view source) const {
  auto document = managed_document(source, false);
  if (!document) return error::fail(std::move(document.error()));
  // The revision is computed the same way as the one apply_columns() compares with base_hash. The
  // last value tells whether the frontmatter already defines columns.
  return ColumnSetupOptions{std::string(source), content_revision(document->text),
                            column_setup::heading_options(*document),
                            !document->frontmatter.column_definitions.empty()};
}

error::Result<column_setup::ColumnPreview> ProjectBackend::preview_columns(
    std::string_view source, const column_setup::ColumnSetupSelection& selection) const {
  auto document = managed_document(source, true);
  if (!document) return error::fail(std::move(document.error()));
  auto preview = column_setup::configure_columns(source, *document, selection);
  if (!preview) return error::fail(std::move(preview.error()));
  // apply_columns() applies the same size limit, so an oversized proposal is refused at the
  // preview already.
  if (auto fits = write::check_task_file_size(preview->proposed); !fits) return error::fail(std::move(fits.error()));
  return preview;
}

// Follows the order of apply_adopt_with(): check, lock, read, compute, read again, replace. The
// metadata check runs on both sides of the lock.
error::Result<ProjectSnapshot> ProjectBackend::apply_columns(std::string_view source, std::string_view base_hash,
                                                             const column_setup::ColumnSetupSelection& selection) const {
  // This document lives only for the check. The one the columns are computed from is parsed below,
  // from text read under the lock.
  if (auto document = managed_document(source, true); !document) return error::fail(std::move(document.error()));
  auto path = resolve_source(root, source);
  if (!path) return error::fail(std::move(path.error()));
  if (auto ok = check_write_metadata(*path); !ok) return error::fail(std::move(ok.error()));
  auto guard = lock::LockedWriter(*path, lock_timeout).lock();
  if (!guard) return error::fail(std::move(guard.error()));
  if (auto again = resolve_source(root, source); !again) return error::fail(std::move(again.error()));

  std::uint64_t budget = project_read_budget;
  auto text = bounded_read(*path, budget);
  if (!text) return error::fail(std::move(text.error()));
  if (content_revision(*text) != base_hash) return error::fail(changed());
  // Parsed from the very bytes whose hash just matched, so the selection is applied to the text
  // the caller chose it for.
  auto document = parse::parse_inner(*text);
  if (!document) return error::fail(std::move(document.error()));
  auto preview = column_setup::configure_columns(source, *document, selection);
  if (!preview) return error::fail(std::move(preview.error()));
  if (auto fits = write::check_task_file_size(preview->proposed); !fits) return error::fail(std::move(fits.error()));

  if (auto again = resolve_source(root, source); !again) return error::fail(std::move(again.error()));
  // Metadata and write permission are tested again after the computation, because they may have
  // changed since the check before the lock.
  if (auto ok = check_write_metadata(*path); !ok) return error::fail(std::move(ok.error()));
  if (!is_writable(*path)) return error::fail(invalid("source is read-only"));
  auto second = bounded_read(*path, budget);
  if (!second) return error::fail(std::move(second.error()));
  if (*second != *text) return error::fail(changed());

  // The original text goes along with the proposal so that write_rewrite() can compare the file
  // with it once more after taking the restore point.
  if (auto written = write_rewrite(*this, source, *path, *text, budget, "configure-columns", preview->proposed);
      !written) {
    return error::fail(std::move(written.error()));
  }
  return snapshot(std::nullopt, {});
}

}  // namespace vorn::project
