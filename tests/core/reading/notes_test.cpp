// Notes in the reading store.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/reading/store.hpp"
#include "tests/core/reading/store_fixture.hpp"

namespace vorn::reading::testing {
namespace {

Row note(std::string id, std::int64_t added_at) {
  Row r;
  r.url = "note://" + id;
  r.id = std::move(id);
  r.markdown = "text of " + r.id;
  r.added_at = added_at;
  r.kind = "note";
  return r;
}

TEST_F(StoreTest, ListNotesNewestFirstAndOnlyNotes) {
  insert({.id = "rart"});
  EXPECT_TRUE(must(store_.list_notes()).empty());
  insert(note("rn1", 10));
  insert(note("rn2", 20));
  must(store_.link("rn1", ReadingStore::LinkKind::Task, "t", ""));

  const auto notes = must(store_.list_notes());
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].id, "rn2");
  EXPECT_EQ(notes[1].id, "rn1");
  EXPECT_EQ(notes[1].markdown, "text of rn1");
  EXPECT_EQ(notes[1].context.task_links.size(), 1u);
}

TEST_F(StoreTest, TriageOverwritesTheReasonOfNotesOnly) {
  insert({.id = "rart"});
  insert(note("rn1", 10));
  must(store_.mark_note_triaged("rn1", "Doing"));
  must(store_.mark_note_triaged("rn1", " Next "));
  EXPECT_EQ(must(store_.get("rn1")).context.saved_reason, "triaged →  Next ");

  EXPECT_EQ(failure(store_.mark_note_triaged("rart", "Doing")), "阅读记录不存在: rart");
  EXPECT_EQ(failure(store_.mark_note_triaged("nope", "Doing")), "阅读记录不存在: nope");
  EXPECT_EQ(must(store_.get("rart")).context.saved_reason, "");
}

}  // namespace
}  // namespace vorn::reading::testing
