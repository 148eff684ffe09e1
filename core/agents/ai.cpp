/*
 * Reads and changes a JSON feed of agent session records while keeping keys it does not know.
 * load_feed parses the text and decodes it through read_file and read_record, which also store
 * unknown members with their place among the known keys; write_feed and write_record put them back
 * there. AiStore's get and list load the file without taking the lock. Its ack, link and remove
 * pass a small edit to change, which locks, loads, edits one record and replaces the whole file,
 * in that order.
 */
#include "core/agents/ai.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <span>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "core/taskfile/lock.hpp"
#include "core/taskfile/write_file.hpp"
#include "platform/json.hpp"

namespace vorn::ai {

// The order is part of the format: write_record calls next() once per entry in this same sequence,
// and ForeignKey::after counts positions in this table. A new key must go to the same place in
// both, or foreign keys move.
const std::string_view record_keys[record_key_count] = {
    "source",          "session_id", "workspace",    "state",              "outcome",
    "title",           "question",   "reply",        "reply_truncated",    "changed_files",
    "changed_file_count", "open_url", "event_at",    "received_at",        "acked_at",
    "hidden",          "task_id",    "action",       "params",             "params_digest",
};

namespace {

using error::Error;
using error::Kind;

// write_feed uses the slot numbers 0, 1 and 2 for the places before, between and after these two
// keys.
constexpr std::array<std::string_view, 2> file_keys = {"ai-feed-spec", "sessions"};

// Indexed by the enumerator's value, with casts in both directions, so the words must stay in the
// order in which AiState declares its states. The same holds for outcome_words and AiOutcome.
constexpr std::array<std::string_view, 6> state_words = {"running", "waiting", "unread",
                                                         "seen",    "failed",  "handled"};
constexpr std::array<std::string_view, 6> outcome_words = {
    "completed", "error", "aborted", "blocked", "max-tokens", "interrupted"};

// ---- Foreign keys -------------------------------------------------------------

// The text a document was parsed from, so that numbers of foreign values can be
// copied byte for byte instead of being rewritten from their decoded value.
class SourceText {
 public:
  // Keeps a view, not a copy: the text has to outlive this object.
  explicit SourceText(std::string_view text) : text_(text) {}

