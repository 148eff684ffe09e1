// The repository scan command: scan_repository looks through the open
// project for loose Markdown checkboxes and tagged code comments that the
// target task source does not hold yet and, when asked to import, answers a
// rewrite preview of the target with the findings as new tasks. Nothing is
// written here: the front end confirms the preview through apply_rewrite.
// The walk runs on the blocking pool, without the backend lock, so board
// commands go on meanwhile.
#pragma once

#include <optional>

#include "core/board/scan.hpp"
#include "desktop/payload/sources.hpp"

namespace vorn::desktop {

class CommandTable;

void register_scan_commands(CommandTable& table);

namespace ops {

struct ScanRepositoryResult {
  scan::ScanReport report;
  std::optional<payload::RewritePreview> rewrite;  // none without an import or without findings
};

}  // namespace ops
}  // namespace vorn::desktop
