/*
 * Reads board intents and column set-up selections from parsed JSON, and writes a set-up selection
 * back. A tagged value first goes through open_tagged, which finds the variant and leaves the
 * other members or elements, and these go to a Fields reader that takes them by key or by
 * position. Callers request fields in declaration order, since that order is the layout of the
 * array form. A failed array read is held in Fields while the caller goes on with placeholder
 * values, so a result may be built only after finish() has succeeded, which finish_with ensures.
 */
#include "desktop/payload/board_intent.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace vorn::desktop::payload {
namespace {

using json::ReadOptions;
using json::Value;

// T cannot be deduced and has no effect on the returned value; it names the result type at the
// call, and the std::unexpected then converts to the caller's Read.
template <class T>
std::unexpected<json::Error> fail(json::Error e) {
  return std::unexpected(std::move(e));
}

// ---- Field readers for plain values ---------------------------------------------------

Read<std::string> text(const Value& v, const ReadOptions& o) { return json::read<std::string>(v, o); }
Read<bool> flag(const Value& v, const ReadOptions& o) { return json::read<bool>(v, o); }
// The type bounds percent and priority to 0..255; the readers here apply no narrower limit.
Read<std::uint8_t> small(const Value& v, const ReadOptions& o) { return json::read<std::uint8_t>(v, o); }

// ---- Tagged unions ------------------------------------------------------------------------

struct Union {
  std::string_view name;  // as in "internally tagged enum {name}"
  std::string_view tag;
  // A name's position here is the variant number the readers switch on. The span owns nothing, so
  // the list must outlive the Union; the lists used below are constexpr at namespace scope.
  std::span<const std::string_view> variants;
};

// The variant named by the tag and the rest of the value: an object of the
// other members (in visiting order) or an array of the elements after the name.
struct Tagged {
  // Index into Union::variants.
  std::size_t variant = 0;
  // Holds copies of the members or elements. A Fields reader in array form keeps a pointer to it,
  // so the Tagged must stay alive until finish() has run.
  Value rest;
};

// Accepts both forms of a tagged value. {"type":"set_body","id":"7","body":"x"} gives variant 4
// and the rest {"id":"7","body":"x"}, wherever the tag stands among the members;
// ["set_body","7","x"] gives variant 4 and the rest ["7","x"].
Read<Tagged> open_tagged(const Value& v, const Union& u, const ReadOptions& o) {
  if (v.is_object()) {
    std::optional<std::size_t> variant;
    json::Object rest;
    for (const json::Member* m : json::members_in_order(v, o.order)) {
      if (m->key != u.tag) {
        rest.push_back(*m);
        continue;
      }
      // A second tag is refused even if it repeats the same name. Other repeated keys are not
      // judged here; they go into the rest as they come.
      if (variant) return fail<Tagged>(json::error_at(json::duplicate_field_message(u.tag), m->key_end, o));
      auto named = json::read_variant(m->value, u.variants, o);
      if (!named) return fail<Tagged>(std::move(named.error()));
      variant = *named;
    }
    // Known only after all members have been visited, hence the position at the end of the value.
    if (!variant) return fail<Tagged>(json::error_at(json::missing_field_message(u.tag), v.end(), o));
    Tagged out{*variant, Value::object(std::move(rest))};
    // The rest is a newly built value, so it takes over the span of the whole source value; Fields
    // reports missing and surplus elements at the end of that span.
    out.rest.set_span(v.begin(), v.end());
    return out;
  }
  if (const json::Array* items = v.as_array()) {
    // An empty array counts as a missing tag. The check must stay ahead of front() and begin() +
    // 1, which need at least one element.
    if (items->empty()) return fail<Tagged>(json::error_at(json::missing_field_message(u.tag), v.end(), o));
    auto named = json::read_variant(items->front(), u.variants, o);
    if (!named) return fail<Tagged>(std::move(named.error()));
    Tagged out{*named, Value::array(json::Array(items->begin() + 1, items->end()))};
    out.rest.set_span(v.begin(), v.end());
    return out;
  }
  return fail<Tagged>(json::invalid_type(v, fmt::format("internally tagged enum {}", u.name), o));
}

// ---- Records and variants with fields, in either form -----------------------------------------

// Reads the fields of one record from an object (by key, as the JSON layer's
// ObjectReader does) or from an array (by position). Request the fields in
// declaration order, then call finish().
class Fields {
 public:
  // `rest` must be an object or an array and outlive the reader. `expecting`
  // describes the record ("struct variant DesktopIntent::SetBody"); `count` is
  // its number of fields.
  static Read<Fields> open(const Value& rest, std::string_view expecting, std::size_t count, const ReadOptions& o,
                           bool deny_unknown = false) {
    // The array form takes no notice of deny_unknown: elements have no keys, and finish() refuses
    // surplus ones in any case.
    if (rest.is_array()) return Fields(rest, expecting, count, o);
    auto reader = json::ObjectReader::open(rest, expecting, o);
    if (!reader) return fail<Fields>(std::move(reader.error()));
    if (deny_unknown) reader->deny_unknown_fields();
    return Fields(std::move(*reader), o);
  }

