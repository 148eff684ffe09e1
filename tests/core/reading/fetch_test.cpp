/*
 * Tests the way from a pasted link to decoded page text: validating the address, spotting special
 * hosts, fetching over HTTP, following redirects and converting the character set. The helper
 * tests call plain functions, while the fetch tests talk to a local server or proxy through
 * public-looking names. Those names come from http::set_test_network, a process-wide setting, so
 * each test that sets it must also clear it before the next one runs. Failures are compared by the
 * exact message the user would see.
 */
#include "core/reading/fetch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/reading/hosts.hpp"
#include "core/reading/x_link.hpp"
#include "tests/support/proxy_double.hpp"
#include "tests/support/web_server.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn::reading {
namespace {

using vorn::testing::Reply;
using vorn::testing::SeenRequest;
using vorn::testing::WebServer;

// Folds both outcomes into one string so a single table can hold them. The "ok " prefix keeps an
// accepted address from passing as an error message.
std::string message_of(const error::Result<std::string>& r) { return r ? "ok " + *r : r.error().display(); }

TEST(ValidateUrl, GivesEveryMessageInOrder) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Where several complaints apply, the earlier check wins: two links joined by a space get the
  // message about spaces, not the one about several addresses. The scheme is compared as typed, so
  // HTTPS in capitals is refused, while the host is lowercased. Accepted links lose their fragment
  // and default port and gain a root slash. A second address is refused in the path but allowed in
  // the query, where share links carry one.
  const std::vector<Case> cases = {
      {"  https://Example.COM/a?b=1#frag \n", "ok https://example.com/a?b=1"},
      {"\xE3\x80\x80http://example.com\xC2\xA0", "ok http://example.com/"},  // ideographic and no-break space
      {"http://example.com:80", "ok http://example.com/"},
      {"HTTPS://example.com/", "只能添加 http/https 链接"},
      {"ftp://example.com/", "只能添加 http/https 链接"},
      {"example.com", "只能添加 http/https 链接"},
      {"https://a.com/x https://b.com/y", "链接里含有空格，可能是多条链接拼在了一起"},
      {"https://a.com/x\nhttps://b.com/y", "链接里含有空格，可能是多条链接拼在了一起"},
      {"https://a.com/\xE2\x80\x83x", "链接里含有空格，可能是多条链接拼在了一起"},  // em space
      {"https://", "链接无效：empty host"},
      {"https://exa<mple.com/", "链接无效：invalid domain character"},
      {"http://example.com:99999/", "链接无效：invalid port number"},
      {"https://a.com/xhttps://b.com/y", "链接里含有多个地址，请分开添加"},
      {"https://a.com/http://b.com", "链接里含有多个地址，请分开添加"},
      {"https://a.com/share?u=https://b.com/y", "ok https://a.com/share?u=https://b.com/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(validate_url(c.input)), c.expected) << c.input;
}

TEST(ValidateUrl, RefusesLocalAndPrivateHosts) {
  for (const char* host : {"localhost", "LocalHost:8080", "app.localhost", "printer.local", "127.0.0.1", "[::1]",
                           "[::]", "0.0.0.0", "10.0.0.8", "172.16.5.4", "172.31.255.255", "192.168.1.1",
                           "169.254.169.254", "100.64.0.1", "[fe80::1]", "[fd00::1]", "0x7f.1", "2130706433",
                           // A final dot names the same host.
                           "localhost.", "app.localhost.", "printer.local.",
                           // Reserved ranges, and IPv6 forms that carry a refused IPv4 address.
                           "198.18.0.1", "198.19.255.255", "240.0.0.1", "255.255.255.255", "[::ffff:127.0.0.1]",
                           "[::ffff:c0a8:101]", "[::10.0.0.1]", "[64:ff9b::7f00:1]", "[64:ff9b::192.168.1.1]",
                           "[2002:a9fe:a9fe::]", "[2002:c612:1::1]"}) {
    EXPECT_EQ(message_of(validate_url(std::string("http://") + host + "/")), "不能抓取本机或内网地址") << host;
  }
  for (const char* host : {"172.32.0.1", "100.128.0.1", "11.0.0.1", "0.0.0.1", "192.169.0.1", "[2001:db8::1]",
                           "198.17.255.255", "198.20.0.1", "223.255.255.255", "[::ffff:8.8.8.8]",
                           "[64:ff9b::808:808]", "[2002:808:808::]", "example.com.", "localhost.example"}) {
    EXPECT_TRUE(validate_url(std::string("http://") + host + "/").has_value()) << host;
  }
}

TEST(FetchHelpers, RecogniseSpecialHosts) {
  // The host must match exactly, so a subdomain does not count, and text that is no URL gives
  // false instead of an error.
  EXPECT_TRUE(is_wechat_url(std::string("https://") + std::string(kWechatArticleHost) + "/s/abc"));
  EXPECT_FALSE(is_wechat_url(std::string("https://sub.") + std::string(kWechatArticleHost) + "/s/abc"));
  EXPECT_FALSE(is_wechat_url("not a url"));
  // Whatever follows the id, here a photo path and a query, is ignored.
  EXPECT_EQ(x_status_id("https://x.com/someone/status/12345/photo/1?s=20"), "12345");
  EXPECT_EQ(x_status_id("https://MOBILE.TWITTER.COM/a/status/9"), "9");
  // The word status must be the second path segment, in lower case, and followed by digits only.
  // The host, by contrast, matches in any case.
  EXPECT_FALSE(x_status_id("https://x.com/i/web/status/12"));
  EXPECT_FALSE(x_status_id("https://x.com/a/status/12a"));
  EXPECT_FALSE(x_status_id("https://x.com/a/Status/12"));
  EXPECT_FALSE(x_status_id("https://example.com/a/status/12"));
}

TEST(FetchHelpers, WordsClientFailuresForTheUser) {
  // Timeouts and connection failures get fixed wording in place of the client's own text; other
  // kinds pass their message through.
  const http::Error timeout{http::Error::Kind::Timeout, "operation timed out"};
  const http::Error connect{http::Error::Kind::Connect, "refused"};
  const http::Error other{http::Error::Kind::Other, "error sending request for url (x): boom"};
  EXPECT_EQ(fetch_error_message("https://example.com/", timeout), "抓取超时");
  EXPECT_EQ(fetch_error_message("https://example.com/", connect), "无法连接到该网站");
  EXPECT_EQ(fetch_error_message("https://example.com/", other), other.message);
  // For an X link the usual connection wording is placed inside a longer sentence that adds advice
  // about the network.
  EXPECT_EQ(fetch_error_message("https://x.com/a/status/1", connect),
            "解析 X（推特）链接失败：无法连接到该网站。x.com "
            "在部分网络下无法直连，请检查当前网络环境，例如开启全局代理后重试。");
}

TEST(FetchHelpers, ResolvesImageReferences) {
  const std::string page = "https://example.com/post/1";
  // A relative reference replaces the last segment of the page path, so the 1 gives way to
  // img/a.png. A reference that starts with two slashes borrows only the page's scheme.
  EXPECT_EQ(resolve_image_url(page, "img/a.png"), "https://example.com/post/img/a.png");
  EXPECT_EQ(resolve_image_url(page, "//cdn.example.net/a.png"), "https://cdn.example.net/a.png");
  // Attribute values arrive as written in the HTML, so outer spaces are trimmed and the ampersand
  // entity is decoded before resolving.
  EXPECT_EQ(resolve_image_url(page, "  /a.png?x=1&amp;y=2 "), "https://example.com/a.png?x=1&y=2");
  EXPECT_EQ(resolve_image_url(page, "http://other.test/b.jpg"), "http://other.test/b.jpg");
  // Only http and https images resolve, and local or private addresses are refused just as they
  // are for pages.
  EXPECT_FALSE(resolve_image_url(page, "data:image/png;base64,AAAA"));
  EXPECT_FALSE(resolve_image_url(page, "javascript:alert(1)"));
  EXPECT_FALSE(resolve_image_url(page, "http://192.168.0.2/a.png"));
  EXPECT_FALSE(resolve_image_url(page, "http://[::1]/a.png"));
  EXPECT_FALSE(resolve_image_url("not a page", "a.png"));
}

TEST(FetchHelpers, ReadsMetaContent) {
  // The first og:title puts content before the naming attribute, with single quotes and mixed
  // case; the second uses the common order. Together they show which form wins.
  const std::string html =
      "<head><meta name=\"description\" content=\"first\">"
      "<META content='A  &amp;\n  B' PROPERTY=\"og:title\">"
      "<meta property=\"og:title\" content=\"second\">"
      "<meta property=\"og:empty\" content=\"   \">"
      "<meta property=\"a.b\" content=\"dotted\"></head>";
  EXPECT_EQ(meta_content(html, "description"), "first");
  EXPECT_EQ(meta_content(html, "og:title"), "second");  // the naming-first form is searched first
  // With only the content-first form present it is found, its entity decoded and the line break
  // and spaces collapsed.
  EXPECT_EQ(meta_content("<meta content='A  &amp;\n  B' property='og:title'>", "og:title"), "A & B");
  // Blank content counts as absent, so a caller can move on to its next fallback.
  EXPECT_FALSE(meta_content(html, "og:empty"));
  EXPECT_FALSE(meta_content(html, "aXb"));  // the key is taken literally
  EXPECT_EQ(meta_content(html, "a.b"), "dotted");
  EXPECT_FALSE(meta_content(html, "og:image"));
}

// Behind a proxy from the environment, a redirect to a name that leads to a
// local address ends the fetch before the hop is handed to the proxy.
TEST(FetchBehindAProxy, ARedirectToALocalNameIsNotFollowed) {
  // The proxy must come first, since the environment is set from its address.
  vorn::testing::ProxyDouble proxy;
  vorn::testing::ProxyEnvironment environment(proxy.url());
  // inside.example is mapped to loopback, while outside.example has no entry here and is answered
  // by the proxy alone.
  http::set_test_network({{"inside.example:80:127.0.0.1"}, false, true});
  proxy.answer([](const vorn::testing::ProxiedRequest& r) {
    if (r.target == "http://outside.example/moved") return vorn::testing::ProxyDouble::redirect("http://inside.example/");
    return vorn::testing::ProxyDouble::ok("<p>page</p>");
  });
  auto moved = fetch_article("http://outside.example/moved");
  auto plain = fetch_article("http://outside.example/plain");
  // The override is cleared before the first ASSERT, because a failing ASSERT leaves the test at
  // once and would carry the setting into later tests.
  http::set_test_network({});
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().display(), "抓取失败: 无法连接到该网站");
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_EQ(plain->html, "<p>page</p>");
  std::vector<std::string> seen;
  for (const auto& r : proxy.requests()) seen.push_back(r.target);
  // The exact list proves two things: the redirect target never reached the proxy, and the plain
  // fetch did go through it, so the first failure was not a broken proxy.
  EXPECT_EQ(seen, (std::vector<std::string>{"http://outside.example/moved", "http://outside.example/plain"}));
}

// Pages are served under public-looking names mapped to 127.0.0.1, with the
// connect-time allowance for loopback on (unless a test turns it off).
class FetchArticle : public ::testing::Test {
 protected:
  // Covers the hosts these tests use: an ordinary site, the public-account host and X. A test that
  // needs other names or rules replaces the mapping.
  void SetUp() override { map({"pages.example", std::string(kWechatArticleHost), "x.com"}, true); }
  // Runs even after a failed ASSERT, so the process-wide mapping never outlives its test.
  void TearDown() override { http::set_test_network({}); }

