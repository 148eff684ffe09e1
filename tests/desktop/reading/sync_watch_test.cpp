// The live sync link against the loopback sync-server double: start, stop,
// status, reconnection pauses, the one-sync-a-second rule and the generation
// rule.
#include "desktop/reading/sync_watch.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/lib.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/support/sync_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web_server.hpp"

namespace vorn::sync_watch {
namespace {

using namespace std::chrono_literals;
using desktop::testing::Emitted;
using desktop::testing::EventLog;
using vorn::testing::SyncServer;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class SyncWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VORN_READING_STORE", (dir_ / "reading").c_str(), 1);
    state_.timing.second = 20ms;  // pauses of 5, 10, ... units take 100 ms, 200 ms, ...
    state_.timing.check_every = 5ms;
    state_.timing.stream.poll_interval = 20ms;
  }
  void TearDown() override {
    (void)reading_sync_watch_stop(state_);
    // A stopped listener lets go of its stream at its next check; wait for
    // that before the test's store folder goes away.
    eventually([&] { return server_.open_streams() == 0; }, 3s);
    ::unsetenv("VORN_READING_STORE");
  }

  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (const Emitted& e : events_.events()) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  std::size_t count(std::string_view event) { return payloads(event).size(); }
  std::string status() { return reading_sync_watch_status(state_)->serialize(); }

  vorn::testing::TempDir dir_;
  SyncServer server_;
  EventLog events_;
  SyncWatchState state_;
};

TEST_F(SyncWatch, StartsTrimmedConnectsSyncsAndStopsWithoutAnEvent) {
  EXPECT_EQ(status(), R"({"state":"idle","retry_in":0,"error":null})");
  server_.add_article(vorn::testing::server_article("s1", "https://example.com/one", "One"));

  ASSERT_TRUE(reading_sync_watch_start(events_.link(), state_, "  " + server_.base() + "///  ", "  " + server_.token() + " "));
  ASSERT_TRUE(eventually([&] { return count("reading://synced") == 1; }));
  EXPECT_EQ(payloads("reading://link"),
            (std::vector<std::string>{R"({"state":"connecting","retry_in":0,"error":null})",
                                      R"({"state":"online","retry_in":0,"error":null})"}));
  EXPECT_EQ(payloads("reading://synced").front(),
            R"({"pulled":1,"pushed":0,"skipped":false,"cancelled":false,"errors":[]})");
  EXPECT_EQ(status(), R"({"state":"online","retry_in":0,"error":null})");
  const auto seen = server_.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().path, "/stream");
  EXPECT_EQ(seen.front().authorization, "Bearer " + server_.token());

  const std::size_t links = count("reading://link");
  ASSERT_TRUE(reading_sync_watch_stop(state_));
  EXPECT_EQ(status(), R"({"state":"idle","retry_in":0,"error":null})");
  // The listener lets go of its connection at its next check, silently.
  ASSERT_TRUE(eventually([&] { return server_.open_streams() == 0; }, 3s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("reading://link"), links);
  EXPECT_EQ(status(), R"({"state":"idle","retry_in":0,"error":null})");
}

TEST_F(SyncWatch, ABlankAddressOrTokenIsRefusedAndChangesNothing) {
  for (auto [base, token] : std::vector<std::pair<std::string, std::string>>{
           {server_.base(), "   "}, {" / ", "t"}, {"", "t"}}) {
    auto refused = reading_sync_watch_start(events_.link(), state_, base, token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "需要服务器地址和 token");
  }
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(state_.generation->load(), 0u);
  EXPECT_EQ(status(), R"({"state":"idle","retry_in":0,"error":null})");
}

TEST_F(SyncWatch, ARefusedTokenBacksOffFiveToSixtyUnits) {
  ASSERT_TRUE(reading_sync_watch_start(events_.link(), state_, server_.base(), "wrong"));
  ASSERT_TRUE(eventually([&] { return count("reading://link") >= 7; }, 15s));
  auto links = payloads("reading://link");
  links.resize(7);
  std::vector<std::string> expected = {R"({"state":"connecting","retry_in":0,"error":null})"};
  for (int retry : {5, 10, 20, 40, 60, 60}) {
    expected.push_back(R"({"state":"offline","retry_in":)" + std::to_string(retry) +
                       R"(,"error":"服务器返回 401 Unauthorized"})");
  }
  EXPECT_EQ(links, expected);
  EXPECT_EQ(count("reading://sync-start"), 0u);
}

TEST_F(SyncWatch, AClosedStreamIsReopenedWithAnotherCatchUpSync) {
  ASSERT_TRUE(reading_sync_watch_start(events_.link(), state_, server_.base(), server_.token()));
  ASSERT_TRUE(eventually([&] { return count("reading://synced") == 1; }));
  server_.close_streams();
  ASSERT_TRUE(eventually([&] { return count("reading://synced") == 2; }));
  EXPECT_EQ(server_.stream_connections(), 2u);
  // Online all along: the pause after an ended stream is no offline state.
  for (const std::string& link : payloads("reading://link")) EXPECT_EQ(link.find("offline"), std::string::npos) << link;
}

