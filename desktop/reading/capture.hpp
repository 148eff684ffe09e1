// Quick-capture notes: the notes of the reading store that have not been
// sorted into a task yet, saving and deleting them, marking one as sorted,
// and the one-off migration of the legacy capture inbox (~/.vorn/inbox.md)
// into notes. Every body takes a working copy of the state's store and fails
// with the display text of what went wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/reading/records.hpp"
#include "desktop/reading/state.hpp"

namespace vorn::reading {

template <class T>
using CaptureOutcome = std::expected<T, std::string>;

// What the capture list shows of a note.
struct CaptureNote {
  std::string id;
  std::string created_at;  // added_at as RFC 3339 in UTC, whole seconds, "Z"
  std::string text;        // the note's Markdown; empty when it has none
  friend bool operator==(const CaptureNote&, const CaptureNote&) = default;
};

struct CaptureMigration {
  std::uint64_t migrated = 0;
  std::string archived_to;  // empty when there was no inbox
  friend bool operator==(const CaptureMigration&, const CaptureMigration&) = default;
};

// A note counts as sorted once its saved reason begins with this (byte prefix).
inline constexpr std::string_view kTriagedPrefix = "triaged";
// The label of a sorted capture when no column was named.
inline constexpr std::string_view kDefaultTriageLabel = "已分拣";

// Milliseconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ", truncated to the second;
// a time the calendar cannot show becomes 1970-01-01T00:00:00Z.
std::string capture_time(std::int64_t millis);
CaptureNote to_capture_note(const ReadingArticleDetail& note);

// The unsorted notes, newest added first.
CaptureOutcome<std::vector<CaptureNote>> capture_notes(const ReadingState& state);
// Saves a note (no title: it comes from the text), then lists. When the list
// cannot be read the call fails although the note is saved.
CaptureOutcome<std::pair<CaptureNote, std::vector<CaptureNote>>> capture_append_note(const ReadingState& state,
                                                                                  std::string_view text);
// Removes the item with that ID (of any kind), then lists.
CaptureOutcome<std::vector<CaptureNote>> capture_delete_note(const ReadingState& state, std::string_view id);
// The Markdown of a note; "该条目不是随记: {}" for an item of another kind.
CaptureOutcome<std::string> capture_note_text(const ReadingState& state, std::string_view id);
// Writes "triaged → {label}" as the note's saved reason.
CaptureOutcome<void> mark_note_triaged(const ReadingState& state, std::string_view id, std::string_view label);

// The inbox at ~/.vorn/inbox.md (see migrate_capture_inbox_at); without a
// store kReadingUnavailable, before the home folder is asked for.
CaptureOutcome<CaptureMigration> migrate_capture_inbox(const ReadingState& state);

// How the migration moves the inbox aside and back: 0 or the OS error.
// None: rename(2). Tests put in one that fails.
using InboxRename = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Reads the inbox strictly, moves it aside to "inbox.md.migrated-YYYYmmdd-HHMMSS"
// (UTC) and stores its records as notes in one transaction, in file order;
// records with a blank text carry nothing and are passed over. Any failure
// leaves nothing half done: no note is stored and the inbox keeps its name
// (it is moved back when storing fails; when even that fails, the answer
// names the path the inbox has now). Once the notes are committed the
// migration counts as done. No inbox: 0 and an empty path.
CaptureOutcome<CaptureMigration> migrate_capture_inbox_at(const ReadingState& state,
                                                         const std::filesystem::path& inbox,
                                                         const InboxRename& rename = {});

}  // namespace vorn::reading