  // Builds a fresh network each time, so names from an earlier call are gone unless they are
  // listed again.
  void map(const std::vector<std::string>& names, bool allow_loopback) {
    http::TestNetwork network;
    for (const auto& n : names) network.resolve.push_back(site.resolve_entry(n));
    network.allow_loopback = allow_loopback;
    http::set_test_network(network);
  }
  std::string at(std::string_view path) const { return site.url_at("pages.example", path); }
  // Gives the page text or a prefixed error message, so one comparison covers both outcomes.
  std::string fetched(std::string_view path) {
    auto page = fetch_article(at(path));
    return page ? page->html : "error: " + page.error().display();
  }
  void serve(std::string path, std::string body, std::string content_type) {
    site.page(std::move(path), std::move(body), std::move(content_type));
  }

  // The test framework makes a new fixture for each test, so every test starts with its own server
  // and an empty request log.
  WebServer site;
};

TEST_F(FetchArticle, FollowsFourRedirectsAndStopsAtTheFifth) {
  // Makes a chain from /r0 to /r5, one hop per link. The starting point then sets how many
  // redirects a fetch meets: five from /r0, four from /r1.
  for (int i = 0; i < 5; ++i) site.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
  serve("/r5", "<p>end</p>", "text/html");
  // From r1: four redirects (r1 -> r2 -> r3 -> r4 -> r5); from r0 the fifth is refused.
  auto four = fetch_article(at("/r1"));
  ASSERT_TRUE(four.has_value()) << four.error().display();
  EXPECT_EQ(four->html, "<p>end</p>");
  // The page reports the address it ended at, not the one asked for.
  EXPECT_EQ(four->url, at("/r5"));

  auto five = fetch_article(at("/r0"));
  ASSERT_FALSE(five.has_value());
  // Running out of redirects has no message of its own: the refused redirect is reported by its
  // status, as any other non-2xx answer would be.
  EXPECT_EQ(five.error().display(), "抓取失败: 网页返回 HTTP 302");
}

TEST_F(FetchArticle, StopsAtARedirectToAPrivateAddress) {
  // Loopback connections are allowed in this fixture, so it has to be the check on the redirect
  // target that stops the fetch, not the one at connect time.
  site.redirect("/to-private", site.url("/secret"), 301);
  serve("/secret", "secret", "text/plain");
  auto page = fetch_article(at("/to-private"));
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().display(), "抓取失败: 网页返回 HTTP 301");
  // The error alone would not show whether the target had been contacted, so the server's log is
  // checked as well.
  for (const auto& r : site.requests()) EXPECT_NE(r.path, "/secret");
}

