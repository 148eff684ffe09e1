// The records in which the reading library hands out articles, annotations,
// reading context and links, and their JSON form: one compact object each,
// keys in a fixed order, every key present, absent values written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn::reading {

// A link from an article to a project or a task.
struct ReadingLink {
  std::string reference;  // as the caller gave it, trimmed
  std::string label;      // may be empty
  std::int64_t created_at = 0;

  // Appends {"reference","label","created_at"}.
  void serialize(std::string& out) const;
  friend bool operator==(const ReadingLink&, const ReadingLink&) = default;
};

// A highlight inside an article.
struct ReadingAnnotation {
  std::string id;
  std::string article_id;
  std::string quote;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string note;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  void serialize(std::string& out) const;
  friend bool operator==(const ReadingAnnotation&, const ReadingAnnotation&) = default;
};

// What the caller may set of an annotation; the times are the store's.
struct AnnotationInput {
  std::string id;
  std::string article_id;
  std::string quote;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string note;
};

// Why an article was saved and what it is linked to.
struct ReadingContext {
  std::string saved_reason;
  std::string focus_questions;
  std::string revisit_condition;
  std::string personal_notes;
  std::string revisit_type = "NONE";
  std::string parse_status = "ok";  // the article's, repeated
  std::vector<ReadingLink> project_links;
  std::vector<ReadingLink> task_links;

  // Four empty texts, "NONE", "ok", no links.
  static ReadingContext empty() { return ReadingContext{}; }
  void serialize(std::string& out) const;
  friend bool operator==(const ReadingContext&, const ReadingContext&) = default;
};

// The context fields a user edits.
struct ReadingContextInput {
  std::string saved_reason;
  std::string focus_questions;
  std::string revisit_condition;
  std::string personal_notes;
  std::string revisit_type = "NONE";
};

// One article or note as a summary (the lists).
struct ReadingArticle {
  std::string id;
  std::string url;
  std::string title;
  std::string site_name;
  std::string excerpt;
  std::optional<std::string> byline;
  std::optional<std::string> cover_path;  // image folder joined with the cover file
  std::uint32_t word_count = 0;
  std::uint32_t reading_minutes = 0;
  std::int64_t added_at = 0;
  std::optional<std::int64_t> last_opened_at;
  std::uint32_t progress_percent = 0;
  std::optional<std::string> progress_anchor;
  std::optional<std::int64_t> read_at;
  std::uint32_t annotation_count = 0;
  std::string parse_status = "ok";
  std::string parse_error;
  std::string kind = "article";
  std::optional<std::int64_t> updated_at;

  // Appends the 19-key summary object.
  void serialize(std::string& out) const;
  friend bool operator==(const ReadingArticle&, const ReadingArticle&) = default;
};

// One article in full: the summary's fields, then content, annotations and context.
struct ReadingArticleDetail : ReadingArticle {
  std::string content_html;
  std::optional<std::string> markdown;
  std::string image_dir;
  std::vector<ReadingAnnotation> annotations;  // by start, then created_at
  ReadingContext context;

  // The 24-key detail object as one JSON text.
  std::string serialize() const;
  // Appends it to `out`.
  void serialize_to(std::string& out) const;
  friend bool operator==(const ReadingArticleDetail&, const ReadingArticleDetail&) = default;
};

// "[" objects separated by "," "]".
std::string serialize_list(std::span<const ReadingArticle> articles);
std::string serialize_list(std::span<const ReadingArticleDetail> articles);

}  // namespace vorn::reading
