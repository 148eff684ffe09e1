// Quick notes in the reading store: rows of kind 'note' beside the articles.
#include <fmt/format.h>

#include "core/reading/store.hpp"
#include "core/reading/store_sql.hpp"

namespace vorn::reading {

using detail::db_fail;
using detail::not_found;

error::Result<std::vector<ReadingArticleDetail>> ReadingStore::list_notes() const {
  VORN_READING_TRY(db, connect());
  std::vector<std::string> ids;
  {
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
    if (!note) return error::fail(std::move(note.error()));
    notes.push_back(std::move(*note));
  }
  return notes;
}

error::Status ReadingStore::mark_note_triaged(std::string_view id, std::string_view target) const {
  const std::string reason = fmt::format("triaged → {}", target);
  VORN_READING_TRY(db, connect());
  VORN_READING_TRY(st, db.prepare(
      "UPDATE articles SET saved_reason = ?2 WHERE id = ?1 AND kind = 'note'"));
  VORN_READING_CHECK(st.bind_text(1, id));
  VORN_READING_CHECK(st.bind_text(2, reason));
  VORN_READING_CHECK(st.execute());
  if (db.changes() == 0) return error::fail(not_found(id));
  return {};
}

}  // namespace vorn::reading
