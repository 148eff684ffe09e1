/*
 * Turns preview, column setup and history records into JSON text for the front end. Each encode
 * function puts a writer over a local string, writes one complete value through it and returns the
 * string. Where a record carries a diff, the same writer is handed to write_diff right after the
 * key, so the diff nests in place. Calls share no state, and the order of the writer calls is the
 * order of the keys in the output.
 */
#include "desktop/payload/sources.hpp"

#include "desktop/payload/board_intent.hpp"

namespace vorn::desktop::payload {

// Writes one whole object, so the caller must be at a place where a value fits, such as just after
// a key. The totals are taken over the full list, and an empty list still gives a hunks array.
void write_diff(json::Writer& writer, const std::vector<history::DiffHunk>& hunks) {
  const history::DiffCounts counts = history::diff_counts(hunks);
  writer.begin_object().key("hunks").begin_array();
  for (const history::DiffHunk& hunk : hunks) {
    writer.begin_object().key("left_line");
    // Either side may have no line number. Its key is still written, with null, so each hunk has
    // the same four keys.
    if (hunk.left_line) {
      writer.unsigned_integer(*hunk.left_line);
    } else {
      writer.null();
    }
    writer.key("right_line");
    if (hunk.right_line) {
      writer.unsigned_integer(*hunk.right_line);
    } else {
      writer.null();
    }
    writer.field("kind", history::to_string(hunk.kind)).field("text", hunk.text).end_object();
  }
  writer.end_array();
  writer.field("added", static_cast<std::uint64_t>(counts.added));
  writer.field("removed", static_cast<std::uint64_t>(counts.removed));
  writer.end_object();
}

std::string encode_adopt_preview(const project::AdoptPreview& preview) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().field("source_path", preview.source_path).field("base_hash", preview.base_hash);
  writer.key("diff");
  write_diff(writer, preview.diff);
  writer.field("proposed", preview.proposed).end_object();
  return out;
}

std::string encode_column_options(const project::ColumnSetupOptions& options) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().field("source_path", options.source_path).field("base_hash", options.base_hash);
  writer.key("headings").begin_array();
  for (const column_setup::ColumnHeadingOption& heading : options.headings) {
    writer.begin_object().field("name", heading.name).field("line", heading.line).field("selectable", heading.selectable);
    writer.key("reason");
    // A heading without a reason keeps the key, with null.
    if (heading.reason) {
      writer.string(*heading.reason);
    } else {
      writer.null();
    }
    writer.end_object();
  }
  writer.end_array().field("configured", options.configured).end_object();
  return out;
}

std::string encode_column_preview(const column_setup::ColumnPreview& preview) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().field("source_path", preview.source_path).field("base_hash", preview.base_hash);
  writer.key("selection");
  write_json(writer, preview.selection);
  writer.key("columns").begin_array();
  for (const column_setup::ColumnPlan& plan : preview.columns) {
    writer.begin_object()
        .field("id", plan.id)
        .field("name", plan.name)
        .field("done", plan.done)
        .field("created", plan.created)
        .end_object();
  }
  // proposed comes before diff here, while the adoption and rewrite previews write diff first.
  writer.end_array().field("proposed", preview.proposed).key("diff");
  write_diff(writer, preview.diff);
  writer.end_object();
  return out;
}

std::string encode_rewrite_preview(const RewritePreview& preview) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("diff");
  write_diff(writer, preview.diff);
  writer.field("proposed", preview.proposed).field("base_hash", preview.base_hash).end_object();
  return out;
}

std::string encode_history_entries(const std::vector<history::HistoryEntry>& entries) {
  std::string out;
  json::Writer writer(out);
  // Entries keep the order of the vector, and an empty vector gives an empty array, not null.
  writer.begin_array();
  for (const history::HistoryEntry& entry : entries) history::write_json(writer, entry);
  writer.end_array();
  return out;
}

}  // namespace vorn::desktop::payload
