// Sign-in against a loopback account service: the account file, the status,
// the browser callback through a raw socket, activation and its refusals,
// the signed token refresh, unbind, and the refresh timer's schedule.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/login.hpp"
#include "core/auth/refresh.hpp"
#include "core/auth/state.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/temp_dir.hpp"

// Designated initialisers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn::auth {
namespace {

using testing::AccountService;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// The clock starts at a fixed time, so expiry limits can be tested to the second.
constexpr std::int64_t kNow = 1'700'000'000;

// The whole answer to one raw request (the connection is closed by the listener).
std::string send_raw(int port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // After 20 seconds without data `recv` fails and the loop below ends, so a silent listener makes
  // the test fail instead of hanging it.
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// A client that sends its request to the listener one byte at a time, a
// pause apart, and then waits, until the listener closes or resets the
// connection or the test ends; it keeps what the listener answered.
class Trickle {
 public:
  Trickle(int port, std::string request, std::chrono::milliseconds every) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The first byte goes out at once, so that a connection made after this
    // one is queued behind it.
    (void)::send(fd_, request.data(), 1, MSG_NOSIGNAL);
    // The thread owns the request by moving it into the lambda. It starts in the constructor's
    // body, when all members it uses have been initialised.
    thread_ = std::thread([this, request = std::move(request), every] {
      // `i` goes on growing after the last byte. From then on the send is skipped and the loop
      // only watches for the listener's end of the connection.
      for (std::size_t i = 1; !stop_ && !ended(); ++i) {
        if (i < request.size() && ::send(fd_, request.data() + i, 1, MSG_NOSIGNAL) != 1) break;
        // The pause is split into 10 ms steps, with a look at the socket in each, so an answer or
        // a close is noticed soon. `stop_` is read only between bytes, so the destructor may wait
        // for about one full pause.
        for (auto slept = std::chrono::milliseconds(0); slept < every && !ended(); slept += kStep) {
          std::this_thread::sleep_for(kStep);
        }
      }
    });
  }
  // The order matters: the thread is told to stop and joined before the descriptor is closed.
  // Closing it first could let the thread work on a descriptor number that has been reused.
  ~Trickle() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The thread holds `this`, so the object must stay where it was made. Deleting the copies also
  // keeps the compiler from generating moves.
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;

  // The listener closed or reset the connection.
  bool cut() {
    std::lock_guard lock(mutex_);
    return cut_;
  }
  // What it answered before that.
  std::string answer() {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  static constexpr std::chrono::milliseconds kStep{10};

  // One look at the socket without blocking. It appends what has arrived and returns true once the
  // connection is over. An answer followed by a close takes two looks: the first gets the bytes,
  // the next gets 0.
  bool ended() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    // `errno` is saved before the lock is taken, since a later library call may overwrite it.
    const int code = errno;
    std::lock_guard lock(mutex_);
    if (n > 0) answer_.append(buffer, static_cast<std::size_t>(n));
    // 0 is an orderly close. EAGAIN or EWOULDBLOCK just means that nothing has arrived yet;
    // another error, such as a reset, counts as the end.
    if (n == 0 || (n < 0 && code != EAGAIN && code != EWOULDBLOCK)) cut_ = true;
    return cut_;
  }

  int fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Guards `cut_` and `answer_`, which the sending thread writes and the test reads.
  std::mutex mutex_;
  bool cut_ = false;
  std::string answer_;
};

// Checks the condition every 10 ms for up to 20 seconds. It returns true as soon as the condition
// holds, without sleeping if it holds at the first check, and false when the time runs out.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs the sign-in code against a temporary folder, a loopback account service, a key store in
// memory and a clock the test can move. The host's two callbacks record status events and opened
// URLs. `start()` reads the port and state from the recorded URL, and `sign_in()` plays the
// browser's part and waits for the resulting event.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override { rebuild(); }

  // A state over the folder as a new run would build it.
  void rebuild() {
    AuthSettings settings;
    settings.service_base = service_.base();
    settings.proxy_base = "https://proxy.example/img?url=";
    // The clock is read through the fixture at each call, so storing to `now_` moves the time of a
    // state already built.
    settings.now = [this] { return now_.load(); };
    // Both waits are copied here. A test that changes `login_wait_` or `callback_wait_` has to
    // call `rebuild()` afterwards for the change to count.
    settings.login_wait = login_wait_;
    settings.callback_wait = callback_wait_;
    state_ = std::make_shared<AuthState>(dir_.path(), store_, settings);
    host_.state = state_;
    // Events can come from the thread that serves the callback, so the list is changed under the
    // mutex and waiting tests are woken.
    host_.changed = [this](const AuthStatus& s) {
      std::lock_guard lock(mutex_);
      events_.push_back(s);
      cv_.notify_all();
    };
    host_.open_browser = [this](const std::string& url) -> Outcome<void> {
      std::lock_guard lock(mutex_);
      // The URL is recorded even when the browser is set to refuse.
      opened_.push_back(url);
      if (refuse_browser_) return std::unexpected(std::string("无法打开浏览器：No such file or directory (os error 2)"));
      return {};
    };
  }

