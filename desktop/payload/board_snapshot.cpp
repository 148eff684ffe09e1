/*
 * Turns the board snapshot, its availability forms and the desktop status into JSON text.
 * append_snapshot builds the large object through Out, piece by piece in one string;
 * encode_snapshot returns that string, while write_snapshot and write_task_list hand theirs to a
 * json::Writer as raw text. The small status objects go through json::Writer directly.
 * SnapshotState holds either a snapshot or a message, and write_availability chooses the form by
 * whether it is given a message.
 */
#include "desktop/payload/board_snapshot.hpp"

#include <charconv>

namespace vorn::desktop {
namespace {

// Appends the snapshot text straight into the result buffer: the member
// names are fixed fragments, every string goes through the JSON layer's one
// escaping routine. Same bytes as project::write_json, in about half the time
// (the tests compare the two).
class Out {
 public:
  // Holds a reference, so the string must outlive this object. Text already in the string stays,
  // and new text goes behind it.
  explicit Out(std::string& out) : out_(out) {}
  // Appends without escaping or checking, so a fragment must already be JSON with its own quotes,
  // commas and braces. Text from the data belongs in str().
  Out& lit(std::string_view fragment) {
    out_.append(fragment);
    return *this;
  }
  Out& str(std::string_view s) {
    json::append_quoted(out_, s);
    return *this;
  }
  // An absent value and an empty string stay distinct: the first gives null, the second a pair of
  // quotes.
  Out& opt(const std::optional<std::string>& s) {
    if (s) return str(*s);
    return lit("null");
  }
  Out& num(std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so 24 bytes always suffice and the error code needs
    // no check. to_chars writes no terminator; r.ptr marks the end.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
  }
  Out& opt(const std::optional<std::uint8_t>& v) {
    // Widening to 64 bits in num() makes the byte come out as digits: 65 is written as 65, not as
    // the letter A.
    if (v) return num(*v);
    return lit("null");
  }
  Out& flag(bool b) { return lit(b ? "true" : "false"); }
  // Any policy other than Strict is written as "normal".
  Out& policy(model::CompletionPolicy p) { return lit(p == model::CompletionPolicy::Strict ? "\"strict\"" : "\"normal\""); }

 private:
  std::string& out_;
};

// Each fragment brings the comma before its key, so the order of these lines is the key order, and
// a new member needs its own leading comma.
void task(Out& o, const project::ProjectTask& t) {
  o.lit("{\"id\":").opt(t.id);
  o.lit(",\"body\":").str(t.body);
  o.lit(",\"completed\":").flag(t.completed);
  o.lit(",\"column\":").opt(t.column);
  o.lit(",\"indent_level\":").num(t.indent_level);
  o.lit(",\"parent_id\":").opt(t.parent_id);
  o.lit(",\"due\":").opt(t.due);
  o.lit(",\"priority\":").opt(t.priority);
  o.lit(",\"tags\":[");
  for (std::size_t i = 0; i < t.tags.size(); ++i) {
    if (i > 0) o.lit(",");
    o.str(t.tags[i]);
  }
  o.lit("],\"progress\":").opt(t.progress);
  o.lit(",\"failed_on\":").opt(t.failed_on);
  o.lit(",\"note\":").opt(t.note);
  o.lit(",\"evidence\":").opt(t.evidence);
  // Both branches leave the inner object open; the fragment before source_path closes it. The
  // second branch dereferences if_unavailable() unchecked, relying on the value holding one of the
  // two forms.
  if (const auto* a = t.evidence_availability.if_available()) {
    o.lit(",\"evidence_availability\":{\"status\":\"available\",\"from\":").str(a->from).lit(",\"to\":").str(a->to);
  } else {
    o.lit(",\"evidence_availability\":{\"status\":\"unavailable\",\"reason\":")
        .str(t.evidence_availability.if_unavailable()->reason);
  }
  o.lit("},\"source_path\":").str(t.source_path).lit("}");
}

// `key_fragment` goes out as it stands, including the comma, the colon and any brace that opens an
// enclosing object. An empty fragment yields the bare array.
void tasks(Out& o, std::string_view key_fragment, const std::vector<project::ProjectTask>& list) {
  o.lit(key_fragment).lit("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) o.lit(",");
    task(o, list[i]);
  }
  o.lit("]");
}

void source(Out& o, const project::TaskSource& s) {
  o.lit("{\"path\":").str(s.path);
  o.lit(",\"status\":").str(project::to_string(s.status));
  o.lit(",\"writable\":").flag(s.writable);
  o.lit(",\"preview\":").str(s.preview);
  o.lit(",\"preview_truncated\":").flag(s.preview_truncated);
  o.lit(",\"loose_candidates\":").num(s.loose_candidates);
  o.lit(",\"loose\":").flag(s.loose);
  o.lit(",\"error\":").opt(s.error);
  o.lit(",\"revision\":").str(s.revision);
  o.lit(",\"task_count\":").num(s.task_count);
  o.lit(",\"completion_policy\":").policy(s.completion_policy).lit("}");
}

// The whole snapshot object, appended to `out`.
void append_snapshot(std::string& out, const project::ProjectSnapshot& s) {
  Out o(out);
  o.lit("{\"project_path\":").str(s.project_path);
  o.lit(",\"revision\":").str(s.revision);
  o.lit(",\"completion_policy\":").policy(s.completion_policy);
  o.lit(",\"columns\":[");
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const project::ProjectColumn& c = s.columns[i];
    if (i > 0) o.lit(",");
    o.lit("{\"id\":").str(c.id).lit(",\"name\":").str(c.name).lit(",\"done\":").flag(c.done);
    o.lit(",\"source_path\":").str(c.source_path).lit("}");
  }
  o.lit("]");
  tasks(o, ",\"tasks\":", s.tasks);
  // This fragment also opens the object of the four buckets, and the one before "sources" closes
  // it. The bucket calls must therefore stay together, with overdue first. The inner "today" is
  // the bucket, the outer one the whole group.
  tasks(o, ",\"today\":{\"overdue\":", s.today.overdue);
  tasks(o, ",\"today\":", s.today.today);
  tasks(o, ",\"upcoming\":", s.today.upcoming);
  tasks(o, ",\"next\":", s.today.next);
  o.lit("},\"sources\":[");
  for (std::size_t i = 0; i < s.sources.size(); ++i) {
    if (i > 0) o.lit(",");
    source(o, s.sources[i]);
  }
  o.lit("],\"selected_source\":").opt(s.selected_source);
  o.lit(",\"warnings\":[");
  for (std::size_t i = 0; i < s.warnings.size(); ++i) {
    if (i > 0) o.lit(",");
    o.str(s.warnings[i]);
  }
  o.lit("]}");
}

// About the length of the snapshot's text, so that its buffer is allocated
// once rather than grown (and copied) step by step to several megabytes: a
// task object takes some 350 bytes besides its texts.
std::size_t expected_size(const project::ProjectSnapshot& s) {
  // Bucket tasks count again because they are written in full again.
  const std::size_t task_objects =
      s.tasks.size() + s.today.overdue.size() + s.today.today.size() + s.today.upcoming.size() + s.today.next.size();
  // With 10 tasks, 2 of them also overdue, and one source with a 100-byte preview this gives 128 +
  // 12 * 384 + 256 + 100 = 5092 bytes. Columns, warnings and the growth from escapes are not
  // counted; a longer text just makes the string grow.
  std::size_t bytes = kResultBufferStart + task_objects * 384;
  for (const project::TaskSource& source : s.sources) bytes += 256 + source.preview.size();
  return bytes;
}

}  // namespace

