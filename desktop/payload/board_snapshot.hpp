// The JSON text of the board snapshot, as command results carry it and as the
// task-file watcher sends it with "desktop://snapshot-changed": one compact
// object, keys in fixed order, every key always written (null for an absent
// value, [] for an empty list), strings with the JSON escapes and non-ASCII
// text written as it is. The text is streamed into one growing buffer; bucket
// tasks are written out in full a second time, never referenced.
//
// The text is appended member by member with fixed key fragments; every string
// goes through the JSON layer's escaping (json::append_quoted). The bytes are
// those of the board's own writer (project::write_json), which the tests
// compare; this one is about twice as fast, as a snapshot of 10,000 tasks is
// several megabytes of text.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/board/git_evidence.hpp"
#include "core/board/project.hpp"
#include "core/error.hpp"
#include "desktop/app_state.hpp"
#include "platform/json.hpp"

namespace vorn::desktop {

// Bytes a command result buffer starts with.
inline constexpr std::size_t kResultBufferStart = 128;

// project_path, revision, completion_policy, columns, tasks, today {overdue,
// today, upcoming, next}, sources, selected_source, warnings.
void write_snapshot(json::Writer& writer, const project::ProjectSnapshot& snapshot);
// The snapshot as the text of a command result or of the snapshot event.
std::string encode_snapshot(const project::ProjectSnapshot& snapshot);

// `key` and the array of task objects (fifteen members each), as "tasks" and
// the four buckets are written.
void write_task_list(json::Writer& writer, std::string_view key, const std::vector<project::ProjectTask>& tasks);

// {"status":"available","from":…,"to":…} or {"status":"unavailable","reason":…}.
void write_evidence_availability(json::Writer& writer, const EvidenceAvailability& availability);

// The outcome of a follow-up read after a write that has happened: the fresh
// snapshot, or the text of why it could not be derived.
struct SnapshotState {
  std::variant<project::ProjectSnapshot, std::string> value;

  static SnapshotState available(project::ProjectSnapshot snapshot) { return {std::move(snapshot)}; }
  static SnapshotState unavailable(std::string message) { return {std::move(message)}; }
  // A core error becomes its display text.
  static SnapshotState from(error::Result<project::ProjectSnapshot> outcome);
  static SnapshotState from(std::expected<project::ProjectSnapshot, std::string> outcome);

  bool is_available() const noexcept { return value.index() == 0; }
};

// The two-form value {"status":"available","value":…} or
// {"status":"unavailable","message":…}; `write_value` writes the value of the
// available form (the capture list uses the same shape).
void write_availability(json::Writer& writer, const std::string* unavailable_message,
                        const std::function<void(json::Writer&)>& write_value);

// The member "snapshot" of a write result, in one of the two forms.
void write_snapshot_state(json::Writer& writer, const SnapshotState& state);
// The state alone as text (the value of "snapshot").
std::string encode_snapshot_state(const SnapshotState& state);

// {"startup_ms":…,"shortcut_status":{"status":"pending"|"registered"|"error"[,"message":…]}}.
std::string encode_desktop_status(const DesktopStatus& status);

}  // namespace vorn::desktop
