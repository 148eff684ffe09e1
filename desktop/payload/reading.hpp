// The reading commands' argument records and the JSON they answer with that
// the reading records do not write themselves.
//
// Readers follow the command layer's rules: an object (unknown keys ignored,
// a repeated key "duplicate field `x`", the first missing required field
// "missing field `x`" in table order, wrong kinds and null "invalid type: ...")
// or an array of the values in table order.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/reading/export.hpp"
#include "core/reading/records.hpp"
#include "platform/json.hpp"

namespace vorn::desktop::payload {

// `annotation` of reading_annotation_upsert: id, article_id, quote, start,
// end (0..4294967295) and note (empty when absent). Arrays hold 5 or 6 values.
std::expected<reading::AnnotationInput, json::Error> read_annotation_payload(const json::Value& value,
                                                                           const json::ReadOptions& options);

// `context` of reading_update_context: saved_reason, focus_questions,
// revisit_condition, personal_notes and revisit_type ("NONE" when absent).
std::expected<reading::ReadingContextInput, json::Error> read_context_input(const json::Value& value,
                                                                          const json::ReadOptions& options);

// `format` of reading_export_article: "html" or "markdown", or an object of
// exactly that one key with a null value.
std::expected<reading::ExportFormat, json::Error> read_export_format(const json::Value& value,
                                                                   const json::ReadOptions& options);

// The payload of "reading://parsed": {"id","status","error"}; `error` none
// after success.
std::string encode_parsed_event(std::string_view id, const std::optional<std::string>& error);

}  // namespace vorn::desktop::payload
