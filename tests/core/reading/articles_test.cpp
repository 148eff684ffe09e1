// Article records, reading state and parse state on a real store, with the
// store's clock set by the test; and the reading statistics.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/reading/store.hpp"
#include "tests/core/reading/store_fixture.hpp"

namespace vorn::reading::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(StoreTest, ListAndGet) {
  EXPECT_TRUE(must(store_.list()).empty());
  // The rows go in with times 10, 30 and 20, so neither insertion order nor its reverse gives the
  // expected list of 30, 20, 10: newest first.
  insert({.id = "rold", .added_at = 10});
  insert({.id = "rnote", .url = "note://rnote", .markdown = "# hi", .added_at = 30, .kind = "note"});
  insert({.id = "rmid", .byline = "Ann", .cover_file = "cover.png", .added_at = 20});

  const auto all = must(store_.list());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "rnote");
  EXPECT_EQ(all[0].kind, "note");
  EXPECT_EQ(all[1].id, "rmid");
  EXPECT_EQ(all[2].id, "rold");

  // The row holds just a file name. The store joins it to its root, the images folder and the
  // article's id, and an article without a cover has no path at all instead of one to the folder.
  EXPECT_EQ(all[2].cover_path, std::nullopt);
  EXPECT_EQ(all[1].cover_path, (store_.root() / "images" / "rmid" / "cover.png").string());
  EXPECT_EQ(all[1].byline, "Ann");

  const auto note = must(store_.get("rnote"));
  // The cast narrows the full record to the part it shares with list entries, so get() and list()
  // must agree on each field that ReadingArticle compares.
  EXPECT_EQ(static_cast<const ReadingArticle&>(note), all[0]);
  EXPECT_EQ(note.markdown, "# hi");
  EXPECT_EQ(note.content_html, "<p>body</p>");
  EXPECT_EQ(note.image_dir, (store_.root() / "images" / "rnote").string());
  // An article without Markdown gives no value, which callers can tell from an empty text.
  EXPECT_EQ(must(store_.get("rold")).markdown, std::nullopt);
  EXPECT_EQ(must(store_.article("rmid")), all[1]);

  EXPECT_EQ(failure(store_.get("nope")), "阅读记录不存在: nope");
  EXPECT_EQ(failure(store_.article("nope")), "阅读记录不存在: nope");
}

TEST_F(StoreTest, GetDropsSourcesOnLocalHostsFromRowsStoredEarlier) {
  // Rows saved before such sources were dropped on saving, an article and a
  // note, are shown without them; annotations keep their offsets because
  // no text changes.
  insert({.id = "rold", .content_html = "<p>a<img src=\"http://192.168.1.1/x.png\"><img src=\"images/1.png\"></p>"});
  insert({.id = "rnote", .url = "note://rnote",
          .content_html = "<p><input type=\"checkbox\" disabled=\"\"> <img src=\"//127.0.0.1:8080/y\"></p>",
          .markdown = "x", .kind = "note"});
  // Only the src attribute goes; the img tag stays in its place, and the relative images/1.png
  // beside it is kept.
  EXPECT_EQ(must(store_.get("rold")).content_html, "<p>a<img><img src=\"images/1.png\"></p>");
  // A source without a scheme and with a port is recognised as local too, while the checkbox of
  // the note comes through unchanged.
  EXPECT_EQ(must(store_.get("rnote")).content_html, "<p><input type=\"checkbox\" disabled=\"\"> <img></p>");
}

