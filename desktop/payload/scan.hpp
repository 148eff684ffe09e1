// The JSON of the repository scan: the report (loose checkboxes, code
// comments, counters) and the command's answer with its optional import
// preview. Keys in the fixed orders the front end reads.
#pragma once

#include <optional>
#include <string>

#include "core/board/scan.hpp"
#include "desktop/payload/sources.hpp"
#include "platform/json.hpp"

namespace vorn::desktop::payload {

// {"loose_checkboxes":[{path,line,text,completed}],
//  "code_comments":[{path,line,marker,text}],
//  "stats":{files_scanned,files_skipped,duplicates_filtered}}
void write_scan_report(json::Writer& writer, const scan::ScanReport& report);

// {"report":..., "rewrite": RewritePreview or null}.
std::string encode_scan_result(const scan::ScanReport& report, const std::optional<RewritePreview>& rewrite);

}  // namespace vorn::desktop::payload
