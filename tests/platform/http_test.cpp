#include "platform/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proxy_double.hpp"
#include "tests/support/web_server.hpp"

// Designated initialisers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn::http {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::WebServer;

// Every test starts with loopback peers allowed and no name mapped; tests of
// the guard turn the allowance off.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { set_test_network({{}, true}); }
  void TearDown() override { set_test_network({}); }

  static Client client(ClientOptions options = {}) {
    auto made = Client::create(std::move(options));
    EXPECT_TRUE(made.has_value());
    return *made;
  }
  static RedirectPolicy follow_up_to(std::size_t n) {
    return [n](const RedirectAttempt& a) { return a.previous.size() > n ? RedirectAction::Stop : RedirectAction::Follow; };
  }
};

TEST_F(HttpClient, FollowsRedirectsAsThePolicySaysAndStopsWithTheRedirectItself) {
  WebServer site;
  for (int i = 0; i < 6; ++i) site.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
  site.page("/r6", "end");
  std::vector<std::vector<std::string>> asked;
  ClientOptions options;
  options.redirect_policy = [&asked](const RedirectAttempt& a) {
    asked.push_back(a.previous);
    return a.previous.size() > 3 ? RedirectAction::Stop : RedirectAction::Follow;
  };
  auto response = client(options).get(site.url("/r0"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->url, site.url("/r3"));
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], std::vector<std::string>{site.url("/r0")});
  EXPECT_EQ(asked[3].size(), 4u);
  EXPECT_EQ(response->chain.back(), site.url("/r3"));

  // Without a policy nothing is followed; with a generous one the chain ends.
  EXPECT_EQ(client().get(site.url("/r0"))->status, 302);
  auto followed = client({.redirect_policy = follow_up_to(10)}).get(site.url("/r0"));
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "end");
  EXPECT_EQ(followed->url, site.url("/r6"));
}

TEST_F(HttpClient, DropsCredentialsOnARedirectToAnotherOrigin) {
  WebServer first, second;
  first.redirect("/same", "/next");
  first.page("/next", "ok");
  first.redirect("/away", second.url("/land"));
  second.page("/land", "ok");
  const Headers sent = {{"Authorization", "Bearer secret"}, {"X-Orlix-Token", "t"}, {"X-Orlix-Sig", "s"},
                        {"Cookie", "a=b"}, {"X-Other", "kept"}};
  Client c = client({.default_headers = {{"User-Agent", "test-agent"}}, .redirect_policy = follow_up_to(4)});

  ASSERT_TRUE(c.get(first.url("/same"), sent).has_value());
  const SeenRequest same = first.requests().back();
  EXPECT_EQ(same.path, "/next");
  EXPECT_EQ(same.header("Authorization"), "Bearer secret");
  EXPECT_EQ(same.header("X-Orlix-Token"), "t");

  auto away = c.get(first.url("/away"), sent);
  ASSERT_TRUE(away.has_value());
  EXPECT_EQ(away->status, 200);
  const SeenRequest landed = second.requests().back();
  EXPECT_FALSE(landed.has_header("Authorization"));
  EXPECT_FALSE(landed.has_header("X-Orlix-Token"));
  EXPECT_FALSE(landed.has_header("X-Orlix-Sig"));
  EXPECT_FALSE(landed.has_header("Cookie"));
  EXPECT_EQ(landed.header("X-Other"), "kept");
  EXPECT_EQ(landed.header("User-Agent"), "test-agent");
}

TEST_F(HttpClient, DefaultHeadersGiveWayToTheRequestsOwn) {
  WebServer site;
  site.page("/", "x");
  Client c = client({.default_headers = {{"User-Agent", "default"}, {"Accept", "text/html"}}});
  ASSERT_TRUE(c.get(site.url("/"), {{"user-agent", "mine"}}).has_value());
  const SeenRequest seen = site.requests().back();
  EXPECT_EQ(seen.header("User-Agent"), "mine");
  EXPECT_EQ(seen.header("Accept"), "text/html");
}

