// Quick notes in the reading store: rows of kind 'note' beside the articles.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/reading/article_id.hpp"
#include "core/reading/note_markdown.hpp"
#include "core/reading/store.hpp"
#include "core/reading/store_sql.hpp"

namespace vorn::reading {

using detail::db_fail;
using detail::not_found;

namespace {

// The trimmed note text, or the refusal of a blank or oversized one.
error::Result<std::string_view> checked_note_text(std::string_view markdown) {
  // Trimming comes first, so white space around the note does not count towards the limit, which
  // is in bytes; a text of exactly that size passes.
  const std::string_view text = text::trim_white_space(markdown);
  if (text.empty()) {
    return error::fail(error::Error::with_text(error::Kind::InvalidInput, "随记内容为空"));
  }
  if (text.size() > note_text_limit) {
    return error::fail(error::Error::with_text(error::Kind::InvalidInput, "随记内容过大"));
  }
  return text;
}

// ?9 is bound once and fills both added_at and updated_at, so a new note starts with the two
// equal.
constexpr std::string_view kInsertNote =
    "INSERT INTO articles (id, url, title, site_name, excerpt, content_html, markdown, word_count, "
    "reading_minutes, added_at, parse_status, kind, updated_at) "
    "VALUES (?1, ?2, ?3, '', ?4, ?5, ?6, ?7, ?8, ?9, 'ok', 'note', ?9)";

// Runs the prepared note insert for one checked text under a new ID, titled
// with `title` when it is given and not blank, else with the rendered title.
error::Result<std::string> insert_note(sqlite::Statement& st, std::string_view text,
                                       std::optional<std::string_view> title, std::int64_t added) {
  const RenderedNote rendered = render_note_markdown(text);
  // A missing title and a blank one both end up as an empty view, which selects the rendered title
  // at the bind below.
  const std::string_view given = title ? text::trim_white_space(*title) : std::string_view();
  std::string id = new_article_id();
  // All nine parameters are bound on each call, so when a batch reuses the statement no value of
  // the previous note carries over.
  VORN_READING_CHECK(st.bind_text(1, id));
  // The URL is built from the new ID rather than from the text, so adding the same text twice
  // makes two notes, unlike imported HTML and Markdown files, which are looked up by content.
  VORN_READING_CHECK(st.bind_text(2, fmt::format("note://{}", id)));
  VORN_READING_CHECK(st.bind_text(3, given.empty() ? std::string_view(rendered.title) : given));
  VORN_READING_CHECK(st.bind_text(4, rendered.excerpt));
  VORN_READING_CHECK(st.bind_text(5, rendered.content_html));
  VORN_READING_CHECK(st.bind_text(6, text));
  VORN_READING_CHECK(st.bind_int(7, rendered.word_count));
  VORN_READING_CHECK(st.bind_int(8, rendered.reading_minutes));
  VORN_READING_CHECK(st.bind_int(9, added));
  VORN_READING_CHECK(st.execute());
  return id;
}

}  // namespace

error::Result<ReadingArticleDetail> ReadingStore::note_append_with_title(
    std::string_view markdown, std::optional<std::string_view> title) const {
  // The text is checked before connecting, so a refused note opens no connection. The import of a
  // plain file comes through here with the file's stem as `title`.
  auto text = checked_note_text(markdown);
  if (!text) return error::fail(std::move(text.error()));
  VORN_READING_TRY(db, connect());
  VORN_READING_TRY(st, db.prepare(kInsertNote));
  auto id = insert_note(st, *text, title, now());
  if (!id) return error::fail(std::move(id.error()));
  return get_on(db, *id);
}

namespace {

// Every text checked as a single note's is, before any database work.
error::Result<std::vector<std::string_view>> checked_note_texts(std::span<const std::string> markdowns) {
  // These are views into the caller's strings, which must stay unchanged until the inserts are
  // done. The first bad text refuses the whole batch, so no part of it is stored.
  std::vector<std::string_view> texts;
  texts.reserve(markdowns.size());
  for (const std::string& markdown : markdowns) {
    auto text = checked_note_text(markdown);
    if (!text) return error::fail(std::move(text.error()));
    texts.push_back(*text);
  }
  return texts;
}

// The notes inserted in one IMMEDIATE transaction; their IDs once committed.
error::Result<std::vector<std::string>> insert_notes(const ReadingStore& store, sqlite::Connection& db,
                                                     const std::vector<std::string_view>& texts) {
  std::vector<std::string> ids;
  ids.reserve(texts.size());
  // IMMEDIATE takes SQLite's write lock at the start rather than at the first insert, so waiting
  // for another writer happens before the clock is read below.
  VORN_READING_TRY(tx, sqlite::Transaction::begin(db, sqlite::Transaction::Mode::Immediate));
  VORN_READING_TRY(st, db.prepare(kInsertNote));
  // Each note a millisecond after the one before at least, so that the
  // newest-first listing keeps the order they were given in.
  std::int64_t added = store.now();
  for (const std::string_view text : texts) {
    // If the clock reads 1000 for three notes in a row, they get 1000, 1001 and 1002. If it then
    // jumps to 1010 the next note gets 1010; if it steps back to 990 the next gets 1003.
    if (!ids.empty()) added = std::max(store.now(), added + 1);
    auto id = insert_note(st, text, std::nullopt, added);
    // Returning here skips the commit, so the caller gets an error and no IDs, even for the notes
    // already inserted in this loop.
    if (!id) return error::fail(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  VORN_READING_CHECK(tx.commit());
  return ids;
}

}  // namespace

error::Result<std::vector<ReadingArticleDetail>> ReadingStore::notes_append(
    std::span<const std::string> markdowns) const {
  auto texts = checked_note_texts(markdowns);
  if (!texts) return error::fail(std::move(texts.error()));
  VORN_READING_TRY(db, connect());
  // The notes are committed by the time this returns. An error while reading them back below
  // therefore does not undo the insert.
  auto ids = insert_notes(*this, db, *texts);
  if (!ids) return error::fail(std::move(ids.error()));
  std::vector<ReadingArticleDetail> notes;
  notes.reserve(ids->size());
  for (const std::string& id : *ids) {
    auto note = get_on(db, id);
    if (!note) return error::fail(std::move(note.error()));
    notes.push_back(std::move(*note));
  }
  return notes;
}

// Stores a batch just as notes_append does, under the same checks and transaction, but returns the
// IDs without reading each note back.
error::Result<std::vector<std::string>> ReadingStore::notes_insert(std::span<const std::string> markdowns) const {
  auto texts = checked_note_texts(markdowns);
  if (!texts) return error::fail(std::move(texts.error()));
  VORN_READING_TRY(db, connect());
  return insert_notes(*this, db, *texts);
}

error::Result<std::vector<ReadingArticleDetail>> ReadingStore::list_notes() const {
  VORN_READING_TRY(db, connect());
  std::vector<std::string> ids;
  {
    // The IDs are gathered in a block of their own, so this statement is finished before get_on
    // runs its queries on the same connection. Notes with equal added_at come in no fixed order,
    // which is why a batch spaces its times.
    VORN_READING_TRY(st, db.prepare(
        "SELECT id FROM articles WHERE kind = 'note' ORDER BY added_at DESC"));
    for (;;) {
      VORN_READING_TRY(step, st.step());
      if (step == sqlite::Step::Done) break;
      VORN_READING_TRY(id, st.column_text(0));
      ids.push_back(std::move(id));
    }
  }
  std::vector<ReadingArticleDetail> notes;
  notes.reserve(ids.size());
  for (const auto& id : ids) {
    auto note = get_on(db, id);
    // One note that cannot be read fails the whole listing; no shortened list is returned.
    if (!note) return error::fail(std::move(note.error()));
    notes.push_back(std::move(*note));
  }
  return notes;
}

error::Result<ReadingArticleDetail> ReadingStore::note_update(std::string_view id,
                                                              std::string_view markdown) const {
  const std::string_view text = text::trim_white_space(markdown);
  if (text.empty()) {
    return error::fail(error::Error::with_text(error::Kind::InvalidInput, "随记内容为空"));
  }
  // The title is derived from the text again, so a title given when the note was added, such as a
  // file's stem, is replaced on the first update.
  const RenderedNote rendered = render_note_markdown(text);

  VORN_READING_TRY(db, connect());
  {
    // added_at and url are left alone, so an edited note keeps its place in the listing. The kind
    // condition keeps an article's ID from having its content overwritten.
    VORN_READING_TRY(st, db.prepare(
        "UPDATE articles SET title = ?2, excerpt = ?3, content_html = ?4, markdown = ?5, "
        "word_count = ?6, reading_minutes = ?7, updated_at = ?8 WHERE id = ?1 AND kind = 'note'"));
    VORN_READING_CHECK(st.bind_text(1, id));
    VORN_READING_CHECK(st.bind_text(2, rendered.title));
    VORN_READING_CHECK(st.bind_text(3, rendered.excerpt));
    VORN_READING_CHECK(st.bind_text(4, rendered.content_html));
    VORN_READING_CHECK(st.bind_text(5, text));
    VORN_READING_CHECK(st.bind_int(6, rendered.word_count));
    VORN_READING_CHECK(st.bind_int(7, rendered.reading_minutes));
    VORN_READING_CHECK(st.bind_int(8, now()));
    VORN_READING_CHECK(st.execute());
  }
  // SQLite counts the rows matched, even when the new values equal the old, so saving an unchanged
  // text still succeeds. Zero means that no note has this ID.
  if (db.changes() > 0) return get_on(db, id);

  // Tells the two causes of zero changes apart: no row at all is reported as not found, a row of
  // another kind as invalid input.
  VORN_READING_TRY(kind, db.prepare("SELECT kind FROM articles WHERE id = ?1"));
  VORN_READING_CHECK(kind.bind_text(1, id));
  VORN_READING_TRY(found, kind.step());
  if (found == sqlite::Step::Done) return error::fail(not_found(id));
  return error::fail(
      error::Error::with_text(error::Kind::InvalidInput, fmt::format("该条目不是随记: {}", id)));
}

error::Status ReadingStore::mark_note_triaged(std::string_view id, std::string_view target) const {
  const std::string reason = fmt::format("triaged → {}", target);
  VORN_READING_TRY(db, connect());
  // Only saved_reason is written, so updated_at does not move, and marking a note again replaces
  // the earlier target.
  VORN_READING_TRY(st, db.prepare(
      "UPDATE articles SET saved_reason = ?2 WHERE id = ?1 AND kind = 'note'"));
  VORN_READING_CHECK(st.bind_text(1, id));
  VORN_READING_CHECK(st.bind_text(2, reason));
  VORN_READING_CHECK(st.execute());
  // An article's ID also ends here as not found; unlike note_update, no second query looks up its
  // kind.
  if (db.changes() == 0) return error::fail(not_found(id));
  return {};
}

}  // namespace vorn::reading
