// Reading the sync server's article list and article detail.
#include "core/reading/server_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::reading {
namespace {

// A complete list entry with `extra` spliced in before the closing brace.
std::string entry(std::string_view extra = "", std::string_view word_count = "12") {
  // `extra` must bring its own leading comma, and `word_count` is pasted in as raw JSON text, so a
  // test can pass `12.0`, `true` or a quoted `"12"` and reach the decoder with exactly that token.
  // Keys such as byline, cover_path, kind and parse_status are left out on purpose of the defaults
  // tests.
  return std::string(R"({"id":"r1","url":"https://example.com/a","title":"T","site_name":"S","excerpt":"E",)") +
         R"("word_count":)" + std::string(word_count) +
         R"(,"reading_minutes":1,"added_at":5,"progress_percent":0,"annotation_count":0)" + std::string(extra) + "}";
}
std::string list_of(std::string_view entries) { return R"({"articles":[)" + std::string(entries) + "]}"; }

// Both overloads turn success into "ok", so a single EXPECT_EQ covers either outcome and error()
// is never called on a result that holds a value.
std::string message(const std::expected<std::vector<ReadingArticle>, DecodeError>& r) {
  return r ? std::string("ok") : r.error().cause.message;
}
std::string message(const std::expected<ReadingArticleDetail, DecodeError>& r) {
  return r ? std::string("ok") : r.error().cause.message;
}

TEST(ServerRecords, ListEntryDefaultsAndOptionals) {
  // The nested `tags` value is a key the record does not know; it has to be skipped whole, inner
  // array and object included. byline is an explicit null while cover_path is absent, and both
  // must read as nullopt.
  auto read = read_server_list(list_of(entry(R"(,"byline":null,"tags":{"a":[1,{"b":null}]})")));
  ASSERT_TRUE(read) << read.error().display();
  // Fatal on purpose: front() on an empty vector is undefined behaviour.
  ASSERT_EQ(read->size(), 1u);
  const ReadingArticle& a = read->front();
  EXPECT_EQ(a.id, "r1");
  EXPECT_EQ(a.word_count, 12u);
  EXPECT_EQ(a.byline, std::nullopt);
  EXPECT_EQ(a.cover_path, std::nullopt);
  EXPECT_EQ(a.kind, "article");
  EXPECT_EQ(a.parse_status, "ok");
  EXPECT_EQ(a.parse_error, "");
  EXPECT_EQ(a.updated_at, std::nullopt);
}

TEST(ServerRecords, WrittenRecordsReadBackUnchanged) {
  ReadingArticleDetail d;
  d.id = "r9";
  d.url = "https://example.com/x";
  d.title = "标题";
  d.byline = "by";
  d.cover_path = "/x/cover.png";
  // The largest 32-bit unsigned value, so a narrowing or signed step in either direction would
  // show up.
  d.word_count = 4294967295u;
  // A negative time must survive the round trip, unlike word_count, which rejects negative
  // numbers.
  d.added_at = -3;
  d.last_opened_at = 7;
  d.progress_anchor = "p:1";
  d.parse_status = "failed";
  d.parse_error = "e";
  d.kind = "note";
  d.updated_at = 9;
  d.content_html = "<p>x</p>";
  d.markdown = "x";
  d.image_dir = "/s/images/r9";
  // Positional aggregate initialisation: reordering the annotation's members would silently change
  // what these values mean.
  d.annotations.push_back({"a1", "r9", "q", 1, 2, "", 3, 4});
  d.context.saved_reason = "why";
  d.context.project_links.push_back({"p", "l", 5});
  auto read = read_server_article(d.serialize());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, d);

  // Whitespace around the body is accepted. The two entries share the id `r1` and both are kept,
  // so the reader does not deduplicate.
  auto list = read_server_list("  " + list_of(entry() + "," + entry()) + "\n");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST(ServerRecords, ListFailuresFailTheWholeList) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // One bad entry rejects the list even after a good one, as with the second entry lacking `id`.
  // An absent kind gets a default but a null one is an error, and byline given twice is a
  // duplicate even though both values are null, so presence must be tracked apart from the value.
  // In `[1]` the outer array is read as the body's fields by position, so 1 lands where the
  // articles sequence belongs.
  const std::vector<Case> cases = {
      {list_of(entry(R"(,"kind":null)")), "invalid type: null, expected a string"},
      {list_of(entry("", "12.0")), "invalid type: floating point `12.0`, expected u32"},
      {list_of(entry("", "-1")), "invalid value: integer `-1`, expected u32"},
      {list_of(entry("", "4294967296")), "invalid value: integer `4294967296`, expected u32"},
      {list_of(entry("", "\"12\"")), "invalid type: string \"12\", expected u32"},
      {list_of(entry("", "true")), "invalid type: boolean `true`, expected u32"},
      {list_of(entry(R"(,"id":"r1")")), "duplicate field `id`"},
      {list_of(entry(R"(,"byline":null,"byline":null)")), "duplicate field `byline`"},
      {list_of(entry() + R"(,{"url":"u"})"), "missing field `id`"},
      {list_of(R"({"id":"r","url":"u","title":"t","site_name":"s","excerpt":"e","reading_minutes":1})"),
       "missing field `word_count`"},
      {R"({"items":[]})", "missing field `articles`"},
      {R"({"articles":null})", "invalid type: null, expected a sequence"},
      {list_of(entry()) + "x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"({"articles":[)", "EOF while parsing a list"},
      {R"([1])", "invalid type: integer `1`, expected a sequence"},
  };
  for (const Case& c : cases) {
    auto read = read_server_list(c.body);
    // Stops the test on an unexpected success, because the next lines call error(), which requires
    // a failed result.
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().cause.message, c.expected) << c.body;
    // Only the prefix is compared, leaving display() free to append further detail after the
    // cause.
    EXPECT_TRUE(read.error().display().starts_with("error decoding response body: " + c.expected)) << c.body;
  }
  EXPECT_EQ(message(read_server_list(R"({"articles":[],"next":null})")), "ok");
  EXPECT_EQ(message(read_server_list(list_of(entry("", "4294967295")))), "ok");
}

TEST(ServerRecords, ArticleAsArrayOfValues) {
  // Left without its closing bracket so each use can end it or add more values. Fifteen values is
  // the shortest accepted form; parse_status, parse_error, kind and updated_at then take their
  // defaults.
  const std::string fifteen = R"(["r1","https://e.com/a","T","S","E",null,null,3,1,5,null,0,null,null,0)";
  auto short_form = read_server_list(list_of(fifteen + "]"));
  ASSERT_TRUE(short_form) << short_form.error().display();
  EXPECT_EQ(short_form->front().parse_status, "ok");
  EXPECT_EQ(short_form->front().kind, "article");
  EXPECT_EQ(short_form->front().updated_at, std::nullopt);

  // Four more values make 15 + 4 = 19, the full record.
  auto full = read_server_list(list_of(fifteen + R"(,"failed","why","note",8])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->front().kind, "note");
  EXPECT_EQ(full->front().updated_at, 8);

  // One value short of the minimum, and already closed. The error counts the values found, 14,
  // against the full 19 rather than the required 15.
  const std::string fourteen = R"(["r1","https://e.com/a","T","S","E",null,null,3,1,5,null,0,null,null])";
  EXPECT_EQ(message(read_server_list(list_of(fourteen))),
            "invalid length 14, expected struct ReadingArticle with 19 elements");
  EXPECT_EQ(message(read_server_list(list_of(fifteen + R"(,"ok","","article",null,1])"))),
            "invalid length 20, expected fewer elements in array");
}

// A detail body: the article keys of entry() plus the detail's own.
std::string detail(std::string_view own) {
  // Drops the closing brace to reopen the object. Unlike `extra` in entry(), `own` must be
  // non-empty and carry no leading comma, since the comma is added here.
  std::string e = entry();
  e.pop_back();
  return e + "," + std::string(own) + "}";
}

TEST(ServerRecords, DetailDefaultsAndFailures) {
  auto plain = read_server_article(detail(R"("content_html":"<p>x</p>","image_dir":"d","annotations":[])"));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->context, ReadingContext::empty());
  EXPECT_TRUE(plain->annotations.empty());
  EXPECT_EQ(plain->markdown, std::nullopt);

  // A bare key and value, to be appended after other keys. It omits both link lists, which must
  // default to empty, whereas the failure cases show revisit_type is required.
  const std::string ctx_without_links =
      R"("context":{"saved_reason":"a","focus_questions":"","revisit_condition":"","personal_notes":"",)"
      R"("revisit_type":"NONE","parse_status":"ok"})";
  auto no_links = read_server_article(
      detail(R"("content_html":"","image_dir":"d","annotations":[],)" + ctx_without_links));
  ASSERT_TRUE(no_links) << no_links.error().display();
  EXPECT_EQ(no_links->context.saved_reason, "a");
  EXPECT_TRUE(no_links->context.project_links.empty());
  EXPECT_TRUE(no_links->context.task_links.empty());

  struct Case {
    std::string body;
    std::string expected;
  };
  // A missing context defaults to empty, but a null one fails. The body with only `url`,
  // `image_dir` and `annotations` lacks both `id` and `content_html`, and the error names the
  // latter.
  const std::vector<Case> cases = {
      {detail(R"("content_html":"","image_dir":"d","annotations":null)"),
       "invalid type: null, expected a sequence"},
      {detail(R"("content_html":"","image_dir":"d","annotations":[{"id":"a","article_id":"r1","quote":"q",)"
              R"("start":1,"end":2,"created_at":1,"updated_at":1}])"),
       "missing field `note`"},
      {detail(R"("content_html":"","image_dir":"d","annotations":[],"context":{"saved_reason":"",)"
              R"("focus_questions":"","revisit_condition":"","personal_notes":"","parse_status":"ok"})"),
       "missing field `revisit_type`"},
      {detail(R"("content_html":"","image_dir":"d","annotations":[],"context":null)"),
       "invalid type: null, expected struct ReadingContext"},
      {detail(R"("content_html":"","image_dir":"d","annotations":[],"markdown":"a","markdown":"b")"),
       "duplicate field `markdown`"},
      // The detail's own keys are checked before the article keys.
      {R"({"url":"u","image_dir":"d","annotations":[]})", "missing field `content_html`"},
      {R"({"content_html":"","image_dir":"d","annotations":[],"id":5})",
       "invalid type: integer `5`, expected a string"},
      {R"(["r1"])", "invalid type: sequence, expected struct ReadingArticleDetail"},
      {detail(R"("content_html":"","image_dir":"d","annotations":[])") + " {}", "trailing characters"},
  };
  // An unexpected success shows up as "ok" in the mismatch, so the remaining cases still run.
  for (const Case& c : cases) EXPECT_EQ(message(read_server_article(c.body)), c.expected) << c.body;
}

}  // namespace
}  // namespace vorn::reading
