// The exact JSON texts of the reading records.
#include "core/reading/records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/reading/article_id.hpp"
#include "platform/json.hpp"
#include "tests/core/reading/store_fixture.hpp"

namespace vorn::reading {
namespace {

// Sets four fields and leaves the rest at the record's own defaults, so the tests built on it pin
// those too: parse_status comes out as "ok" and kind as "article" though nothing here sets them.
ReadingArticle bare() {
  ReadingArticle a;
  a.id = "r1";
  a.url = "https://example.com/a";
  a.title = "T";
  a.added_at = 5;
  return a;
}

TEST(ReadingJson, SummaryWithEveryOptionalAbsent) {
  std::string out;
  bare().serialize(out);
  EXPECT_EQ(out,
            R"({"id":"r1","url":"https://example.com/a","title":"T","site_name":"","excerpt":"",)"
            R"("byline":null,"cover_path":null,"word_count":0,"reading_minutes":0,"added_at":5,)"
            R"("last_opened_at":null,"progress_percent":0,"progress_anchor":null,"read_at":null,)"
            R"("annotation_count":0,"parse_status":"ok","parse_error":"","kind":"article",)"
            R"("updated_at":null})");
}

TEST(ReadingJson, SummaryWithEveryValueAndRanges) {
  ReadingArticle a = bare();
  a.title = "a\"b\\c\td\x1f/中文\x01\b\f\n\r";
  a.site_name = "站点";
  a.excerpt = std::string(1, 'e');  // not the literal: g++ 12 gives a false -Wrestrict on that assignment in Release
  a.byline = "by";
  a.cover_path = "/s/images/r1/c.png";
  // The largest 32-bit unsigned value; written through a signed 32-bit type it would come out as
  // -1.
  a.word_count = 4294967295u;
  a.reading_minutes = 1;
  a.added_at = -1;
  // C++ has no negative literals and 9223372036854775808 does not fit a long long, so the smallest
  // value is built by a subtraction.
  a.last_opened_at = -9223372036854775807LL - 1;
  a.progress_percent = 100;
  a.progress_anchor = "idx:3";
  a.read_at = 9223372036854775807LL;
  a.annotation_count = 2;
  a.parse_status = "failed";
  a.parse_error = "抓取失败: 404";
  a.kind = "note";
  // An optional that holds 0 is present and must print 0; a test on the value instead of on
  // presence would give null.
  a.updated_at = 0;
  // Text already in the string must survive, since serialize appends to it and does not clear it
  // first.
  std::string out = "prefix:";
  a.serialize(out);
  EXPECT_EQ(out,
            "prefix:"
            R"({"id":"r1","url":"https://example.com/a",)"
            R"("title":"a\"b\\c\td\u001f/中文\u0001\b\f\n\r","site_name":"站点","excerpt":"e",)"
            R"("byline":"by","cover_path":"/s/images/r1/c.png","word_count":4294967295,)"
            R"("reading_minutes":1,"added_at":-1,"last_opened_at":-9223372036854775808,)"
            R"("progress_percent":100,"progress_anchor":"idx:3","read_at":9223372036854775807,)"
            R"("annotation_count":2,"parse_status":"failed","parse_error":"抓取失败: 404",)"
            R"("kind":"note","updated_at":0})");
}

TEST(ReadingJson, DetailAnnotationContextAndLink) {
  ReadingArticleDetail d;
  // Assigns the summary base alone, so the detail's own fields keep their defaults, such as the
  // unset markdown that prints as null below.
  static_cast<ReadingArticle&>(d) = bare();
  d.content_html = R"(<img src="images/1.png">)";
  d.image_dir = "/s/images/r1";
  d.annotations.push_back({"a1", "r1", "q\"", 0, 4294967295u, "", -3, 7});
  // The context has a parse_status of its own: here it says pending while the summary's stays ok,
  // and both must appear in the text.
  d.context.parse_status = "pending";
  d.context.project_links.push_back({"proj", "", 1});
  d.context.task_links.push_back({"t1", "标签", 2});
  d.context.task_links.push_back({"t2", "", 3});
  const std::string summary_keys =
      R"("id":"r1","url":"https://example.com/a","title":"T","site_name":"","excerpt":"",)"
      R"("byline":null,"cover_path":null,"word_count":0,"reading_minutes":0,"added_at":5,)"
      R"("last_opened_at":null,"progress_percent":0,"progress_anchor":null,"read_at":null,)"
      R"("annotation_count":0,"parse_status":"ok","parse_error":"","kind":"article",)"
      R"("updated_at":null)";
  EXPECT_EQ(d.serialize(),
            "{" + summary_keys +
                R"(,"content_html":"<img src=\"images/1.png\">","markdown":null,)"
                R"("image_dir":"/s/images/r1","annotations":[{"id":"a1","article_id":"r1",)"
                R"("quote":"q\"","start":0,"end":4294967295,"note":"","created_at":-3,)"
                R"("updated_at":7}],"context":{"saved_reason":"","focus_questions":"",)"
                R"("revisit_condition":"","personal_notes":"","revisit_type":"NONE",)"
                R"("parse_status":"pending","project_links":[{"reference":"proj","label":"",)"
                R"("created_at":1}],"task_links":[{"reference":"t1","label":"标签","created_at":2},)"
                R"({"reference":"t2","label":"","created_at":3}]}})");

  // The empty shapes, and each record on its own.
  ReadingArticleDetail empty;
  static_cast<ReadingArticle&>(empty) = bare();
  // A present but empty markdown prints as "", unlike the null of the unset one above.
  empty.markdown = "";
  EXPECT_NE(empty.serialize().find(R"("markdown":"","image_dir":"","annotations":[],)"
                                   R"("context":{"saved_reason":"","focus_questions":"",)"
                                   R"("revisit_condition":"","personal_notes":"",)"
                                   R"("revisit_type":"NONE","parse_status":"ok",)"
                                   R"("project_links":[],"task_links":[]}})"),
            std::string::npos);
  std::string link;
  ReadingLink{"a", "b", -1}.serialize(link);
  EXPECT_EQ(link, R"({"reference":"a","label":"b","created_at":-1})");

  EXPECT_EQ(serialize_list(std::span<const ReadingArticle>{}), "[]");
  std::vector<ReadingArticle> two{bare(), bare()};
  // Different IDs let the search below find the border between the two objects, a comma with no
  // space.
  two[1].id = "r2";
  const std::string list = serialize_list(two);
  EXPECT_TRUE(list.starts_with(R"([{"id":"r1",)")) << list;
  EXPECT_NE(list.find(R"(},{"id":"r2",)"), std::string::npos);
  EXPECT_TRUE(list.ends_with("}]"));
}