  std::uint64_t generation_now() { return state_->lock()->generation; }

  // Returns all events seen so far once there are at least `n`, or after 20 seconds with fewer, so
  // callers check the size. `wait_events(0)` does not wait and serves as a snapshot.
  std::vector<AuthStatus> wait_events(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= n; });
    return events_;
  }

  // Starts a sign-in; the port and state the browser was sent with.
  std::pair<int, std::string> start() {
    // `start_login` runs before the mutex is taken, because `open_browser` locks the same
    // non-recursive mutex. Holding it across the call would deadlock.
    auto started = start_login(host_);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    std::lock_guard lock(mutex_);
    std::smatch m;
    // The state is 32 characters of the URL-safe alphabet. The closing `$` makes sure that nothing
    // follows it in the URL.
    static const std::regex pattern(R"(/auth/login\?client=loopback&port=(\d+)&state=([A-Za-z0-9_-]{32})$)");
    EXPECT_TRUE(std::regex_search(opened_.back(), m, pattern)) << opened_.back();
    return {std::stoi(m[1]), m[2]};
  }

  // Signs in through the callback and waits for the outcome.
  void sign_in() {
    // Counting from the events already seen lets a test sign in more than once.
    const std::size_t before = wait_events(0).size();
    auto [port, state] = start();
    std::string reply = send_raw(port, fmt::format("GET /auth?ticket=T1&state={} HTTP/1.1\r\nHost: x\r\n\r\n", state));
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    // The success page can reach the browser before the activation has finished, so the result is
    // read only after its event has arrived.
    ASSERT_EQ(wait_events(before + 1).size(), before + 1);
    ASSERT_TRUE(state_->status().signed_in) << state_->status().error.value_or("");
  }

  TempDir dir_;
  AccountService service_;
  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
  std::atomic<std::int64_t> now_{kNow};
  // Generous by default, so that a slow machine does not end a sign-in early. Tests about the
  // limits shorten them.
  std::chrono::milliseconds login_wait_ = std::chrono::seconds(20);
  std::chrono::milliseconds callback_wait_ = std::chrono::seconds(10);
  std::shared_ptr<AuthState> state_;
  AuthHost host_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<AuthStatus> events_;
  std::vector<std::string> opened_;
  bool refuse_browser_ = false;
};

// ---- The account file and the status -----------------------------------------------------------

TEST(AccountFile, IsPrettyWithoutAFinalLineFeedAndReadsStrictly) {
  Account a{"user-1", "PK", "Linux · box", 1767323045};
  EXPECT_EQ(account_json(a),
            "{\n  \"sub\": \"user-1\",\n  \"public_key\": \"PK\",\n  \"device_name\": \"Linux · box\",\n  "
            "\"bound_at\": 1767323045\n}");
  EXPECT_EQ(parse_account(account_json(a)).value(), a);
  // Outer white space and unknown fields are accepted, and a missing `bound_at` reads as 0.
  EXPECT_EQ(parse_account(R"( {"sub":"s","public_key":"p","device_name":"d","extra":[1]} )").value(),
            (Account{"s", "p", "d", 0}));
  // In turn: a missing field, text after the object, a repeated name, a string where a number
  // belongs, and an empty file.
  for (const char* bad : {
           R"({"sub":"s","public_key":"p"})",
           R"({"sub":"s","public_key":"p","device_name":"d"} x)",
           R"({"sub":"s","sub":"t","public_key":"p","device_name":"d"})",
           R"({"sub":"s","public_key":"p","device_name":"d","bound_at":"1"})",
           "",
       }) {
    EXPECT_FALSE(parse_account(bad).has_value()) << bad;
  }
}

TEST_F(SignIn, AMalformedAccountFileMeansSignedOutAndStaysUntouched) {
  write_file(dir_ / "auth.json", R"({"sub":"s","public_key":"p"})");
  rebuild();
  AuthStatus s = state_->status();
  EXPECT_EQ(status_json(s),
            R"({"signed_in":false,"sub":null,"device_name":null,"bound_at":null,"token_expires_at":null,)"
            R"("pending":false,"proxy_base":"https://proxy.example/img?url=","proxy_enabled":false,"error":null})");
  // The folder's file keeps its exact bytes: reading a malformed account neither repairs nor
  // deletes it.
  EXPECT_EQ(read_file(dir_ / "auth.json"), R"({"sub":"s","public_key":"p"})");
}

TEST_F(SignIn, TheProxyProfileNeedsMoreThanThreeHundredSecondsLeft) {
  write_file(dir_ / "auth.json", account_json({"user-1", "PK", "dev", 5}));
  rebuild();
  AuthStatus fresh = state_->status();
  EXPECT_TRUE(fresh.signed_in);
  // The account survives a restart but the token does not come from its file, so a new state is
  // signed in with expiry 0 and no proxy.
  EXPECT_EQ(fresh.token_expires_at, 0);
  EXPECT_FALSE(fresh.proxy_enabled);
  EXPECT_FALSE(state_->proxy_config());

  // The proxy profile carries a signer, which needs the device key, so the key is made before the
  // token is set.
  ASSERT_TRUE(ensure_device_key(state_->keyring()).has_value());
  {
    auto f = state_->lock();
    f->token = "tok";
    // The limit is strict: with 300 seconds left the proxy is off, with 301 it is on.
    f->expires_at = kNow + 300;
  }
  EXPECT_FALSE(state_->status().proxy_enabled);
  EXPECT_FALSE(state_->proxy_config());
  state_->lock()->expires_at = kNow + 301;
  EXPECT_TRUE(state_->status().proxy_enabled);
  auto proxy = state_->proxy_config();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->base, "https://proxy.example/img?url=");
  EXPECT_EQ(proxy->token, "tok");
  EXPECT_TRUE(proxy->signed_);
  ASSERT_TRUE(proxy->signer);
  EXPECT_TRUE((*proxy->signer)("GET\n/img?url=a/b"));
}