TEST_F(HttpClient, CapsTheBodyWhileReading) {
  WebServer site;
  const std::size_t cap = 1 << 20;
  site.on("/exact", [cap](const SeenRequest&) { return Reply{.generated_size = cap}; });
  site.on("/over", [cap](const SeenRequest&) { return Reply{.generated_size = cap + 1}; });
  Client c = client();
  Request exact{.url = site.url("/exact"), .max_body = cap};
  auto ok = c.send(exact);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->body.size(), cap);
  Request over{.url = site.url("/over"), .max_body = cap};
  auto refused = c.send(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::BodyTooLarge);
}

TEST_F(HttpClient, SkipsTheBodyWhenTheCallerDoesNotWantIt) {
  WebServer site;
  site.on("/missing", [](const SeenRequest&) { return Reply{.status = 404, .generated_size = 4 << 20}; });
  Request request{.url = site.url("/missing"), .max_body = 1024, .want_body = [](int s) { return s / 100 == 2; }};
  auto response = client().send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_TRUE(response->body.empty());
}

TEST_F(HttpClient, OneTimeOutCoversTheWholeRedirectChain) {
  WebServer site;
  site.on("/slow", [](const SeenRequest&) { return Reply{.body = "late", .delay = std::chrono::milliseconds(1500)}; });
  auto slow = client({.timeout = std::chrono::milliseconds(300)}).get(site.url("/slow"));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, Error::Kind::Timeout);

  // Each hop alone fits in the time-out; the chain does not.
  for (int i = 0; i < 4; ++i) {
    site.on("/hop" + std::to_string(i), [i](const SeenRequest&) {
      return Reply{.status = 302,
                   .headers = {{"Location", "/hop" + std::to_string(i + 1)}},
                   .delay = std::chrono::milliseconds(250)};
    });
  }
  site.page("/hop4", "end");
  auto chain = client({.timeout = std::chrono::milliseconds(600), .redirect_policy = follow_up_to(10)})
                   .get(site.url("/hop0"));
  ASSERT_FALSE(chain.has_value());
  EXPECT_EQ(chain.error().kind, Error::Kind::Timeout);
}