  // A field that must be present (and, in the array form, in its place).
  template <class R>
  auto required(std::string_view key, R&& read) -> typename std::invoke_result_t<R&, const Value&, const ReadOptions&>::value_type {
    using U = typename std::invoke_result_t<R&, const Value&, const ReadOptions&>::value_type;
    if (object_) return object_->required_with(key, [&](const Value& v) { return read(v, options_); });
    const Value* v = next_element();
    // The empty value is a placeholder that lets the caller carry on with its next field; error_
    // is already set, so finish() fails and the placeholder is not used. U must therefore be
    // default-constructible.
    if (v == nullptr) return U{};
    return keep(read(*v, options_));
  }

  // An optional field that holds its place in the array form (null there for none).
  template <class R>
  auto optional(std::string_view key, R&& read)
      -> std::optional<typename std::invoke_result_t<R&, const Value&, const ReadOptions&>::value_type> {
    if (object_) return object_->optional_with(key, [&](const Value& v) { return read(v, options_); });
    const Value* v = next_element();
    // A null uses up its place, while a missing element has set error_. For add_task, the rest
    // ["x",null] reads as no column, but ["x"] fails with invalid length 1.
    if (v == nullptr || v->is_null()) return std::nullopt;
    return keep_optional(read(*v, options_));
  }

  // An optional field that the array form may leave off its end.
  template <class R>
  auto trailing_optional(std::string_view key, R&& read)
      -> std::optional<typename std::invoke_result_t<R&, const Value&, const ReadOptions&>::value_type> {
    if (object_) return object_->optional_with(key, [&](const Value& v) { return read(v, options_); });
    // Running out of elements is no error here, so such fields must be requested after all those
    // that hold their place.
    const Value* v = next_element_if_any();
    if (v == nullptr || v->is_null()) return std::nullopt;
    return keep_optional(read(*v, options_));
  }

  // A field that may be absent (left off the end of the array form), giving
  // `fallback`; a present value, null included, goes to the reader.
  template <class R, class U>
  U trailing_default(std::string_view key, R&& read, U fallback) {
    if (object_) {
      // Looked up by hand so that an absent key and a present null stay apart: only the absent key
      // gives the fallback, the null is passed to the reader.
      if (object_->value().find(key) == nullptr) return fallback;
      return object_->required_with(key, [&](const Value& v) { return read(v, options_); });
    }
    const Value* v = next_element_if_any();
    if (v == nullptr) return fallback;
    auto r = read(*v, options_);
    if (!r) {
      // The fallback returned here is a placeholder too, as finish() will report the error.
      error_ = std::move(r.error());
      return fallback;
    }
    return std::move(*r);
  }

