/*
 * Turns the server's JSON into article, annotation, context and link records. The two entry points
 * at the end parse the body, hand the value to the record readers and wrap a failure of either
 * step in a `DecodeError`. Articles, annotations, contexts and links may each come as an object
 * with keys or as an array whose positions stand for the fields. Array readers stop at the first
 * bad element, while object readers collect the fields first and learn from `finish()` whether
 * they may be used, so no record may be returned before that call.
 */
#include "core/reading/server_records.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "core/reading/store.hpp"

namespace vorn::reading {

namespace {

using json::ArrayReader;
using json::ObjectReader;

// These texts are handed to the readers to say what was expected. The counts are plain text and
// include elements that may be left out, so a new field means changing the number by hand.
constexpr std::string_view kArticleStruct = "struct ReadingArticle";
constexpr std::string_view kArticleArray = "struct ReadingArticle with 19 elements";
constexpr std::string_view kAnnotationStruct = "struct ReadingAnnotation";
constexpr std::string_view kAnnotationArray = "struct ReadingAnnotation with 8 elements";
constexpr std::string_view kContextStruct = "struct ReadingContext";
constexpr std::string_view kContextArray = "struct ReadingContext with 8 elements";
constexpr std::string_view kLinkStruct = "struct ReadingLink";
constexpr std::string_view kLinkArray = "struct ReadingLink with 3 elements";
// Has no array twin, because a detail is read by key only.
constexpr std::string_view kDetailStruct = "struct ReadingArticleDetail";
constexpr std::string_view kListStruct = "struct ServerList";
constexpr std::string_view kListArray = "struct ServerList with 1 element";

// An optional value inside an array record: present, null allowed.
template <json::Readable T>
std::expected<std::optional<T>, json::Error> optional_value(const json::Value& v) {
  // A null still takes up its position, so the elements after it keep their places.
  if (v.is_null()) return std::optional<T>();
  auto read = json::read<T>(v);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<T>(std::move(*read));
}

// A defaulted value at the end of an array record: absent gives the
// default; present must be a T (null fails).
template <json::Readable T>
std::expected<T, json::Error> trailing(ArrayReader& items, T fallback) {
  if (items.at_end()) return fallback;
  // The end was ruled out just above, so the text for a missing element can stay empty.
  return items.next<T>("");
}

// The array of a list member: every element through `read`.
template <class T, class F>
std::expected<std::vector<T>, json::Error> read_list(const json::Value& v, F&& read) {
  const json::Array* items = v.as_array();
  // Anything but an array fails here, null included; an empty array gives an empty list.
  if (items == nullptr) return std::unexpected(json::invalid_type(v, "a sequence", {}));
  std::vector<T> out;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    auto one = read(item);
    // One bad element fails the whole list, and the elements already read are dropped with it.
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// A key with a default that is a list: absent gives an empty list, present
// (null included) is read.
template <class T, class F>
std::vector<T> list_or_empty(ObjectReader& r, std::string_view key, F&& read) {
  // Presence is tested by key, not by value, so an explicit null goes on to `read_list` and fails
  // there instead of passing for an empty list.
  if (r.value().find(key) == nullptr) {
    r.known(key);
    return {};
  }
  return r.required_with(key, [&](const json::Value& v) { return read_list<T>(v, read); });
}

// Short-circuits the array readers: the first failure ends the record.
#define VORN_TAKE(target, expr)                                  \
  do {                                                           \
    auto taken_ = (expr);                                        \
    if (!taken_) return std::unexpected(std::move(taken_.error())); \
    target = std::move(*taken_);                                 \
  } while (false)

// The 19 article keys, asked for in record order (which is also the order in
// which missing keys are reported).
ReadingArticle article_fields(ObjectReader& r) {
  // The getters return plain values even when a key is missing or wrong, and the fault shows up
  // only in `finish()`. The result must therefore not be used until the caller has checked that.
  ReadingArticle a;
  a.id = r.required<std::string>("id");
  a.url = r.required<std::string>("url");
  a.title = r.required<std::string>("title");
  a.site_name = r.required<std::string>("site_name");
  a.excerpt = r.required<std::string>("excerpt");
  a.byline = r.optional<std::string>("byline");
  a.cover_path = r.optional<std::string>("cover_path");
  a.word_count = r.required<std::uint32_t>("word_count");
  a.reading_minutes = r.required<std::uint32_t>("reading_minutes");
  a.added_at = r.required<std::int64_t>("added_at");
  a.last_opened_at = r.optional<std::int64_t>("last_opened_at");
  a.progress_percent = r.required<std::uint32_t>("progress_percent");
  a.progress_anchor = r.optional<std::string>("progress_anchor");
  a.read_at = r.optional<std::int64_t>("read_at");
  a.annotation_count = r.required<std::uint32_t>("annotation_count");
  a.parse_status = r.or_default<std::string>("parse_status", default_parse_status());
  a.parse_error = r.or_default<std::string>("parse_error", std::string());
  a.kind = r.or_default<std::string>("kind", default_kind());
  a.updated_at = r.optional<std::int64_t>("updated_at");
  return a;
}

// Position alone decides the field, so this order must match the server's. The first 15 elements
// are required and the last four may be missing: an array of 16 sets `parse_status` and leaves the
// rest at their defaults.
std::expected<ReadingArticle, json::Error> article_from_array(const json::Value& v) {
  ArrayReader items(v);
  const std::string_view e = kArticleArray;
  ReadingArticle a;
  VORN_TAKE(a.id, items.next<std::string>(e));
  VORN_TAKE(a.url, items.next<std::string>(e));
  VORN_TAKE(a.title, items.next<std::string>(e));
  VORN_TAKE(a.site_name, items.next<std::string>(e));
  VORN_TAKE(a.excerpt, items.next<std::string>(e));
  // Null is allowed here but leaving the element out is not, since later fields would move up by
  // one place.
  VORN_TAKE(a.byline, items.next_with(e, optional_value<std::string>));
  VORN_TAKE(a.cover_path, items.next_with(e, optional_value<std::string>));
  VORN_TAKE(a.word_count, items.next<std::uint32_t>(e));
  VORN_TAKE(a.reading_minutes, items.next<std::uint32_t>(e));
  VORN_TAKE(a.added_at, items.next<std::int64_t>(e));
  VORN_TAKE(a.last_opened_at, items.next_with(e, optional_value<std::int64_t>));
  VORN_TAKE(a.progress_percent, items.next<std::uint32_t>(e));
  VORN_TAKE(a.progress_anchor, items.next_with(e, optional_value<std::string>));
  VORN_TAKE(a.read_at, items.next_with(e, optional_value<std::int64_t>));
  VORN_TAKE(a.annotation_count, items.next<std::uint32_t>(e));
  // Defaults can only be used from the end backwards: once the array has ended, this and each
  // later `trailing` call gives its fallback. To send `kind`, the server must send the two before
  // it as well.
  VORN_TAKE(a.parse_status, trailing<std::string>(items, default_parse_status()));
  VORN_TAKE(a.parse_error, trailing<std::string>(items, std::string()));
  VORN_TAKE(a.kind, trailing<std::string>(items, default_kind()));
  // The end is tested first because this element may be missing altogether, which leaves
  // `updated_at` empty. The macro's do/while form lets it stand as the single statement of the
  // `if`.
  if (!items.at_end()) VORN_TAKE(a.updated_at, items.next_with(e, optional_value<std::int64_t>));
  if (auto done = items.finish(); !done) return std::unexpected(std::move(done.error()));
  return a;
}

}  // namespace

// Malformed JSON and well-formed JSON of the wrong shape get the same leading text; only the cause
// after the colon tells them apart.
std::string DecodeError::display() const { return std::string(kDecodeFailure) + ": " + cause.display(); }

// All three fields are required in both forms. A value that is neither array nor object goes to
// `ObjectReader::open`, whose error is passed on.
std::expected<ReadingLink, json::Error> read_link_value(const json::Value& v) {
  if (v.is_array()) {
    ArrayReader items(v);
    ReadingLink link;
    VORN_TAKE(link.reference, items.next<std::string>(kLinkArray));
    VORN_TAKE(link.label, items.next<std::string>(kLinkArray));
    VORN_TAKE(link.created_at, items.next<std::int64_t>(kLinkArray));
    if (auto done = items.finish(); !done) return std::unexpected(std::move(done.error()));
    return link;
  }
  auto r = ObjectReader::open(v, kLinkStruct);
  if (!r) return std::unexpected(std::move(r.error()));
  ReadingLink link;
  link.reference = r->required<std::string>("reference");
  link.label = r->required<std::string>("label");
  link.created_at = r->required<std::int64_t>("created_at");
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return link;
}

// All eight fields are required in both forms; unlike an article, an annotation has no defaults at
// its end.
std::expected<ReadingAnnotation, json::Error> read_annotation_value(const json::Value& v) {
  ReadingAnnotation a;
  if (v.is_array()) {
    ArrayReader items(v);
    const std::string_view e = kAnnotationArray;
    VORN_TAKE(a.id, items.next<std::string>(e));
    VORN_TAKE(a.article_id, items.next<std::string>(e));
    VORN_TAKE(a.quote, items.next<std::string>(e));
    VORN_TAKE(a.start, items.next<std::uint32_t>(e));
    VORN_TAKE(a.end, items.next<std::uint32_t>(e));
    VORN_TAKE(a.note, items.next<std::string>(e));
    VORN_TAKE(a.created_at, items.next<std::int64_t>(e));
    VORN_TAKE(a.updated_at, items.next<std::int64_t>(e));
    if (auto done = items.finish(); !done) return std::unexpected(std::move(done.error()));
    return a;
  }
  auto r = ObjectReader::open(v, kAnnotationStruct);
  if (!r) return std::unexpected(std::move(r.error()));
  a.id = r->required<std::string>("id");
  a.article_id = r->required<std::string>("article_id");
  a.quote = r->required<std::string>("quote");
  a.start = r->required<std::uint32_t>("start");
  a.end = r->required<std::uint32_t>("end");
  a.note = r->required<std::string>("note");
  a.created_at = r->required<std::int64_t>("created_at");
  a.updated_at = r->required<std::int64_t>("updated_at");
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return a;
}

// The six texts are required, the two link lists are not. As an array it may thus have 6, 7 or 8
// elements, and with 7 the last one is `project_links`.
std::expected<ReadingContext, json::Error> read_context_value(const json::Value& v) {
  ReadingContext c;
  if (v.is_array()) {
    ArrayReader items(v);
    const std::string_view e = kContextArray;
    VORN_TAKE(c.saved_reason, items.next<std::string>(e));
    VORN_TAKE(c.focus_questions, items.next<std::string>(e));
    VORN_TAKE(c.revisit_condition, items.next<std::string>(e));
    VORN_TAKE(c.personal_notes, items.next<std::string>(e));
    VORN_TAKE(c.revisit_type, items.next<std::string>(e));
    VORN_TAKE(c.parse_status, items.next<std::string>(e));
    // Each link goes through `read_link_value`, so a context in array form may still hold links
    // written as objects, and the other way round.
    auto links = [](const json::Value& list) { return read_list<ReadingLink>(list, read_link_value); };
    if (!items.at_end()) VORN_TAKE(c.project_links, items.next_with(e, links));
    if (!items.at_end()) VORN_TAKE(c.task_links, items.next_with(e, links));
    if (auto done = items.finish(); !done) return std::unexpected(std::move(done.error()));
    return c;
  }
  auto r = ObjectReader::open(v, kContextStruct);
  if (!r) return std::unexpected(std::move(r.error()));
  c.saved_reason = r->required<std::string>("saved_reason");
  c.focus_questions = r->required<std::string>("focus_questions");
  c.revisit_condition = r->required<std::string>("revisit_condition");
  c.personal_notes = r->required<std::string>("personal_notes");
  c.revisit_type = r->required<std::string>("revisit_type");
  c.parse_status = r->required<std::string>("parse_status");
  // A missing list is empty here too, which keeps both forms of a context equal in what they
  // accept.
  c.project_links = list_or_empty<ReadingLink>(*r, "project_links", read_link_value);
  c.task_links = list_or_empty<ReadingLink>(*r, "task_links", read_link_value);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return c;
}

// The form is chosen for each value, so one list may mix articles written as arrays and as
// objects.
std::expected<ReadingArticle, json::Error> read_article_value(const json::Value& v) {
  if (v.is_array()) return article_from_array(v);
  auto r = ObjectReader::open(v, kArticleStruct);
  if (!r) return std::unexpected(std::move(r.error()));
  ReadingArticle a = article_fields(*r);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return a;
}

std::expected<ReadingArticleDetail, json::Error> read_article_detail_value(const json::Value& v) {
  // The detail's own five keys first: their faults, then a missing one, are
  // reported before anything about the article keys beside them.
  auto own = ObjectReader::open(v, kDetailStruct);
  if (!own) return std::unexpected(std::move(own.error()));
  ReadingArticleDetail d;
  d.content_html = own->required<std::string>("content_html");
  d.markdown = own->optional<std::string>("markdown");
  d.image_dir = own->required<std::string>("image_dir");
  // Unlike the link lists of a context, this key must be present; an article without annotations
  // has to send an empty list.
  d.annotations = own->required_with("annotations", [](const json::Value& list) {
    return read_list<ReadingAnnotation>(list, read_annotation_value);
  });
  // Only a missing key gives the empty context. A null counts as present and is passed to
  // `read_context_value`.
  if (v.find("context") != nullptr) {
    d.context = own->required_with("context", read_context_value);
  } else {
    own->known("context");
    d.context = ReadingContext::empty();
  }
  if (auto done = own->finish(); !done) return std::unexpected(std::move(done.error()));

  auto article = ObjectReader::open(v, kDetailStruct);
  if (!article) return std::unexpected(std::move(article.error()));
  // Assigns just the base part of `d`, so the content, annotations and context read above stay in
  // place.
  static_cast<ReadingArticle&>(d) = article_fields(*article);
  if (auto done = article->finish(); !done) return std::unexpected(std::move(done.error()));
  return d;
}

// The array form is the outer record with its single element, the list itself: two articles arrive
// as [[a, b]]. A flat [a, b] of objects fails, because the first element is then not a sequence.
std::expected<std::vector<ReadingArticle>, DecodeError> read_server_list(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(DecodeError{std::move(doc.error())});
  auto articles = [](const json::Value& list) { return read_list<ReadingArticle>(list, read_article_value); };
  std::vector<ReadingArticle> out;
  if (doc->is_array()) {
    ArrayReader items(*doc);
    auto read = items.next_with(kListArray, articles);
    if (!read) return std::unexpected(DecodeError{std::move(read.error())});
    if (auto done = items.finish(); !done) return std::unexpected(DecodeError{std::move(done.error())});
    return std::move(*read);
  }
  auto r = ObjectReader::open(*doc, kListStruct);
  if (!r) return std::unexpected(DecodeError{std::move(r.error())});
  out = r->required_with("articles", articles);
  // `out` may be incomplete until this check has passed, so it is returned only afterwards.
  if (auto done = r->finish(); !done) return std::unexpected(DecodeError{std::move(done.error())});
  return out;
}

// Reads one article with its content. There is no array form at this level, so an array body
// reaches `ObjectReader::open` like any other value.
std::expected<ReadingArticleDetail, DecodeError> read_server_article(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(DecodeError{std::move(doc.error())});
  auto detail = read_article_detail_value(*doc);
  if (!detail) return std::unexpected(DecodeError{std::move(detail.error())});
  return std::move(*detail);
}

#undef VORN_TAKE

}  // namespace vorn::reading