  // The bytes of a number value parsed from this text; empty when unknown.
  std::string_view number_text(const json::Value& v) {
    // Lines and columns count from 1 and the end column is the last byte of the number itself. A
    // zero means the position is unknown, and a number cannot span lines; in those cases the empty
    // result sends emit to the decoded value.
    const json::Position b = v.begin();
    const json::Position e = v.end();
    if (b.line == 0 || b.line != e.line || b.column == 0 || e.column < b.column) return {};
    // The table of line starts is built at the first number looked up and then reused, so the text
    // is scanned for line breaks once at most.
    if (starts_.empty()) {
      starts_.push_back(0);
      for (std::size_t i = 0; i < text_.size(); ++i)
        if (text_[i] == '\n') starts_.push_back(i + 1);
    }
    if (b.line > starts_.size()) return {};
    const std::size_t first = starts_[b.line - 1] + b.column - 1;
    const std::size_t last = starts_[b.line - 1] + e.column;
    if (last > text_.size()) return {};
    std::string_view s = text_.substr(first, last - first);
    // A guard against a position that does not fit this text: anything but number characters is
    // refused, since emit writes the result raw and other bytes could break the JSON.
    const bool number_like = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    });
    return number_like ? s : std::string_view{};
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// Writes `v` with every number exactly as it stood in `source`.
void emit(json::Writer& w, const json::Value& v, SourceText& source) {
  // Recurses through arrays and objects so that numbers nested at any depth are copied too.
  switch (v.type()) {
    case json::Value::Type::Array:
      w.begin_array();
      for (const json::Value& item : *v.as_array()) emit(w, item, source);
      w.end_array();
      return;
    case json::Value::Type::Object:
      w.begin_object();
      for (const json::Member& m : *v.as_object()) {
        w.key(m.key);
        emit(w, m.value, source);
      }
      w.end_object();
      return;
    case json::Value::Type::UInt:
    case json::Value::Type::Int:
    case json::Value::Type::Float:
      // Raw copying keeps spellings such as 1.50 or 1e3, and digits that a double could not hold.
      if (std::string_view text = source.number_text(v); !text.empty()) {
        w.raw(text);
        return;
      }
      break;
    default:
      break;
  }
  // Reached by strings, booleans and null, and by numbers whose source text was not found.
  w.value(v);
}

// The members of `object` whose keys are not in `known`, each with the number
// of the known key that came last before it (table index + 1).
std::vector<ForeignKey> collect_foreign(const json::Value& object, std::span<const std::string_view> known,
                                        SourceText& source) {
  std::vector<ForeignKey> out;
  // Zero means before the first known key. With the members source, x, workspace, y, the key x
  // gets 1 and y gets 3, as workspace has index 2.
  std::size_t after = 0;
  // Dereferences without a check, so the value must be an object; both callers have already opened
  // it with ObjectReader.
  for (const json::Member& m : *object.as_object()) {
    const auto it = std::find(known.begin(), known.end(), m.key);
    if (it != known.end()) {
      // Never back: the known keys are written in their own order, so a
      // foreign key after a known key written later must stay after it too,
      // and the foreign keys keep their order among themselves.
      after = std::max(after, static_cast<std::size_t>(it - known.begin()) + 1);
      continue;
    }
    // The value is kept as its own compact text, so the record does not depend on the parsed
    // document or the file's text after loading.
    std::string compact;
    json::Writer w(compact);
    emit(w, m.value, source);
    out.push_back(ForeignKey{m.key, std::move(compact), after});
  }
  return out;
}

// Writes the foreign keys that stood after the first `slot` known keys (the
// last slot takes everything at or past it). A foreign key that carries a
// known name would duplicate it and is skipped.
void write_foreign(json::Writer& w, const std::vector<ForeignKey>& foreign, std::size_t slot,
                   std::span<const std::string_view> known) {
  const std::size_t last = known.size();
  for (const ForeignKey& f : foreign) {
    // Clamping brings a position beyond the table into the last slot, so such a key is still
    // written.
    const std::size_t at = std::min(f.after, last);
    if (at != slot) continue;
    if (std::find(known.begin(), known.end(), f.key) != known.end()) continue;
    w.key(f.key);
    auto value = json::parse(f.json);
    if (!value) {
      // Only a key built in code can hold text that is not JSON; keep the file valid.
      w.null();
      continue;
    }
    // The positions in the re-parsed value refer to f.json, so the numbers must be looked up there
    // and not in the feed's text.
    SourceText source(f.json);
    emit(w, *value, source);
  }
}

// ---- Reading --------------------------------------------------------------------

std::expected<AiRecord, json::Error> read_record(const json::Value& v, const json::ReadOptions& opts,
                                                 SourceText& source) {
  auto rd = json::ObjectReader::open(v, "struct AiRecord", opts);
  if (!rd) return std::unexpected(std::move(rd.error()));
  // read_variant yields an index into the word table, which is also the enumerator's value.
  const auto read_state = [&](const json::Value& x) -> std::expected<AiState, json::Error> {
    auto i = json::read_variant(x, state_words, opts);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<AiState>(*i);
  };
  const auto read_outcome = [&](const json::Value& x) -> std::expected<AiOutcome, json::Error> {
    auto i = json::read_variant(x, outcome_words, opts);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<AiOutcome>(*i);
  };
  const auto read_texts = [&](const json::Value& x) { return json::read_array<std::string>(x, opts); };

  AiRecord r;
  // The results of these reads are not checked one by one; a missing or mistyped field is reported
  // by finish() below, and r must not be used before that check.
  r.source = rd->required<std::string>("source");
  r.session_id = rd->required<std::string>("session_id");
  r.workspace = rd->required<std::string>("workspace");
  r.state = rd->required_with("state", read_state);
  r.outcome = rd->optional_with("outcome", read_outcome);
  r.title = rd->optional<std::string>("title");
  r.question = rd->optional<std::string>("question");
  r.reply = rd->optional<std::string>("reply");
  r.reply_truncated = rd->required<bool>("reply_truncated");
  r.changed_files = rd->required_with("changed_files", read_texts);
  r.changed_file_count = rd->required<std::uint32_t>("changed_file_count");
  r.open_url = rd->optional<std::string>("open_url");
  r.event_at = rd->required<std::int64_t>("event_at");
  r.received_at = rd->required<std::int64_t>("received_at");
  r.acked_at = rd->optional<std::int64_t>("acked_at");
  r.hidden = rd->required<bool>("hidden");
  r.task_id = rd->optional<std::string>("task_id");
  r.action = rd->optional<std::string>("action");
  r.params = rd->optional<std::string>("params");
  r.params_digest = rd->optional<std::string>("params_digest");
  if (auto done = rd->finish(); !done) return std::unexpected(std::move(done.error()));
  r.foreign = collect_foreign(v, record_keys, source);
  return r;
}

std::expected<AiFile, json::Error> read_file(const json::Value& doc, SourceText& source) {
  const json::ReadOptions opts;
  auto rd = json::ObjectReader::open(doc, "struct AiFile", opts);
  if (!rd) return std::unexpected(std::move(rd.error()));
  AiFile file;
  file.ai_feed_spec = rd->required<std::uint32_t>("ai-feed-spec");
  file.sessions = rd->required_with(
      "sessions", [&](const json::Value& v) -> std::expected<std::vector<AiRecord>, json::Error> {
        const json::Array* items = v.as_array();
        if (items == nullptr) return std::unexpected(json::invalid_type(v, "a sequence", opts));
        std::vector<AiRecord> out;
        out.reserve(items->size());
        for (const json::Value& item : *items) {
          auto r = read_record(item, opts, source);
          // One bad record fails the whole file instead of being skipped. Otherwise the next
          // change would write the feed back without it.
          if (!r) return std::unexpected(std::move(r.error()));
          out.push_back(std::move(*r));
        }
        return out;
      });
  if (auto done = rd->finish(); !done) return std::unexpected(std::move(done.error()));
  file.foreign = collect_foreign(doc, file_keys, source);
  return file;
}

// The whole file; nullopt when it does not exist.
error::Result<std::optional<std::string>> read_whole(const std::filesystem::path& path) {
  auto text = fsio::read_whole(path);
  if (!text) {
    // Just a missing file counts as absent. Other errors, such as a denied permission, are passed
    // on, so that an unreadable feed is not taken for an empty one and then overwritten.
    if (text.error() == ENOENT) return std::optional<std::string>();
    return error::fail(error::io_error(path, text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

bool only_blank_bytes(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// ---- Listing ----------------------------------------------------------------------

int state_rank(AiState s) noexcept {
  // The listing order, which differs from the order of the words: sessions waiting for the user
  // come first, handled ones last.
  switch (s) {
    case AiState::Waiting: return 0;
    case AiState::Failed: return 1;
    case AiState::Unread: return 2;
    case AiState::Running: return 3;
    case AiState::Seen: return 4;
    case AiState::Handled: return 5;
  }
  return 6;
}

// A path's components as the file system sees them: "/" for the root, then
// every name; empty names and "." are dropped (a leading "." of a relative
// path is kept).
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back("/");
    i = 1;
  }
  bool first = true;
  // The bound includes path.size(), so a trailing slash gives one more empty name, which is
  // dropped; i then passes the end and the loop stops.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view name = path.substr(i, j - i);
    // "/a//b/./" becomes "/", "a", "b", and "./a" becomes ".", "a". A ".." stays as an ordinary
    // name, because nothing is resolved on disk.
    if (!name.empty() && (name != "." || (first && out.empty()))) out.push_back(name);
    if (!name.empty()) first = false;
    i = j + 1;
  }
  return out;
}

// Compares whole names, so "/work/app2" is not under "/work/app", while "/work/app/" is. A path
// counts as its own prefix, and an empty prefix matches any path. The size test must come first,
// as std::equal reads q.size() elements from p.
bool path_starts_with(std::string_view path, std::string_view prefix) {
  const auto p = components(path);
  const auto q = components(prefix);
  return q.size() <= p.size() && std::equal(q.begin(), q.end(), p.begin());
}

// Folds A to Z alone and ignores the locale; other bytes must match exactly.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error not_found(std::string_view source, std::string_view session_id) {
  return Error::with_text(Kind::AiSessionNotFound, fmt::format("{}/{}", source, session_id));
}

// The pointer refers into file.sessions and holds until that vector changes or the file is
// destroyed. If a pair occurs twice, the first record is the one found.
AiRecord* find_record(AiFile& file, std::string_view source, std::string_view session_id) {
  for (AiRecord& r : file.sessions)
    if (r.source == source && r.session_id == session_id) return &r;
  return nullptr;
}

}  // namespace

// ---- Words --------------------------------------------------------------------

std::string_view to_string(AiState state) noexcept {
  return state_words[static_cast<std::size_t>(state)];
}

std::string_view to_string(AiOutcome outcome) noexcept {
  return outcome_words[static_cast<std::size_t>(outcome)];
}

// The match is exact, including case; an unknown word gives nullopt and not a default state.
std::optional<AiState> parse_state(std::string_view word) noexcept {
  for (std::size_t i = 0; i < state_words.size(); ++i)
    if (state_words[i] == word) return static_cast<AiState>(i);
  return std::nullopt;
}

std::optional<AiOutcome> parse_outcome(std::string_view word) noexcept {
  for (std::size_t i = 0; i < outcome_words.size(); ++i)
    if (outcome_words[i] == word) return static_cast<AiOutcome>(i);
  return std::nullopt;
}

// ---- File -----------------------------------------------------------------------

error::Result<std::filesystem::path> global_ai_path() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like an unset one, since it would otherwise give a path relative to
  // the current folder.
  if (home == nullptr || *home == '\0') return error::fail(Error::simple(Kind::NoHomeDir));
  return std::filesystem::path(home) / ".vorn" / "ai" / "sessions.json";
}

error::Result<AiFile> load_feed(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) return error::fail(std::move(text.error()));
  // A missing or blank feed is a valid empty one, so listing before any session was recorded gives
  // no error.
  if (!*text || only_blank_bytes(**text)) return AiFile{};