TEST_F(SignIn, SavingTheAccountIsAtomicAndAStaleTempFileDoesNotBlockIt) {
  // The leftover carries this process's id, as it could if the id were reused after a crash. The
  // save has to succeed despite it.
  write_file(dir_ / fmt::format("auth.json.{}-0.tmp", ::getpid()), "left by a crash");
  Account a{"user-1", "PK", "dev", 7};
  ASSERT_TRUE(save_account(*state_, a).has_value());
  EXPECT_EQ(read_file(dir_ / "auth.json"), account_json(a));
  EXPECT_TRUE(state_->status().signed_in);

  // A folder that cannot be made: the account in memory stays as it was.
  AuthState blocked(dir_ / "auth.json" / "sub", store_);
  // `auth.json` is a regular file by now, so no folder can be made beneath it. The save fails
  // before the account in memory is replaced.
  auto saved = save_account(blocked, {"other", "PK", "dev", 1});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("创建目录失败：")) << saved.error();
  EXPECT_FALSE(blocked.status().signed_in);
}

// ---- The browser callback ---------------------------------------------------------------------

TEST_F(SignIn, TheCallbackIsCheckedInOrderAndEachRefusalEndsTheSignIn) {
  struct Case {
    std::string line;  // {S} stands for the right state
    std::string title;
    std::string message;  // recorded as the error
    std::string page_message;
  };
  // A case can break more than one rule, and the message shows which check comes first.
  // "/login?ticket=T" has the wrong path and no state, and is refused for its path. In the last
  // case the page and the recorded error have different texts, hence the two fields.
  const Case cases[] = {
      {"POST /auth?ticket=T&state={S} HTTP/1.1", "登录回跳无效", "回跳请求方法不对", "回跳请求方法不对"},
      {"GET /auth HTTP/1.1", "登录回跳无效", "回跳地址缺少票据", "回跳地址缺少票据"},
      {"GET /login?ticket=T HTTP/1.1", "登录回跳无效", "回跳路径不对", "回跳路径不对"},
      {"GET /auth?state={S} HTTP/1.1", "登录回跳无效", "回跳缺少票据", "回跳缺少票据"},
      {"GET /auth?ticket=&state={S} HTTP/1.1", "登录回跳无效", "回跳票据为空", "回跳票据为空"},
      {"GET /auth?ticket=T&state=other HTTP/1.1", "登录状态不匹配", "登录回跳校验失败（state 不匹配），请重试",
       "请回到应用重新发起登录。"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    // A refusal ends the sign-in, so each case starts a new one with its own port and state.
    auto [port, state] = start();
    std::string line = std::regex_replace(c.line, std::regex(R"(\{S\})"), state);
    std::string reply = send_raw(port, line + "\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply, callback_reply("400 Bad Request", callback_page(false, c.title, c.page_message))) << c.line;
    auto events = wait_events(++seen);
    ASSERT_EQ(events.size(), seen);
    EXPECT_EQ(events.back().error, c.message);
    EXPECT_FALSE(events.back().pending);
    EXPECT_FALSE(events.back().signed_in);
  }
  // None of the refused callbacks got as far as the account service.
  EXPECT_TRUE(service_.bodies("/v1/activate").empty());
}

TEST_F(SignIn, ASpeculativeEmptyConnectionIsAnsweredAndTheRealCallbackActivates) {
  auto [port, state] = start();
  EXPECT_TRUE(state_->status().pending);
  // A second sign-in while this one waits changes nothing.
  EXPECT_EQ(start_login(host_), std::unexpected(std::string("登录已在进行中，请先完成浏览器里的登录")));
  EXPECT_TRUE(state_->status().pending);

  // Browsers may open a connection and send nothing. It gets a 400, but unlike a wrong request it
  // does not end the sign-in.
  EXPECT_TRUE(send_raw(port, "").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(state_->status().pending) << "the listener keeps waiting";
  // The ticket tests both decodings: "%2B" becomes "+" and a bare "+" becomes a space, so
  // "a%2Bb+c" arrives as "a+b c".
  std::string reply = send_raw(port, fmt::format("GET /auth?ticket=a%2Bb+c&state={} HTTP/1.1\r\n\r\n", state));
  const std::string page =
      "<!doctype html><html lang=\"zh\"><meta charset=\"utf-8\"><title>登录成功 · Orlix</title>"
      "<body style=\"margin:0;display:grid;place-items:center;height:100vh;font:16px/1.5 "
      "-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;background:#faf9f6;color:#1c1b19\">"
      "<main style=\"text-align:center;padding:32px\"><div style=\"font-size:40px;color:#b8860b\">●</div>"
      "<h1 style=\"font-size:20px;margin:12px 0\">登录成功</h1>"
      "<p style=\"color:#6b6a66;max-width:28em\">可以关闭这个页面，回到 Orlix 继续。</p></main></body></html>";
  // The length is counted in bytes. The page holds Chinese text in UTF-8, so a count of characters
  // would be too small.
  EXPECT_EQ(reply, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                               "Connection: close\r\nCache-Control: no-store\r\n\r\n{}",
                               page.size(), page));
  auto events = wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  const AuthStatus& s = events[0];
  EXPECT_TRUE(s.signed_in);
  EXPECT_EQ(s.sub, "user-1");
  EXPECT_EQ(s.bound_at, 1767323045);
  // This expiry is far beyond the fixture's clock, so the proxy is enabled as soon as the sign-in
  // ends.
  EXPECT_EQ(s.token_expires_at, 4'000'000'000);
  EXPECT_TRUE(s.proxy_enabled);
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.error, std::nullopt);

  // The activation carried the decoded ticket, the local name and the key.
  auto sent = service_.bodies("/v1/activate");
  ASSERT_EQ(sent.size(), 1u);
  // Doubled braces are literal ones in a format string. The whole body is compared, so the order
  // of its fields matters as well.
  EXPECT_EQ(sent[0], fmt::format(R"({{"deviceName":"{}","publicKey":"{}","ticket":"a+b c"}})", device_name(),
                                 service_.bound_key()));
  Account kept = parse_account(read_file(dir_ / "auth.json")).value();
  EXPECT_EQ(kept, (Account{"user-1", service_.bound_key(), device_name(), 1767323045}));
  // The port is closed once the callback is served.
  ::usleep(200'000);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The refused connection shows that the listening socket is gone; the short sleep above gives
  // the listener time to close it.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST_F(SignIn, AConnectionThatTricklesItsRequestIsCutOffAndTheRealCallbackStillSignsIn) {
  // The wait for one connection is cut to 300 ms, while the sign-in as a whole keeps its 20
  // seconds. The slow client can therefore be dropped with plenty of time left for the real one.
  callback_wait_ = std::chrono::milliseconds(300);
  rebuild();
  auto [port, state] = start();
  // Half a request line, then a byte every 100 ms for minutes.
  Trickle slow(port, "GET /auth?" + std::string(2000, 'a'), std::chrono::milliseconds(100));
  // This request is queued behind the slow one, which would need about 200 seconds for its 2010
  // bytes. It is answered only because the listener gives up on the first connection.
  std::string reply = send_raw(port, fmt::format("GET /auth?ticket=T&state={} HTTP/1.1\r\n\r\n", state));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  ASSERT_TRUE(eventually([&] { return slow.cut(); }));
  EXPECT_EQ(slow.answer(), callback_reply("400 Bad Request", callback_page(false, "登录回跳无效", "空的回跳请求")));
  auto events = wait_events(1);
  // One event in all: cutting off the slow connection reports nothing and leaves the sign-in
  // pending.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].signed_in) << events[0].error.value_or("");
}

TEST_F(SignIn, NoCallbackIsTakenOnceTheSignInWaitHasEnded) {
  // Only the sign-in's own end can cut a connection short here.
  login_wait_ = std::chrono::seconds(1);
  callback_wait_ = std::chrono::seconds(60);
  rebuild();
  const std::string timed_out = "等待浏览器登录超时，请重试";
  const std::string refused = callback_reply("400 Bad Request", callback_page(false, "登录回跳无效", timed_out));
  std::size_t seen = 0;

  // The callback itself trickles in and would be whole only after the end.
  {
    auto [port, state] = start();
    // The request is 70 bytes long, so at ten bytes a second it needs about seven seconds, and the
    // sign-in ends after one. A correct ticket and state do not help once the time is up.
    Trickle late(port, fmt::format("GET /auth?ticket=T&state={} HTTP/1.1\r\n\r\n", state),
                 std::chrono::milliseconds(100));
    auto events = wait_events(++seen);
    ASSERT_EQ(events.size(), seen);
    EXPECT_EQ(events.back().error, timed_out);
    EXPECT_FALSE(events.back().signed_in);
    ASSERT_TRUE(eventually([&] { return late.cut(); }));
    EXPECT_EQ(late.answer(), refused);
  }
  // A whole callback waits behind a connection that holds the listener past
  // the end (its line would be whole after five seconds).
  {
    auto [port, state] = start();
    Trickle junk(port, "GET /" + std::string(50, 'a') + "\r\n", std::chrono::milliseconds(100));
    std::string reply = send_raw(port, fmt::format("GET /auth?ticket=T&state={} HTTP/1.1\r\n\r\n", state));
    // The two connections end differently. The one being read gets the timeout page, while the one
    // still in the queue is closed without a reply.
    EXPECT_EQ(reply, "") << "the queued callback is never served";
    auto events = wait_events(++seen);
    ASSERT_EQ(events.size(), seen);
    EXPECT_EQ(events.back().error, timed_out);
    EXPECT_FALSE(state_->status().signed_in);
    EXPECT_FALSE(state_->status().pending);
    ASSERT_TRUE(eventually([&] { return junk.cut(); }));
    EXPECT_EQ(junk.answer(), refused);
  }
  // Neither late callback led to an activation.
  EXPECT_TRUE(service_.bodies("/v1/activate").empty());
}

TEST_F(SignIn, ABrowserThatCannotOpenEndsTheStartAndAFreshStartIsAllowed) {
  refuse_browser_ = true;
  auto started = start_login(host_);
  EXPECT_EQ(started, std::unexpected(std::string("无法打开浏览器：No such file or directory (os error 2)")));
  // A failed start has to clear `pending`, or the next attempt would be refused as already in
  // progress.
  EXPECT_FALSE(state_->status().pending);
  refuse_browser_ = false;
  // The newer sign-in is not ended by the older listener.
  sign_in();
}

TEST_F(SignIn, ActivationRefusalsAreWordedForTheUser) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // The cases show which text wins. A 5xx status has its own wording. The codes "not_signed_in"
  // and "no_binding" have fixed sentences, even when the service sends a message. Otherwise the
  // service's message is used, then its code if the message is empty, then the bare HTTP status. A
  // 200 without a token or account id is a failure too.
  const Case cases[] = {
      {503, "", "授权服务暂时不可用（HTTP 503）"},
      {401, R"({"error":"not_signed_in"})", "登录状态已失效，请重新登录。"},
      {403, R"({"error":"no_binding","message":"x"})", "这个账号目前没有绑定设备。"},
      {400, R"({"error":"bad_ticket","message":""})", "授权失败（bad_ticket）"},
      {400, R"({"error":"bad_ticket","message":"票据已过期"})", "票据已过期"},
      {400, "<html>", "授权服务返回 HTTP 400"},
      {200, R"({"expiresAt":5})", "激活响应缺少令牌"},
      {200, R"({"token":"t","device":null})", "激活响应缺少账号标识"},
      {200, R"({"token":"t","device":{"deviceName":"d"}})", "激活响应缺少账号标识"},
  };
  for (const Case& c : cases) {
    service_.answer("/v1/activate", {c.status, c.body});
    std::uint64_t generation = 0;
    {
      // `activate` is called directly here, so the test sets `pending` itself and passes the
      // current generation. The block releases the lock before the call.
      auto f = state_->lock();
      f->pending = true;
      generation = f->generation;
    }
    activate(host_, "T", generation);
    AuthStatus s = state_->status();
    EXPECT_EQ(s.error, c.message) << c.status << " " << c.body;
    EXPECT_FALSE(s.pending);
    EXPECT_FALSE(s.signed_in);
  }
  // A repeated name makes the whole answer unreadable, so neither of the two tokens is taken.
  service_.answer("/v1/activate", {200, R"({"token":"t","token":"u"})"});
  activate(host_, "T", generation_now());
  EXPECT_TRUE(state_->status().error->starts_with("激活响应无法解析：")) << *state_->status().error;
}

TEST_F(SignIn, ActivationWithoutBindingTimeOrNameTakesTheLocalOnes) {
  // The binding time is absent and the name is empty, and both are filled in locally. The expiry
  // of 9 is long past, which does not stop the sign-in.
  service_.answer("/v1/activate", {200, R"({"token":"t","expiresAt":9,"device":{"sub":"s","deviceName":""}})"});
  activate(host_, "T", generation_now());
  AuthStatus s = state_->status();
  EXPECT_TRUE(s.signed_in);
  EXPECT_EQ(s.bound_at, kNow);
  EXPECT_EQ(s.device_name, device_name());
}

TEST_F(SignIn, AFailedSaveAfterActivationKeepsNoToken) {
  AuthSettings settings = state_->settings();
  // The state's folder lies beneath `auth.json`, which becomes a regular file on the next line, so
  // saving the account must fail. The host is pointed at this state before the activation.
  state_ = std::make_shared<AuthState>(dir_ / "auth.json" / "x", store_, settings);
  write_file(dir_ / "auth.json", "not a folder");
  host_.state = state_;
  activate(host_, "T", 0);
  AuthStatus s = state_->status();
  EXPECT_FALSE(s.signed_in);
  EXPECT_TRUE(s.error->starts_with("创建目录失败：")) << *s.error;
  // The service did hand out a token, but it is not kept without a saved account. Memory and disk
  // thus agree that nobody is signed in.
  EXPECT_FALSE(state_->lock()->token.has_value());
  EXPECT_FALSE(state_->proxy_config());
}

// ---- Refresh and unbind -------------------------------------------------------------------------

TEST_F(SignIn, RefreshSignsItsRequestAndKeepsTheOldTokenOnFailure) {
  // A refresh without an account fails, yet it still sends a status event that carries the error.
  EXPECT_EQ(refresh_and_report(host_), std::unexpected(std::string("尚未登录")));
  ASSERT_EQ(wait_events(1).back().error, "尚未登录");

  sign_in();
  // The token is copied out, because the refresh below replaces the one in the state.
  const std::string first = *state_->lock()->token;
  // Moving the clock by ten seconds shows that the timestamp is read for the request and not kept
  // from the sign-in.
  now_ = kNow + 10;
  auto refreshed = refresh_and_report(host_);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_EQ(service_.verified_refreshes(), 1);
  const std::string second = *state_->lock()->token;
  EXPECT_NE(second, first);
  // The request carries the timestamp of the clock and a 24-character nonce.
  std::string body = service_.bodies("/v1/refresh").back();
  EXPECT_NE(body.find(fmt::format("\"timestamp\":{}", kNow + 10)), std::string::npos) << body;
  EXPECT_TRUE(std::regex_search(body, std::regex(R"("nonce":"[A-Za-z0-9_-]{24}")"))) << body;

  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {200, R"({"token":"","expiresAt":1})", "刷新响应缺少令牌"},
      {500, "", "授权服务暂时不可用（HTTP 500）"},
      {401, R"({"error":"not_signed_in"})", "登录状态已失效，请重新登录。"},
  };
  for (const Case& c : cases) {
    service_.answer("/v1/refresh", {c.status, c.body});
    EXPECT_EQ(refresh_and_report(host_), std::unexpected(c.message));
    // Whatever the failure, the earlier token stays in use and only the error changes.
    EXPECT_EQ(*state_->lock()->token, second);
    EXPECT_EQ(state_->status().error, c.message);
  }
  // An answer without an expiry still counts as a success. It is recorded as 0, which leaves no
  // time on the token and turns the proxy off.
  service_.answer("/v1/refresh", {200, R"({"token":"no-expiry"})"});
  ASSERT_TRUE(refresh_and_report(host_).has_value());
  EXPECT_EQ(state_->status().token_expires_at, 0);
  EXPECT_FALSE(state_->status().proxy_enabled);
}

TEST_F(SignIn, RefreshWithoutTheDeviceKeyAsksForANewBinding) {
  // The account file is written by hand and the store is empty, so the state is signed in without
  // a key. Refreshing reports this instead of making a new key, which would not be the one bound
  // to the account.
  write_file(dir_ / "auth.json", account_json({"user-1", "PK", "dev", 5}));
  rebuild();
  EXPECT_EQ(refresh_and_report(host_), std::unexpected(std::string("设备私钥不在本机（请解绑后重新登录）")));
}

TEST_F(SignIn, UnbindForgetsEverythingOnTwoHundredAndFourOhFour) {
  // A 404 means that the service has no binding any more, which is the state unbinding aims for,
  // so the local data goes as well. The second round signs in again from an empty store and cache.
  for (int status : {200, 404}) {
    sign_in();
    if (status == 404) service_.answer("/v1/unbind", {404, R"({"error":"no_binding"})"});
    auto done = unbind_and_report(host_);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_FALSE(done->signed_in);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "auth.json"));
    EXPECT_FALSE(state_->lock()->token.has_value());
    EXPECT_EQ(store_->text(), std::nullopt);
    EXPECT_FALSE(*state_->keyring().lock_cache());
    // Drops the 404 set for this path, so that it does not affect later requests.
    service_.reset("/v1/unbind");
  }
  // Signed out: no request, the status is sent all the same.
  const std::size_t requests = service_.bodies("/v1/unbind").size();
  // Both counts are taken first: the call must add no request but exactly one event.
  const std::size_t events = wait_events(0).size();
  EXPECT_TRUE(unbind_and_report(host_).has_value());
  EXPECT_EQ(service_.bodies("/v1/unbind").size(), requests);
  EXPECT_EQ(wait_events(events + 1).size(), events + 1);
}

