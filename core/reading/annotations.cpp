// Annotations, reading context and links of an article.
#include "base/text.hpp"
#include "core/reading/store.hpp"
#include "core/reading/store_sql.hpp"

namespace vorn::reading {

using detail::db_fail;
using detail::not_found;

namespace {

// The view is copied into an owned string, so the error can outlive the message it was built from.
error::Error invalid_marker(std::string_view message) {
  return error::Error::with_text(error::Kind::InvalidMarker, std::string(message));
}

// The two fixed (table, reference column) pairs; nothing else ever reaches the SQL.
struct LinkTable {
  // Table and column names are formatted into the SQL text because SQL parameters can stand only
  // for values, not identifiers. They come from the literals in link_table, while article IDs,
  // references and labels are bound.
  std::string_view table;
  std::string_view column;
};

// Anything other than Project selects the task table, so a new LinkKind needs its own branch here.
constexpr LinkTable link_table(ReadingStore::LinkKind kind) {
  return kind == ReadingStore::LinkKind::Project
             ? LinkTable{"article_project_links", "project_ref"}
             : LinkTable{"article_task_links", "task_ref"};
}

// Looks for the article's row and reports not_found when the first step already ends the query.
// link() calls it before inserting, so that an unknown article gives this error and no link row.
error::Status require_article(sqlite::Connection& db, std::string_view id) {
  VORN_READING_TRY(st, db.prepare("SELECT id FROM articles WHERE id = ?1"));
  VORN_READING_CHECK(st.bind_text(1, id));
  VORN_READING_TRY(step, st.step());
  if (step == sqlite::Step::Done) return error::fail(not_found(id));
  return {};
}

}  // namespace

// Works on the caller's connection, so upsert_annotation can read back the row it has just
// written. A missing row is reported as no_row, not as an article that was not found.
error::Result<ReadingAnnotation> ReadingStore::annotation(sqlite::Connection& db,
                                                          std::string_view id) {
  // The column order here fixes the indices 0 to 7 used below; a column added in the middle shifts
  // those after it.
  VORN_READING_TRY(st, db.prepare(
      "SELECT id, article_id, quote, start, end, note, created_at, updated_at FROM annotations "
      "WHERE id = ?1"));
  VORN_READING_CHECK(st.bind_text(1, id));
  VORN_READING_TRY(step, st.step());
  if (step == sqlite::Step::Done) return error::fail(detail::no_row());
  ReadingAnnotation a;
  VORN_READING_TRY(aid, st.column_text(0));
  VORN_READING_TRY(article, st.column_text(1));
  VORN_READING_TRY(quote, st.column_text(2));
  auto start = detail::column_u32(st, 3);
  if (!start) return error::fail(std::move(start.error()));
  auto end = detail::column_u32(st, 4);
  if (!end) return error::fail(std::move(end.error()));
  VORN_READING_TRY(note, st.column_text(5));
  VORN_READING_TRY(created, st.column_int(6));
  VORN_READING_TRY(updated, st.column_int(7));
  return ReadingAnnotation{std::move(aid), std::move(article), std::move(quote), *start, *end,
                           std::move(note), created, updated};
}

// Checks the input, makes sure the article exists, inserts or updates by annotation ID and returns
// the row as stored. Reading it back matters on an update: an ID first saved at 1000 and again at
// 2000 comes back with created_at 1000 and updated_at 2000, and with its first article_id even if
// the input names another.
error::Result<ReadingAnnotation> ReadingStore::upsert_annotation(
    const AnnotationInput& input) const {
  if (text::trim_white_space(input.id).empty()) return error::fail(invalid_marker("缺少标记 ID"));
  // The end is exclusive, so 5 to 5 is empty and refused while 5 to 6 is the shortest range
  // accepted.
  if (input.start >= input.end) return error::fail(invalid_marker("标记范围为空"));
  if (text::trim_white_space(input.quote).empty())
    return error::fail(invalid_marker("标记没有引用文字"));

  VORN_READING_TRY(db, connect());
  {
    // Scoped: a statement left open would keep a read snapshot, and the write
    // below could then not wait for another writer but fail at once.
    VORN_READING_TRY(count, db.prepare("SELECT COUNT(*) FROM articles WHERE id = ?1"));
    VORN_READING_CHECK(count.bind_text(1, input.article_id));
    VORN_READING_TRY(counted, count.step());
    // COUNT(*) yields one row even for an unknown article, so a missing row is a database failure;
    // the unknown article shows as n == 0.
    if (counted != sqlite::Step::Row) return error::fail(detail::no_row());
    VORN_READING_TRY(n, count.column_int(0));
    if (n == 0) return error::fail(not_found(input.article_id));
  }

  // Taken once and bound once as ?7, which fills both time columns, so a new annotation has equal
  // created_at and updated_at.
  const std::int64_t at = now();
  // A second save keeps the first created_at and article_id; the texts are
  // stored as given (trimming served only the checks).
  VORN_READING_TRY(up, db.prepare(
      "INSERT INTO annotations (id, article_id, quote, start, end, note, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT(id) DO UPDATE SET "
      "quote = excluded.quote, start = excluded.start, end = excluded.end, note = excluded.note, "
      "updated_at = excluded.updated_at"));
  VORN_READING_CHECK(up.bind_text(1, input.id));
  VORN_READING_CHECK(up.bind_text(2, input.article_id));
  VORN_READING_CHECK(up.bind_text(3, input.quote));
  VORN_READING_CHECK(up.bind_int(4, input.start));
  VORN_READING_CHECK(up.bind_int(5, input.end));
  VORN_READING_CHECK(up.bind_text(6, input.note));
  VORN_READING_CHECK(up.bind_int(7, at));
  VORN_READING_CHECK(up.execute());
  return annotation(db, input.id);
}

// The number of changed rows is not consulted, so deleting an ID that does not exist succeeds,
// unlike unlink() below.
error::Status ReadingStore::delete_annotation(std::string_view id) const {
  VORN_READING_TRY(db, connect());
  VORN_READING_TRY(st, db.prepare("DELETE FROM annotations WHERE id = ?1"));
  VORN_READING_CHECK(st.bind_text(1, id));
  VORN_READING_CHECK(st.execute());
  return {};
}

// Returns the links of one kind, oldest first. An article without links, or an unknown one, gives
// an empty vector and no error.
error::Result<std::vector<ReadingLink>> ReadingStore::list_links(sqlite::Connection& db,
                                                                 std::string_view id,
                                                                 LinkKind kind) {
  const LinkTable t = link_table(kind);
  // The column fills the first placeholder and the table the second, the reverse of the INSERT in
  // link().
  VORN_READING_TRY(st, db.prepare(fmt::format(
      "SELECT {} AS reference, label, created_at FROM {} WHERE article_id = ?1 ORDER BY created_at",
      t.column, t.table)));
  VORN_READING_CHECK(st.bind_text(1, id));
  std::vector<ReadingLink> links;
  for (;;) {
    VORN_READING_TRY(step, st.step());
    if (step == sqlite::Step::Done) break;
    VORN_READING_TRY(reference, st.column_text(0));
    VORN_READING_TRY(label, st.column_text(1));
    VORN_READING_TRY(created, st.column_int(2));
    links.push_back(ReadingLink{std::move(reference), std::move(label), created});
  }
  return links;
}

// Joins six text columns of the article with its two link lists. An unknown article is no error
// here: the six fields keep the values of ReadingContext::empty(), so a caller that needs the
// article to exist must check that itself, as get_on does.
error::Result<ReadingContext> ReadingStore::load_context(sqlite::Connection& db,
                                                         std::string_view id) {
  ReadingContext context = ReadingContext::empty();
  VORN_READING_TRY(st, db.prepare(
      "SELECT saved_reason, focus_questions, revisit_condition, personal_notes, revisit_type, "
      "parse_status FROM articles WHERE id = ?1"));
  VORN_READING_CHECK(st.bind_text(1, id));
  VORN_READING_TRY(step, st.step());
  if (step == sqlite::Step::Row) {
    // The pointers follow the SELECT list, so column i lands in fields[i]; column 4, for example,
    // is revisit_type. A new column needs an entry at the same position and a higher loop bound.
    std::string* fields[] = {&context.saved_reason,   &context.focus_questions,
                             &context.revisit_condition, &context.personal_notes,
                             &context.revisit_type,   &context.parse_status};
    for (int i = 0; i < 6; ++i) {
      VORN_READING_TRY(value, st.column_text(i));
      *fields[i] = std::move(value);
    }
  }
  auto projects = list_links(db, id, LinkKind::Project);
  if (!projects) return error::fail(std::move(projects.error()));
  context.project_links = std::move(*projects);
  auto tasks = list_links(db, id, LinkKind::Task);
  if (!tasks) return error::fail(std::move(tasks.error()));
  context.task_links = std::move(*tasks);
  return context;
}

// Replaces all five fields at once, so an empty input field clears the stored text instead of
// keeping it. The parse status belongs to the loaded context but is not written here.
error::Result<ReadingArticleDetail> ReadingStore::update_context(
    std::string_view id, const ReadingContextInput& input) const {
  // A blank type is stored as "NONE". The view points into the input or at a literal, and both
  // outlive the statement.
  std::string_view revisit = text::trim_white_space(input.revisit_type);
  if (revisit.empty()) revisit = "NONE";

  VORN_READING_TRY(db, connect());
  VORN_READING_TRY(st, db.prepare(
      "UPDATE articles SET saved_reason = ?2, focus_questions = ?3, revisit_condition = ?4, "
      "personal_notes = ?5, revisit_type = ?6 WHERE id = ?1"));
  VORN_READING_CHECK(st.bind_text(1, id));
  VORN_READING_CHECK(st.bind_text(2, text::trim_white_space(input.saved_reason)));
  VORN_READING_CHECK(st.bind_text(3, text::trim_white_space(input.focus_questions)));
  VORN_READING_CHECK(st.bind_text(4, text::trim_white_space(input.revisit_condition)));
  VORN_READING_CHECK(st.bind_text(5, text::trim_white_space(input.personal_notes)));
  VORN_READING_CHECK(st.bind_text(6, revisit));
  VORN_READING_CHECK(st.execute());
  // SQLite counts a matched row as changed even when the new values equal the old, so zero means
  // that the article does not exist.
  if (db.changes() == 0) return error::fail(not_found(id));
  return get_on(db, id);
}

// The reference and the label are stored trimmed, and a blank reference is refused before the
// database is opened.
error::Status ReadingStore::link(std::string_view id, LinkKind kind, std::string_view reference,
                                 std::string_view label) const {
  const std::string_view trimmed = text::trim_white_space(reference);
  if (trimmed.empty()) {
    return error::fail(error::Error::with_text(error::Kind::InvalidLink, "关联引用不能为空"));
  }
  VORN_READING_TRY(db, connect());
  if (auto found = require_article(db, id); !found) return found;

  const LinkTable t = link_table(kind);
  // With OR IGNORE, a row that would break a uniqueness rule of the table is skipped without an
  // error, and the existing row keeps its label and created_at.
  VORN_READING_TRY(st, db.prepare(fmt::format(
      "INSERT OR IGNORE INTO {} (article_id, {}, label, created_at) VALUES (?1, ?2, ?3, ?4)",
      t.table, t.column)));
  VORN_READING_CHECK(st.bind_text(1, id));
  VORN_READING_CHECK(st.bind_text(2, trimmed));
  VORN_READING_CHECK(st.bind_text(3, text::trim_white_space(label)));
  VORN_READING_CHECK(st.bind_int(4, now()));
  VORN_READING_CHECK(st.execute());
  return {};
}

// The reference is compared exactly as given, so it must have the trimmed form that link() stored.
error::Status ReadingStore::unlink(std::string_view id, LinkKind kind,
                                   std::string_view reference) const {
  VORN_READING_TRY(db, connect());
  const LinkTable t = link_table(kind);
  VORN_READING_TRY(st, db.prepare(fmt::format("DELETE FROM {} WHERE article_id = ?1 AND {} = ?2",
                                              t.table, t.column)));
  VORN_READING_CHECK(st.bind_text(1, id));
  VORN_READING_CHECK(st.bind_text(2, reference));
  VORN_READING_CHECK(st.execute());
  // Zero rows can mean an unknown article or just a link that is not there; both are reported as
  // not_found with the article's ID.
  if (db.changes() == 0) return error::fail(not_found(id));
  return {};
}

}  // namespace vorn::reading
