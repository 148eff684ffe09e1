// Sync runs against the loopback sync-server double, with a real store.
#include "core/reading/sync.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/reading/store_fixture.hpp"
#include "tests/support/sync_server.hpp"
#include "tests/support/web_server.hpp"

namespace vorn::reading {
namespace {

using sync::SyncProgress;
using sync::SyncReport;
using vorn::testing::server_article;
using vorn::testing::SyncServer;

// Progress steps as they arrive (from several threads during the pull).
class Steps {
 public:
  sync::ProgressSink sink() {
    return [this](const SyncProgress& p) {
      std::lock_guard lock(mutex_);
      steps_.push_back(p);
      if (on_step_) on_step_(p);
    };
  }
  std::vector<SyncProgress> all() {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& p : all()) out.push_back(p.stage);
    return out;
  }
  std::function<void(const SyncProgress&)> on_step_;

 private:
  std::mutex mutex_;
  std::vector<SyncProgress> steps_;
};

class SyncRun : public testing::StoreTest {
 protected:
  std::expected<SyncReport, std::string> run(std::string_view base, std::string_view token) {
    return sync::run_with_progress(store_, base, token, steps_.sink());
  }
  std::expected<SyncReport, std::string> run() { return run(server_.base(), server_.token()); }
  // A local link without text yet (as a quick add leaves it).
  std::string add_link(const std::string& url, std::int64_t added_at) {
    auto row = testing::must(store_.add_pending(url));
    exec("UPDATE articles SET added_at = " + std::to_string(added_at) + " WHERE id = '" + row.id + "'");
    return row.id;
  }
  SyncServer server_;
  Steps steps_;
};

TEST_F(SyncRun, PushesWhatTheServerLacksAndPullsWhatTheStoreLacks) {
  const std::string mine = add_link("https://mine.example.org/post", 10);
  ReadingContextInput context;
  context.saved_reason = "for the talk";
  context.focus_questions = "why?";
  testing::must(store_.update_context(mine, context));
  // On both sides and with text here: neither sent nor fetched.
  const std::string both = add_link("https://both.example.org/", 20);
  exec("UPDATE articles SET word_count = 9 WHERE id = '" + both + "'");

  server_.add_article(server_article("s1", "https://both.example.org/", "Both", 5, 30));
  server_.add_article(server_article("s2", "https://news.example.net/a", "With picture", 7, 40, "p.png"));
  server_.add_article(server_article("s3", "https://news.example.net/b", "", 3, 50));
  server_.add_image("s2", "p.png", "\x89PNG\r\n\x1a\n-bytes");

  // Blanks around the base and trailing slashes change nothing.
  auto report = run("  " + server_.base() + "///  ", server_.token());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->serialize(), R"({"pulled":2,"pushed":1,"skipped":false,"cancelled":false,"errors":[]})");

  ASSERT_EQ(server_.pushed().size(), 1u);
  EXPECT_EQ(server_.pushed()[0].url, "https://mine.example.org/post");
  EXPECT_EQ(server_.pushed()[0].context,
            R"({"focus_questions":"why?","personal_notes":"","revisit_condition":"","revisit_type":"NONE",)"
            R"("saved_reason":"for the talk"})");

  // The pulled article's picture is in its folder and the HTML points at it.
  auto local = testing::must(store_.list());
  auto pulled = std::find_if(local.begin(), local.end(), [](const ReadingArticle& a) { return a.url == "https://news.example.net/a"; });
  ASSERT_NE(pulled, local.end());
  auto detail = testing::must(store_.get(pulled->id));
  EXPECT_NE(detail.content_html.find("images/p.png"), std::string::npos) << detail.content_html;
  EXPECT_TRUE(std::filesystem::exists(store_.image_dir(pulled->id) / "p.png"));

  // Every request but the pictures' carries the token; the paths have no
  // doubled or trailing slash.
  for (const auto& seen : server_.requests()) {
    EXPECT_EQ(seen.path.find("//"), std::string::npos) << seen.path;
    if (seen.path.starts_with("/images/")) {
      EXPECT_EQ(seen.authorization, "") << seen.path;
    } else {
      EXPECT_EQ(seen.authorization, "Bearer " + server_.token()) << seen.path;
    }
  }
  EXPECT_EQ(server_.count("/articles/s1"), 0u);

  // reconcile, one push, two pulls (title, else address), done 2 of 2.
  auto steps = steps_.all();
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps.front(), (SyncProgress{"reconcile", 0, 0, "读取服务器清单"}));
  EXPECT_EQ(steps[1], (SyncProgress{"push", 0, 1, "https://mine.example.org/post"}));
  std::vector<std::string> pull_labels = {steps[2].label, steps[3].label};
  std::sort(pull_labels.begin(), pull_labels.end());
  EXPECT_EQ(pull_labels, (std::vector<std::string>{"With picture", "https://news.example.net/b"}));
  EXPECT_EQ(steps.back(), (SyncProgress{"done", 2, 2, ""}));
}