void write_snapshot(json::Writer& writer, const project::ProjectSnapshot& snapshot) {
  std::string text;
  text.reserve(kResultBufferStart);
  append_snapshot(text, snapshot);
  // The text is finished JSON, so it must go in raw; written as a string value it would be quoted
  // and escaped a second time.
  writer.raw(text);
}

std::string encode_snapshot(const project::ProjectSnapshot& snapshot) {
  std::string out;
  // Reserving changes only the capacity, so a wrong estimate costs time or memory but never alters
  // the text.
  out.reserve(expected_size(snapshot));
  append_snapshot(out, snapshot);
  return out;
}

void write_task_list(json::Writer& writer, std::string_view key, const std::vector<project::ProjectTask>& list) {
  std::string text;
  Out o(text);
  // The fragment is empty because the writer puts out the key itself.
  tasks(o, "", list);
  writer.key(key).raw(text);
}

void write_evidence_availability(json::Writer& writer, const EvidenceAvailability& availability) {
  availability.write_json(writer);
}

SnapshotState SnapshotState::from(error::Result<project::ProjectSnapshot> outcome) {
  // `outcome` is taken by value, so the snapshot can be moved on instead of copied.
  if (outcome) return available(std::move(*outcome));
  return unavailable(outcome.error().display());
}

SnapshotState SnapshotState::from(std::expected<project::ProjectSnapshot, std::string> outcome) {
  if (outcome) return available(std::move(*outcome));
  return unavailable(std::move(outcome.error()));
}

void write_availability(json::Writer& writer, const std::string* unavailable_message,
                        const std::function<void(json::Writer&)>& write_value) {
  writer.begin_object();
  // A null pointer selects the available form. `write_value` runs only then, so it may use data
  // that exists only in that case; it has to write exactly one value, as the key is already out.
  if (unavailable_message != nullptr) {
    writer.field("status", "unavailable").field("message", *unavailable_message);
  } else {
    writer.field("status", "available").key("value");
    write_value(writer);
  }
  writer.end_object();
}

namespace {
void write_state_value(json::Writer& writer, const SnapshotState& state) {
  // Exactly one of the two get_if calls gives a non-null pointer. With a message held, `snapshot`
  // is null, but the lambda that dereferences it is then never called.
  const auto* snapshot = std::get_if<project::ProjectSnapshot>(&state.value);
  write_availability(writer, std::get_if<std::string>(&state.value),
                     [snapshot](json::Writer& w) { write_snapshot(w, *snapshot); });
}
}  // namespace

void write_snapshot_state(json::Writer& writer, const SnapshotState& state) {
  // Writes a member, not a whole value, so the caller must have an object open on the writer.
  writer.key("snapshot");
  write_state_value(writer, state);
}

std::string encode_snapshot_state(const SnapshotState& state) {
  std::string out;
  out.reserve(kResultBufferStart);
  json::Writer writer(out);
  write_state_value(writer, state);
  return out;
}

std::string encode_desktop_status(const DesktopStatus& status) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("startup_ms");
  if (status.startup_ms) {
    writer.unsigned_integer(*status.startup_ms);
  } else {
    writer.null();
  }
  writer.key("shortcut_status").begin_object();
  // Only the error form carries a message; for the other two kinds any text in `message` is left
  // out.
  switch (status.shortcut_status.kind) {
    case ShortcutStatus::Kind::Pending:
      writer.field("status", "pending");
      break;
    case ShortcutStatus::Kind::Registered:
      writer.field("status", "registered");
      break;
    case ShortcutStatus::Kind::Error:
      writer.field("status", "error").field("message", status.shortcut_status.message);
      break;
  }
  writer.end_object().end_object();
  return out;
}

}  // namespace vorn::desktop