  // Call it once, after the last field: it moves the stored error out, and it compares the array's
  // size with the number of elements requested so far. An earlier read error takes precedence over
  // surplus elements. Trailing fields that were left off pass, since only unread elements are
  // counted.
  std::expected<void, json::Error> finish() {
    if (object_) return object_->finish();
    if (error_) return std::unexpected(std::move(*error_));
    if (next_ < items_->size()) {
      // The sizes leave out the tag: ["set_body","7","x","y"] has the rest ["7","x","y"], reported
      // as length 3 where "2 elements in sequence" were expected.
      return std::unexpected(json::error_at(
          json::invalid_length_message(items_->size(),
                                       fmt::format("{} element{} in sequence", count_, count_ == 1 ? "" : "s")),
          rest_->end(), options_));
    }
    return {};
  }

 private:
  Fields(json::ObjectReader reader, const ReadOptions& o) : object_(std::move(reader)), options_(o) {}
  // Array form. Only the address of `rest` is kept, so a temporary must not be passed; the options
  // are copied.
  Fields(const Value& rest, std::string_view expecting, std::size_t count, const ReadOptions& o)
      : rest_(&rest),
        items_(rest.as_array()),
        expecting_(fmt::format("{} with {} element{}", expecting, count, count == 1 ? "" : "s")),
        count_(count),
        options_(o) {}

  // The next element; past the end: "invalid length {position}, expected ...".
  const Value* next_element() {
    // Once an error is stored no further element is handed out, so no later read can replace the
    // first error.
    if (error_) return nullptr;
    if (next_ >= items_->size()) {
      error_ = json::error_at(json::invalid_length_message(next_, expecting_), rest_->end(), options_);
      return nullptr;
    }
    return &(*items_)[next_++];
  }
  // Leaves error_ untouched at the end of the array, unlike next_element; the callers take nullptr
  // as a field left off.
  const Value* next_element_if_any() {
    if (error_ || next_ >= items_->size()) return nullptr;
    return &(*items_)[next_++];
  }
  // Stores a reader's error for finish() and gives an empty value in its place, so callers can
  // assign fields without checking each one.
  template <class U>
  U keep(Read<U> r) {
    if (!r) {
      error_ = std::move(r.error());
      return U{};
    }
    return std::move(*r);
  }
  template <class U>
  std::optional<U> keep_optional(Read<U> r) {
    if (!r) {
      error_ = std::move(r.error());
      return std::nullopt;
    }
    return std::move(*r);
  }

  // Decides the form: when set, every read goes to it and the array members below stay unused;
  // when empty, rest_ and items_ are set.
  std::optional<json::ObjectReader> object_;
  const Value* rest_ = nullptr;
  const json::Array* items_ = nullptr;
  std::string expecting_;
  std::size_t count_ = 0;
  // Index of the next unread element, not counting the tag. In ["set_body","7"] the id is element
  // 0, and the missing body is reported at position 1.
  std::size_t next_ = 0;
  ReadOptions options_;
  std::optional<json::Error> error_;
};

// A plain record: an object or an array, else "invalid type: {}, expected {expecting}".
Read<Fields> open_record(const Value& v, std::string_view expecting, std::size_t count, const ReadOptions& o,
                         bool deny_unknown = false) {
  if (!v.is_object() && !v.is_array()) return fail<Fields>(json::invalid_type(v, expecting, o));
  return Fields::open(v, expecting, count, o, deny_unknown);
}

// `build` runs only if finish() succeeded, so placeholder values cannot get into a result. The
// builders move out of the caller's locals and are therefore good for one call.
template <class T, class Build>
Read<T> finish_with(Fields& fields, Build&& build) {
  auto done = fields.finish();
  if (!done) return fail<T>(std::move(done.error()));
  return build();
}

// The order fixes the case numbers in read_intent, from add_task as 0 to move_task as 6. The last
// one is handled by `default`, so a name appended here would be read as a move until it has a case
// of its own.
constexpr std::array<std::string_view, 7> kIntentVariants = {
    "add_task", "set_completed", "set_partial", "set_failed", "set_body", "set_priority", "move_task"};
// read_move_target tests for index 2 and takes anything after it as "after"; a new name needs a
// branch there.
constexpr std::array<std::string_view, 4> kTargetVariants = {"column_start", "column_end", "before", "after"};
constexpr std::array<std::string_view, 3> kSelectionVariants = {"defaults", "defaults_and_start", "existing"};
constexpr std::array<std::string_view, 2> kScopes = {"task", "subtree"};

// All or nothing: the first bad heading ends the read with its error. An empty array gives an
// empty list.
Read<std::vector<column_setup::ColumnHeadingSelection>> headings(const Value& v, const ReadOptions& o) {
  const json::Array* items = v.as_array();
  if (items == nullptr) return fail<std::vector<column_setup::ColumnHeadingSelection>>(json::invalid_type(v, "a sequence", o));
  std::vector<column_setup::ColumnHeadingSelection> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    auto heading = read_column_heading_selection(item, o);
    if (!heading) return fail<std::vector<column_setup::ColumnHeadingSelection>>(std::move(heading.error()));
    out.push_back(std::move(*heading));
  }
  return out;
}

}  // namespace

