// The reading sync commands through the real dispatcher, against the
// sync-server double.
#include "desktop/commands/reading_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/reading/sync.hpp"
#include "desktop/reading/state.hpp"
#include "desktop/reading/sync_watch.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/support/sync_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

using testing::ok;
using testing::rejected;
using testing::Reply;

// The reading and sync-watch states (the reading one with or without a
// store), a private runtime and recorded events.
class SyncCommands : public ::testing::Test {
 protected:
  explicit SyncCommands(bool with_store = true) {
    // The listener's syncs locate the store afresh: keep them in the test's folder.
    ::setenv("VORN_READING_STORE", (dir_ / "reading").c_str(), 1);
    registry_.emplace<reading::ReadingState>(with_store ? std::optional(reading::ReadingStore(dir_ / "reading"))
                                                        : std::nullopt);
    registry_.emplace<sync_watch::SyncWatchState>();
    // Both states must be in place before the freeze, and env_ is built from the frozen registry
    // afterwards.
    registry_.freeze();
    runtime::Runtime::Options options;
    options.keep_alive = std::chrono::milliseconds(200);
    runtime_ = std::make_unique<runtime::Runtime>(options);
    env_ = CommandEnv::from_registry(registry_, events_.link(), runtime_.get());
  }
  // This body runs while the fixture's members are still alive, so the registry, the runtime and
  // the event log outlast the listener. The result is ignored because many tests never start one.
  ~SyncCommands() override {
    (void)sync_watch::reading_sync_watch_stop(*registry_.get<sync_watch::SyncWatchState>());
    // A stopped listener may still be finishing its catch-up sync, whose
    // events go to this fixture's log: let it end first.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The wait has a limit, so a listener that never ends delays the teardown by 30 seconds
    // instead of hanging the whole run.
    while (sync_watch::running_listeners() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::unsetenv("VORN_READING_STORE");
  }

  // Dispatch returns false for an unknown name without answering. The responder is kept as a named
  // variable so it can still be rejected here; otherwise the wait for one reply would find none.
  Reply call(std::string_view name, std::string_view args) {
    testing::Replies replies;
    shell::Responder r = replies.responder();
    if (!commands().dispatch(env_, name, Payload::parse(args), r)) r.reject(command_not_found(name));
    return replies.wait(1).at(0);
  }
  // The base carries a trailing slash on purpose: the commands must cope with it. The bad-token
  // case passes the base without one.
  std::string args() const {
    return R"({"base":")" + server_.base() + R"(/","token":")" + server_.token() + R"("})";
  }
  std::size_t count(std::string_view event) {
    std::size_t n = 0;
    for (const auto& e : events_.events()) n += e.event == event;
    return n;
  }

  // Members are destroyed in reverse order: env_ goes before the runtime it points to, and the
  // folder goes last, after everything that may write into it.
  vorn::testing::TempDir dir_;
  vorn::testing::SyncServer server_;
  testing::AnswerLoop loop_;
  testing::EventLog events_;
  shell::StateRegistry registry_;
  std::unique_ptr<runtime::Runtime> runtime_;
  CommandEnv env_;
};

TEST_F(SyncCommands, SyncNowAnswersTheReportAndEmitsProgress) {
  server_.add_article(vorn::testing::server_article("s1", "https://example.com/1", "One"));
  EXPECT_EQ(call("reading_sync_now", args()),
            ok(R"({"pulled":1,"pushed":0,"skipped":false,"cancelled":false,"errors":[]})"));
  // The log is copied here, before the later calls add to it, so front and back are the first and
  // last events of this one run.
  const auto events = events_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().event, "reading://sync-progress");
  EXPECT_EQ(events.front().payload, R"({"stage":"reconcile","done":0,"total":0,"label":"读取服务器清单"})");
  EXPECT_EQ(events.back().payload, R"({"stage":"done","done":1,"total":1,"label":""})");

  // Another run under way: skipped at once.
  {
    // The lock is held across the whole call, so a command that waited for it would never answer.
    // The scope ends before the next call, which has to get past this check to reach the server.
    std::lock_guard busy(sync::SYNC_LOCK);
    EXPECT_EQ(call("reading_sync_now", args()),
              ok(R"({"pulled":0,"pushed":0,"skipped":true,"cancelled":false,"errors":[]})"));
  }
  // The run's own failure text is the rejection, as it is.
  EXPECT_EQ(call("reading_sync_now", R"({"base":")" + server_.base() + R"(","token":"nope"})"),
            rejected("服务器拒绝访问（检查 token）：HTTP status client error (401 Unauthorized) for url (" +
                     server_.base() + "/articles)"));
  EXPECT_EQ(call("reading_sync_now", R"({"token":"t"})"),
            rejected("invalid args `base` for command `reading_sync_now`: command reading_sync_now missing required key base"));
}

TEST_F(SyncCommands, CancelRaisesTheFlagAndAnswersTrue) {
  // The flag is global to the process; lowering it first proves that the command raised it.
  sync::CANCEL = false;
  EXPECT_EQ(call("reading_sync_cancel", "{}"), ok("true"));
  EXPECT_TRUE(sync::CANCEL.load());
}

TEST_F(SyncCommands, WatchStartStopAndStatus) {
  EXPECT_EQ(call("reading_sync_watch_status", "{}"), ok(R"({"state":"idle","retry_in":0,"error":null})"));
  // A base of spaces and a slash counts as no address. The refusal comes before any link event,
  // which is why the first event logged below is the connecting one.
  EXPECT_EQ(call("reading_sync_watch_start", R"({"base":" / ","token":"t"})"), rejected("需要服务器地址和 token"));
  EXPECT_EQ(count("reading://link"), 0u);

  EXPECT_EQ(call("reading_sync_watch_start", args()), ok("null"));
  EXPECT_EQ(events_.events().front().payload, R"({"state":"connecting","retry_in":0,"error":null})");
  // Start answers before the link is up, so the status is polled for up to 10 seconds. The full
  // comparison after the loop reports the last state if it never came online.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (call("reading_sync_watch_status", "{}").text.find("online") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(call("reading_sync_watch_status", "{}"), ok(R"({"state":"online","retry_in":0,"error":null})"));

  EXPECT_EQ(call("reading_sync_watch_stop", "{}"), ok("null"));
  EXPECT_EQ(call("reading_sync_watch_status", "{}"), ok(R"({"state":"idle","retry_in":0,"error":null})"));
  // Stopping with nothing running also succeeds, which the fixture's destructor relies on.
  EXPECT_EQ(call("reading_sync_watch_stop", "{}"), ok("null"));
}

class SyncCommandsWithoutStore : public SyncCommands {
 protected:
  // TEST_F default-constructs its fixture, so the storeless variant needs a class of its own to
  // pass false.
  SyncCommandsWithoutStore() : SyncCommands(false) {}
};

TEST_F(SyncCommandsWithoutStore, SyncNowDecodesFirstThenNeedsTheStore) {
  // With no store either, a numeric base is still reported as a bad argument, so decoding comes
  // first. rfind from position 0 gives 0 only when the text starts with the prefix.
  EXPECT_EQ(call("reading_sync_now", R"({"base":1,"token":"t"})").text.rfind("invalid args `base`", 0), 0u);
  EXPECT_EQ(call("reading_sync_now", args()), rejected("阅读库不可用：无法确定用户主目录"));
}

}  // namespace
}  // namespace vorn::desktop