TEST(ReadingJson, ParsesBackWithEveryKeyInOrder) {
  ReadingArticleDetail d;
  static_cast<ReadingArticle&>(d) = bare();
  auto doc = json::parse(d.serialize());
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> keys;
  for (const auto& m : *doc->as_object()) keys.push_back(m.key);
  // Comparing whole vectors catches a missing, extra, doubled or moved key: the 19 of the summary
  // come first, then the 5 that the detail adds.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "url", "title", "site_name", "excerpt", "byline", "cover_path",
                      "word_count", "reading_minutes", "added_at", "last_opened_at",
                      "progress_percent", "progress_anchor", "read_at", "annotation_count",
                      "parse_status", "parse_error", "kind", "updated_at", "content_html",
                      "markdown", "image_dir", "annotations", "context"}));
}

// An ID is r plus twelve base-36 digits, lowest digit first. 35 is the single digit z, and 36 is 0
// + 1 * 36, so its digits begin 0, 1.
TEST(ArticleId, DigitsLeastSignificantFirst) {
  EXPECT_EQ(article_id_from(0), "r000000000000");
  EXPECT_EQ(article_id_from(1), "r100000000000");
  EXPECT_EQ(article_id_from(35), "rz00000000000");
  EXPECT_EQ(article_id_from(36), "r010000000000");
  // Only the value modulo 36^12 shows.
  const std::uint64_t wrap = 4738381338321616896ULL;  // 36^12
  // 37 is 1 + 1 * 36, so both sides are r11 followed by ten zeros.
  EXPECT_EQ(article_id_from(wrap + 37), article_id_from(37));
  EXPECT_EQ(article_id_from(~0ULL).size(), 13u);

  const std::string a = new_article_id();
  const std::string b = new_article_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 13u);
  EXPECT_EQ(a[0], 'r');
  // The search starts after the r, and finding nothing means the rest is base-36 digits alone.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 1), std::string::npos);
  // The store names a picture folder after the article's ID, so a new ID must pass as a plain path
  // name.
  EXPECT_TRUE(is_safe_path_name(a));
}

}  // namespace
}  // namespace vorn::reading