  const std::string& body = **text;
  auto doc = json::parse(body);
  if (!doc) return error::fail(Error::with_path_text(Kind::AiFeedCorrupt, path, doc.error().display()));
  // This views body, which therefore has to stay alive until read_file has returned; the resulting
  // AiFile owns its strings.
  SourceText source(body);
  auto file = read_file(*doc, source);
  if (!file) return error::fail(Error::with_path_text(Kind::AiFeedCorrupt, path, file.error().display()));
  // The number read is kept in the file and written back as it was, so a change does not turn a
  // feed of spec 1 into spec 2. Refusing other numbers also stops change() from rewriting a format
  // it does not know.
  if (file->ai_feed_spec != 1 && file->ai_feed_spec != 2) {
    return error::fail(Error::with_path_text(
        Kind::AiFeedCorrupt, path, fmt::format("unsupported ai-feed-spec {}", file->ai_feed_spec)));
  }
  return std::move(*file);
}

void write_record(json::Writer& w, const AiRecord& r) {
  const std::span<const std::string_view> known(record_keys);
  std::size_t slot = 0;
  // Foreign keys that stood before known key number `slot`, then that key.
  const auto next = [&](std::string_view key) {
    // A foreign key that followed source has after = 1. It is written when next("session_id") runs
    // with slot 1, between the two. The foreign keys must go out before the name is returned,
    // because the caller writes the known key straight afterwards.
    write_foreign(w, r.foreign, slot++, known);
    return key;
  };
  w.begin_object();
  w.field(next("source"), r.source);
  w.field(next("session_id"), r.session_id);
  w.field(next("workspace"), r.workspace);
  w.field(next("state"), to_string(r.state));
  w.key(next("outcome"));
  if (r.outcome) {
    w.string(to_string(*r.outcome));
  } else {
    w.null();
  }
  w.field(next("title"), r.title);
  w.field(next("question"), r.question);
  w.field(next("reply"), r.reply);
  w.field(next("reply_truncated"), r.reply_truncated);
  w.key(next("changed_files")).begin_array();
  for (const std::string& f : r.changed_files) w.string(f);
  w.end_array();
  w.field(next("changed_file_count"), r.changed_file_count);
  w.field(next("open_url"), r.open_url);
  w.field(next("event_at"), r.event_at);
  w.field(next("received_at"), r.received_at);
  w.key(next("acked_at"));
  if (r.acked_at) {
    w.integer(*r.acked_at);
  } else {
    w.null();
  }
  w.field(next("hidden"), r.hidden);
  w.field(next("task_id"), r.task_id);
  // The proposed action's keys exist only when the agent wrote them.
  const std::string_view action_key = next("action");
  if (r.action) w.field(action_key, *r.action);
  const std::string_view params_key = next("params");
  if (r.params) w.field(params_key, *r.params);
  const std::string_view digest_key = next("params_digest");
  if (r.params_digest) w.field(digest_key, *r.params_digest);
  // slot now equals the size of record_keys, 20, which is where write_foreign puts the keys that
  // came after the last known one.
  write_foreign(w, r.foreign, slot, known);
  w.end_object();
}