TEST_F(FetchArticle, FailsOnAStatusOutside2xx) {
  EXPECT_EQ(fetched("/nothing-here"), "error: 抓取失败: 网页返回 HTTP 404");
}

TEST_F(FetchArticle, AcceptsExactly24MiB) {
  // The limit is inclusive: a body of exactly kMaxPageBytes is accepted whole, and one more byte
  // fails the fetch instead of cutting the page short.
  site.on("/exact", [](const SeenRequest&) { return Reply{.generated_size = kMaxPageBytes}; });
  site.on("/over", [](const SeenRequest&) { return Reply{.generated_size = kMaxPageBytes + 1}; });
  auto exact = fetch_article(at("/exact"));
  ASSERT_TRUE(exact.has_value()) << exact.error().display();
  EXPECT_EQ(exact->html.size(), kMaxPageBytes);
  EXPECT_EQ(fetched("/over"), "error: 抓取失败: 网页过大，无法保存");
}

TEST_F(FetchArticle, WordsConnectionFailures) {
  // A mapped name whose port has nothing listening.
  http::TestNetwork network;
  const int port = vorn::testing::closed_port();
  // Both names lead to the same unused port, so every connection is refused without leaving the
  // machine. This mapping replaces the fixture's, and TearDown clears it.
  network.resolve = {"closed.example:" + std::to_string(port) + ":127.0.0.1", "x.com:" + std::to_string(port) + ":127.0.0.1"};
  network.allow_loopback = true;
  http::set_test_network(network);
  auto page = fetch_article("http://closed.example:" + std::to_string(port) + "/");
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().display(), "抓取失败: 无法连接到该网站");
  // The post endpoints are asked first, on the same closed port.
  const std::string closed = "http://closed.example:" + std::to_string(port);
  // Both post endpoints point at the closed port as well, so the test contacts no real service.
  // What comes back is the X wording behind the usual fetch prefix.
  auto x = fetch_article("http://x.com:" + std::to_string(port) + "/someone/status/42", XEndpoints{closed, closed});
  ASSERT_FALSE(x.has_value());
  EXPECT_EQ(x.error().display(),
            "抓取失败: 解析 X（推特）链接失败：无法连接到该网站。x.com "
            "在部分网络下无法直连，请检查当前网络环境，例如开启全局代理后重试。");
}

