// The JSON writers of the reading records, through the one JSON writer.
#include "core/reading/records.hpp"

#include "platform/json.hpp"

namespace vorn::reading {

namespace {

// Writes one complete object, so the same function serves as the whole text in
// ReadingLink::serialize and as an array element in write_links.
void write_link(json::Writer& w, const ReadingLink& link) {
  w.begin_object()
      .field("reference", link.reference)
      .field("label", link.label)
      .field("created_at", link.created_at)
      .end_object();
}

// Writes the key and its array together, so the caller must have an object open. With no links the
// result is an empty array, not null and not a missing key.
void write_links(json::Writer& w, std::string_view key, const std::vector<ReadingLink>& links) {
  w.key(key).begin_array();
  for (const auto& link : links) write_link(w, link);
  w.end_array();
}

void write_annotation(json::Writer& w, const ReadingAnnotation& a) {
  w.begin_object()
      .field("id", a.id)
      .field("article_id", a.article_id)
      .field("quote", a.quote)
      .field("start", a.start)
      .field("end", a.end)
      .field("note", a.note)
      .field("created_at", a.created_at)
      .field("updated_at", a.updated_at)
      .end_object();
}

// The closing end_object has to wait until both link arrays are written, since they are members of
// this same object. parse_status comes from the context's own copy; nothing here compares it with
// the article's.
void write_context(json::Writer& w, const ReadingContext& c) {
  w.begin_object()
      .field("saved_reason", c.saved_reason)
      .field("focus_questions", c.focus_questions)
      .field("revisit_condition", c.revisit_condition)
      .field("personal_notes", c.personal_notes)
      .field("revisit_type", c.revisit_type)
      .field("parse_status", c.parse_status);
  write_links(w, "project_links", c.project_links);
  write_links(w, "task_links", c.task_links);
  w.end_object();
}

// The 19 summary keys, inside an object the caller opened.
void write_summary_fields(json::Writer& w, const ReadingArticle& a) {
  w.field("id", a.id)
      .field("url", a.url)
      .field("title", a.title)
      .field("site_name", a.site_name)
      .field("excerpt", a.excerpt);
  w.field("byline", a.byline);
  w.field("cover_path", a.cover_path);
  w.field("word_count", a.word_count)
      .field("reading_minutes", a.reading_minutes)
      .field("added_at", a.added_at);
  w.field("last_opened_at", a.last_opened_at);
  w.field("progress_percent", a.progress_percent);
  w.field("progress_anchor", a.progress_anchor);
  w.field("read_at", a.read_at);
  w.field("annotation_count", a.annotation_count)
      .field("parse_status", a.parse_status)
      .field("parse_error", a.parse_error)
      .field("kind", a.kind);
  w.field("updated_at", a.updated_at);
}

// Wraps the shared fields in an object of their own. write_detail can't call this, because it must
// add more keys before the object closes.
void write_summary(json::Writer& w, const ReadingArticle& a) {
  w.begin_object();
  write_summary_fields(w, a);
  w.end_object();
}

// The 19 summary keys come first, then content_html, markdown, image_dir, annotations and context,
// which makes 24. A key added to write_summary_fields therefore appears in both forms, ahead of
// these five.
void write_detail(json::Writer& w, const ReadingArticleDetail& d) {
  w.begin_object();
  write_summary_fields(w, d);
  w.field("content_html", d.content_html);
  w.field("markdown", d.markdown);
  w.field("image_dir", d.image_dir);
  w.key("annotations").begin_array();
  // Annotations go out in the order of the vector; nothing is sorted here, so the order by start
  // must already hold.
  for (const auto& a : d.annotations) write_annotation(w, a);
  w.end_array();
  // The key is written alone because write_context supplies the object that is its value.
  w.key("context");
  write_context(w, d.context);
  w.end_object();
}

}  // namespace

void ReadingLink::serialize(std::string& out) const {
  json::Writer w(out);
  write_link(w, *this);
}

void ReadingAnnotation::serialize(std::string& out) const {
  json::Writer w(out);
  write_annotation(w, *this);
}

void ReadingContext::serialize(std::string& out) const {
  json::Writer w(out);
  write_context(w, *this);
}

void ReadingArticle::serialize(std::string& out) const {
  json::Writer w(out);
  write_summary(w, *this);
}

void ReadingArticleDetail::serialize_to(std::string& out) const {
  json::Writer w(out);
  write_detail(w, *this);
}

// This overload hides the base class's serialize(out) for a detail object. A call through a
// ReadingArticle reference still reaches that one and writes the summary only; serialize_to
// appends the full form.
std::string ReadingArticleDetail::serialize() const {
  std::string out;
  serialize_to(out);
  return out;
}

std::string serialize_list(std::span<const ReadingArticle> articles) {
  std::string out;
  // An estimate of 512 bytes for each summary, so 20 articles reserve 10240 bytes up front. It is
  // no limit: the string grows when the texts are longer.
  out.reserve(articles.size() * 512);
  json::Writer w(out);
  w.begin_array();
  for (const auto& a : articles) write_summary(w, a);
  w.end_array();
  return out;
}

// Each element is a full detail object with content, so its size varies too widely for a fixed
// estimate per article.
std::string serialize_list(std::span<const ReadingArticleDetail> articles) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& a : articles) write_detail(w, a);
  w.end_array();
  return out;
}

}  // namespace vorn::reading