std::string write_feed(const AiFile& file) {
  const std::span<const std::string_view> known(file_keys);
  std::string out;
  // A rough guess at the size to save reallocations; the string still grows when records are
  // longer.
  out.reserve(256 + file.sessions.size() * 512);
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object();
  write_foreign(w, file.foreign, 0, known);
  w.field("ai-feed-spec", file.ai_feed_spec);
  write_foreign(w, file.foreign, 1, known);
  w.key("sessions").begin_array();
  for (const AiRecord& r : file.sessions) write_record(w, r);
  w.end_array();
  write_foreign(w, file.foreign, 2, known);
  w.end_object();
  return out;
}

// A strict order, as std::stable_sort requires: rank first, then the newest event, then source and
// session_id to settle ties. A waiting session with event_at 100 thus comes before a running one
// with 900.
bool sort_records(const AiRecord& a, const AiRecord& b) noexcept {
  const int ra = state_rank(a.state);
  const int rb = state_rank(b.state);
  if (ra != rb) return ra < rb;
  if (a.event_at != b.event_at) return a.event_at > b.event_at;
  if (const int c = a.source.compare(b.source); c != 0) return c < 0;
  return a.session_id < b.session_id;
}

std::int64_t system_now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Store ----------------------------------------------------------------------

error::Result<AiStore> AiStore::open_default() {
  auto path = global_ai_path();
  if (!path) return error::fail(std::move(path.error()));
  return AiStore(std::move(*path));
}