TEST_F(SignIn, UnbindRefusedKeepsTheAccount) {
  sign_in();
  service_.answer("/v1/unbind", {500, ""});
  // A refusal leaves the account, its file and the key in place, so the user can try to unbind
  // again.
  EXPECT_EQ(unbind_and_report(host_), std::unexpected(std::string("授权服务暂时不可用（HTTP 500）")));
  EXPECT_TRUE(state_->status().signed_in);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "auth.json"));
  EXPECT_TRUE(store_->text().has_value());
}

TEST_F(SignIn, AnAnswerOverOneMebibyteFailsItsCallAndChangesNothing) {
  // Valid answers followed by spaces (JSON allows them), sent without a length.
  const std::string too_large = "授权服务响应过大（超过 1 MiB）";
  // 1 << 20 is 1,048,576 bytes.
  constexpr std::size_t kCap = std::size_t{1} << 20;
  const std::string activation =
      R"({"token":"big","expiresAt":4000000000,"device":{"sub":"user-1","deviceName":"d","boundAt":null}})";
  // The padding alone fills the cap, so the body before it puts the answer over. The JSON itself
  // is valid, which leaves the size as the reason for the failure.
  service_.answer("/v1/activate", {.status = 200, .body = activation, .padding = kCap});
  activate(host_, "T", generation_now());
  EXPECT_EQ(state_->status().error, too_large);
  EXPECT_FALSE(state_->status().signed_in);
  EXPECT_FALSE(state_->lock()->token.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "auth.json"));

  service_.reset("/v1/activate");
  sign_in();
  // Exactly the cap is still read; one byte more is not.
  const std::string refreshed = R"({"token":"at-the-cap","expiresAt":4000000000})";
  // Body and padding add up to exactly the cap here; the second answer adds one byte. Together
  // they fix the limit as inclusive.
  service_.answer("/v1/refresh", {.status = 200, .body = refreshed, .padding = kCap - refreshed.size()});
  ASSERT_TRUE(refresh_and_report(host_).has_value());
  EXPECT_EQ(state_->lock()->token, "at-the-cap");
  service_.answer("/v1/refresh", {.status = 200, .body = refreshed, .padding = kCap - refreshed.size() + 1});
  EXPECT_EQ(refresh_and_report(host_), std::unexpected(too_large));
  EXPECT_EQ(state_->lock()->token, "at-the-cap");

  // Unbinding: a refusal's body counts too, and the binding stays.
  for (int status : {200, 500}) {
    // The body is two bytes over the cap. Even with status 200 the unbinding counts as failed, so
    // the account stays.
    service_.answer("/v1/unbind", {.status = status, .body = "{}", .padding = kCap});
    EXPECT_EQ(unbind_and_report(host_), std::unexpected(too_large)) << status;
    EXPECT_TRUE(state_->status().signed_in);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "auth.json"));
    EXPECT_TRUE(store_->text().has_value());
  }
}