TEST_F(StoreTest, ColumnValuesOutOfRangeOrNullFailTheRead) {
  insert({.id = "r1"});
  struct Case {
    std::string_view update;
    std::string_view message;
  };
  // The fields are unsigned 32-bit numbers: 4294967296 is one past the largest value and -1 is
  // below the smallest, while 4294967295 just fits. An empty message marks the row whose read must
  // succeed.
  const Case cases[] = {
      {"UPDATE articles SET word_count = 4294967296", "Integer 4294967296 out of range"},
      {"UPDATE articles SET progress_percent = -1", "Integer -1 out of range"},
      {"UPDATE articles SET reading_minutes = 4294967295", ""},
  };
  for (const auto& c : cases) {
    // Resets all three columns first; otherwise the bad value of an earlier row would still be
    // there and fail the last row, which must succeed.
    exec("UPDATE articles SET word_count = 0, progress_percent = 0, reading_minutes = 0");
    exec(c.update);
    // One bad value fails the whole list; the row is not left out and the value is not cut to fit.
    auto listed = store_.list();
    if (c.message.empty()) {
      ASSERT_TRUE(listed.has_value()) << failure(listed);
      EXPECT_EQ((*listed)[0].reading_minutes, 4294967295u);
    } else {
      // Only the start of the message is compared, so whatever follows the range text may change
      // freely.
      EXPECT_TRUE(failure(listed).starts_with("SQLite projection error: " + std::string(c.message)))
          << failure(listed);
    }
  }
  // The table declares NOT NULL, so a NULL text can only come from a wrong
  // type; a blob where text belongs fails the same way.
  exec("UPDATE articles SET word_count = 0, title = x'00'");
  // The update before this also puts word_count back to 0, leaving the title as the only reason to
  // fail. SQLite keeps a blob as a blob whatever type the column declares, so the wrong type
  // reaches the read.
  EXPECT_TRUE(failure(store_.get("r1")).starts_with("SQLite projection error: "));
}

