// Appending several notes at once: all of them in one transaction, in the
// order given, or none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/reading/store_fixture.hpp"

namespace vorn::reading {
namespace {

using testing::failure;
using testing::must;

class NotesAppend : public testing::StoreTest {};

TEST_F(NotesAppend, StoresEveryNoteInOrderTitledFromItsText) {
  set_now(5000);
  const std::vector<std::string> texts = {"  # Groceries\n- milk\n", "call Bob", "第三条"};
  const auto notes = must(store_.notes_append(texts));
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].markdown, std::optional<std::string>("# Groceries\n- milk"));
  EXPECT_EQ(notes[0].title, "Groceries");
  EXPECT_EQ(notes[0].kind, "note");
  EXPECT_EQ(notes[0].url, "note://" + notes[0].id);
  EXPECT_EQ(notes[0].parse_status, "ok");
  // One clock reading; each note a millisecond after the one before.
  EXPECT_EQ(notes[0].added_at, 5000);
  EXPECT_EQ(notes[1].added_at, 5001);
  EXPECT_EQ(notes[2].added_at, 5002);
  EXPECT_EQ(notes[2].updated_at, std::optional<std::int64_t>(5002));
  const auto listed = must(store_.list_notes());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, notes[2].id);
  EXPECT_EQ(listed[2].id, notes[0].id);
}

TEST_F(NotesAppend, OneRefusedTextStoresNone) {
  const std::vector<std::string> blank = {"fine", " \n\t", "also fine"};
  EXPECT_EQ(failure(store_.notes_append(blank)), "随记内容为空");
  const std::vector<std::string> huge = {"fine", std::string(note_text_limit + 1, 'a')};
  EXPECT_EQ(failure(store_.notes_append(huge)), "随记内容过大");
  EXPECT_TRUE(must(store_.list_notes()).empty());
}

TEST_F(NotesAppend, AFailedInsertRollsBackTheOnesBefore) {
  // A trigger that refuses the second note stands in for a failing disk.
  exec("CREATE TRIGGER refuse_second BEFORE INSERT ON articles WHEN NEW.markdown = 'second' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<std::string> texts = {"first", "second", "third"};
  EXPECT_FALSE(store_.notes_append(texts).has_value());
  EXPECT_TRUE(must(store_.list_notes()).empty());
}

}  // namespace
}  // namespace vorn::reading