TEST_F(HttpClient, ReportsAConnectionFailureAsItsOwnClass) {
  auto refused = client().get("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::Connect);
  EXPECT_NE(refused.error().message.find("error sending request"), std::string::npos);

  auto bad = client().get("ftp://example.com/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Error::Kind::Other);
}

TEST_F(HttpClient, TheGuardRefusesAPublicNameThatLeadsToLoopback) {
  WebServer site;
  site.page("/", "reached");
  set_test_network({{site.resolve_entry("public.example")}, false});
  auto refused = client().get(site.url_at("public.example", "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::Connect);
  EXPECT_TRUE(site.requests().empty());

  // The test allowance lets the same name through.
  set_test_network({{site.resolve_entry("public.example")}, true});
  ASSERT_EQ(client().get(site.url_at("public.example", "/"))->body, "reached");

  // A client for a service the user chose has no guard.
  set_test_network({{site.resolve_entry("public.example")}, false});
  auto chosen = client({.guard_addresses = false}).get(site.url_at("public.example", "/"));
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
  EXPECT_EQ(chosen->body, "reached");
}

TEST_F(HttpClient, AStoppedRequestEndsAtOnce) {
  WebServer site;
  site.on("/slow", [](const SeenRequest&) { return Reply{.body = "late", .delay = std::chrono::milliseconds(1500)}; });
  const auto began = std::chrono::steady_clock::now();
  Request request{.url = site.url("/slow"), .abort = [began] {
                    return std::chrono::steady_clock::now() - began > std::chrono::milliseconds(200);
                  }};
  auto stopped = client().send(request);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_NE(stopped.error().message.find("request stopped"), std::string::npos) << stopped.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1200));
}

// With a proxy in the environment the connect-time guard only ever sees the
// proxy: the guard's test must be made on the target before a hop is handed
// to it. The proxy double answers what it is asked and forwards nothing, so
// "nothing reached it" is exactly "nothing was fetched". Names are mapped to
// 127.0.0.1 with loopback refused; unmapped names do not resolve locally.
class ProxiedClient : public HttpClient {
 protected:
  void SetUp() override {
    set_test_network({{"inside.example:80:127.0.0.1", "inside.example:443:127.0.0.1", "inside.example:8080:127.0.0.1"},
                      false,
                      true});
    proxy_.answer([](const testing::ProxiedRequest& r) {
      if (r.target == "http://outside.example/hop") return testing::ProxyDouble::redirect(hop_target);
      return testing::ProxyDouble::ok("via proxy " + r.target);
    });
  }
  static RedirectPolicy follow_all() { return [](const RedirectAttempt&) { return RedirectAction::Follow; }; }
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : proxy_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  static inline std::string hop_target;
  testing::ProxyDouble proxy_;
  testing::ProxyEnvironment environment_{proxy_.url()};
};

TEST_F(ProxiedClient, RefusedTargetsNeverReachTheProxy) {
  for (const char* target :
       {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]:8080/x", "http://localhost./", "http://LocalHost/",
        "http://app.localhost./", "http://127.0.0.1:8080/", "http://2130706433/", "http://192.168.1.1/router",
        "http://10.0.0.1/", "http://[::1]/", "http://[fd00::1]/", "http://[64:ff9b::a00:1]/",
        "http://[2002:c0a8:101::]/", "http://198.18.0.1/", "http://inside.example/", "http://inside.example:8080/",
        "https://inside.example/", "https://127.0.0.1/", "https://[::ffff:10.1.2.3]/"}) {
    auto refused = client().get(target);
    ASSERT_FALSE(refused.has_value()) << target;
    EXPECT_EQ(refused.error().kind, Error::Kind::Connect) << target;
  }
  EXPECT_EQ(seen(), std::vector<std::string>{});
}

TEST_F(ProxiedClient, OtherNamesStillGoThroughTheProxy) {
  // A name the local resolver does not know is left to the proxy's network.
  auto page = client().get("http://outside.example/page");
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->body, "via proxy http://outside.example/page");
  auto tunnel = client().get("https://outside.example/");
  EXPECT_FALSE(tunnel.has_value());  // the double opens no tunnel
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET http://outside.example/page", "CONNECT outside.example:443"}));
}

TEST_F(ProxiedClient, ARedirectHopIsCheckedBeforeItGoesToTheProxy) {
  for (const char* target : {"http://inside.example/next", "http://[::ffff:127.0.0.1]/", "http://localhost./",
                             "https://inside.example/"}) {
    hop_target = target;
    auto refused = client({.redirect_policy = follow_all()}).get("http://outside.example/hop");
    ASSERT_FALSE(refused.has_value()) << target;
    EXPECT_EQ(refused.error().kind, Error::Kind::Connect) << target;
  }
  EXPECT_EQ(seen(), std::vector<std::string>(4, "GET http://outside.example/hop"));
}

TEST_F(ProxiedClient, ALoopbackServerBesideTheProxyIsNotExempt) {
  // no_proxy sends the request past the proxy straight to 127.0.0.1; only
  // the proxy's own address and port are let through.
  WebServer site;
  site.page("/", "reached");
  testing::EnvVar direct("no_proxy", "*");
  auto refused = client().get(site.url("/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::Connect);
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(seen(), std::vector<std::string>{});
}

// A name that /etc/hosts maps to a loopback address, when the resolver reads
// that file before asking any server: the guard's look-up of it then never
// leaves the machine. Nothing where either does not hold.
std::optional<std::string> hosts_file_loopback_name() {
  std::ifstream nsswitch("/etc/nsswitch.conf");
  std::string line;
  bool files_first = false;
  while (std::getline(nsswitch, line)) {
    std::istringstream words(line);
    std::string key, first;
    if (words >> key >> first && key == "hosts:") files_first = first == "files";
  }
  if (!files_first) return std::nullopt;
  std::ifstream hosts("/etc/hosts");
  while (std::getline(hosts, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(words >> address) || !address.starts_with("127.")) continue;
    while (words >> name) {
      const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      });
      if (plain && name != "localhost" && !name.ends_with(".localhost")) return name;
    }
  }
  return std::nullopt;
}