// Finds hidden and handled records as well, unlike list with its default filtering.
error::Result<AiRecord> AiStore::get(std::string_view source, std::string_view session_id) const {
  auto file = load_feed(path_);
  if (!file) return error::fail(std::move(file.error()));
  AiRecord* r = find_record(*file, source, session_id);
  if (r == nullptr) return error::fail(not_found(source, session_id));
  return std::move(*r);
}

error::Result<std::vector<AiRecord>> AiStore::list(const AiListFilter& filter) const {
  auto file = load_feed(path_);
  if (!file) return error::fail(std::move(file.error()));
  const std::string filter_path = filter.workspace ? filter.workspace->native() : std::string();
  std::vector<AiRecord> out;
  for (AiRecord& r : file->sessions) {
    if (filter.workspace && !path_starts_with(r.workspace, filter_path)) continue;
    // include_all lifts just this test. Asking for the Handled state without it gives an empty
    // list, because these records are dropped before the states are compared.
    if (!filter.include_all && (r.hidden || r.state == AiState::Handled)) continue;
    // An empty list of states means no restriction by state.
    if (!filter.states.empty() &&
        std::find(filter.states.begin(), filter.states.end(), r.state) == filter.states.end())
      continue;
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), sort_records);
  return out;
}

// The shared path of ack, link and remove. The lock is taken before the load, so two writers that
// both use it cannot start from the same old content and lose one of the changes. When apply or an
// earlier step fails, the feed is left as it was.
template <class Change>
error::Result<AiRecord> AiStore::change(std::string_view source, std::string_view session_id,
                                        Change&& apply) const {
  const std::filesystem::path parent = path_.parent_path();
  // A bare file name has an empty parent, for which create_directories would report an error. The
  // folder is made before the lock, so it can appear even when the session is then not found.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return error::fail(error::io_error(parent, ec.value()));
  }
  // The guard has to live until the function returns, so that it covers the load, the edit and the
  // write.
  auto guard = lock::LockedWriter(path_, lock_timeout_).lock();
  if (!guard) return error::fail(std::move(guard.error()));

  auto file = load_feed(path_);
  if (!file) return error::fail(std::move(file.error()));
  AiRecord* record = find_record(*file, source, session_id);
  if (record == nullptr) return error::fail(not_found(source, session_id));
  // apply can refuse the change, as ack does for a wrong digest; returning here skips the write.
  if (error::Status changed = apply(*record); !changed) return error::fail(std::move(changed.error()));
  AiRecord result = *record;
  // The whole feed is written again, with the other records and the foreign keys, not just the
  // edited record.
  if (auto written = write::atomic_write(path_, write_feed(*file)); !written) {
    return error::fail(std::move(written.error()));
  }
  return result;
}

