// Quick add, retry, resume and the background parse queue, called through the
// real dispatcher in process, with a reading store on a clock the test sets and
// pages from a loopback site reached through a name mapped to 127.0.0.1.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/commands/dispatch.hpp"
#include "desktop/reading/parse.hpp"
#include "desktop/reading/state.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web_server.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn::reading {
namespace {

using desktop::testing::Reply;
using vorn::testing::WebServer;

// The title goes into both the head and the heading, without HTML escaping, so callers pass plain
// words.
std::string post(std::string_view title) {
  std::string body;
  for (int i = 0; i < 6; ++i) {
    body += "<p>A paragraph of the post, with enough words, commas, and clauses to read as prose, which the "
            "extractor rewards, since real articles are made of sentences like this one.</p>";
  }
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title></head><body><article><h1>" + std::string(title) + "</h1>" + body + "</article></body></html>";
}

// Holds requests to "/held/..." until released.
class Gate {
 public:
  // Counts the request before blocking and wakes held(), which may be waiting for that count. The
  // count never goes down, so it tells how many requests have arrived, not how many are still
  // blocked.
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    // Stays true for good: requests that arrive after the release pass straight through.
    open_ = true;
    cv_.notify_all();
  }
  // Waits (at most 60 s) until `n` requests are held.
  bool held(int n) {
    std::unique_lock lock(mutex_);
    // False means the time ran out with fewer than n arrivals.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Builds the whole path a command takes: dispatcher, registry, store, parse queue and HTTP client,
// with only the network, the clock and the fetch pauses replaced. Tests act through commands, or
// seed rows through store(), and then wait for the parse events.
class QuickAdd : public ::testing::Test {
 protected:
  QuickAdd() {
    site_.on("/post", [](const vorn::testing::SeenRequest&) {
      return vorn::testing::Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, post("A Post Worth Reading")};
    });
    site_.on("/broken", [](const vorn::testing::SeenRequest&) { return vorn::testing::Reply{500, {}, "down"}; });
    for (int i = 0; i < 8; ++i) site_.page("/p" + std::to_string(i), post("Post " + std::to_string(i)));
    // Sends the made-up host name to the loopback site. The setting belongs to the process and not
    // to the fixture, so the destructor has to clear it for later tests.
    http::set_test_network({{site_.resolve_entry("news.example")}, true});

    // The store's clock shares the integer with the fixture, so a test moves time by assigning to
    // *clock_, even after the store has been copied into the registry.
    ReadingStore store(dir_.path() / "reading", [clock = clock_] { return *clock; });
    ImageFetchSettings fetch;
    // Keeps image requests that go through the public proxy on the loopback site as well.
    fetch.public_proxy = site_.url_at("news.example", "/public?url=");
    // Pauses between fetch attempts end at once, so a failing page does not slow the tests down.
    fetch.sleep = [](std::chrono::milliseconds) {};
    store.set_image_fetch(fetch);
    registry_.emplace<ReadingState>(store);
    registry_.emplace<desktop::AppState>(desktop::default_project_backend(), std::nullopt, std::nullopt);
    // The states must be in place before the registry is frozen, and the command environment is
    // made from it only after that.
    registry_.freeze();
    env_ = desktop::CommandEnv::from_registry(registry_, events_.link(), &runtime_);
  }
  ~QuickAdd() override { http::set_test_network({}); }

  const ReadingStore& store() { return *registry_.get<ReadingState>()->store(); }
  std::string url(std::string_view path) { return site_.url_at("news.example", path); }

  // Sends one command and hands back its first reply, whether accepted or rejected; tests of
  // refusals use this directly.
  Reply call(std::string_view name, std::string_view args) {
    desktop::testing::Replies replies;
    desktop::commands().dispatch(env_, name, desktop::Payload::parse(args), replies.responder());
    return replies.wait(1).at(0);
  }
  // For commands that should succeed. A rejection is recorded as a failure but does not stop the
  // test, and text that is not JSON comes back as a default value.
  json::Value ok(std::string_view name, std::string_view args) {
    const Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    return json::parse(r.text).value_or(json::Value());
  }

  // The "reading://parsed" payloads so far, waiting (at most 60 s) for `n`.
  std::vector<json::Value> parsed(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::vector<json::Value> out;
      for (const auto& e : events_.events()) {
        if (e.event == kParsedEvent) out.push_back(*json::parse(e.payload));
      }
      // After the deadline this returns what there is, so callers check the size themselves. With
      // n = 0 it returns at once, which gives a snapshot of the events so far.
      if (out.size() >= n || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string column(std::string_view id, std::string_view name) {
    auto db = store().connect();
    // A column name cannot be a bound parameter, so it is placed in the statement text, while the
    // id is bound.
    auto st = db->prepare(fmt::format("SELECT {} FROM articles WHERE id = ?1", name));
    (void)st->bind_text(1, id);
    (void)st->step();
    // NULL gets a text of its own, so a test can tell it from an empty string; integers come back
    // as decimal text.
    if (st->column_type(0).value() == sqlite::ColumnType::Null) return "NULL";
    return st->column_type(0).value() == sqlite::ColumnType::Integer ? std::to_string(*st->column_int(0))
                                                                      : *st->column_text(0);
  }

  vorn::testing::TempDir dir_;
  // Counts milliseconds and moves only when a test changes it, so due times can be checked to the
  // millisecond.
  std::shared_ptr<std::int64_t> clock_ = std::make_shared<std::int64_t>(1'700'000'000'000);
  WebServer site_;
  desktop::testing::AnswerLoop loop_;
  desktop::testing::EventLog events_;
  shell::StateRegistry registry_;
  desktop::runtime::Runtime runtime_;
  desktop::CommandEnv env_;
};

// Absent, null and non-text members each give a distinct text, so a failed comparison shows which
// one it was.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr) return "<absent>";
  if (m->is_null()) return "null";
  return m->is_string() ? *m->as_string() : "<not text>";
}

TEST_F(QuickAdd, AnswersPendingAtOnceAndTheParsedEventFollows) {
  const std::string address = url("/post");
  const json::Value added = ok("reading_quick_add", "{\"url\":\"" + address + "\"}");
  const std::string id = text_of(added, "id");
  EXPECT_EQ(text_of(added, "parse_status"), "pending");
  EXPECT_EQ(text_of(added, "title"), address.substr(7, address.find('/', 7) - 7));  // the host part
  EXPECT_EQ(text_of(added, "excerpt"), "");
  EXPECT_EQ(added.find("content_html"), nullptr);  // a summary

  const auto events = parsed(1);
  ASSERT_EQ(events.size(), 1u);
  // Compared as written text, so the order of the keys counts and error must be present as null.
  EXPECT_EQ(json::write(events[0]), "{\"id\":\"" + id + "\",\"status\":\"ok\",\"error\":null}");
  const json::Value detail = ok("reading_get", "{\"id\":\"" + id + "\"}");
  EXPECT_EQ(text_of(detail, "parse_status"), "ok");
  EXPECT_EQ(text_of(detail, "title"), "A Post Worth Reading");
  EXPECT_NE(text_of(detail, "content_html").find("A paragraph of the post"), std::string::npos);

  // Saved and parsed: the same row, no second parse.
  const json::Value again = ok("reading_quick_add", "{\"url\":\"" + address + "\"}");
  EXPECT_EQ(text_of(again, "id"), id);
  EXPECT_EQ(text_of(again, "parse_status"), "ok");
  // The item is no longer pending, so a resume finds nothing to queue.
  EXPECT_EQ(ok("reading_resume_pending", "{}"), json::Value::integer(0));
  EXPECT_EQ(parsed(1).size(), 1u);
}

// A failure is due again 1 minute after the first failure and 5 minutes after
// the second, only through a resume; after the third no retry is planned,
// and a manual retry starts afresh.
TEST_F(QuickAdd, FailedParsesBecomeDueAfterOneThenFiveMinutesOnlyThroughResume) {
  ::testing::internal::CaptureStderr();
  const std::string id = text_of(ok("reading_quick_add", "{\"url\":\"" + url("/broken") + "\"}"), "id");
  auto events = parsed(1);
  // The capture ends only after the event has arrived, so the check below relies on the log line
  // being written before the event is sent.
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text_of(events[0], "status"), "failed");
  const std::string error = text_of(events[0], "error");
  EXPECT_EQ(column(id, "parse_error"), error);
  EXPECT_NE(stderr_text.find("reading parse failed: " + id + ": " + error + "\n"), std::string::npos) << stderr_text;
  EXPECT_EQ(column(id, "parse_status"), "failed");
  EXPECT_EQ(column(id, "parse_attempts"), "1");

  // The clock has not moved since the add, so this is also the time of the first failure.
  const std::int64_t first = *clock_;
  auto resume_at = [&](std::int64_t at) {
    *clock_ = at;
    return ok("reading_resume_pending", "{}");
  };
  // One millisecond short of the minute queues nothing; exactly 60,000 ms later the item is due,
  // so the limit itself counts.
  EXPECT_EQ(resume_at(first + 59'999), json::Value::integer(0));
  EXPECT_EQ(resume_at(first + 60'000), json::Value::integer(1));
  events = parsed(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(column(id, "parse_attempts"), "2");

  // The second failure happened at first + 60,000, where the resume left the clock. The five
  // minutes run from there, so the next attempt is due at first + 360,000.
  const std::int64_t second = *clock_;
  EXPECT_EQ(resume_at(second + 299'999), json::Value::integer(0));
  EXPECT_EQ(resume_at(second + 300'000), json::Value::integer(1));
  ASSERT_EQ(parsed(3).size(), 3u);
  EXPECT_EQ(column(id, "parse_attempts"), "3");
  // No due time is stored after the third failure, which is why even a resume a full day later
  // queues nothing.
  EXPECT_EQ(column(id, "parse_retry_at"), "NULL");
  EXPECT_EQ(resume_at(*clock_ + 86'400'000), json::Value::integer(0));

  // The user's retry: attempts back to 0, pending, one parse.
  const json::Value retried = ok("reading_retry_parse", "{\"id\":\"" + id + "\"}");
  EXPECT_EQ(text_of(retried, "parse_status"), "pending");
  EXPECT_EQ(text_of(retried, "parse_error"), "");
  ASSERT_EQ(parsed(4).size(), 4u);
  // The retry set the count to 0 and its own failed parse raised it to 1, so the one-minute step
  // applies again.
  EXPECT_EQ(column(id, "parse_attempts"), "1");
  EXPECT_EQ(call("reading_retry_parse", "{\"id\":\"nope\"}"), desktop::testing::rejected("阅读记录不存在: nope"));
}

TEST_F(QuickAdd, ResumeQueuesEveryPendingItemAndAtMostThreeDueRetries) {
  std::vector<std::string> pending;
  std::vector<std::string> failed;
  for (int i = 0; i < 5; ++i) {
    *clock_ += 1;
    pending.push_back(store().add_pending(url("/p" + std::to_string(i)))->id);
  }
  for (int i = 0; i < 4; ++i) {
    *clock_ += 1;
    const std::string id = store().add_pending(url("/f" + std::to_string(i)))->id;
    // Marks the failure directly in the store, so the item has one attempt and a due time without
    // having passed through the queue.
    ASSERT_TRUE(store().mark_failed(id, "earlier failure"));
    failed.push_back(id);
  }
  *clock_ += 60'000;
  // The clock now stands 60,000 ms after the last failure, so all four failed items are due. Five
  // pending items plus the limit of three retries make 8.
  EXPECT_EQ(ok("reading_resume_pending", "{}"), json::Value::integer(8));
  const auto events = parsed(8);
  ASSERT_EQ(events.size(), 8u);
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(text_of(e, "id"));
  for (const std::string& id : pending) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  // The retries go to the items that failed first; the clock step before each one gives them
  // distinct times.
  for (int i = 0; i < 3; ++i) EXPECT_NE(std::find(ids.begin(), ids.end(), failed[i]), ids.end()) << failed[i];
  // The newest failed item waits for a later resume, untouched.
  EXPECT_EQ(column(failed[3], "parse_status"), "failed");
  EXPECT_EQ(column(failed[3], "parse_attempts"), "1");
  // Only the item left over is queued: the five are no longer pending, and the three just tried
  // are not due at this clock reading.
  EXPECT_EQ(ok("reading_resume_pending", "{}"), json::Value::integer(1));
  EXPECT_EQ(parsed(9).size(), 9u);
}

// 200 quick adds whose pages are held by the site: three parses run, the rest
// wait in the queue, and the other commands answer meanwhile.
TEST_F(QuickAdd, AtMostThreeParsesRunWhileTwoHundredWaitAndCommandsStillAnswer) {
  // Shared with the site's handler, which may still be using the gate on a server thread.
  auto gate = std::make_shared<Gate>();
  site_.on("/held", [gate](const vorn::testing::SeenRequest&) {
    gate->wait();
    return vorn::testing::Reply{200, {{"Content-Type", "text/html"}}, post("Held")};
  });
  // The queue is shared by the whole process, so finished jobs are counted as a difference from
  // this point.
  const auto before = ParseQueue::global().stats();
  std::vector<double> answered_ms;
  for (int i = 0; i < 200; ++i) {
    const auto started = std::chrono::steady_clock::now();
    // The number in the query makes each address different; a repeated address would return the
    // existing row and queue nothing new.
    const json::Value added = ok("reading_quick_add", "{\"url\":\"" + url("/held") + "?n=" + std::to_string(i) + "\"}");
    answered_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    ASSERT_EQ(text_of(added, "parse_status"), "pending");
  }
  // Waits until three requests have reached the site, so the figures below are read once the
  // running places are filled: 200 - 3 = 197 are left in the queue.
  ASSERT_TRUE(gate->held(3));
  const auto held = ParseQueue::global().stats();
  EXPECT_EQ(held.running, 3u);
  EXPECT_EQ(held.queued, 197u);
  // A rejection is the expected answer here; what counts is that it arrives while the parses are
  // blocked.
  EXPECT_EQ(call("snapshot", "{}"), desktop::testing::rejected("no project is open"));
  const json::Value list = ok("reading_list", "{}");
  EXPECT_EQ(list.as_array()->size(), 200u);
  // Asks for the events without waiting: no parse can have finished while the gate is shut.
  EXPECT_TRUE(parsed(0).empty());

  gate->open();
  const auto events = parsed(200);
  EXPECT_EQ(events.size(), 200u);
  const auto after = ParseQueue::global().stats();
  // The peak shows that the limit also held while the queue drained, not just at the moment looked
  // at above.
  EXPECT_EQ(after.peak_running, 3u);
  EXPECT_EQ(after.finished - before.finished, 200u);
  // Not a limit, a figure for the record.
  std::sort(answered_ms.begin(), answered_ms.end());
  std::printf("quick add answered in %.2f ms (median), %.2f ms (slowest of 200)\n", answered_ms[100],
              answered_ms.back());
}

}  // namespace
}  // namespace vorn::reading
