// Notes in the reading store.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/reading/store.hpp"
#include "tests/core/reading/store_fixture.hpp"

namespace vorn::reading::testing {
namespace {

// A row as a stored note has it, with an address built from its id. The address must be built
// before the id is moved from; the text afterwards reads r.id, not the emptied parameter.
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
  // The link is made to check that listed notes carry their context, not just their own columns.
  must(store_.link("rn1", ReadingStore::LinkKind::Task, "t", ""));

  const auto notes = must(store_.list_notes());
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].id, "rn2");
  EXPECT_EQ(notes[1].id, "rn1");
  EXPECT_EQ(notes[1].markdown, "text of rn1");
  EXPECT_EQ(notes[1].context.task_links.size(), 1u);
}

TEST_F(StoreTest, UpdateRederivesTheNoteFromItsText) {
  Row created = note("rn1", 10);
  // Differs from any title the new text could give, so the check below proves that an update
  // replaces even a title that was set by hand.
  created.title = "Given title";
  insert(created);
  insert(note("rn2", 20));
  must(store_.upsert_annotation({"a1", "rn1", "q", 0, 1, ""}));
  must(store_.update_context("rn1", {"why", "", "", "", ""}));

  set_now(5000);
  const auto d = must(store_.note_update("rn1", "\n  # New heading\n\nSome *text*.\n  "));
  EXPECT_EQ(d.title, "New heading");
  EXPECT_EQ(d.markdown, "# New heading\n\nSome *text*.");
  EXPECT_NE(d.content_html.find("<em>text</em>"), std::string::npos) << d.content_html;
  EXPECT_EQ(d.updated_at, 5000);
  EXPECT_EQ(d.added_at, 10);
  EXPECT_GT(d.word_count, 0u);
  EXPECT_GE(d.reading_minutes, 1u);
  // Context and annotations stay; the list order (by added time) does too.
  EXPECT_EQ(d.context.saved_reason, "why");
  EXPECT_EQ(d.annotations.size(), 1u);
  // rn1 was updated at 5000 but added at 10, before rn2 at 20, so an edit does not move a note to
  // the top.
  EXPECT_EQ(must(store_.list_notes())[0].id, "rn2");
}

TEST_F(StoreTest, UpdateRefusesBlankTextArticlesAndMissingIds) {
  insert(note("rn1", 10));
  insert({.id = "rart"});
  // Whole records are kept to compare afterwards, so a refused update that touched any compared
  // field, such as the update time, would show.
  const auto before = must(store_.get("rn1"));
  const auto article_before = must(store_.get("rart"));

  EXPECT_EQ(failure(store_.note_update("rn1", " \n\t ")), "随记内容为空");
  EXPECT_EQ(failure(store_.note_update("rart", "# x")), "该条目不是随记: rart");
  EXPECT_EQ(failure(store_.note_update("nope", "# x")), "阅读记录不存在: nope");
  EXPECT_EQ(must(store_.get("rn1")), before);
  EXPECT_EQ(must(store_.get("rart")), article_before);
}

TEST_F(StoreTest, TriageOverwritesTheReasonOfNotesOnly) {
  insert({.id = "rart"});
  insert(note("rn1", 10));
  must(store_.mark_note_triaged("rn1", "Doing"));
  must(store_.mark_note_triaged("rn1", " Next "));
  // The state goes in as given: one of the two spaces after the arrow belongs to the prefix, the
  // other to " Next ". The second call replaces "Doing" rather than adding to it.
  EXPECT_EQ(must(store_.get("rn1")).context.saved_reason, "triaged →  Next ");

  // An article gets the same answer as a missing id here, whereas note_update tells the two apart.
  EXPECT_EQ(failure(store_.mark_note_triaged("rart", "Doing")), "阅读记录不存在: rart");
  EXPECT_EQ(failure(store_.mark_note_triaged("nope", "Doing")), "阅读记录不存在: nope");
  EXPECT_EQ(must(store_.get("rart")).context.saved_reason, "");
}

TEST_F(StoreTest, AppendStoresTheTrimmedTextUnderItsOwnAddress) {
  const auto n = must(store_.note_append_with_title("\n  # Groceries\n\n- milk\n  "));
  EXPECT_EQ(n.kind, "note");
  EXPECT_EQ(n.url, "note://" + n.id);
  EXPECT_EQ(n.markdown, "# Groceries\n\n- milk");
  EXPECT_EQ(n.title, "Groceries");
  EXPECT_EQ(n.site_name, "");
  EXPECT_EQ(n.parse_status, "ok");
  // The fixture's clock reading, as this test does not call set_now. A new note has the same time
  // for added and updated.
  EXPECT_EQ(n.added_at, 1'700'000'000'000);
  EXPECT_EQ(n.updated_at, n.added_at);

  struct Case {
    std::optional<std::string_view> title;
    std::string expected;
  };
  // A given title is trimmed and wins over the heading; one that is blank after trimming counts as
  // not given, so the heading is used.
  const std::vector<Case> cases = {{"  Given  ", "Given"}, {" \t ", "Groceries"}, {std::nullopt, "Groceries"}};
  for (const auto& c : cases) {
    EXPECT_EQ(must(store_.note_append_with_title("# Groceries", c.title)).title, c.expected);
  }
}

TEST_F(StoreTest, AppendRefusesBlankAndOversizedText) {
  // U+3000 among the white space is trimmed as well, and a title does not make up for a blank
  // text.
  EXPECT_EQ(failure(store_.note_append_with_title(" \n\t\xE3\x80\x80 ", "title")), "随记内容为空");
  // The bound applies after trimming: white space around does not count.
  std::string over(note_text_limit + 1, 'x');
  EXPECT_EQ(failure(store_.note_append_with_title(over)), "随记内容过大");
  // Exactly at the bound (a line of spaces in the middle keeps rendering small).
  const std::string exact = "# T\n" + std::string(note_text_limit - 6, ' ') + "\nx";
  // The text is 4 + (limit - 6) + 2 characters, exactly the limit. The white space around it adds
  // 6 more, so the call would fail if the size were checked before trimming.
  EXPECT_EQ(must(store_.note_append_with_title("  \n" + exact + "\n  ")).markdown->size(), note_text_limit);
  // The accepted note is the only row, so neither refusal stored anything.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM articles"), "1");
}

}  // namespace
}  // namespace vorn::reading::testing
