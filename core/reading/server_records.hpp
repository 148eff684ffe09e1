// Readers of the records a reading sync server answers with: the article list
// of GET {base}/articles and one article of GET {base}/articles/{id}. They
// take the reply's bytes and give the records in the shapes the desktop
// itself writes, or one decoding error for the whole reply.
//
// The rules, common to every record read here:
//   - keys match exactly and may come in any order; unknown keys are skipped
//     (their values must still be well-formed JSON);
//   - a known key given twice fails ("duplicate field `id`"), also when both
//     values are null;
//   - optional keys may be absent or null; every other key refuses null; a key
//     with a default takes it only when absent;
//   - texts are strings, counts integers 0..4294967295, times signed 64-bit
//     integers (12.0, -1, "12" and true all fail);
//   - a record may also come as an array of its values in key order, the
//     defaulted keys at the end optional; the detail itself only as an object.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/reading/records.hpp"
#include "platform/json.hpp"

namespace vorn::reading {

// The text every failed read is reported with; the reader's own message
// follows it after ": ".
inline constexpr std::string_view kDecodeFailure = "error decoding response body";

// One decoding failure: the reader's message with its position.
struct DecodeError {
  json::Error cause;
  // "error decoding response body: {cause}".
  std::string display() const;
};

// A whole reply body: exactly one JSON value with white space around it.
std::expected<std::vector<ReadingArticle>, DecodeError> read_server_list(std::string_view body);
std::expected<ReadingArticleDetail, DecodeError> read_server_article(std::string_view body);

// The records from values already parsed (the list reader uses the first for
// every element of "articles").
std::expected<ReadingArticle, json::Error> read_article_value(const json::Value& v);
std::expected<ReadingArticleDetail, json::Error> read_article_detail_value(const json::Value& v);
std::expected<ReadingAnnotation, json::Error> read_annotation_value(const json::Value& v);
std::expected<ReadingContext, json::Error> read_context_value(const json::Value& v);
std::expected<ReadingLink, json::Error> read_link_value(const json::Value& v);

}  // namespace vorn::reading