TEST_F(SyncWatch, DataLinesSyncAtMostOnceASecondAndOnlyWhenTheyAreDataLines) {
  state_.timing.second = 1s;
  ASSERT_TRUE(reading_sync_watch_start(events_.link(), state_, server_.base(), server_.token()));
  ASSERT_TRUE(eventually([&] { return count("reading://synced") == 1; }));
  std::this_thread::sleep_for(1100ms);
  server_.send_line("data: first");
  std::this_thread::sleep_for(300ms);
  server_.send_line("data: second");  // inside the second: dropped for good
  ASSERT_TRUE(eventually([&] { return count("reading://synced") == 2; }));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(count("reading://synced"), 2u);

  server_.send_line("data");
  server_.send_line(" data: x");
  server_.send_line(": comment");
  server_.send_line("event: change");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("reading://synced"), 2u);
  server_.send_line("data:");
  ASSERT_TRUE(eventually([&] { return count("reading://synced") == 3; }));
  EXPECT_EQ(count("reading://sync-start"), 3u);
}

TEST_F(SyncWatch, AListenerThatWasStoppedNeverPublishesAgain) {
  // The stream's head arrives late: the listener is still connecting when the
  // stop comes, and its outcome must not undo the stop.
  server_.set_delay("/stream", 400ms);
  ASSERT_TRUE(reading_sync_watch_start(events_.link(), state_, server_.base(), server_.token()));
  ASSERT_TRUE(eventually([&] { return server_.count("/stream") == 1; }));
  ASSERT_TRUE(reading_sync_watch_stop(state_));
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(payloads("reading://link"), (std::vector<std::string>{R"({"state":"connecting","retry_in":0,"error":null})"}));
  EXPECT_EQ(status(), R"({"state":"idle","retry_in":0,"error":null})");
  EXPECT_EQ(count("reading://sync-start"), 0u);

  // A second start supersedes the first: one listener is left connected.
  server_.clear_faults();
  ASSERT_TRUE(reading_sync_watch_start(events_.link(), state_, server_.base(), server_.token()));
  ASSERT_TRUE(reading_sync_watch_start(events_.link(), state_, server_.base(), server_.token()));
  ASSERT_TRUE(eventually([&] { return status().find("online") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return server_.open_streams() == 1; }, 3s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_.open_streams(), 1u);
}

TEST_F(SyncWatch, ASyncRunningElsewhereMakesTheListenersRunASkippedOne) {
  ASSERT_TRUE(reading_sync_watch_start(events_.link(), state_, server_.base(), server_.token()));
  ASSERT_TRUE(eventually([&] { return count("reading://synced") == 1; }));
  std::this_thread::sleep_for(1100ms);
  {
    std::lock_guard manual(sync::SYNC_LOCK);
    server_.send_line("data: changed");
    ASSERT_TRUE(eventually([&] { return count("reading://synced") == 2; }));
  }
  EXPECT_EQ(payloads("reading://synced").back(),
            R"({"pulled":0,"pushed":0,"skipped":true,"cancelled":false,"errors":[]})");
  EXPECT_EQ(count("reading://sync-start"), 2u);
}

TEST_F(SyncWatch, AnUnreachableServerIsOfflineWithTheClientsTextAndNoTokenOrPassword) {
  const std::string host = "127.0.0.1:" + std::to_string(vorn::testing::closed_port());
  ASSERT_TRUE(reading_sync_watch_start(events_.link(), state_, "http://reader:pa55word@" + host, "secret-token-text"));
  ASSERT_TRUE(eventually([&] { return status().find("offline") != std::string::npos; }));
  const std::string now = status();
  EXPECT_NE(now.find(R"("retry_in":5)"), std::string::npos) << now;
  EXPECT_NE(now.find("error sending request for url (http://***@" + host + "/stream)"), std::string::npos) << now;
  for (const std::string& text : payloads("reading://link")) {
    EXPECT_EQ(text.find("secret-token-text"), std::string::npos) << text;
    EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
  }
}

// The process ends normally while a listener is connected and its catch-up
// sync waits on slow article requests: the application's exit path stops
// both first. (Run in a child process; everything there is left allocated on
// purpose, as in an application that quits without tearing anything down.)
TEST(SyncWatchExit, TheProcessEndsCleanlyWithAListenerAndASyncRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Held by statics, so the leak checker counts them as still in use.
        static auto* dir = new vorn::testing::TempDir();
        ::setenv("VORN_READING_STORE", (*dir / "reading").c_str(), 1);
        static auto* server = new SyncServer();
        server->add_generated(40);
        server->set_delay("/articles/", 3s);
        // One request first, so that the stand-in server's own statics (its
        // request parser's tables) are built before the sync starts: this
        // server runs in the same process, which an application's server
        // never does.
        if (!httplib::Client(server->base()).Get("/warm-up")) std::_Exit(5);
        static auto* events = new EventLog();
        static auto* state = new SyncWatchState();
        if (!reading_sync_watch_start(events->link(), *state, server->base(), server->token())) std::_Exit(3);
        if (!eventually([] { return server->count("/articles/") > 0; })) std::_Exit(4);
        if (!desktop::stop_background_work(desktop::kExitWait)) std::_Exit(6);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorn::sync_watch