TEST_F(ProxiedClient, TheSystemResolversAnswerIsChecked) {
  const auto name = hosts_file_loopback_name();
  if (!name) GTEST_SKIP() << "no name in /etc/hosts that is read before any name server";
  set_test_network({});
  Client c = client();
  for (int i = 0; i < 2; ++i) {  // the second answer comes from the client's memory
    auto refused = c.get("http://" + *name + "/");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Error::Kind::Connect);
  }
  EXPECT_EQ(seen(), std::vector<std::string>{});
}

TEST_F(ProxiedClient, AChosenServiceIsNotChecked) {
  auto chosen = client({.guard_addresses = false}).get("http://inside.example:8080/svc");
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
  EXPECT_EQ(seen(), std::vector<std::string>{"GET http://inside.example:8080/svc"});
}

// A server that writes the given pieces of a response body one after another,
// each after its pause, then keeps the connection open (silent) until it is
// told to finish or `close` is set.
class StreamServer {
 public:
  struct Piece {
    std::chrono::milliseconds pause;
    std::string bytes;
  };
  explicit StreamServer(std::vector<Piece> pieces, bool close = true, int status = 200) {
    server_.Get("/stream", [this, pieces, close, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      auto next = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider("text/event-stream", [this, pieces, close, next](std::size_t,
                                                                                        httplib::DataSink& sink) {
        if (*next < pieces.size()) {
          const Piece& p = pieces[(*next)++];
          std::this_thread::sleep_for(p.pause);
          return sink.write(p.bytes.data(), p.bytes.size());
        }
        if (close) {
          sink.done();
          return true;
        }
        while (!finish_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StreamServer() {
    finish_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> finish_{false};
  int port_ = 0;
};

TEST_F(HttpClient, AStreamHandsOutLinesAsTheyArrive) {
  using namespace std::chrono_literals;
  StreamServer server({{0ms, ": hello\r\n"}, {0ms, "data: one\n\nda"}, {300ms, "ta: two\n"}, {0ms, "unfinished"}});
  auto stream = client().stream({.url = server.url()});
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(find_header(stream->headers(), "Content-Type"), "text/event-stream");
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    auto got = stream->next_line(line);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    if (*got != Stream::Read::Line) {
      EXPECT_EQ(*got, Stream::Read::End);
      break;
    }
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{": hello", "data: one", "", "data: two"}));
}

TEST_F(HttpClient, AStreamWaitsAreBoundedAndStoppable) {
  using namespace std::chrono_literals;
  StreamServer silent({{0ms, "first\n"}}, false);
  StreamOptions quick{.idle_timeout = 400ms, .poll_interval = 50ms};

  // A stop asked while the server is silent ends the wait within a poll.
  auto stream = client().stream({.url = silent.url()}, quick);
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  std::string line;
  ASSERT_EQ(stream->next_line(line), Stream::Read::Line);
  const auto began = std::chrono::steady_clock::now();
  auto stopped = stream->next_line(line, [began] { return std::chrono::steady_clock::now() - began > 100ms; });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, Stream::Read::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 350ms);

  // Without a stop, silence ends the stream with a time-out.
  auto idle = stream->next_line(line);
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error().kind, Error::Kind::Timeout);

  // Time spent away from the stream does not count as the server's silence.
  StreamServer later({{0ms, "a\n"}, {0ms, "b\n"}}, false);
  auto kept = client().stream({.url = later.url()}, quick);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->next_line(line), Stream::Read::Line);
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(kept->next_line(line), Stream::Read::Line);
  EXPECT_EQ(line, "b");
}

TEST_F(HttpClient, AStreamRefusesAnOverlongLineAndReportsItsStatus) {
  using namespace std::chrono_literals;
  StreamServer flood({{0ms, "ok\n"}, {0ms, std::string(64, 'x') + "\n"}});
  auto stream = client().stream({.url = flood.url()}, {.max_line = 32});
  ASSERT_TRUE(stream.has_value());
  std::string line;
  ASSERT_EQ(stream->next_line(line), Stream::Read::Line);
  auto over = stream->next_line(line);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, Error::Kind::BodyTooLarge);

  StreamServer refused({}, true, 401);
  auto head = client().stream({.url = refused.url()});
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status(), 401);