error::Result<AiRecord> AiStore::ack(std::string_view source, std::string_view session_id,
                                     std::optional<std::string_view> confirmation) const {
  // Read before the wait for the lock, so acked_at is the time of the request and not of the
  // write.
  const std::int64_t now = clock_();
  return change(source, session_id, [&](AiRecord& r) -> error::Status {
    // A confirmation is demanded when the record carries a digest; without one, whatever the
    // caller passes is ignored.
    if (r.params_digest) {
      const std::string_view given =
          confirmation ? text::trim_white_space(*confirmation) : std::string_view{};
      // A missing confirmation and one of nothing but white space give the same error, distinct
      // from the mismatch below.
      if (given.empty()) return error::fail(Error::simple(Kind::DigestConfirmationRequired));
      // Case does not matter, so "1A2b" confirms "1a2B". The mismatch error carries the stored
      // digest.
      if (!equal_ignore_ascii_case(given, *r.params_digest))
        return error::fail(Error::with_text(Kind::DigestMismatch, *r.params_digest));
    }
    // A repeated ack replaces the earlier time. The record's state is not changed.
    r.acked_at = now;
    return {};
  });
}

error::Result<AiRecord> AiStore::link(std::string_view source, std::string_view session_id,
                                      std::string_view task_id) const {
  const std::string_view id = text::trim_white_space(task_id);
  // Refused before change() is called, so a blank id neither takes the lock nor creates the
  // folder.
  if (id.empty()) return error::fail(Error::with_text(Kind::InvalidTaskId, std::string()));
  return change(source, session_id, [&](AiRecord& r) -> error::Status {
    // Replaces an earlier link. The id is stored as trimmed, without a check that such a task
    // exists.
    r.task_id = std::string(id);
    return {};
  });
}

// Hides the record instead of deleting it: it stays in the feed, get still returns it, and list
// shows it when include_all is set. Removing it twice succeeds both times.
error::Result<AiRecord> AiStore::remove(std::string_view source, std::string_view session_id) const {
  return change(source, session_id, [](AiRecord& r) -> error::Status {
    r.hidden = true;
    return {};
  });
}

}  // namespace vorn::ai