TEST_F(SyncRun, AServerParsedArticleReplacesAnEmptyLocalCopyAndDuplicateAddressesPullOnce) {
  const std::string empty = add_link("https://slow.example.org/x", 10);
  server_.add_article(server_article("old", "https://twice.example.org/", "Older entry", 4, 60));
  server_.add_article(server_article("s9", "https://slow.example.org/x", "Parsed", 12, 20));
  server_.add_article(server_article("new", "https://twice.example.org/", "Later entry", 4, 70));

  auto report = run();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->pulled, 2u);
  EXPECT_EQ(server_.count("/articles/old"), 0u);
  EXPECT_EQ(server_.count("/articles/new"), 1u);
  auto updated = testing::must(store_.get(empty));
  EXPECT_EQ(updated.word_count, 12u);
  EXPECT_EQ(updated.title, "Parsed");
}

TEST_F(SyncRun, ReconcileFailuresEndTheRunWithTheirText) {
  add_link("https://mine.example.org/", 1);
  server_.add_generated(2);

  auto wrong = run(server_.base(), "not-the-token");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "服务器拒绝访问（检查 token）：HTTP status client error (401 Unauthorized) for url (" +
                               server_.base() + "/articles)");
  EXPECT_EQ(wrong.error().find("not-the-token"), std::string::npos);
  EXPECT_TRUE(server_.pushed().empty());
  EXPECT_EQ(server_.count("/articles/"), 0u);

  server_.set_body("/articles", R"({"articles":[{"id":"x"}]})");
  auto malformed = run();
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().starts_with("error decoding response body: missing field `url`")) << malformed.error();

  auto nobody = run("http://127.0.0.1:" + std::to_string(vorn::testing::closed_port()), "t");
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().starts_with("连接服务器失败：error sending request for url")) << nobody.error();
  EXPECT_TRUE(server_.pushed().empty());
}

TEST_F(SyncRun, SevenFailedPushesAreSummarisedNewestFirst) {
  for (int i = 1; i <= 7; ++i) add_link("https://p.example.org/" + std::to_string(i), i * 10);
  server_.set_status("/links", 500);
  auto report = run();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->pushed, 0u);
  EXPECT_EQ(report->errors,
            (std::vector<std::string>{"上行 https://p.example.org/7：500 Internal Server Error",
                                      "上行 https://p.example.org/6：500 Internal Server Error",
                                      "上行 https://p.example.org/5：500 Internal Server Error",
                                      "上行 https://p.example.org/4：500 Internal Server Error",
                                      "上行 https://p.example.org/3：500 Internal Server Error",
                                      "……（其余错误已省略）"}));
}

TEST_F(SyncRun, FailedPullsAreReportedAndTheOthersStillArrive) {
  server_.add_article(server_article("gone", "https://a.example.org/gone", "Gone", 3, 10));
  server_.add_article(server_article("bad", "https://a.example.org/bad", "Bad", 3, 20));
  server_.add_article(server_article("local", "http://192.168.1.20/page", "Private", 3, 30));
  server_.add_article(server_article("fine", "https://a.example.org/fine", "Fine", 3, 40));
  server_.set_status("/articles/gone", 404);
  server_.set_body("/articles/bad", "{}");
  auto report = run();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->pulled, 1u);
  ASSERT_EQ(report->errors.size(), 3u);
  std::vector<std::string> errors = report->errors;
  std::sort(errors.begin(), errors.end());
  EXPECT_TRUE(errors[0].starts_with("下行 https://a.example.org/bad：error decoding response body: missing field `content_html`"))
      << errors[0];
  EXPECT_EQ(errors[1], "下行 https://a.example.org/gone：404 Not Found");
  EXPECT_TRUE(errors[2].starts_with("入库 http://192.168.1.20/page：")) << errors[2];
  EXPECT_EQ(steps_.all().back(), (SyncProgress{"done", 4, 4, ""}));
}

TEST_F(SyncRun, ARunWhileAnotherRunsIsSkippedWithoutProgress) {
  server_.set_delay("/articles", std::chrono::milliseconds(600));
  std::expected<SyncReport, std::string> first;
  std::thread slow([&] { first = sync::run_with_progress(store_, server_.base(), server_.token(), {}); });
  while (server_.count("/articles") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = run();
  slow.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->serialize(), R"({"pulled":0,"pushed":0,"skipped":true,"cancelled":false,"errors":[]})");
  EXPECT_TRUE(steps_.all().empty());
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->skipped);
}

TEST_F(SyncRun, CancelDuringThePushStopsBeforeTheNextItemAndPullsNothing) {
  for (int i = 1; i <= 4; ++i) add_link("https://c.example.org/" + std::to_string(i), i);
  server_.add_generated(3);
  // The cancel arrives while the second push is under way: that one finishes.
  steps_.on_step_ = [](const SyncProgress& p) {
    if (p.stage == "push" && p.done == 1) sync::CANCEL = true;
  };
  auto report = run();
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->cancelled);
  EXPECT_EQ(report->pushed, 2u);
  EXPECT_EQ(report->pulled, 0u);
  EXPECT_EQ(server_.count("/articles/"), 0u);
  EXPECT_EQ(steps_.stages(), (std::vector<std::string>{"reconcile", "push", "push"}));
  // The flag stays raised until the next run clears it.
  EXPECT_TRUE(sync::CANCEL.load());
  steps_.on_step_ = nullptr;
  auto next = run();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->cancelled);
  EXPECT_EQ(next->pulled, 3u);
}