// ---- Public readers -----------------------------------------------------------------------------

Read<EvidenceRange> read_evidence_range(const Value& v, const ReadOptions& o) {
  auto fields = open_record(v, "struct EvidenceRange", 2, o);
  if (!fields) return fail<EvidenceRange>(std::move(fields.error()));
  EvidenceRange range;
  // The request order is the array layout, so ["a","b"] reads the same as {"from":"a","to":"b"}.
  range.from = fields->required("from", text);
  range.to = fields->required("to", text);
  return finish_with<EvidenceRange>(*fields, [&] { return std::move(range); });
}

// Accepts the bare name or a map with the name as its single key: "subtree" and {"subtree":null}
// both give Subtree.
Read<PriorityScope> read_priority_scope(const Value& v, const ReadOptions& o) {
  auto by_name = [&](const Value& name) -> Read<PriorityScope> {
    auto index = json::read_variant(name, kScopes, o);
    if (!index) return fail<PriorityScope>(std::move(index.error()));
    return *index == 0 ? PriorityScope::Task : PriorityScope::Subtree;
  };
  if (v.is_string()) return by_name(v);
  if (const json::Object* members = v.as_object()) {
    // Refuses both an empty map and one with several names, which also guarantees that front()
    // below has a member.
    if (members->size() != 1) return fail<PriorityScope>(json::invalid_value(v, "map with a single key", o));
    const json::Member& only = members->front();
    // The key is wrapped as a string value so that both spellings share one lookup. An unknown
    // name is reported before the inner value is looked at.
    auto scope = by_name(Value::string(only.key));
    if (!scope) return scope;
    const Value& inner = only.value;
    const json::Object* inner_members = inner.as_object();
    // The scope carries no data, so only null or an empty object may follow the name;
    // {"subtree":1} is refused.
    if (!inner.is_null() && (inner_members == nullptr || !inner_members->empty()))
      return fail<PriorityScope>(json::invalid_type(inner, "unit", o));
    return scope;
  }
  return fail<PriorityScope>(json::invalid_type(v, "string or map", o));
}

Read<MoveTarget> read_move_target(const Value& v, const ReadOptions& o) {
  static constexpr Union kUnion{"MoveTarget", "type", kTargetVariants};
  auto tagged = open_tagged(v, kUnion, o);
  if (!tagged) return fail<MoveTarget>(std::move(tagged.error()));
  // The two column targets have no fields and return without looking at the rest.
  switch (tagged->variant) {
    case 0: return MoveTarget::column_start();
    case 1: return MoveTarget::column_end();
    default: break;
  }
  // Only indexes 2 and 3 get here. Both have the single field task_id, so they share one reader
  // and differ in the error text and the target built.
  const bool before = tagged->variant == 2;
  auto fields = Fields::open(tagged->rest, before ? "struct variant MoveTarget::Before" : "struct variant MoveTarget::After",
                             1, o);
  if (!fields) return fail<MoveTarget>(std::move(fields.error()));
  std::string task_id = fields->required("task_id", text);
  return finish_with<MoveTarget>(*fields, [&] {
    return before ? MoveTarget::before(std::move(task_id)) : MoveTarget::after(std::move(task_id));
  });
}

