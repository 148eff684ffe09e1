/*
 * Serves the quick-capture commands from the reading store and moves the legacy inbox into it.
 * Each store operation starts from a working copy of the state's store and turns a store error
 * into its display text. Adding and deleting end by listing the notes again through capture_notes,
 * which takes a working copy of its own. The migration reads the inbox, renames it and only then
 * stores its notes, undoing the rename if storing fails.
 */
#include "desktop/reading/capture.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "core/board/capture_inbox.hpp"

namespace vorn::reading {

namespace fs = std::filesystem;

namespace {

// Lets a body return a store or inbox error directly as the text that CaptureOutcome carries.
std::unexpected<std::string> failed(const error::Error& e) { return std::unexpected(e.display()); }

// strftime of a UTC time; nothing when the calendar cannot show it.
std::optional<std::string> utc_text(std::int64_t seconds, const char* format) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r gives null when the year does not fit the calendar structure.
  if (::gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  // strftime returns 0 when the text does not fit, and the buffer must not be read then.
  if (n == 0) return std::nullopt;
  return std::string(buffer, n);
}

// Tests the prefix only, so a note counts as sorted whatever label follows it.
bool is_triaged(const ReadingArticleDetail& note) { return note.context.saved_reason.starts_with(kTriagedPrefix); }

}  // namespace

std::string capture_time(std::int64_t millis) {
  // Truncated to the earlier whole second, also before 1970.
  std::int64_t seconds = millis / 1000;
  // Division rounds toward zero, so a negative time with a remainder needs one second less. For
  // example, -1 gives 0 with remainder -1 and becomes -1, which is 1969-12-31T23:59:59Z; -1000 has
  // no remainder and stays -1.
  if (millis % 1000 < 0) --seconds;
  // Years of four digits only, as RFC 3339 writes them.
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  if (seconds < kFirst || seconds > kLast) return "1970-01-01T00:00:00Z";
  return utc_text(seconds, "%Y-%m-%dT%H:%M:%SZ").value_or("1970-01-01T00:00:00Z");
}

CaptureNote to_capture_note(const ReadingArticleDetail& note) {
  return CaptureNote{note.id, capture_time(note.added_at), note.markdown.value_or(std::string())};
}

CaptureOutcome<std::vector<CaptureNote>> capture_notes(const ReadingState& state) {
  auto store = state.working_copy();
  if (!store) return std::unexpected(std::move(store.error()));
  auto notes = store->list_notes();
  if (!notes) return failed(notes.error());
  std::vector<CaptureNote> out;
  out.reserve(notes->size());
  for (const ReadingArticleDetail& note : *notes) {
    // Sorted notes are dropped here, after the store has listed them all, so the reserved size is
    // only an upper bound.
    if (!is_triaged(note)) out.push_back(to_capture_note(note));
  }
  return out;
}

CaptureOutcome<std::pair<CaptureNote, std::vector<CaptureNote>>> capture_append_note(const ReadingState& state,
                                                                                  std::string_view text) {
  auto store = state.working_copy();
  if (!store) return std::unexpected(std::move(store.error()));
  const std::string texts[] = {std::string(text)};
  auto added = store->notes_append(texts);
  if (!added) return failed(added.error());
  // One text went in, so the first entry is the new note. It is converted before the list is read,
  // and the answer holds it apart from that list.
  CaptureNote note = to_capture_note(added->front());
  auto list = capture_notes(state);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::pair{std::move(note), std::move(*list)};
}

CaptureOutcome<std::vector<CaptureNote>> capture_delete_note(const ReadingState& state, std::string_view id) {
  auto store = state.working_copy();
  if (!store) return std::unexpected(std::move(store.error()));
  if (auto removed = store->remove(id); !removed) return failed(removed.error());
  // The removal is already done here. If listing fails, the caller gets an error although the item
  // is gone.
  return capture_notes(state);
}

CaptureOutcome<std::string> capture_note_text(const ReadingState& state, std::string_view id) {
  auto store = state.working_copy();
  if (!store) return std::unexpected(std::move(store.error()));
  auto item = store->get(id);
  if (!item) return failed(item.error());
  // IDs are shared with other kinds of item, so a found item still has to be checked before its
  // Markdown is given out as a note.
  if (item->kind != "note") return std::unexpected(fmt::format("该条目不是随记: {}", id));
  return item->markdown.value_or(std::string());
}

CaptureOutcome<void> mark_note_triaged(const ReadingState& state, std::string_view id, std::string_view label) {
  auto store = state.working_copy();
  if (!store) return std::unexpected(std::move(store.error()));
  if (auto marked = store->mark_note_triaged(id, label); !marked) return failed(marked.error());
  return {};
}

CaptureOutcome<CaptureMigration> migrate_capture_inbox(const ReadingState& state) {
  // No store is the reading library's own answer, home folder or not.
  if (!state.store()) return std::unexpected(std::string(kReadingUnavailable));
  auto path = desktop::global_capture_path();
  if (!path) return failed(path.error());
  return migrate_capture_inbox_at(state, *path);
}

CaptureOutcome<CaptureMigration> migrate_capture_inbox_at(const ReadingState& state, const fs::path& inbox,
                                                         const InboxRename& rename) {
  // Both directions of the move go through here, so a replacement given by the caller also handles
  // the way back. The result is 0 or an error number.
  const auto move = [&](const fs::path& from, const fs::path& to) {
    if (rename) return rename(from, to);
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  struct stat meta{};
  // Any failure of stat counts as no inbox and gives 0 with an empty path. Reading the records and
  // getting the store follow before the rename, so an error in either leaves the inbox untouched.
  if (::stat(inbox.c_str(), &meta) != 0) return CaptureMigration{};
  auto records = desktop::read_capture_items(inbox);
  if (!records) return failed(records.error());
  auto store = state.working_copy();
  if (!store) return std::unexpected(std::move(store.error()));

  std::vector<std::string> texts;
  texts.reserve(records->size());
  for (desktop::Capture& record : *records) {
    if (!text::trim_white_space(record.text).empty()) texts.push_back(std::move(record.text));
  }

  // Moved aside first, so that a failed move stores nothing; moved back when
  // the notes cannot be stored, so that a failure stores nothing either.
  const auto stamp = utc_text(static_cast<std::int64_t>(std::time(nullptr)), "%Y%m%d-%H%M%S");
  fs::path archive = inbox;
  // Only the last extension is replaced and the dot is added, so inbox.md becomes
  // inbox.md.migrated-20240102-030405 in the same folder.
  archive.replace_extension(fmt::format("md.migrated-{}", stamp.value_or("00000000-000000")));
  if (const int code = move(inbox, archive)) {
    return std::unexpected(fmt::format("迁移后改名失败：{}", base::os_error_text(code)));
  }
  // With only blank records there is nothing to store, yet the inbox stays moved aside and the
  // answer is 0 with the archive's path.
  if (!texts.empty()) {
    // Once the notes are committed the migration has happened: nothing is
    // read back that could fail after it and put the inbox back to be
    // migrated again.
    auto stored = store->notes_insert(texts);
    if (!stored) {
      // Undoes the rename. If that fails too, the message holds both errors and the current path,
      // so the records can still be found.
      if (const int code = move(archive, inbox)) {
        return std::unexpected(fmt::format("{}；收件箱未能改回原名：{}，它现在是 {}", stored.error().display(),
                                           base::os_error_text(code), text::utf8_lossy(archive.native())));
      }
      return failed(stored.error());
    }
  }
  return CaptureMigration{texts.size(), text::utf8_lossy(archive.native())};
}

}  // namespace vorn::reading