TEST_F(SyncRun, NothingToDoEndsWithAnEmptyDoneStep) {
  auto report = run();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(steps_.all(), (std::vector<SyncProgress>{{"reconcile", 0, 0, "读取服务器清单"}, {"done", 0, 0, ""}}));
}

TEST_F(SyncRun, TheTokenStaysWithTheServersOrigin) {
  // The configured server sends the list elsewhere: the request follows, but
  // without the token (the other origin answers 401; loopback stands in for a
  // public address here). A redirect to a local name of another origin is not
  // followed at all.
  vorn::testing::WebServer front;
  http::set_test_network({{server_.resolve_entry("elsewhere.example")}, true});
  front.redirect("/articles", server_.base_at("elsewhere.example") + "/articles");
  auto moved = run(front.url(""), server_.token());
  http::set_test_network({});
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("服务器拒绝访问（检查 token）：HTTP status client error (401 Unauthorized)"))
      << moved.error();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].authorization, "");
  EXPECT_EQ(front.requests().at(0).header("Authorization"), "Bearer " + server_.token());

  front.redirect("/local/articles", server_.base() + "/articles");
  auto local = run(front.url("/local"), server_.token());
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().starts_with("error decoding response body")) << local.error();
  EXPECT_EQ(server_.requests().size(), 1u);

  // Away from the server's origin the address guard holds, whatever the name
  // looks like: a name that resolves to this machine is not reached.
  http::set_test_network({{server_.resolve_entry("elsewhere.example")}, false});
  auto guarded = run(front.url(""), server_.token());
  http::set_test_network({});
  ASSERT_FALSE(guarded);
  EXPECT_NE(guarded.error().find("connection to a local or private network address refused"), std::string::npos)
      << guarded.error();
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(SyncRun, NoErrorTextOrProgressStepCarriesAPasswordFromAnAddress) {
  // The base URL as a user might enter it, with a password for a proxy in
  // front of the server; the server itself only looks at the bearer token.
  const std::string with_password = "http://reader:pa55word@127.0.0.1:" + std::to_string(server_.port());
  const std::string shown = "http://***@127.0.0.1:" + std::to_string(server_.port());
  auto refused = run(with_password, "not-the-token");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "服务器拒绝访问（检查 token）：HTTP status client error (401 Unauthorized) for url (" + shown +
                                 "/articles)");

  const std::string nobody = "http://reader:pa55word@127.0.0.1:" + std::to_string(vorn::testing::closed_port());
  auto unreachable = run(nobody, "t");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("连接服务器失败：error sending request for url (http://***@127.0.0.1:"))
      << unreachable.error();
  EXPECT_EQ(unreachable.error().find("pa55word"), std::string::npos) << unreachable.error();

  // Addresses of articles, in error entries and progress labels.
  add_link("https://me:l1nkpass@p.example.org/1", 10);
  server_.add_article(server_article("s1", "https://me:l1nkpass@n.example.net/a", "", 3, 20));
  server_.set_status("/links", 500);
  server_.set_status("/articles/s1", 500);
  auto report = run(with_password, server_.token());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->errors, (std::vector<std::string>{"上行 https://***@p.example.org/1：500 Internal Server Error",
                                                      "下行 https://***@n.example.net/a：500 Internal Server Error"}));
  for (const SyncProgress& p : steps_.all()) EXPECT_EQ(p.label.find("l1nkpass"), std::string::npos) << p.serialize();
  EXPECT_EQ(steps_.stages(), (std::vector<std::string>{"reconcile", "reconcile", "reconcile", "push", "pull", "done"}));
}

TEST(SyncHelpers, BaseTrimmingAndPayloads) {
  EXPECT_EQ(sync::status_words(404), "404 Not Found");
  EXPECT_EQ(sync::status_words(599), "599 <unknown status code>");
  EXPECT_EQ(sync::trim_base("  http://h:1/x///  "), "http://h:1/x");
  EXPECT_EQ(sync::trim_base(" / "), "");
  EXPECT_EQ(sync::trim_base("\u3000http://h\u3000"), "http://h");
  EXPECT_EQ(json::write(sync::context_json(ReadingContext::empty())),
            R"({"focus_questions":"","personal_notes":"","revisit_condition":"","revisit_type":"NONE","saved_reason":""})");
  EXPECT_EQ((SyncReport{2, 1, false, false, {"E"}}).serialize(),
            R"({"pulled":2,"pushed":1,"skipped":false,"cancelled":false,"errors":["E"]})");
  EXPECT_EQ((SyncProgress{"push", 0, 5, "a\"b"}).serialize(), R"({"stage":"push","done":0,"total":5,"label":"a\"b"})");
}

}  // namespace
}  // namespace vorn::reading