TEST_F(SignIn, ASlowActivationKeepsTheSignInPending) {
  // The delay holds the activation open after the browser has its page. The checks below fall into
  // that gap, in which the sign-in must still count as pending.
  service_.delay("/v1/activate", std::chrono::milliseconds(800));
  auto [port, state] = start();
  send_raw(port, fmt::format("GET /auth?ticket=T&state={} HTTP/1.1\r\n\r\n", state));
  EXPECT_TRUE(state_->status().pending);
  EXPECT_EQ(start_login(host_), std::unexpected(std::string("登录已在进行中，请先完成浏览器里的登录")));
  ASSERT_EQ(wait_events(1).size(), 1u);
  EXPECT_TRUE(state_->status().signed_in);
}

// ---- The timer's schedule ------------------------------------------------------------------------

TEST(RefreshTimer, ChecksOftenEnoughThatNoTokenLapsesAndNeverBusyLoops) {
  struct Case {
    RefreshCheck check;
    std::int64_t left;  // expiry minus now
    unsigned failures;
    bool due;
    std::int64_t wait;
  };
  // A token is due with 300 seconds or less left. Otherwise the wait is the time until then, held
  // between 60 and 600: 301 gives 1, raised to 60; 400 gives 100; 3600 gives 3300, lowered to 600.
  // After failures it is 60 doubled for each further one: the fourth gives 480, and the ninth
  // would give 15360 and is capped at 600.
  const Case cases[] = {
      {{false, false, 0}, 0, 0, false, 600},      // signed out
      {{true, false, 0}, -kNow, 0, true, 60},     // signed in, no token yet
      {{true, true, 0}, 300, 0, true, 60},        // exactly 300 s left: due
      {{true, true, 0}, 301, 0, false, 60},       // 301 s left: checked again in a minute
      {{true, true, 0}, 400, 0, false, 100},      // checked just when it falls due
      {{true, true, 0}, 600, 0, false, 300},
      {{true, true, 0}, 3600, 0, false, 600},
      {{true, true, 0}, 100, 1, true, 60},        // after failures: 60, 120, 240, 480, 600
      {{true, true, 0}, 100, 2, true, 120},
      {{true, true, 0}, 100, 4, true, 480},
      {{true, true, 0}, 100, 9, true, 600},
  };
  for (const Case& c : cases) {
    RefreshCheck check = c.check;
    // Without a token the expiry stays 0, and `left` serves only as a label in the failure text.
    if (check.has_token) check.expires_at = kNow + c.left;
    EXPECT_EQ(refresh_due(check, kNow), c.due) << c.left;
    EXPECT_EQ(next_check_delay(check, kNow, c.failures).count(), c.wait) << c.left << " " << c.failures;
  }
  EXPECT_EQ(refresh_message("S", 1700000000, "N"), "S\nPOST\n/v1/refresh\n1700000000\nN");
}

