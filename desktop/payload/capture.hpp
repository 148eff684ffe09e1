// The JSON of the capture commands: a capture note {id, created_at, text},
// the capture list (an array of them), the answer of capture_append
// {capture, captures}, the triage result {result, snapshot, captures} and
// the migration's {migrated, archived_to}.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "desktop/payload/board_snapshot.hpp"
#include "desktop/reading/capture.hpp"
#include "platform/json.hpp"

namespace vorn::desktop::payload {

// How sorting a capture ended: always with the task created; the capture is
// marked as sorted unless `retained_message` tells why it could not be.
struct TriageOutcome {
  std::string task_id;
  std::optional<std::string> retained_message;
};

void write_capture_note(json::Writer& writer, const reading::CaptureNote& note);
std::string encode_capture_list(const std::vector<reading::CaptureNote>& notes);
std::string encode_capture_appended(const reading::CaptureNote& note, const std::vector<reading::CaptureNote>& notes);
// {"result":{"status":"completed","task_id":…} or
//  {"status":"task_created_capture_retained","task_id":…,"message":…},
//  "snapshot":{two forms},"captures":{two forms}}.
std::string encode_capture_triage(const TriageOutcome& outcome, const SnapshotState& snapshot,
                                  const std::expected<std::vector<reading::CaptureNote>, std::string>& captures);
std::string encode_capture_migration(const reading::CaptureMigration& migration);

}  // namespace vorn::desktop::payload
