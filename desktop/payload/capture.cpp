/*
 * Turns capture notes and the answers of the capture commands into JSON strings. Each encoder runs
 * a json::Writer over a local string and returns it, and all notes pass through
 * write_capture_note, so a note has the same form in every answer.
 */
#include "desktop/payload/capture.hpp"

namespace vorn::desktop::payload {

namespace {

// Writes one complete array value, [] for no notes, so it fits at the top level, after a key or
// inside the available form.
void write_capture_array(json::Writer& writer, const std::vector<reading::CaptureNote>& notes) {
  writer.begin_array();
  for (const reading::CaptureNote& note : notes) write_capture_note(writer, note);
  writer.end_array();
}

}  // namespace

void write_capture_note(json::Writer& writer, const reading::CaptureNote& note) {
  writer.begin_object().field("id", note.id).field("created_at", note.created_at).field("text", note.text).end_object();
}

std::string encode_capture_list(const std::vector<reading::CaptureNote>& notes) {
  std::string out;
  json::Writer writer(out);
  write_capture_array(writer, notes);
  return out;
}

std::string encode_capture_appended(const reading::CaptureNote& note, const std::vector<reading::CaptureNote>& notes) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("capture");
  write_capture_note(writer, note);
  writer.key("captures");
  write_capture_array(writer, notes);
  writer.end_object();
  return out;
}

std::string encode_capture_triage(const TriageOutcome& outcome, const SnapshotState& snapshot,
                                  const std::expected<std::vector<reading::CaptureNote>, std::string>& captures) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("result").begin_object();
  // The presence of the message decides, not its content: an empty message still gives the
  // retained form. The task id is written either way.
  if (outcome.retained_message) {
    writer.field("status", "task_created_capture_retained")
        .field("task_id", outcome.task_id)
        .field("message", *outcome.retained_message);
  } else {
    writer.field("status", "completed").field("task_id", outcome.task_id);
  }
  writer.end_object();
  write_snapshot_state(writer, snapshot);
  writer.key("captures");
  // A list that was read passes null and so takes the available form; otherwise the error text
  // becomes the message. The lambda dereferences `captures` only in the first case, so a failed
  // read of the list leaves the result and snapshot members intact.
  write_availability(writer, captures ? nullptr : &captures.error(),
                     [&captures](json::Writer& w) { write_capture_array(w, *captures); });
  writer.end_object();
  return out;
}

std::string encode_capture_migration(const reading::CaptureMigration& migration) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().field("migrated", migration.migrated).field("archived_to", migration.archived_to).end_object();
  return out;
}

}  // namespace vorn::desktop::payload