TEST_F(SignIn, TheTimerRefreshesJustWhenTheTokenFallsDueAndBacksOffWhenTheServiceFails) {
  sign_in();
  // A state of its own whose clock moves by the timer's waits; after seven
  // waits the timer stays parked.
  struct Waits {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::int64_t> seen;
  };
  // The waits and the clock are shared because the refresh loop goes on in the background when the
  // test returns. Its parked `sleep` still uses them, and local variables would be gone by then.
  auto waits = std::make_shared<Waits>();
  auto clock = std::make_shared<std::atomic<std::int64_t>>(kNow);
  AuthSettings settings = state_->settings();
  settings.now = [clock] { return clock->load(); };
  // Stands in for real sleeping: it notes the requested wait, moves the clock by it and returns at
  // once, so the half hour of the schedule passes in moments.
  settings.sleep = [this, waits, clock](std::chrono::seconds s) {
    std::unique_lock lock(waits->mutex);
    waits->seen.push_back(s.count());
    waits->cv.notify_all();
    // From the second check on the service fails.
    if (waits->seen.size() == 2) service_.answer("/v1/refresh", {500, ""});
    // The condition is always false, so the seventh call never returns and the loop makes no
    // further requests. Waiting releases the mutex, which the test needs in order to read the
    // list.
    if (waits->seen.size() >= 7) waits->cv.wait(lock, [] { return false; });
    *clock += s.count();
  };
  auto timed = std::make_shared<AuthState>(dir_.path(), store_, settings);
  {
    auto f = timed->lock();
    f->token = "t";
    f->expires_at = kNow + 400;
  }
  service_.set_expires_at(kNow + 1000);
  // The loop gets a host with neither callback set; its results are read from the state instead.
  spawn_refresh_loop(AuthHost{timed, {}, {}});

  std::unique_lock lock(waits->mutex);
  ASSERT_TRUE(waits->cv.wait_for(lock, std::chrono::seconds(20), [&] { return waits->seen.size() >= 7; }));
  // 400 s left: the next check is when it falls due; refreshed then (a token
  // good until now + 900), checked again at 300 s left; then the failures
  // wait 60 s, doubling up to 600 s.
  EXPECT_EQ(waits->seen, (std::vector<std::int64_t>{100, 600, 60, 120, 240, 480, 600}));
  EXPECT_EQ(service_.verified_refreshes(), 1);
  EXPECT_EQ(timed->status().error, "授权服务暂时不可用（HTTP 500）");
  EXPECT_EQ(timed->status().token_expires_at, kNow + 1000) << "the failed refreshes keep the token";
}