  auto nobody = client().stream({.url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/stream"});
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error().kind, Error::Kind::Connect);
}

TEST_F(HttpClient, ErrorTextsNameTheAddressWithoutItsUserInfo) {
  using namespace std::chrono_literals;
  // "http://127.0.0.1:..." with a name and password put in front of the host.
  auto with_password = [](std::string url) { return url.insert(std::string_view("http://").size(), "reader:pa55word@"); };
  WebServer site;
  site.on("/slow", [](const SeenRequest&) { return Reply{.body = "late", .delay = 1500ms}; });
  StreamServer flood({{0ms, std::string(64, 'x') + "\n"}});
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/";

  struct Case {
    std::expected<Response, Error> sent;
    std::string shown;  // the address as the text names it
  };
  const Case cases[] = {
      {client().get(with_password(closed)), "http://***@127.0.0.1:"},
      {client({.timeout = 200ms}).get(with_password(site.url("/slow"))), "http://***@127.0.0.1:"},
      {client().get("ftp://reader:pa55word@example.com/"), "ftp://***@example.com/"},
      {client().get("http://reader:pa55word@exa mple.com/"), "http://***@exa mple.com/"},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    ASSERT_FALSE(c.sent.has_value());
    EXPECT_NE(c.sent.error().message.find(c.shown), std::string::npos) << c.sent.error().message;
    texts.push_back(c.sent.error().message);
  }
  auto refused = client().stream({.url = with_password(closed + "stream")});
  ASSERT_FALSE(refused.has_value());
  texts.push_back(refused.error().message);
  auto stream = client().stream({.url = with_password(flood.url())}, {.max_line = 32});
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  std::string line;
  auto over = stream->next_line(line);
  ASSERT_FALSE(over.has_value());
  texts.push_back(over.error().message);
  for (const std::string& text : texts) {
    EXPECT_NE(text.find("***@"), std::string::npos) << text;
    EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
  }
}

sockaddr_storage address(const char* text) {
  sockaddr_storage s{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
    v6->sin6_family = AF_INET6;
  }
  return s;
}

TEST(HttpGuard, ClassifiesPeerAddresses) {
  for (const char* blocked :
       {"127.0.0.1", "127.255.0.9", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254",
        "100.64.0.1", "100.127.255.255", "0.0.0.0", "0.0.0.1", "224.0.0.1", "239.255.255.250", "255.255.255.255",
        "198.18.0.1", "198.19.255.255", "240.0.0.1", "250.1.2.3",
        "::", "::1", "fe80::1", "fd00::1", "fc00::1", "ff02::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1",
        "::ffff:169.254.169.254", "::127.0.0.1",
        // NAT64 and 6to4 carrying a refused IPv4 address.
        "64:ff9b::127.0.0.1", "64:ff9b::a9fe:a9fe", "64:ff9b::c0a8:101", "2002:7f00:1::", "2002:a00:1:5::9",
        "2002:c612:1::1", "2002:f000:1::"}) {
    auto s = address(blocked);
    EXPECT_TRUE(is_blocked_address(reinterpret_cast<const sockaddr*>(&s))) << blocked;
  }
  for (const char* allowed : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "11.0.0.1", "192.169.0.1", "198.17.255.255",
                              "198.20.0.1", "223.255.255.255",
                              "2001:db8::1", "2606:4700::1111", "::ffff:8.8.8.8", "64:ff9b::808:808",
                              "2002:808:808::1", "2003:7f00:1::"}) {
    auto s = address(allowed);
    EXPECT_FALSE(is_blocked_address(reinterpret_cast<const sockaddr*>(&s))) << allowed;
  }
}

TEST(HttpStatus, HasTheStandardReasonPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace vorn::http
