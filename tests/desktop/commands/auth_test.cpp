// The sign-in commands through the real command table: the status, a browser
// sign-in whose "browser" follows the loopback account service's redirect,
// refresh and unbind, each announced with auth://changed before the answer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>

#include "core/auth/state.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/external.hpp"
#include "desktop/reading/state.hpp"
#include "tests/desktop/command_harness.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

using testing::AnswerLoop;
using testing::EventLog;
using testing::Replies;
using testing::Reply;
using testing::ok;
using testing::rejected;

// Members are destroyed in reverse order, so the account state goes before the loopback service
// and the temporary directory it was built on. The secret store is in memory, which keeps the
// machine's own key store out of the test.
class AuthCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auth::AuthSettings settings;
    settings.service_base = service_.base();
    state_ = std::make_shared<auth::AuthState>(dir_.path(), std::make_shared<auth::MemorySecretStore>(), settings);
    // The browser: opens the login page and follows the redirect.
    opener_.launch = [this](const std::string& url) -> std::expected<void, std::string> {
      std::thread([base = service_.base(), path = url.substr(service_.base().size())] {
        httplib::Client browser(base);
        // httplib does not follow redirects by default. Without this the request would stop at the
        // service's redirect and the sign-in would never complete.
        browser.set_follow_location(true);
        (void)browser.Get(path);
      }).detach();
      return {};
    };
    // The environment receives plain pointers to objects the fixture owns. A type other than these
    // two gets null.
    env_.find_state = [this](std::type_index type) -> void* {
      if (type == std::type_index(typeid(auth::AuthState))) return state_.get();
      if (type == std::type_index(typeid(ExternalOpener))) return &opener_;
      return nullptr;
    };
    env_.app = events_.link();
  }

  // Each call has its own Replies, so the first entry belongs to this command. Dispatch must
  // report that it knew the name; otherwise the expectation fails.
  Reply call(std::string_view name) {
    Replies replies;
    shell::Responder r = replies.responder();
    EXPECT_TRUE(commands().dispatch(env_, name, Payload::parse("{}"), r));
    return replies.wait(1).at(0);
  }

  // Polls up to 400 times at 50 ms, about 20 seconds, and returns whatever has arrived. It does
  // not fail on a timeout, so callers must check the size themselves.
  std::vector<testing::Emitted> wait_events(std::size_t n) {
    for (int i = 0; i < 400 && events_.events().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return events_.events();
  }

  AnswerLoop loop_;
  vorn::testing::TempDir dir_;
  vorn::testing::AccountService service_;
  std::shared_ptr<auth::AuthState> state_;
  ExternalOpener opener_;
  EventLog events_;
  CommandEnv env_;
};

TEST_F(AuthCommands, SignedOutStatusRefreshAndUnbind) {
  const std::string signed_out =
      R"({"signed_in":false,"sub":null,"device_name":null,"bound_at":null,"token_expires_at":null,"pending":false,)"
      R"("proxy_base":"https://account.pemtor.com/img?url=","proxy_enabled":false,"error":null})";
  EXPECT_EQ(call("auth_status"), ok(signed_out));

  // A refused refresh is still announced, and the event carries the same error text as the
  // rejection.
  EXPECT_EQ(call("auth_refresh"), rejected("尚未登录"));
  auto events = events_.events();
  ASSERT_EQ(events.size(), 1u) << "the event goes out before the answer";
  EXPECT_EQ(events[0].event, "auth://changed");
  EXPECT_NE(events[0].payload.find(R"("error":"尚未登录")"), std::string::npos);

  // Unbinding while signed out is not an error, and it adds a second event to the one from the
  // refresh.
  Reply unbound = call("auth_unbind");
  EXPECT_TRUE(unbound.ok);
  EXPECT_NE(unbound.text.find(R"("signed_in":false)"), std::string::npos);
  EXPECT_EQ(events_.events().size(), 2u);
}

TEST_F(AuthCommands, SignInRefreshAndUnbindThroughTheBrowser) {
  Reply started = call("auth_start_login");
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_NE(started.text.find(R"("pending":true)"), std::string::npos);
  Reply again = call("auth_start_login");
  // Unless the browser was quicker, a second sign-in is refused while one waits.
  if (!again.ok) {
    EXPECT_EQ(again, rejected("登录已在进行中，请先完成浏览器里的登录"));
  }

  auto events = wait_events(1);
  // A lower bound, because a second start that was accepted may bring events of its own.
  ASSERT_GE(events.size(), 1u);
  EXPECT_NE(events.back().payload.find(R"("signed_in":true,"sub":"user-1")"), std::string::npos)
      << events.back().payload;

  Reply refreshed = call("auth_refresh");
  ASSERT_TRUE(refreshed.ok) << refreshed.text;
  EXPECT_EQ(service_.verified_refreshes(), 1);
  EXPECT_NE(refreshed.text.find(R"("proxy_enabled":true)"), std::string::npos);

  Reply unbound = call("auth_unbind");
  ASSERT_TRUE(unbound.ok) << unbound.text;
  EXPECT_NE(unbound.text.find(R"("signed_in":false)"), std::string::npos);
  EXPECT_EQ(service_.bound_key(), "");
  // Unbinding must also remove the local record, not just change the reported status.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "auth.json"));
}

TEST_F(AuthCommands, TheReadingStoreTakesTheSignedInProxyUnlessTheCommandBringsItsOwn) {
  reading::ReadingState reading(reading::ReadingStore(dir_ / "reading"));
  // Signed out: the store keeps its own (empty) profile.
  EXPECT_EQ(reading.store_with_proxy(std::nullopt, std::nullopt, state_.get())->image_proxy().base, "");

  ASSERT_TRUE(call("auth_start_login").ok);
  // The start command answers while the sign-in is still pending, so the proxy can only be checked
  // after the event.
  ASSERT_GE(wait_events(1).size(), 1u);
  // A base of blanks counts as not given, so the signed-in account's proxy is used.
  auto signed_in = reading.store_with_proxy(std::string("  "), std::nullopt, state_.get());
  ASSERT_TRUE(signed_in.has_value());
  const reading::ImageProxy& proxy = signed_in->image_proxy();
  EXPECT_EQ(proxy.base, "https://account.pemtor.com/img?url=");
  EXPECT_FALSE(proxy.token.empty());
  EXPECT_TRUE(proxy.signed_);
  // Must stop the test when there is no signer, since the next line dereferences it.
  ASSERT_TRUE(proxy.signer);
  EXPECT_TRUE((*proxy.signer)("GET\n/img?url=example.com/a.png"));

  // With a base of its own the command gets neither the account's signer nor the signed flag,
  // although the account is still signed in.
  auto own = reading.store_with_proxy(std::string("https://own.example/p?u="), std::string("t"), state_.get());
  EXPECT_EQ(own->image_proxy().base, "https://own.example/p?u=");
  EXPECT_FALSE(own->image_proxy().signer);
  EXPECT_FALSE(own->image_proxy().signed_);
}

}  // namespace
}  // namespace vorn::desktop
