/*
 * Searches the open project for task-like findings and, on request, prepares a change to the
 * target task source. The command decodes its arguments and returns work that runs later through
 * DesktopOps. That work reads the target, copies the project root under the lock, scans, and
 * derives the proposal, diff and hash from the same document. The encoder then receives the report
 * and the optional rewrite.
 */
#include "desktop/commands/scan.hpp"

#include <filesystem>
#include <utility>

#include "core/taskfile/history.hpp"
#include "core/taskfile/write_file.hpp"
#include "desktop/commands/board.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/history.hpp"
#include "desktop/payload/scan.hpp"

namespace vorn::desktop {
namespace fs = std::filesystem;

namespace ops {

Outcome<ScanRepositoryResult> DesktopOps::scan_repository_source(bool markdown, bool comments,
                                                                 const std::optional<std::string>& import_into,
                                                                 const std::optional<std::string>& source) const {
  // The target, resolved under the backend lock and read without it.
  auto read = read_source(source);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto& [target, document] = *read;
  fs::path root;
  {
    auto guard = lock_backend();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!(**guard).root) return std::unexpected(std::string(kNoProjectOpen));
    root = *(**guard).root;
  }

  ScanRepositoryResult result;
  result.report = scan::scan(root, target, document, scan::Switches{.markdown = markdown, .comments = comments});
  // Either kind of finding is enough: no checkboxes and two code comments still lead to a rewrite.
  // Without an import request, or with nothing found, the report goes back alone, and that is a
  // success.
  const bool found = !result.report.loose_checkboxes.empty() || !result.report.code_comments.empty();
  if (!import_into || !found) return result;

  auto proposed = scan::import_text(document, result.report, import_into);
  if (!proposed) return std::unexpected(proposed.error().display());
  // A proposal the file could not take is refused now, as its write would be.
  if (auto fits = write::check_task_file_size(*proposed); !fits) return std::unexpected(fits.error().display());
  auto diff = history::diff_lines(document.text, *proposed);
  if (!diff) return std::unexpected(diff.error().display());
  // The hash is of the text that was read, not of the proposal, so it identifies the version the
  // diff starts from.
  result.rewrite = payload::RewritePreview{std::move(*diff), std::move(*proposed), base_hash(document.text)};
  return result;
}

}  // namespace ops

namespace {

// The work captures state as a pointer, so the managed AppState has to outlive it. The strings are
// moved in because this function's locals are gone when the work runs.
std::expected<BlockingWork, std::string> scan_repository_command(Call& call) {
  AppState* state = call.state<AppState>();
  auto markdown = call.required<bool>("markdown");
  auto comments = call.required<bool>("comments");
  auto import_into = call.optional<std::string>("importInto");
  auto source = call.optional_path("sourcePath");
  if (call.failed()) return call.rejection();
  // The walk may take long on a big project: it runs on the blocking pool.
  return BlockingWork{[state, markdown, comments, import_into = std::move(import_into),
                       source = std::move(source)]() -> Answer {
                        auto result = ops::DesktopOps(*state).scan_repository_source(markdown, comments, import_into, source);
                        if (!result) return failure(std::move(result.error()));
                        return payload::encode_scan_result(result->report, result->rewrite);
                      },
                      ""};
}

}  // namespace

void register_scan_commands(CommandTable& table) { table.add_async("scan_repository", scan_repository_command); }

}  // namespace vorn::desktop