Read<DesktopIntent> read_intent(const Value& v, const ReadOptions& o) {
  static constexpr Union kUnion{"DesktopIntent", "type", kIntentVariants};
  auto tagged = open_tagged(v, kUnion, o);
  if (!tagged) return fail<DesktopIntent>(std::move(tagged.error()));
  // Refers into `tagged`, which lives until the function returns, as the array form of Fields
  // requires.
  const Value& rest = tagged->rest;

  switch (tagged->variant) {
    // The column keeps its place in an array: ["add_task","x",null] adds without a column, while
    // leaving out the null is an error.
    case 0: {
      auto f = Fields::open(rest, "struct variant DesktopIntent::AddTask", 2, o);
      if (!f) return fail<DesktopIntent>(std::move(f.error()));
      DesktopIntent::AddTask add;
      add.body = f->required("body", text);
      add.column = f->optional("column", text);
      return finish_with<DesktopIntent>(*f, [&] { return DesktopIntent{std::move(add)}; });
    }
    // Note and evidence may be left off the end, so ["set_completed","7",true] is complete.
    // Evidence without a note needs a null in between: ["set_completed","7",true,null,["a","b"]].
    case 1: {
      auto f = Fields::open(rest, "struct variant DesktopIntent::SetCompleted", 4, o);
      if (!f) return fail<DesktopIntent>(std::move(f.error()));
      DesktopIntent::SetCompleted set;
      set.id = f->required("id", text);
      set.completed = f->required("completed", flag);
      set.note = f->trailing_optional("note", text);
      set.evidence = f->trailing_optional("evidence", read_evidence_range);
      return finish_with<DesktopIntent>(*f, [&] { return DesktopIntent{std::move(set)}; });
    }
    // The note is required here and for set_failed, unlike the trailing note of set_completed and
    // move_task.
    case 2: {
      auto f = Fields::open(rest, "struct variant DesktopIntent::SetPartial", 3, o);
      if (!f) return fail<DesktopIntent>(std::move(f.error()));
      DesktopIntent::SetPartial set;
      set.id = f->required("id", text);
      set.percent = f->required("percent", small);
      set.note = f->required("note", text);
      return finish_with<DesktopIntent>(*f, [&] { return DesktopIntent{std::move(set)}; });
    }
    case 3: {
      auto f = Fields::open(rest, "struct variant DesktopIntent::SetFailed", 2, o);
      if (!f) return fail<DesktopIntent>(std::move(f.error()));
      DesktopIntent::SetFailed set;
      set.id = f->required("id", text);
      set.note = f->required("note", text);
      return finish_with<DesktopIntent>(*f, [&] { return DesktopIntent{std::move(set)}; });
    }
    case 4: {
      auto f = Fields::open(rest, "struct variant DesktopIntent::SetBody", 2, o);
      if (!f) return fail<DesktopIntent>(std::move(f.error()));
      DesktopIntent::SetBody set;
      set.id = f->required("id", text);
      set.body = f->required("body", text);
      return finish_with<DesktopIntent>(*f, [&] { return DesktopIntent{std::move(set)}; });
    }
    // ["set_priority","7",2] sets priority 2 with scope Task. ["set_priority","7",null,"subtree"]
    // carries no priority and the scope Subtree; a null scope is refused, since
    // read_priority_scope takes only a string or a map.
    case 5: {
      auto f = Fields::open(rest, "struct variant DesktopIntent::SetPriority", 3, o);
      if (!f) return fail<DesktopIntent>(std::move(f.error()));
      DesktopIntent::SetPriority set;
      set.id = f->required("id", text);
      set.priority = f->optional("priority", small);
      set.scope = f->trailing_default("scope", read_priority_scope, PriorityScope::Task);
      return finish_with<DesktopIntent>(*f, [&] { return DesktopIntent{std::move(set)}; });
    }
    // Only move_task is left, as open_tagged has refused unknown names. The target is itself a
    // tagged value in either form: ["move_task","7","Doing",["before","9"]] gives column "Doing"
    // and a target before task "9", with no note or evidence.
    default: {
      auto f = Fields::open(rest, "struct variant DesktopIntent::MoveTask", 5, o);
      if (!f) return fail<DesktopIntent>(std::move(f.error()));
      DesktopIntent::MoveTask move;
      move.id = f->required("id", text);
      move.column = f->required("column", text);
      move.target = f->required("target", read_move_target);
      move.note = f->trailing_optional("note", text);
      move.evidence = f->trailing_optional("evidence", read_evidence_range);
      return finish_with<DesktopIntent>(*f, [&] { return DesktopIntent{std::move(move)}; });
    }
  }
}