// ---- Small readers ------------------------------------------------------------------------------

TEST(SignInText, QueryValuesDeviceNamesAndTimes) {
  // The first of two equal names wins, and its value is decoded.
  EXPECT_EQ(query_param("a=1&ticket=x%2By+z&ticket=2", "ticket"), "x+y z");
  // A name without "=" has no value and counts as missing.
  EXPECT_EQ(query_param("nokey&ticket", "ticket"), std::nullopt);
  // Names are decoded before they are compared: "%69" is "i".
  EXPECT_EQ(query_param("t%69cket=v", "ticket"), "v");
  // An invalid escape is kept as it stands. In "%4%41" the first "%" is not followed by two hex
  // digits, so "%4" stays and "%41" becomes "A". The last three escapes form one UTF-8 character.
  EXPECT_EQ(percent_decode("%zz%4%41%e4%b8%ad"), "%zz%4A中");

  EXPECT_EQ(device_name_from(std::string_view(" box \n"), std::nullopt), "Linux · box");
  EXPECT_EQ(device_name_from(std::nullopt, std::string("host-a\n")), "Linux · host-a");
  EXPECT_EQ(device_name_from(std::nullopt, std::nullopt), "Linux");
  // A first name that is too long or blank gives plain "Linux"; the second source is not tried in
  // its place.
  EXPECT_EQ(device_name_from(std::string_view(std::string(65, 'h')), std::string("file")), "Linux");
  EXPECT_EQ(device_name_from(std::string_view("  "), std::string("file")), "Linux");

  EXPECT_EQ(parse_rfc3339("2026-01-02T03:04:05Z"), 1767323045);
  // 11:04:05 at +08:00 is 03:04:05 UTC, the same moment as above; the fraction is dropped.
  EXPECT_EQ(parse_rfc3339("2026-01-02T11:04:05.5+08:00"), 1767323045);
  // The day is checked against the month, so 30 February is refused and not carried over into
  // March.
  EXPECT_EQ(parse_rfc3339("2026-02-30T00:00:00Z"), std::nullopt);
  EXPECT_EQ(parse_rfc3339("2026-01-02 03:04"), std::nullopt);
}

}  // namespace
}  // namespace vorn::auth