TEST_F(StoreTest, ProgressTable) {
  struct Case {
    std::string_view name;
    std::uint32_t before;  // stored progress
    bool finished;         // read_at set before
    std::uint32_t percent;
    std::optional<std::string_view> anchor;
    std::uint32_t progress;
    std::optional<std::string> stored_anchor;
    bool read;
  };
  // An article stays finished only with both 100 percent and a read time. Reporting 20 then leaves
  // it at 100, while 100 without a read time drops to 20 and takes the new anchor. An anchor is
  // kept only for a partial position: at 0 and at 100 the given idx:4 is dropped.
  const Case cases[] = {
      {"over 100 finishes", 10, false, 150, "idx:4", 100, std::nullopt, true},
      {"exactly 100 finishes", 10, false, 100, "idx:4", 100, std::nullopt, true},
      {"zero clears", 50, false, 0, "idx:4", 0, std::nullopt, false},
      {"blank anchor is none", 10, false, 50, "   ", 50, std::nullopt, false},
      {"anchor is trimmed", 10, false, 50, "  idx:7 \t", 50, "idx:7", false},
      {"no anchor", 10, false, 42, std::nullopt, 42, std::nullopt, false},
      {"finished stays finished", 100, true, 20, "idx:1", 100, std::nullopt, true},
      {"100 without read time reopens", 100, false, 20, "idx:1", 20, "idx:1", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("r{}", n++);
    insert({.id = id});
    // The starting state is written with SQL because set_progress itself sets a read time on
    // reaching 100, so it could not produce the row that has 100 without one.
    exec(fmt::format("UPDATE articles SET progress_percent = {}, read_at = {} WHERE id = '{}'",
                     c.before, c.finished ? "5" : "NULL", id));
    // The clock shows 777 while articles already finished hold 5, so the checks below can tell a
    // new read time from a kept one.
    set_now(777);
    const auto a = must(store_.set_progress(id, c.percent, c.anchor));
    EXPECT_EQ(a.progress_percent, c.progress) << c.name;
    EXPECT_EQ(a.progress_anchor, c.stored_anchor) << c.name;
    EXPECT_EQ(a.read_at.has_value(), c.read) << c.name;
    if (c.read && !c.finished) {
      EXPECT_EQ(a.read_at, 777) << c.name;
    }
    if (c.finished) {
      EXPECT_EQ(a.read_at, 5) << c.name;
    }
  }
  EXPECT_EQ(failure(store_.set_progress("nope", 10, std::nullopt)), "阅读记录不存在: nope");
}

TEST_F(StoreTest, ReadTable) {
  insert({.id = "rpart"});
  insert({.id = "rdone"});
  must(store_.set_progress("rpart", 40, "idx:2"));
  must(store_.set_progress("rdone", 100, std::nullopt));

  // Unread keeps a partial progress and its anchor, and reopens a finished one at 0.
  auto part = must(store_.set_read("rpart", false));
  EXPECT_EQ(part.progress_percent, 40u);
  EXPECT_EQ(part.progress_anchor, "idx:2");
  EXPECT_EQ(part.read_at, std::nullopt);
  auto done = must(store_.set_read("rdone", false));
  EXPECT_EQ(done.progress_percent, 0u);
  EXPECT_EQ(done.read_at, std::nullopt);

  // Marking as read takes the article from 40 percent at idx:2 straight to 100, drops the anchor
  // and stamps the clock's time.
  set_now(9000);
  auto read = must(store_.set_read("rpart", true));
  EXPECT_EQ(read.progress_percent, 100u);
  EXPECT_EQ(read.progress_anchor, std::nullopt);
  EXPECT_EQ(read.read_at, 9000);

  set_now(9500);
  must(store_.touch("rpart"));
  EXPECT_EQ(must(store_.article("rpart")).last_opened_at, 9500);
  EXPECT_EQ(failure(store_.set_read("nope", true)), "阅读记录不存在: nope");
  EXPECT_EQ(failure(store_.touch("nope")), "阅读记录不存在: nope");
}

TEST_F(StoreTest, FailuresAreRetriedAfterOneAndFiveMinutesThenNoMore) {
  insert({.id = "r1", .added_at = 1});
  insert({.id = "r2", .added_at = 2});
  must(store_.mark_pending("r2"));
  must(store_.mark_pending("r1"));
  // r2 was marked first, yet r1 comes first, so the order does not follow the marking.
  EXPECT_EQ(must(store_.pending_ids()), (std::vector<std::string>{"r1", "r2"}));

  struct Step {
    std::int64_t attempts;
    std::optional<std::int64_t> retry_after;  // ms after the failure
  };
  // With the first failure at 100000, the retry is due at 160000; the second failure, at that
  // moment, sets 460000; the third sets no time and ends the automatic retries.
  const Step steps[] = {{1, 60'000}, {2, 300'000}, {3, std::nullopt}};
  std::int64_t t = 100'000;
  for (const auto& s : steps) {
    set_now(t);
    must(store_.mark_failed("r1", "timed out"));
    const auto a = must(store_.article("r1"));
    EXPECT_EQ(a.parse_status, "failed");
    EXPECT_EQ(a.parse_error, "timed out");
    EXPECT_EQ(scalar("SELECT parse_attempts FROM articles WHERE id = 'r1'"),
              std::to_string(s.attempts));
    EXPECT_EQ(scalar("SELECT parse_retry_at FROM articles WHERE id = 'r1'"),
              s.retry_after ? std::to_string(t + *s.retry_after) : "NULL");
    if (s.retry_after) {
      // The bound is inclusive: for the first failure nothing is due at 159999 and r1 is due at
      // 160000.
      set_now(t + *s.retry_after - 1);
      EXPECT_TRUE(must(store_.due_retry_ids(3)).empty()) << "before the retry time";
      set_now(t + *s.retry_after);
      EXPECT_EQ(must(store_.due_retry_ids(3)), std::vector<std::string>{"r1"});
      // The automatic retry keeps the attempts.
      must(store_.mark_retrying("r1"));
      EXPECT_EQ(must(store_.article("r1")).parse_status, "pending");
      // The next failure happens exactly at the retry time, so its own delay is counted from
      // there.
      t += *s.retry_after;
    } else {
      // Far beyond both delays, so an empty result means that the retries have ended and not that
      // one is still waiting.
      set_now(t + 10'000'000);
      EXPECT_TRUE(must(store_.due_retry_ids(3)).empty()) << "after the third failure";
    }
  }
  // r1 is failed by now and has left the list; r2 has been pending since the start.
  EXPECT_EQ(must(store_.pending_ids()), std::vector<std::string>{"r2"});

  // A manual re-parse starts over.
  must(store_.mark_pending("r1"));
  // In SQLite, joining with NULL gives NULL for the whole text, hence the ifnull. Nothing after
  // the last slash means that the error text was cleared.
  EXPECT_EQ(scalar("SELECT parse_attempts || '/' || ifnull(parse_retry_at, 'none') || '/' || "
                   "parse_error FROM articles WHERE id = 'r1'"),
            "0/none/");

  // A failed row without a retry time but under the ceiling is due at once,
  // in the order added, up to the limit.
  exec("UPDATE articles SET parse_status = 'failed', parse_attempts = 1, parse_retry_at = NULL");
  // The update has no WHERE, so both rows are failed with one attempt. A missing retry time alone
  // therefore does not stop a retry; the number of attempts does. The argument is the limit on
  // returned ids, as the next check with 1 shows.
  EXPECT_EQ(must(store_.due_retry_ids(3)), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(must(store_.due_retry_ids(1)), std::vector<std::string>{"r1"});

  EXPECT_EQ(failure(store_.mark_pending("nope")), "阅读记录不存在: nope");
  EXPECT_EQ(failure(store_.mark_retrying("nope")), "阅读记录不存在: nope");
  EXPECT_EQ(failure(store_.mark_failed("nope", "x")), "阅读记录不存在: nope");
}

TEST_F(StoreTest, RemoveDeletesRowsLinksAndImages) {
  insert({.id = "r1"});
  insert({.id = "r2"});
  // Each article gets an annotation, so the check below shows that removing r1 leaves the one of
  // r2 alone.
  must(store_.upsert_annotation({"a1", "r1", "q", 0, 1, ""}));
  must(store_.upsert_annotation({"a2", "r2", "q", 0, 1, ""}));
  must(store_.link("r1", ReadingStore::LinkKind::Task, "t", ""));
  fs::create_directories(store_.image_dir("r1"));
  vorn::testing::write_file(store_.image_dir("r1") / "1.png", "x");
  fs::create_directories(store_.image_dir("r2"));

  must(store_.remove("r1"));
  EXPECT_FALSE(fs::exists(store_.image_dir("r1")));
  EXPECT_TRUE(fs::exists(store_.image_dir("r2")));
  // group_concat puts the remaining ids into one value, which shows which annotation is left and
  // not just how many.
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM annotations"), "a2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM article_task_links"), "0");
  EXPECT_EQ(failure(store_.remove("r1")), "阅读记录不存在: r1");

  // No image folder at all is fine.
  fs::remove_all(store_.image_dir("r2"));
  must(store_.remove("r2"));
  EXPECT_EQ(must(store_.list()).size(), 0u);
}

TEST(ReadingStats, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::uint32_t words;
    std::uint32_t minutes;
  };
  std::string cjk400;
  // The character takes three bytes in UTF-8, so a count of 400 shows that characters are counted
  // and not bytes.
  for (int i = 0; i < 400; ++i) cjk400 += "字";
  std::string words461;
  for (int i = 0; i < 461; ++i) words461 += "word ";
  std::string latin401;
  for (int i = 0; i < 401; ++i) latin401 += "a ";
  // Each CJK character, kana or hangul syllable counts as one word, and so does each unbroken run
  // of other letters and digits: ab字cd is ab, 字 and cd, so 3. Minutes go up in whole steps: 400
  // CJK characters take 1 and 401 take 2, while 461 Latin words already take 3, so a Latin word
  // weighs more than a CJK character. Text without words takes 0.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"two words", "hello world", 2, 1},
      {"400 CJK", cjk400, 400, 1},
      {"401 CJK", cjk400 + "字", 401, 2},
      {"401 Latin words", latin401, 401, 2},
      {"461 words", words461, 461, 3},
      {"letters then digits", "abc123", 1, 1},
      {"digits alone", "2024 12 31", 3, 1},
      {"CJK then Latin", "中文abc", 3, 1},
      {"kana and hangul", "ひらがな한국", 6, 1},
      {"punctuation only", " ,.;!? — … ", 0, 0},
      {"accented and Greek letters", "café λόγος", 2, 1},
      {"other numbers", "½ ² Ⅻ", 3, 1},
      {"CJK breaks a word", "ab字cd", 3, 1},
      {"invalid UTF-8 is a separator", "ab\xff" "cd", 2, 1},
      {"extension B", "\U00020000x", 2, 1},
  };
  for (const auto& c : cases) {
    const auto [words, minutes] = reading_stats(c.text);
    EXPECT_EQ(words, c.words) << c.name;
    EXPECT_EQ(minutes, c.minutes) << c.name;
  }
}

}  // namespace
}  // namespace vorn::reading::testing