TEST_F(FetchArticle, RefusesAtConnectTimeANameThatLeadsToLoopback) {
  serve("/", "reached", "text/html");
  // The same name and a server that is listening, but with the loopback allowance off, so only the
  // connect-time check can make this fetch fail.
  map({"pages.example"}, false);
  ASSERT_TRUE(validate_url(at("/")).has_value());  // the name itself looks public
  EXPECT_EQ(fetched("/"), "error: 抓取失败: 无法连接到该网站");
  // An empty log shows that the connection was refused before any request was sent. The message
  // alone could also mean an unreachable server.
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(FetchArticle, SendsThePageIdentity) {
  serve("/", "ok", "text/html");
  serve("/s/article", "ok", "text/html");
  // An ASSERT, because the next line takes the last logged request and needs at least one to
  // exist.
  ASSERT_EQ(fetched("/"), "ok");
  // Copied rather than referenced, since the second fetch adds to the log.
  const SeenRequest plain = site.requests().back();
  EXPECT_EQ(plain.header("User-Agent"), kDesktopUserAgent);
  EXPECT_EQ(plain.header("Accept"), kPageAccept);
  EXPECT_EQ(plain.header("Accept-Language"), kPageAcceptLanguage);
  EXPECT_FALSE(plain.has_header("Referer"));
  EXPECT_FALSE(plain.has_header("Cookie"));

  auto wechat = fetch_article(site.url_at(kWechatArticleHost, "/s/article"));
  ASSERT_TRUE(wechat.has_value()) << wechat.error().display();
  const SeenRequest mobile = site.requests().back();
  EXPECT_EQ(mobile.header("User-Agent"), kWechatUserAgent);
  // The Referer names the https site although this test fetches over plain http: it is a fixed
  // value, not derived from the requested URL.
  EXPECT_EQ(mobile.header("Referer"), "https://" + std::string(kWechatArticleHost) + "/");
  // Pins the length of both identity strings, so an accidental edit that adds or drops a character
  // is noticed even though the checks above use the same constants.
  EXPECT_EQ(kDesktopUserAgent.size(), 117u);
  EXPECT_EQ(kWechatUserAgent.size(), 297u);
}

TEST_F(FetchArticle, FindsTheCharacterSet) {
  const std::string gbk = "\xC4\xE3\xBA\xC3";  // 你好
  const std::string sjis = "\x82\xB1\x82\xF1";  // こん
  const std::string sjis_meta = "<meta charset=\"Shift_JIS\">";
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string expected;
  };
  // The replacement character in UTF-8, expected once for each byte that cannot be decoded.
  const std::string fffd = "\xEF\xBF\xBD";
  // The order of trust is byte order mark, then header charset, then a meta tag, then UTF-8. An
  // unknown header label still ends the search, so the meta tag after it is not consulted. The
  // UTF-16 bodies give their length because they contain zero bytes, which would otherwise end the
  // string. The UTF-8 mark is a separate literal because the letters c, a and f would be read as
  // more hex digits.
  const std::vector<Case> cases = {
      {"header", "text/html; charset=GBK", gbk, "你好"},
      {"quoted header", "text/html; charset=\"gbk\"", gbk, "你好"},
      {"header beats meta", "text/html;charset=gbk", sjis_meta + gbk, sjis_meta + "你好"},
      {"capital C is no label", "text/html; Charset=gbk", sjis_meta + sjis, sjis_meta + "こん"},
      {"unknown header label is UTF-8, not sniffed", "text/html; charset=klingon", sjis_meta + "caf\xC3\xA9",
       sjis_meta + "café"},
      {"meta in the first 4096 bytes", "text/html", sjis_meta + sjis, sjis_meta + "こん"},
      {"meta charset with spaces", "text/html", "<meta http-equiv=x content='text/html; CHARSET = euc-kr'>\xC7\xD1",
       "<meta http-equiv=x content='text/html; CHARSET = euc-kr'>한"},
      {"Shift_JIS", "text/html; charset=shift_jis", sjis, "こん"},
      {"EUC-KR", "text/html; charset=euc-kr", "\xC7\xD1\xB1\xB9", "한국"},
      {"windows-1252 0x80 is the euro", "text/html; charset=iso-8859-1", "\x80 5", "€ 5"},
      {"no label means UTF-8", "text/html", "caf\xC3\xA9 \xFF", "café " + fffd},
      {"UTF-16LE BOM beats the header", "text/html; charset=gbk", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"UTF-16BE BOM", "text/html", std::string("\xFE\xFF\0o\0k", 6), "ok"},
      {"UTF-8 BOM beats the header", "text/html; charset=shift_jis", "\xEF\xBB\xBF" "caf\xC3\xA9", "café"},
  };
  // Each case gets its own path, so no reply is served for another case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    serve("/c" + std::to_string(i), cases[i].body, cases[i].content_type);
    EXPECT_EQ(fetched("/c" + std::to_string(i)), cases[i].expected) << cases[i].name;
  }
  // The same tag starting at byte 5,000 is not seen: the page reads as UTF-8.
  const std::string late = std::string(5000, ' ') + sjis_meta + sjis;
  serve("/late", late, "text/html");
  // Read as UTF-8, none of the four Shift_JIS bytes forms a character: three are stray
  // continuation bytes or follow one, and the last starts a sequence that never ends. That gives
  // four replacement characters.
  EXPECT_EQ(fetched("/late"), std::string(5000, ' ') + sjis_meta + fffd + fffd + fffd + fffd);
}

TEST_F(FetchArticle, DecodesALargeGbkPage) {
  std::string body;
  std::string expected;
  // Each round adds five bytes of two-byte characters and a space, 100,000 bytes in all. If the
  // body is handled in pieces, a cut can fall inside a character, which must still decode whole.
  // The gb2312 label is read by the same rules as GBK.
  for (int i = 0; i < 20000; ++i) {
    body += "\xD6\xD0\xCE\xC4 ";  // 中文
    expected += "中文 ";
  }
  serve("/big", body, "text/html; charset=gb2312");
  EXPECT_EQ(fetched("/big"), expected);
}

}  // namespace
}  // namespace vorn::reading
