// Article records and reading state: listing, opening, removing, read and
// progress, the parse state with its retry timing, and the reading statistics.
#include <cmath>
#include <system_error>

#include "base/text.hpp"
#include "core/reading/sanitize.hpp"
#include "core/reading/store.hpp"
#include "core/reading/store_sql.hpp"
#include "platform/unicode.hpp"

namespace vorn::reading {

using detail::db_fail;
using detail::in_write_transaction;
using detail::not_found;

namespace {

// The summary columns in the order `article_from_row` reads them.
constexpr std::string_view kSummaryColumns =
    "a.id, a.url, a.title, a.site_name, a.excerpt, a.byline, a.cover_file, a.word_count, "
    "a.reading_minutes, a.added_at, a.last_opened_at, a.progress_percent, a.progress_anchor, "
    "a.read_at, (SELECT COUNT(*) FROM annotations n WHERE n.article_id = a.id), "
    "a.parse_status, a.parse_error, a.kind, a.updated_at";
// Must equal the number of expressions above, where the COUNT subquery is one. get_on uses it as
// the index of its first extra column, so content_html is column 19 and markdown column 20.
constexpr int kSummaryColumnCount = 19;

// Extra columns go after the summary ones, so indices 0 to 18 stay valid for article_from_row. The
// pieces are joined as they are: extra_columns must begin with a comma and tail with a space, and
// both must use the alias a.
std::string summary_select(std::string_view extra_columns, std::string_view tail) {
  std::string sql = "SELECT ";
  sql += kSummaryColumns;
  sql += extra_columns;
  sql += " FROM articles a";
  sql += tail;
  return sql;
}

// Keeps two outcomes apart: a failed read becomes a database error, while an absent value passes
// through as an empty optional. optional_int does the same for integers.
error::Result<std::optional<std::string>> optional_text(const sqlite::Statement& s, int i) {
  auto v = s.column_optional_text(i);
  if (!v) return db_fail(v.error());
  return std::move(*v);
}

error::Result<std::optional<std::int64_t>> optional_int(const sqlite::Statement& s, int i) {
  auto v = s.column_optional_int(i);
  if (!v) return db_fail(v.error());
  return *v;
}

// Runs `sql` with the id bound to ?1 and a second integer to ?2 when given;
// fails with "not found" when no row changed.
error::Status update_by_id(sqlite::Connection& db, std::string_view sql, std::string_view id,
                           std::optional<std::int64_t> second = std::nullopt) {
  VORN_READING_TRY(st, db.prepare(sql));
  VORN_READING_CHECK(st.bind_text(1, id));
  // The SQL and this argument must agree. SQLite treats an unbound parameter as NULL, so a
  // statement using ?2 without a second value would write NULL.
  if (second) VORN_READING_CHECK(st.bind_int(2, *second));
  VORN_READING_CHECK(st.execute());
  // Matched rows count even when their values stay the same, so marking an already pending article
  // as pending again still succeeds.
  if (db.changes() == 0) return error::fail(not_found(id));
  return {};
}

// Collects column 0 of the remaining rows. Parameters must be bound before the call, and a failure
// midway discards the IDs gathered so far.
error::Result<std::vector<std::string>> ids_of(sqlite::Statement& st) {
  std::vector<std::string> ids;
  for (;;) {
    auto step = st.step();
    if (!step) return db_fail(step.error());
    if (*step == sqlite::Step::Done) break;
    auto id = st.column_text(0);
    if (!id) return db_fail(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

// Takes an open connection, so set_read and set_progress can return the row as it stands after
// their own write.
error::Result<ReadingArticle> article_on(const ReadingStore& store, sqlite::Connection& db,
                                         std::string_view id) {
  VORN_READING_TRY(st, db.prepare(summary_select("", " WHERE a.id = ?1")));
  VORN_READING_CHECK(st.bind_text(1, id));
  VORN_READING_TRY(step, st.step());
  if (step == sqlite::Step::Done) return error::fail(not_found(id));
  return article_from_row(store, st);
}

// Decides which characters reading_stats counts one by one: kana, Han ideographs with their
// extensions and compatibility forms, and Hangul syllables. The ideographic full stop U+3002 lies
// below the first range, so it is not counted.
bool is_cjk(char32_t c) noexcept {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x20000 && c <= 0x2FA1F);
}

}  // namespace

// The statement must stand on a row whose first 19 columns are kSummaryColumns; later columns are
// ignored, which lets list(), article_on and get_on share this reader. The first column that
// cannot be read ends the conversion with its error.
error::Result<ReadingArticle> article_from_row(const ReadingStore& store,
                                               const sqlite::Statement& row) {
  ReadingArticle a;
  auto text = [&](int i, std::string& out) -> error::Status {
    auto v = row.column_text(i);
    if (!v) return db_fail(v.error());
    out = std::move(*v);
    return {};
  };
  auto u32 = [&](int i, std::uint32_t& out) -> error::Status {
    auto v = detail::column_u32(row, i);
    if (!v) return error::fail(std::move(v.error()));
    out = *v;
    return {};
  };
  // Each read assigns this status, and the || chains stop at the first failure, so it still holds
  // that failure's error when the branch returns it.
  error::Status ok;
  if (!(ok = text(0, a.id)) || !(ok = text(1, a.url)) || !(ok = text(2, a.title)) ||
      !(ok = text(3, a.site_name)) || !(ok = text(4, a.excerpt)))
    return error::fail(std::move(ok.error()));

  auto byline = optional_text(row, 5);
  if (!byline) return error::fail(std::move(byline.error()));
  a.byline = std::move(*byline);
  auto cover = optional_text(row, 6);
  if (!cover) return error::fail(std::move(cover.error()));
  // A cover name from elsewhere (a sync server) that would lead out of the
  // article's image folder is not shown.
  if (*cover && is_safe_path_name(a.id) && is_safe_path_name(**cover)) {
    // The column holds a bare file name, which is joined to the article's image folder here. The
    // ID is checked as well as the name because both become parts of the path.
    a.cover_path = text::utf8_lossy((store.image_dir(a.id) / **cover).string());
  }

  if (!(ok = u32(7, a.word_count)) || !(ok = u32(8, a.reading_minutes)))
    return error::fail(std::move(ok.error()));
  auto added = row.column_int(9);
  if (!added) return db_fail(added.error());
  a.added_at = *added;
  auto opened = optional_int(row, 10);
  if (!opened) return error::fail(std::move(opened.error()));
  a.last_opened_at = *opened;
  if (!(ok = u32(11, a.progress_percent))) return error::fail(std::move(ok.error()));
  auto anchor = optional_text(row, 12);
  if (!anchor) return error::fail(std::move(anchor.error()));
  a.progress_anchor = std::move(*anchor);
  auto read_at = optional_int(row, 13);
  if (!read_at) return error::fail(std::move(read_at.error()));
  a.read_at = *read_at;
  auto count = row.column_int(14);
  if (!count) return db_fail(count.error());
  // COUNT(*) is never NULL or negative, so a plain integer read is enough here.
  a.annotation_count = static_cast<std::uint32_t>(*count);
  if (!(ok = text(15, a.parse_status)) || !(ok = text(16, a.parse_error)) ||
      !(ok = text(17, a.kind)))
    return error::fail(std::move(ok.error()));
  auto updated = optional_int(row, 18);
  if (!updated) return error::fail(std::move(updated.error()));
  a.updated_at = *updated;
  return a;
}

// Returns the articles with the newest addition first. One unreadable row fails the whole call, so
// a caller never gets a partial list.
error::Result<std::vector<ReadingArticle>> ReadingStore::list() const {
  VORN_READING_TRY(db, connect());
  VORN_READING_TRY(st, db.prepare(summary_select("", " ORDER BY a.added_at DESC")));
  std::vector<ReadingArticle> out;
  for (;;) {
    VORN_READING_TRY(step, st.step());
    if (step == sqlite::Step::Done) break;
    auto a = article_from_row(*this, st);
    if (!a) return error::fail(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

// Builds the full article from its row, its annotations and its context, all on the caller's
// connection. update_context relies on this to return the article right after its own UPDATE.
error::Result<ReadingArticleDetail> ReadingStore::get_on(sqlite::Connection& db,
                                                         std::string_view id) const {
  VORN_READING_TRY(st, db.prepare(summary_select(", a.content_html, a.markdown", " WHERE a.id = ?1")));
  VORN_READING_CHECK(st.bind_text(1, id));
  VORN_READING_TRY(step, st.step());
  if (step == sqlite::Step::Done) return error::fail(not_found(id));
  auto summary = article_from_row(*this, st);
  if (!summary) return error::fail(std::move(summary.error()));

  ReadingArticleDetail d;
  // Fills the summary part that the detail type inherits; the fields of its own follow one by one.
  static_cast<ReadingArticle&>(d) = std::move(*summary);
  auto content = st.column_text(kSummaryColumnCount);
  if (!content) return db_fail(content.error());
  // As the web view gets it, also for rows saved before local sources were
  // dropped on saving.
  d.content_html = drop_local_sources(*content);
  auto markdown = optional_text(st, kSummaryColumnCount + 1);
  if (!markdown) return error::fail(std::move(markdown.error()));
  d.markdown = std::move(*markdown);

  // Annotations come in text order, and those with the same start in order of creation.
  VORN_READING_TRY(notes, db.prepare(
      "SELECT id, article_id, quote, start, end, note, created_at, updated_at FROM annotations "
      "WHERE article_id = ?1 ORDER BY start ASC, created_at ASC"));
  VORN_READING_CHECK(notes.bind_text(1, id));
  for (;;) {
    VORN_READING_TRY(row, notes.step());
    if (row == sqlite::Step::Done) break;
    ReadingAnnotation a;
    auto aid = notes.column_text(0);
    auto article = notes.column_text(1);
    auto quote = notes.column_text(2);
    auto start = detail::column_u32(notes, 3);
    auto end = detail::column_u32(notes, 4);
    auto note = notes.column_text(5);
    auto created = notes.column_int(6);
    auto updated = notes.column_int(7);
    if (!aid) return db_fail(aid.error());
    if (!article) return db_fail(article.error());
    if (!quote) return db_fail(quote.error());
    if (!start) return error::fail(std::move(start.error()));
    if (!end) return error::fail(std::move(end.error()));
    if (!note) return db_fail(note.error());
    if (!created) return db_fail(created.error());
    if (!updated) return db_fail(updated.error());
    d.annotations.push_back(ReadingAnnotation{std::move(*aid), std::move(*article),
                                              std::move(*quote), *start, *end, std::move(*note),
                                              *created, *updated});
  }

  auto context = load_context(db, id);
  if (!context) return error::fail(std::move(context.error()));
  d.context = std::move(*context);
  d.image_dir = text::utf8_lossy(image_dir(id).string());
  return d;
}

error::Result<ReadingArticleDetail> ReadingStore::get(std::string_view id) const {
  VORN_READING_TRY(db, connect());
  return get_on(db, id);
}

error::Result<ReadingArticle> ReadingStore::article(std::string_view id) const {
  VORN_READING_TRY(db, connect());
  return article_on(*this, db, id);
}

// Sets only the time of last opening; progress and read state stay as they are.
error::Status ReadingStore::touch(std::string_view id) const {
  VORN_READING_TRY(db, connect());
  return update_by_id(db, "UPDATE articles SET last_opened_at = ?2 WHERE id = ?1", id, now());
}

// Deletes the rows in one transaction and the image folder only after that has succeeded. In this
// order an interruption can leave an unused folder behind, but not an article whose images are
// gone.
error::Status ReadingStore::remove(std::string_view id) const {
  VORN_READING_TRY(db, connect());
  auto removed = in_write_transaction(db, [&]() -> error::Result<bool> {
    VORN_READING_TRY(notes, db.prepare("DELETE FROM annotations WHERE article_id = ?1"));
    VORN_READING_CHECK(notes.bind_text(1, id));
    VORN_READING_CHECK(notes.execute());
    VORN_READING_TRY(row, db.prepare("DELETE FROM articles WHERE id = ?1"));
    VORN_READING_CHECK(row.bind_text(1, id));
    VORN_READING_CHECK(row.execute());
    // changes() reports the latest statement only, so it must be read right after the article's
    // DELETE; the annotations deleted before do not count.
    return db.changes() > 0;
  });
  if (!removed) return error::fail(std::move(removed.error()));
  // An unknown ID ends here, before any folder is touched.
  if (!*removed) return error::fail(not_found(id));

  // An ID that could name anything but its own folder under images/ touches
  // no folder at all.
  if (auto dir = checked_image_dir(id)) {
    // With an error code, remove_all does not throw for file system errors. The rows are already
    // gone, so a folder that cannot be deleted does not turn the removal into a failure.
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
  }
  return {};
}

// Marking as read sets progress to 100, drops the anchor and stamps read_at. Marking as unread
// clears read_at and turns 100 into 0, while a partial value such as 40 stays. Clearing read_at
// also lifts the block in set_progress, which ignores reports for finished articles.
error::Result<ReadingArticle> ReadingStore::set_read(std::string_view id, bool read) const {
  VORN_READING_TRY(db, connect());
  error::Status changed =
      read ? update_by_id(db,
                          "UPDATE articles SET progress_percent = 100, progress_anchor = NULL, "
                          "read_at = ?2 WHERE id = ?1",
                          id, now())
           : update_by_id(db,
                          "UPDATE articles SET read_at = NULL, progress_percent = CASE WHEN "
                          "progress_percent = 100 THEN 0 ELSE progress_percent END WHERE id = ?1",
                          id);
  if (!changed) return error::fail(std::move(changed.error()));
  return article_on(*this, db, id);
}

// Stores the reading position and returns the article as it then stands. For a finished article
// the call succeeds without writing, and the result still shows 100, whatever percent was passed.
error::Result<ReadingArticle> ReadingStore::set_progress(
    std::string_view id, std::uint32_t percent, std::optional<std::string_view> anchor) const {
  // Values above the range are capped, so 250 is stored as 100.
  const std::uint32_t p = percent < 100 ? percent : 100;
  VORN_READING_TRY(db, connect());
  // The check and the update share one write transaction, so no other writer can finish the
  // article in between and have its state overwritten.
  auto written = in_write_transaction(db, [&]() -> error::Status {
    VORN_READING_TRY(st, db.prepare("SELECT progress_percent, read_at FROM articles WHERE id = ?1"));
    VORN_READING_CHECK(st.bind_text(1, id));
    VORN_READING_TRY(step, st.step());
    if (step == sqlite::Step::Done) return error::fail(not_found(id));
    // Both values are needed below: 100 without a read_at does not count as finished and can still
    // be lowered.
    VORN_READING_TRY(stored, st.column_int(0));
    VORN_READING_TRY(read_at, st.column_optional_int(1));
    // A finished article stays finished until it is marked unread.
    if (stored == 100 && read_at.has_value()) return {};

    std::optional<std::string_view> new_anchor;
    // An anchor is kept only from 1 to 99 percent. At 0 or 100, or when it is missing or blank,
    // NULL is written, which also erases an earlier anchor.
    if (anchor && p >= 1 && p <= 99) {
      const std::string_view trimmed = text::trim_white_space(*anchor);
      if (!trimmed.empty()) new_anchor = trimmed;
    }
    VORN_READING_TRY(up, db.prepare(
        "UPDATE articles SET progress_percent = ?2, progress_anchor = ?3, read_at = ?4 "
        "WHERE id = ?1"));
    VORN_READING_CHECK(up.bind_text(1, id));
    VORN_READING_CHECK(up.bind_int(2, p));
    VORN_READING_CHECK(new_anchor ? up.bind_text(3, *new_anchor) : up.bind_null(3));
    // Reaching 100 stamps the article as read; anything lower writes NULL.
    VORN_READING_CHECK(percent >= 100 ? up.bind_int(4, now()) : up.bind_null(4));
    VORN_READING_CHECK(up.execute());
    return {};
  });
  if (!written) return error::fail(std::move(written.error()));
  return article_on(*this, db, id);
}

// Starts parsing afresh: the attempt count returns to 0, so the article gets its full number of
// automatic retries again.
error::Status ReadingStore::mark_pending(std::string_view id) const {
  VORN_READING_TRY(db, connect());
  return update_by_id(db,
                      "UPDATE articles SET parse_status = 'pending', parse_error = '', "
                      "parse_attempts = 0, parse_retry_at = NULL WHERE id = ?1",
                      id);
}

// Differs from mark_pending in leaving parse_attempts alone, so the next failure continues the
// count and the retries still run out.
error::Status ReadingStore::mark_retrying(std::string_view id) const {
  VORN_READING_TRY(db, connect());
  return update_by_id(db,
                      "UPDATE articles SET parse_status = 'pending', parse_error = '', "
                      "parse_retry_at = NULL WHERE id = ?1",
                      id);
}

error::Result<std::vector<std::string>> ReadingStore::pending_ids() const {
  VORN_READING_TRY(db, connect());
  VORN_READING_TRY(st, db.prepare(
      "SELECT id FROM articles WHERE parse_status = 'pending' ORDER BY added_at"));
  return ids_of(st);
}

// Records a failed parse and sets the earliest time of the next try. Reading the count and writing
// it back share one write transaction, so two failures reported together cannot both store the
// same number.
error::Status ReadingStore::mark_failed(std::string_view id, std::string_view error_text) const {
  VORN_READING_TRY(db, connect());
  return in_write_transaction(db, [&]() -> error::Status {
    VORN_READING_TRY(st, db.prepare("SELECT parse_attempts FROM articles WHERE id = ?1"));
    VORN_READING_CHECK(st.bind_text(1, id));
    VORN_READING_TRY(step, st.step());
    if (step == sqlite::Step::Done) return error::fail(not_found(id));
    VORN_READING_TRY(attempts, st.column_int(0));
    // With no earlier failures n is 1 and the retry comes due 60'000 after now(); with one, n is 2
    // and the distance is 300'000. From the third failure on the time stays NULL, which
    // due_retry_ids takes as due at once, so only its attempt ceiling holds the article back.
    const std::int64_t n = attempts + 1;
    std::optional<std::int64_t> retry_at;
    if (n == 1) retry_at = now() + 60'000;
    if (n == 2) retry_at = now() + 300'000;

    VORN_READING_TRY(up, db.prepare(
        "UPDATE articles SET parse_status = 'failed', parse_error = ?2, parse_attempts = ?3, "
        "parse_retry_at = ?4 WHERE id = ?1"));
    VORN_READING_CHECK(up.bind_text(1, id));
    VORN_READING_CHECK(up.bind_text(2, error_text));
    VORN_READING_CHECK(up.bind_int(3, n));
    VORN_READING_CHECK(retry_at ? up.bind_int(4, *retry_at) : up.bind_null(4));
    VORN_READING_CHECK(up.execute());
    return {};
  });
}

// Picks failed articles whose retry time has come, oldest addition first. The ceiling is
// exclusive, so an article whose attempts equal it is no longer returned. SQLite reads a negative
// limit as no limit.
error::Result<std::vector<std::string>> ReadingStore::due_retry_ids(std::int64_t limit) const {
  VORN_READING_TRY(db, connect());
  VORN_READING_TRY(st, db.prepare(
      "SELECT id FROM articles WHERE parse_status = 'failed' AND parse_attempts < ?1 AND "
      "(parse_retry_at IS NULL OR parse_retry_at <= ?2) ORDER BY added_at LIMIT ?3"));
  VORN_READING_CHECK(st.bind_int(1, parse_attempt_ceiling));
  VORN_READING_CHECK(st.bind_int(2, now()));
  VORN_READING_CHECK(st.bind_int(3, limit));
  return ids_of(st);
}

// Counts words and reading minutes in one pass. Each CJK character counts as one, and so does each
// unbroken run of other letters and digits: "Hello 世界" has 1 word and 2 characters, which gives a
// total of 3 and 1 minute. Empty text gives 0 and 0.
std::pair<std::uint32_t, std::uint32_t> reading_stats(std::string_view s) {
  std::uint64_t words = 0;
  std::uint64_t cjk = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t len = 1;
    // ASCII bytes are their own code points, so only bytes from 0x80 up need decoding. An invalid
    // byte advances by one, which keeps the loop moving through damaged text.
    if (c >= 0x80) {
      auto decoded = text::decode_utf8(s, i);
      // A byte that is not part of a character counts as punctuation.
      cp = decoded ? decoded->code_point : U'\uFFFD';
      len = decoded ? decoded->length : 1;
    }
    i += len;
    // This test must come first: Unicode classes ideographs as letters too, so the next branch
    // would take a whole run of them for one word.
    if (is_cjk(cp)) {
      ++cjk;
      // A CJK character also ends the current word, so "ab世cd" counts as two words and one
      // character.
      in_word = false;
    } else if (unicode::is_alphanumeric(cp)) {
      // Only the first character of a run counts. An apostrophe ends the run, so "don't" makes two
      // words.
      if (!in_word) ++words;
      in_word = true;
    } else {
      in_word = false;
    }
  }
  const std::uint64_t total = words + cjk;
  // Both parts are added before rounding up, so mixed text is rounded once: 460 words and 400
  // characters give 2 + 1 = 3 minutes, and 231 words alone give 2.
  std::uint64_t minutes = static_cast<std::uint64_t>(
      std::ceil(static_cast<double>(words) / 230.0 + static_cast<double>(cjk) / 400.0));
  if (total != 0 && minutes < 1) minutes = 1;
  return {static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(minutes)};
}

}  // namespace vorn::reading
