/*
 * Reads the arguments of the reading commands from JSON values and writes the text of the parsed
 * event. The two record readers accept an array or an object and fill the same record from either,
 * while the format reader maps a name to an enum value. A failed reader returns a json::Error and
 * no partly filled record.
 */
#include "desktop/payload/reading.hpp"

#include <array>
#include <cstdint>

namespace vorn::desktop::payload {
namespace {

// These texts go into error messages. The record names serve the object form, the arity texts the
// array form, where the element count includes the optional last value.
constexpr std::string_view kAnnotationRecord = "struct AnnotationPayload";
constexpr std::string_view kAnnotationArity = "struct AnnotationPayload with 6 elements";
constexpr std::string_view kContextRecord = "struct ReadingContextInput";
constexpr std::string_view kContextArity = "struct ReadingContextInput with 5 elements";

// Reads the next texts of an array into the fields, in order.
template <std::size_t N>
std::expected<void, json::Error> next_texts(json::ArrayReader& items, std::string_view arity,
                                            const std::array<std::string*, N>& fields) {
  // Array values have no names, so the order of `fields` alone decides which text lands where. The
  // first failure ends the loop with earlier fields already filled; the callers then drop the
  // whole record.
  for (std::string* field : fields) {
    auto t = items.next<std::string>(arity);
    if (!t) return std::unexpected(std::move(t.error()));
    *field = std::move(*t);
  }
  return {};
}

}  // namespace

std::expected<reading::AnnotationInput, json::Error> read_annotation_payload(const json::Value& value,
                                                                           const json::ReadOptions& options) {
  reading::AnnotationInput a;
  if (value.is_array()) {
    json::ArrayReader items(value, options);
    if (auto t = next_texts<3>(items, kAnnotationArity, {&a.id, &a.article_id, &a.quote}); !t)
      return std::unexpected(std::move(t.error()));
    // start and end are read as unsigned 32-bit numbers and not compared with each other, so a
    // start beyond the end passes here.
    for (std::uint32_t* field : {&a.start, &a.end}) {
      auto n = items.next<std::uint32_t>(kAnnotationArity);
      if (!n) return std::unexpected(std::move(n.error()));
      *field = *n;
    }
    // With five values the array ends here and the note keeps its initial value. A sixth is read
    // as the note, and finish() then refuses a seventh.
    if (!items.at_end()) {
      auto note = items.next<std::string>(kAnnotationArity);
      if (!note) return std::unexpected(std::move(note.error()));
      a.note = std::move(*note);
    }
    if (auto done = items.finish(); !done) return std::unexpected(std::move(done.error()));
    return a;
  }
  auto rec = json::ObjectReader::open(value, kAnnotationRecord, options);
  if (!rec) return std::unexpected(std::move(rec.error()));
  // These calls hand back plain values and their faults surface only in finish(), so the record
  // must not be used before that check. The order counts: if quote and end are both missing, the
  // message names quote.
  a.id = rec->required<std::string>("id");
  a.article_id = rec->required<std::string>("article_id");
  a.quote = rec->required<std::string>("quote");
  a.start = rec->required<std::uint32_t>("start");
  a.end = rec->required<std::uint32_t>("end");
  a.note = rec->or_default<std::string>("note", std::string());
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  return a;
}

std::expected<reading::ReadingContextInput, json::Error> read_context_input(const json::Value& value,
                                                                          const json::ReadOptions& options) {
  reading::ReadingContextInput c;
  if (value.is_array()) {
    json::ArrayReader items(value, options);
    if (auto t = next_texts<4>(items, kContextArity,
                               {&c.saved_reason, &c.focus_questions, &c.revisit_condition, &c.personal_notes});
        !t)
      return std::unexpected(std::move(t.error()));
    // revisit_type may be left off an array of four, and then stays as the new record has it. The
    // object form below asks default_revisit_type() instead.
    if (!items.at_end()) {
      auto type = items.next<std::string>(kContextArity);
      if (!type) return std::unexpected(std::move(type.error()));
      c.revisit_type = std::move(*type);
    }
    if (auto done = items.finish(); !done) return std::unexpected(std::move(done.error()));
    return c;
  }
  auto rec = json::ObjectReader::open(value, kContextRecord, options);
  if (!rec) return std::unexpected(std::move(rec.error()));
  c.saved_reason = rec->required<std::string>("saved_reason");
  c.focus_questions = rec->required<std::string>("focus_questions");
  c.revisit_condition = rec->required<std::string>("revisit_condition");
  c.personal_notes = rec->required<std::string>("personal_notes");
  c.revisit_type = rec->or_default<std::string>("revisit_type", reading::default_revisit_type());
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  return c;
}

std::expected<reading::ExportFormat, json::Error> read_export_format(const json::Value& value,
                                                                   const json::ReadOptions& options) {
  // The two arrays run in parallel: a name's index picks its format, so a new format needs an
  // entry at the same place in both.
  static constexpr std::array<std::string_view, 2> kNames = {"html", "markdown"};
  static constexpr std::array<reading::ExportFormat, 2> kFormats = {reading::ExportFormat::Html,
                                                                    reading::ExportFormat::Markdown};
  // A name, or a map of one name to null (the unit variant written out).
  std::string key;
  const json::Value* unit = nullptr;
  if (const json::Object* members = value.as_object()) {
    // An empty object or one with two keys is refused here, before any name is looked at.
    if (members->size() != 1) return std::unexpected(json::invalid_value(value, "map with a single key", options));
    key = members->front().key;
    unit = &members->front().value;
  } else if (const std::string* text = value.as_string()) {
    key = *text;
  } else {
    return std::unexpected(json::invalid_type(value, "string or map", options));
  }
  // The array size stands for "not found". "markdown" sets the index to 1, while "pdf" leaves it
  // at 2 and ends in the unknown variant error. Names must match exactly, including case.
  std::size_t index = kNames.size();
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == key) index = i;
  }
  if (index == kNames.size()) {
    return std::unexpected(json::error_at(json::unknown_variant_message(key, kNames), json::error_position(value),
                                          options));
  }
  // The value is checked after the name, so {"pdf":1} is reported as an unknown variant and
  // {"html":1} as a wrong type. A plain string leaves `unit` null and skips this check.
  if (unit != nullptr && !unit->is_null()) return std::unexpected(json::invalid_type(*unit, "unit", options));
  return kFormats[index];
}

std::string encode_parsed_event(std::string_view id, const std::optional<std::string>& error) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("id", id)
      .field("status", error ? std::string_view("failed") : std::string_view("ok"))
      .field("error", error)
      .end_object();
  return out;
}

}  // namespace vorn::desktop::payload
