// The AI feed: one JSON file per user in which AI coding agents report their
// sessions. Agents and an outside tool create and update the records; this
// program lists them and changes exactly three fields (acknowledged time,
// linked task, hidden), each change under the feed's advisory lock and written
// back by an atomic replace.
//
// Other writers may put keys of their own into the file, at the top level and
// in records. They are kept, with their values exactly as written, and written
// back in their place whenever the store rewrites the feed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorn::json {
class Writer;
}

namespace vorn::ai {

enum class AiState : std::uint8_t { Running, Waiting, Unread, Seen, Failed, Handled };
enum class AiOutcome : std::uint8_t { Completed, Error, Aborted, Blocked, MaxTokens, Interrupted };

// "running", "waiting", ...; "completed", ..., "max-tokens", "interrupted".
std::string_view to_string(AiState state) noexcept;
std::string_view to_string(AiOutcome outcome) noexcept;
std::optional<AiState> parse_state(std::string_view word) noexcept;
std::optional<AiOutcome> parse_outcome(std::string_view word) noexcept;

// A key this program does not know, as another writer put it into an object.
struct ForeignKey {
  std::string key;
  // The value as compact JSON, numbers exactly as they were written.
  std::string json;
  // Where it stood: after the first `after` known keys of the object (in the
  // order the known keys are written); 0 = before all of them.
  std::size_t after = 0;
  friend bool operator==(const ForeignKey&, const ForeignKey&) = default;
};

struct AiRecord {
  std::string source;
  std::string session_id;
  std::string workspace;
  AiState state = AiState::Running;
  std::optional<AiOutcome> outcome;
  std::optional<std::string> title;
  std::optional<std::string> question;
  std::optional<std::string> reply;
  bool reply_truncated = false;
  std::vector<std::string> changed_files;
  std::uint32_t changed_file_count = 0;
  std::optional<std::string> open_url;
  std::int64_t event_at = 0;     // milliseconds since 1970, UTC
  std::int64_t received_at = 0;  // milliseconds since 1970, UTC
  std::optional<std::int64_t> acked_at;
  bool hidden = false;
  std::optional<std::string> task_id;
  // Left out of the file when absent.
  std::optional<std::string> action;
  std::optional<std::string> params;
  std::optional<std::string> params_digest;
  // Keys of other writers, in file order.
  std::vector<ForeignKey> foreign;

  friend bool operator==(const AiRecord&, const AiRecord&) = default;
};

// The known record keys in the order they are written.
inline constexpr std::size_t record_key_count = 20;
extern const std::string_view record_keys[record_key_count];

struct AiFile {
  std::uint32_t ai_feed_spec = 2;  // "ai-feed-spec": 1 or 2, written back as read
  std::vector<AiRecord> sessions;
  std::vector<ForeignKey> foreign;  // top-level keys of other writers

  friend bool operator==(const AiFile&, const AiFile&) = default;
};

// ~/.vorn/ai/sessions.json from $HOME; NoHomeDir when HOME is unset or empty.
error::Result<std::filesystem::path> global_ai_path();

// Reads the feed. A missing file, or one of only space, tab, LF and CR bytes,
// is an empty feed of version 2. Faults of the text or of a record are
// AiFeedCorrupt with the reader's message and its line and column.
error::Result<AiFile> load_feed(const std::filesystem::path& path);

// The file text: 2-space indented JSON, no line feed after the final brace.
std::string write_feed(const AiFile& file);

// One record as a JSON object on `w` (every key of the file form, foreign
// keys included), for callers that embed records in their own output.
void write_record(json::Writer& w, const AiRecord& record);

// True when `a` is listed before `b`: state rank (waiting, failed, unread,
// running, seen, handled), then newer event first, then source and session_id
// by bytes.
bool sort_records(const AiRecord& a, const AiRecord& b) noexcept;

struct AiListFilter {
  std::vector<AiState> states;                     // empty: any state
  std::optional<std::filesystem::path> workspace;  // the folder or any folder inside it
  bool include_all = false;                        // false drops hidden and handled records
};

// Current UTC time in milliseconds since 1970.
using MillisClock = std::function<std::int64_t()>;
std::int64_t system_now_millis();

class AiStore {
 public:
  static constexpr std::chrono::seconds default_lock_timeout{2};

  explicit AiStore(std::filesystem::path path,
                   std::chrono::nanoseconds lock_timeout = default_lock_timeout,
                   MillisClock clock = system_now_millis)
      : path_(std::move(path)), lock_timeout_(lock_timeout), clock_(std::move(clock)) {}

  // The store over global_ai_path().
  static error::Result<AiStore> open_default();

  const std::filesystem::path& path() const noexcept { return path_; }
  std::chrono::nanoseconds lock_timeout() const noexcept { return lock_timeout_; }

  // The first record with this source and session_id. Reads without the lock.
  error::Result<AiRecord> get(std::string_view source, std::string_view session_id) const;
  // Matching records in sort_records order (stable). Reads without the lock.
  error::Result<std::vector<AiRecord>> list(const AiListFilter& filter) const;

  // Sets acked_at to now. A record that carries params_digest needs the digest
  // confirmed (trimmed; ASCII letters compared without case).
  error::Result<AiRecord> ack(std::string_view source, std::string_view session_id,
                              std::optional<std::string_view> confirmation) const;
  // Sets task_id to the trimmed ID; a blank ID is InvalidTaskId.
  error::Result<AiRecord> link(std::string_view source, std::string_view session_id,
                               std::string_view task_id) const;
  // Sets hidden; the record stays in the file.
  error::Result<AiRecord> remove(std::string_view source, std::string_view session_id) const;

 private:
  template <class Change>
  error::Result<AiRecord> change(std::string_view source, std::string_view session_id,
                                 Change&& apply) const;

  std::filesystem::path path_;
  std::chrono::nanoseconds lock_timeout_;
  MillisClock clock_;
};

}  // namespace vorn::ai
