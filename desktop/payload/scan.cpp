/*
 * Writes a scan report as JSON and, for the command result, pairs it with an optional rewrite
 * preview. encode_scan_result owns the buffer and lets write_scan_report fill in the report on the
 * same writer.
 */
#include "desktop/payload/scan.hpp"

namespace vorn::desktop::payload {

// Writes one complete object, so the caller must have placed a key or be at the top level. Entries
// keep the report's order, and a list without entries becomes [].
void write_scan_report(json::Writer& writer, const scan::ScanReport& report) {
  writer.begin_object().key("loose_checkboxes").begin_array();
  for (const scan::LooseCheckbox& box : report.loose_checkboxes) {
    writer.begin_object()
        .field("path", box.path)
        .field("line", box.line)
        .field("text", box.text)
        .field("completed", box.completed)
        .end_object();
  }
  writer.end_array().key("code_comments").begin_array();
  for (const scan::CodeComment& comment : report.code_comments) {
    writer.begin_object()
        .field("path", comment.path)
        .field("line", comment.line)
        .field("marker", comment.marker)
        .field("text", comment.text)
        .end_object();
  }
  writer.end_array()
      .key("stats")
      .begin_object()
      .field("files_scanned", report.stats.files_scanned)
      .field("files_skipped", report.stats.files_skipped)
      .field("duplicates_filtered", report.stats.duplicates_filtered)
      .end_object()
      .end_object();
}

std::string encode_scan_result(const scan::ScanReport& report, const std::optional<RewritePreview>& rewrite) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("report");
  write_scan_report(writer, report);
  writer.key("rewrite");
  if (rewrite) {
    // The preview arrives as finished JSON text, so it is inserted raw to stay an object rather
    // than become a quoted string. Without a preview the key remains, with null.
    writer.raw(encode_rewrite_preview(*rewrite));
  } else {
    writer.null();
  }
  writer.end_object();
  return out;
}

}  // namespace vorn::desktop::payload
