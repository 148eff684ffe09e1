// open_external through the real command table, with the launcher injected:
// what reaches the opener, what is refused before it, and a launcher that
// cannot start.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/external.hpp"
#include "tests/desktop/command_harness.hpp"

namespace vorn::desktop {
namespace {

using testing::AnswerLoop;
using testing::Replies;
using testing::Reply;
using testing::ok;
using testing::rejected;

// Each request goes in as JSON through call, which waits for a single reply, while a fake launcher
// records the text it receives. Tests compare both the reply and that record, so a refusal that
// still launched something would show. The last test skips the fixture and calls the URL check and
// the launch step directly.
class OpenExternal : public ::testing::Test {
 protected:
  void SetUp() override {
    opener_.launch = [this](const std::string& text) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      // Recording comes before the refusal, so a launch that fails is still listed in launched_.
      launched_.push_back(text);
      if (refuse_) return std::unexpected(std::string("No such file or directory (os error 2)"));
      return {};
    };
    env_.find_state = [this](std::type_index type) -> void* {
      return type == std::type_index(typeid(ExternalOpener)) ? &opener_ : nullptr;
    };
  }

  Reply call(std::string_view args) {
    Replies replies;
    shell::Responder r = replies.responder();
    EXPECT_TRUE(commands().dispatch(env_, "open_external", Payload::parse(args), r));
    return replies.wait(1).at(0);
  }
  std::vector<std::string> launched() {
    std::lock_guard lock(mutex_);
    return launched_;
  }

  AnswerLoop loop_;
  ExternalOpener opener_;
  CommandEnv env_;
  // Guards launched_ between the launcher and the reading test. refuse_ is written without it, so
  // set it before dispatching.
  std::mutex mutex_;
  std::vector<std::string> launched_;
  bool refuse_ = false;
};

TEST_F(OpenExternal, PassesTheTextUnchangedToTheOpener) {
  EXPECT_EQ(call(R"({"url":"https://Example.com/A%2fB/../c?q=1#Frag"})"), ok("null"));
  EXPECT_EQ(call(R"({"url":"http://example.com"})"), ok("null"));
  // Nothing is normalized: the capital E, %2f and the /../ survive, and the second link gains no
  // trailing slash.
  EXPECT_EQ(launched(), (std::vector<std::string>{"https://Example.com/A%2fB/../c?q=1#Frag", "http://example.com"}));
}

TEST_F(OpenExternal, RefusesWhatIsNotAWebLinkAndOpensNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"url":"HTTPS://example.com/"})", "只能打开 http/https 链接"},
      {R"({"url":"file:///etc/passwd"})", "只能打开 http/https 链接"},
      {R"({"url":"mailto:a@b.c"})", "只能打开 http/https 链接"},
      {R"({"url":" https://example.com/"})", "只能打开 http/https 链接"},
      {R"({"url":"javascript:void0"})", "只能打开 http/https 链接"},
      {R"({"url":"https://"})", "链接无效：empty host"},
      {R"({"url":"https://exa mple.com/"})", "链接无效：contains a space or control character"},
      {R"({"url":"https://example.com/a\tb"})", "链接无效：contains a space or control character"},
      {R"({"url":"https://example.com/\n--help"})", "链接无效：contains a space or control character"},
      {R"({"url":"https://example.com/ "})", "链接无效：contains a space or control character"},
      {R"({"url":"https://[::1/"})", "链接无效：invalid IPv6 address"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(call(args), rejected(message)) << args;
  EXPECT_TRUE(launched().empty());
  EXPECT_EQ(call(R"({})"), rejected("invalid args `url` for command `open_external`: command open_external missing required key url"));
}

TEST_F(OpenExternal, ReportsAnOpenerThatCannotStart) {
  refuse_ = true;
  EXPECT_EQ(call(R"({"url":"https://example.com/"})"),
            rejected("无法打开浏览器：No such file or directory (os error 2)"));
}

TEST(CheckHttpUrl, ReturnsTheParsedUrl) {
  auto parsed = check_http_url("https://Example.COM:443/x");
  ASSERT_TRUE(parsed.has_value());
  // Unlike the text handed to the opener, the parsed form has a lowercase host and drops 443, the
  // default https port.
  EXPECT_EQ(parsed->serialize(), "https://example.com/x");
  auto launcher_missing = open_in_browser("https://example.com/", [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Permission denied (os error 13)"));
  });
  EXPECT_EQ(launcher_missing.error(), "无法打开浏览器：Permission denied (os error 13)");
}

}  // namespace
}  // namespace vorn::desktop