Read<column_setup::ColumnHeadingSelection> read_column_heading_selection(const Value& v, const ReadOptions& o) {
  using column_setup::ColumnHeadingSelection;
  // Unknown keys are refused here and in the set-up variants with fields, whereas the intents are
  // opened without that check.
  auto fields = open_record(v, "struct ColumnHeadingSelection", 2, o, true);
  if (!fields) return fail<ColumnHeadingSelection>(std::move(fields.error()));
  ColumnHeadingSelection heading;
  heading.name = fields->required("name", text);
  heading.done = fields->required("done", flag);
  return finish_with<ColumnHeadingSelection>(*fields, [&] { return std::move(heading); });
}

Read<column_setup::ColumnSetupSelection> read_column_setup_selection(const Value& v, const ReadOptions& o) {
  using column_setup::ColumnSetupSelection;
  static constexpr Union kUnion{"ColumnSetupSelection", "mode", kSelectionVariants};
  auto tagged = open_tagged(v, kUnion, o);
  if (!tagged) return fail<ColumnSetupSelection>(std::move(tagged.error()));
  ColumnSetupSelection selection;
  switch (tagged->variant) {
    // The mode is not assigned, so this case relies on a default-constructed selection already
    // standing for the defaults.
    case 0:
      return selection;
    case 1: {
      auto f = Fields::open(tagged->rest, "struct variant ColumnSetupSelection::DefaultsAndStart", 1, o, true);
      if (!f) return fail<ColumnSetupSelection>(std::move(f.error()));
      selection.mode = ColumnSetupSelection::Mode::DefaultsAndStart;
      selection.task_id = f->required("task_id", text);
      return finish_with<ColumnSetupSelection>(*f, [&] { return std::move(selection); });
    }
    default: {
      auto f = Fields::open(tagged->rest, "struct variant ColumnSetupSelection::Existing", 1, o, true);
      if (!f) return fail<ColumnSetupSelection>(std::move(f.error()));
      selection.mode = ColumnSetupSelection::Mode::Existing;
      // The key must be present, but its list may be empty; each heading in it can be an object or
      // an array.
      selection.headings = f->required("headings", headings);
      return finish_with<ColumnSetupSelection>(*f, [&] { return std::move(selection); });
    }
  }
}

// Writes the object form that read_column_setup_selection accepts, with the same mode names and
// keys, so a change to either must be made in both. A selection that starts task "7" becomes
// {"mode":"defaults_and_start","task_id":"7"}.
void write_json(json::Writer& writer, const column_setup::ColumnSetupSelection& selection) {
  using Mode = column_setup::ColumnSetupSelection::Mode;
  writer.begin_object();
  switch (selection.mode) {
    case Mode::Defaults:
      writer.field("mode", "defaults");
      break;
    case Mode::DefaultsAndStart:
      writer.field("mode", "defaults_and_start").field("task_id", selection.task_id);
      break;
    // The array is written even without headings, because the reader requires the key in this
    // mode.
    case Mode::Existing:
      writer.field("mode", "existing").key("headings").begin_array();
      for (const auto& heading : selection.headings)
        writer.begin_object().field("name", heading.name).field("done", heading.done).end_object();
      writer.end_array();
      break;
  }
  writer.end_object();
}

}  // namespace vorn::desktop::payload
