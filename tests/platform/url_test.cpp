#include "platform/url.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace vorn::url {
namespace {

// "!" + the error message when the input does not parse.
std::string href(std::string_view input, std::optional<std::string_view> base = std::nullopt) {
  auto parsed = base ? parse(input, *base) : parse(input);
  if (!parsed) return "!" + parsed.error().message;
  return parsed->serialize();
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(UrlParse, NormalisesSpecialUrls) {
  const std::vector<Case> cases = {
      {"  \t https://Example.COM/a\tb\n?x#y \x01", "https://example.com/ab?x#y"},
      {"HTTP://example.com", "http://example.com/"},
      {"https:example.com", "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:443", "https://example.com/"},
      {"http://example.com:0443/", "http://example.com:443/"},
      {"http://user:pa:ss@example.com/", "http://user:pa%3Ass@example.com/"},
      {"http://a@b@example.com/", "http://a%40b@example.com/"},
      {"http://:@example.com/", "http://example.com/"},
      {"http://example.com/a b/\"c\"/{d}/`e`/^f", "http://example.com/a%20b/%22c%22/%7Bd%7D/%60e%60/^f"},
      {"http://example.com/?a b'c\"", "http://example.com/?a%20b%27c%22"},
      {"foo://example.com/?a b'c", "foo://example.com/?a%20b'c"},
      {"http://example.com/#a b`c", "http://example.com/#a%20b%60c"},
      {"http://example.com/ü?ü#ü", "http://example.com/%C3%BC?%C3%BC#%C3%BC"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e/b/%2E%2e/c", "http://example.com/a/c"},
      {"http://example.com/a/.%2E/..", "http://example.com/"},
      {"http://example.com/a/..", "http://example.com/"},
      {"http://example.com/../../x", "http://example.com/x"},
      {"http://example.com/a/.", "http://example.com/a/"},
      {"https://", "!empty host"},
      {"http://user@/x", "!empty host"},
      {"http://example.com:65536/", "!invalid port number"},
      {"http://example.com:8a/", "!invalid port number"},
      {"http://exa mple.com/", "!invalid domain character"},
      {"http://exa%25mple.com/", "!invalid domain character"},
      {"http://ex<ample.com/", "!invalid domain character"},
      {"/relative", "!relative URL without a base"},
      {"", "!relative URL without a base"},
  };
  for (const auto& c : cases) EXPECT_EQ(href(c.input), c.expected) << c.input;
}

TEST(UrlParse, ReadsIpv4NumberForms) {
  const std::vector<Case> cases = {
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7F000001/", "http://127.0.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0/", "http://0.0.0.0/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "http://127.0.0.1/"},  // full-width digits
      {"http://4294967296/", "!invalid IPv4 address"},
      {"http://256.1.1.1/", "!invalid IPv4 address"},
      {"http://1.2.3.256/", "!invalid IPv4 address"},
      {"http://1.2.3.4.5/", "!invalid IPv4 address"},
      {"http://09.1/", "!invalid IPv4 address"},
      {"http://foo.0x/", "!invalid IPv4 address"},
      {"http://1.2.3.09/", "!invalid IPv4 address"},
      {"http://foo.09x/", "http://foo.09x/"},
      {"http://1.2.3.4.example/", "http://1.2.3.4.example/"},
      {"foo://0x7f.1/", "foo://0x7f.1/"},  // opaque hosts are not numbers
  };
  for (const auto& c : cases) EXPECT_EQ(href(c.input), c.expected) << c.input;
}

TEST(UrlParse, ReadsIpv6Forms) {
  const std::vector<Case> cases = {
      {"http://[::1]/", "http://[::1]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/"},
      {"http://[FE80::AbCd]/", "http://[fe80::abcd]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[::127.0.0.1]/", "http://[::7f00:1]/"},
      {"http://[1::2:3.4.5.6]/", "http://[1::2:304:506]/"},
      {"http://[::1/", "!invalid IPv6 address"},
      {"http://[:1]/", "!invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "!invalid IPv6 address"},
      {"http://[1::2::3]/", "!invalid IPv6 address"},
      {"http://[::ffff:127.0.0.256]/", "!invalid IPv6 address"},
      {"http://[::ffff:127.0.0]/", "!invalid IPv6 address"},
      {"http://[::ffff:01.0.0.1]/", "!invalid IPv6 address"},
      {"http://[fe80::1%25eth0]/", "!invalid IPv6 address"},
      {"http://[12345::]/", "!invalid IPv6 address"},
  };
  for (const auto& c : cases) EXPECT_EQ(href(c.input), c.expected) << c.input;
}

TEST(UrlParse, MapsInternationalHostsThroughUts46) {
  const std::vector<Case> cases = {
      {"http://中文.com/", "http://xn--fiq228c.com/"},
      {"http://例子。测试/", "http://xn--fsqu00a.xn--0zwm56d/"},  // ideographic full stop separates labels
      {"http://faß.de/", "http://xn--fa-hia.de/"},                  // non-transitional: ß is kept
      {"http://MÜNCHEN.de/", "http://xn--mnchen-3ya.de/"},
      {"http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"},
      {"http://XN--MNCHEN-3YA.DE/", "http://xn--mnchen-3ya.de/"},
      {"http://ＥＸＡＭＰＬＥ.com/", "http://example.com/"},
      {"http://-a-.com/", "http://-a-.com/"},        // CheckHyphens is off
      {"http://ab--cd.com/", "http://ab--cd.com/"},  // hyphens in positions 3 and 4
      {"http://a..b/", "http://a..b/"},              // empty labels are allowed
      {"http://xn--a.com/", "!invalid international domain name"},  // bad punycode
      {"http://xn--/", "!invalid international domain name"},
      {"http://a\xE2\x80\x8D" "b.com/", "!invalid international domain name"},  // ZWJ outside a joining context
      {"http://\xEF\xBF\xBD.com/", "!invalid international domain name"},
  };
  for (const auto& c : cases) EXPECT_EQ(href(c.input), c.expected) << c.input;
  // Punycode round trip: what ToASCII produces parses back to itself.
  auto once = parse("https://bücher.example/");
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(once->host(), "xn--bcher-kva.example");
  auto again = parse(once->serialize());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *once);
}

TEST(UrlParse, ResolvesAgainstABase) {
  const std::string base = "http://user:pw@example.org:8080/a/b/c?q#f";
  const std::vector<Case> cases = {
      {"g", "http://user:pw@example.org:8080/a/b/g"},
      {"./g/", "http://user:pw@example.org:8080/a/b/g/"},
      {"../g", "http://user:pw@example.org:8080/a/g"},
      {"../../../../g", "http://user:pw@example.org:8080/g"},
      {"/g", "http://user:pw@example.org:8080/g"},
      {"//other.test/x", "http://other.test/x"},
      {"\\\\other.test\\x", "http://other.test/x"},
      {"?y", "http://user:pw@example.org:8080/a/b/c?y"},
      {"#z", "http://user:pw@example.org:8080/a/b/c?q#z"},
      {"", "http://user:pw@example.org:8080/a/b/c?q"},
      {"http:g", "http://user:pw@example.org:8080/a/b/g"},
      {"https:g", "https://g/"},
      {"mailto:x@y", "mailto:x@y"},
      {"  ../g?a&amp;b  ", "http://user:pw@example.org:8080/a/g?a&amp;b"},
  };
  for (const auto& c : cases) EXPECT_EQ(href(c.input, base), c.expected) << c.input;
  EXPECT_EQ(href("x", "mailto:a@b"), "!relative URL with a cannot-be-a-base base");
  EXPECT_EQ(href("#x", "mailto:a@b"), "mailto:a@b#x");
  EXPECT_EQ(href("//cdn.test/p.png", "https://example.com/a"), "https://cdn.test/p.png");
  EXPECT_EQ(href("C|/x/../y", "file:///D:/z"), "file:///C:/y");
  EXPECT_EQ(href("..", "file:///C:/"), "file:///C:/");
}

TEST(UrlParse, KeepsOpaqueAndNonSpecialSchemes) {
  struct Shape {
    std::string input;
    std::string scheme;
    bool has_host;
    bool opaque;
    std::string href;
  };
  const std::vector<Shape> shapes = {
      {"mailto:Someone@Example.com", "mailto", false, true, "mailto:Someone@Example.com"},
      {"javascript:alert(1)", "javascript", false, true, "javascript:alert(1)"},
      {"data:text/plain,a b", "data", false, true, "data:text/plain,a b"},
      {"Foo://Host/Path", "foo", true, false, "foo://Host/Path"},
      {"foo:/a/b/../c", "foo", false, false, "foo:/a/c"},
      {"foo:////x", "foo", true, false, "foo:////x"},
      {"file:///etc/passwd", "file", true, false, "file:///etc/passwd"},
      {"file://localhost/x", "file", true, false, "file:///x"},
  };
  for (const auto& s : shapes) {
    auto u = parse(s.input);
    ASSERT_TRUE(u.has_value()) << s.input;
    EXPECT_EQ(u->scheme(), s.scheme) << s.input;
    EXPECT_EQ(u->has_host(), s.has_host) << s.input;
    EXPECT_EQ(u->has_opaque_path(), s.opaque) << s.input;
    EXPECT_EQ(u->serialize(), s.href) << s.input;
  }
  // A path starting with "//" on a host-less URL keeps its meaning with "/.".
  EXPECT_EQ(href("foo:/.//x"), "foo:/.//x");
  EXPECT_EQ(href("foo://h/p", std::nullopt), "foo://h/p");
}

TEST(UrlParse, ExposesComponents) {
  auto u = parse("https://a:b@[::1]:8443/p/q?x=1#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->host(), "[::1]");
  EXPECT_EQ(u->host_kind(), HostKind::Ipv6);
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/p/q");
  EXPECT_EQ(u->query(), "x=1");
  EXPECT_EQ(u->fragment(), "frag");
  EXPECT_EQ(u->origin(), "https://[::1]:8443");
  EXPECT_EQ(u->serialize(true), "https://a:b@[::1]:8443/p/q?x=1");
  auto v = parse("http://10.0.0.8/");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->host_kind(), HostKind::Ipv4);
  EXPECT_EQ(v->ipv4(), 0x0A000008u);
  EXPECT_EQ(v->port_or_default(), 80);
}

TEST(UrlParse, ReadsInvalidUtf8AsReplacementCharacters) {
  EXPECT_EQ(href("http://example.com/\xFF\xFE"), "http://example.com/%EF%BF%BD%EF%BF%BD");
}

// --- Differential check against Node's built-in URL ----------------------

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

struct Input {
  std::string text;
  std::optional<std::string> base;
};

std::vector<Input> differential_inputs() {
  const std::vector<std::string> schemes = {"http:", "https:", "HTTP:", "ftp:", "ws:", "wss:", "file:", "foo:",
                                            "mailto:", "data:", "", "javascript:", "a+b.c-d:"};
  const std::vector<std::string> slashes = {"", "/", "//", "\\\\", "///", "/\\", "\\/", " //"};
  const std::vector<std::string> userinfo = {"", "", "", "user@", "u:p@", "a:b:c@", "@", "us er@", "%40@",
                                             "a@b@", ":@", "ü:ö@", "user:@"};
  const std::vector<std::string> hosts = {
      "example.com", "EXAMPLE.com", "0x7f.1", "0177.0.0.1", "2130706433", "127.1", "1.2.3.4.", "256.1.1.1",
      "0x100000000", "[::1]", "[::ffff:127.0.0.1]", "[1:2:3:4:5:6:7:8]", "[1::]", "[::1.2.3.4]", "[0:0:1::]",
      "münchen.de", "faß.de", "xn--mnchen-3ya.de", "中文.com", "xn--fiqs8s", "a..b", "-a-.com", "xn--a.com",
      "%41.com", "ex%00ample", "a b", "exa_mple.com", "1.2.3.09", "09.1", "0x", "foo.0x", "１２７.0.0.1",
      "ＥＸＡＭＰＬＥ.com", "xn--", "a.b.c.d.e", "[::1", "[:]", "[1:2:3:4:5:6:7:8:9]", "日本語。jp", "host",
      "localhost", "LOCALHOST", "0.0.0.0", "1.2.3", "0xffffffff", "4294967296", "example.com.", "a%2Eb",
      "[::ffff:1.2.3.4]", "[FEDC:BA98::7654:3210]", "ab--c.com", "xn--zca.com", "xn--nxasmq6b.com", "a~b",
      "a*b", "a=b", "a$b", "!", "\u00e9.com", "\u0661.com", "a\u0661b.com", ""};
  const std::vector<std::string> ports = {"", "", "", ":80", ":443", ":8080", ":", ":65535", ":65536", ":0",
                                          ":08", ":a", ":21", "::"};
  const std::vector<std::string> paths = {"",       "/",     "/a/b",  "/a/../b", "/./a",   "/%2e/a", "/a/%2E%2e/b",
                                          "/a b",   "/ü",    "/{x}",  "/a^b",    "/C:/x",  "/..",    "/a/.",
                                          "\\a\\b", "/%zz",  "/a|b",  "/`",      "/a/..",  "/C|",    "/a//b",
                                          "/.%2e/", "/'\"<>", "/a?b",  "/%2F",    "/a;b=c", "a/b",    "/é/../x"};
  const std::vector<std::string> queries = {"", "", "?", "?a=b", "?a b", "?'x'", "?ü", "?a\"b", "?<>", "??",
                                            "?a=b&c=d", "?%zz", "?`{}"};
  const std::vector<std::string> fragments = {"", "", "#", "#f", "#a b", "#`x`", "#ü", "##", "#<>\"", "#%20"};
  const std::vector<std::string> bases = {"http://user:pw@example.org:8080/a/b/c?q#f", "file:///C:/dir/file",
                                          "about:blank", "foo://host/x/y", "https://example.com",
                                          "file://server/share/x", "sc:/a/b", "http://[::1]/a/"};
  const std::vector<std::string> relatives = {"g", "./g", "../g", "../../../g", "/g", "//g", "\\\\g\\h", "?y",
                                              "#s", "g;x=1/../y", "..", ".", "./", "C:/x", "C|", "/C|/x",
                                              "//h:1/p", "///x", "g/..", " ", "\t#x", "%2e%2e/g", "http:g",
                                              "file:g", "foo:g", "http:/g", "http://a/b", "mailto:x"};

  std::vector<Input> inputs;
  // Hand-picked inputs first.
  for (const char* s : {"https://example.com", " \t\nhttp://a.b/c\r\n ", "http://a\tb.c/", "http://a.b/c\nd",
                        "HTTPS://EXAMPLE.COM/PATH?Q#F", "https://", "http://", "http:", "https:example.com",
                        "http://a:b@c:d@e/", "http://1.2.3.4:5/6", "non-spec:/.//p", "non-spec:/..//p",
                        "web+demo:/.//not-a-host/", "http://example.com/foo%2", "http://example.com/foo%41%7a",
                        "http://%zz%66%a.com", "http://%25", "http://hello%00", "http://192.168.0.257",
                        "http://0..0x300/", "http://[0:1:0:1:0:1:0:1]", "http://[1:0::]", "sc://ñ", "sc://%/",
                        "sc://@/", "sc://te@s:t@/", "sc://:/", "sc://:12/", "sc://[/", "sc://\\/", "sc://]/",
                        "x", "sc:\\../", "sc::a@example.net", "sc:/a@example.net", "sc:a@example.net",
                        "a:\t foo.com", "http://f:21/ b ? d # e ", "http://f: /c", "http://f:fifty-two/c",
                        "http://www.google.com/foo?bar=baz# »", "http://www/foo%2Ehtml", "data:text/html,test#test",
                        "javascript:/../", "file:..", "file://example:1/", "file://[1::8]/C:/", "file:///C%3A/",
                        "file:/C|/", "file:C:/x", "file://C|/x", "\\\\server\\file", "http://ex\u00ADample.com/"}) {
    inputs.push_back({s, std::nullopt});
  }
  // Generated inputs: a fixed linear congruential sequence picks the parts.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto pick = [&state](const std::vector<std::string>& from) -> const std::string& {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return from[(state >> 33) % from.size()];
  };
  for (int i = 0; i < 2400; ++i) {
    std::string text = pick(schemes) + pick(slashes) + pick(userinfo) + pick(hosts) + pick(ports) + pick(paths) +
                       pick(queries) + pick(fragments);
    inputs.push_back({text, std::nullopt});
  }
  for (int i = 0; i < 1200; ++i) {
    std::string text = pick(relatives) + pick(queries) + pick(fragments);
    inputs.push_back({text, pick(bases)});
  }
  return inputs;
}

// Node 20's parser departs from the Standard in a few places; where the two
// differ for one of these reasons the Standard's answer is kept (and checked
// where it is a failure). Everything else must match exactly.
std::optional<std::string> explained(const Input& in, const std::optional<std::string>& ours) {
  // A relative reference against a base with an opaque path ("about:blank")
  // is a failure in the Standard; Node 20 resolves it anyway.
  if (in.base && in.base->starts_with("about:") && !in.text.starts_with("#") && !in.text.starts_with("\t#") &&
      !parse(in.text) && !ours) {
    return "Node resolves against an opaque base";
  }
  // A non-special URL with a host whose path ends in "..": the Standard keeps
  // the empty segment ("foo://h/"), Node drops it ("foo://h").
  if (ours && !in.base) {
    auto u = parse(in.text);
    const std::string path = u ? u->path() : "";
    if (u && !u->is_special() && u->has_host() && path == "/" && in.text.find("/..") != std::string::npos) {
      return "Node drops the empty segment after a final ..";
    }
  }
  // ICU applies the Bidi rule to a label made of an Arabic-Indic digit
  // (U+0661, bidi class AN), which may not start a label; Node's own IDNA
  // tables accept it.
  if (in.text.find("\u0661") != std::string::npos || in.text.find("\xD9\xA1") != std::string::npos) {
    return "ICU's Bidi rule refuses a label starting with an Arabic-Indic digit";
  }
  return std::nullopt;
}

TEST(UrlParse, MatchesNodesUrlOnGeneratedInputs) {
  const auto inputs = differential_inputs();
  std::string request;
  for (const auto& in : inputs) {
    request += fmt::format("[{},{}]\n", json_string(in.text), in.base ? json_string(*in.base) : std::string("null"));
  }
  process::Options options;
  options.input = request;
  auto node = process::run({"node", VORN_SOURCE_DIR "/tests/platform/url_differential.mjs"}, options);
  ASSERT_TRUE(node.has_value()) << node.error().message();
  ASSERT_TRUE(node->status.success()) << node->err;

  std::istringstream lines(node->out);
  std::string line;
  std::size_t index = 0, differences = 0;
  std::ostringstream report;
  while (std::getline(lines, line) && index < inputs.size()) {
    const Input& in = inputs[index++];
    auto base = in.base ? parse(*in.base) : std::expected<Url, Error>(std::unexpected(Error{}));
    std::optional<std::string> ours;
    auto parsed = in.base ? (base ? parse(in.text, &*base) : std::expected<Url, Error>(std::unexpected(Error{})))
                          : parse(in.text);
    if (parsed) ours = parsed->serialize();
    const std::optional<std::string> theirs =
        line.starts_with("=") ? std::optional<std::string>(line.substr(1)) : std::nullopt;
    if (ours == theirs) continue;
    if (explained(in, ours)) continue;
    ++differences;
    report << json_string(in.text) << (in.base ? " against " + *in.base : std::string()) << "\n  ours:  "
           << (ours ? *ours : "failure (" + parsed.error().message + ")") << "\n  node:  "
           << (theirs ? *theirs : "failure") << "\n";
  }
  EXPECT_EQ(index, inputs.size());
  EXPECT_EQ(differences, 0u) << report.str();
}

TEST(UrlRedact, DropsUserInfoWhereverTheParserWouldFindIt) {
  const Case cases[] = {
      {"https://u:s3cret@h.example/x?q=1", "https://***@h.example/x?q=1"},
      {"http://token@127.0.0.1:8080", "http://***@127.0.0.1:8080"},
      {"https://a@b:pw9@c@[::1]:1/", "https://***@[::1]:1/"},  // the last "@" ends it
      {"https:\\\\u:pw9@h\\x", "https:\\\\***@h\\x"},          // backslashes read as slashes
      {"https:/u:pw9@h/", "https:/***@h/"},
      {"  https://u:pw9@h/", "  https://***@h/"},
      {"https://u:pw9 q@h/", "https://***@h/"},           // a space the parser would encode
      {"user:pass@host/articles", "***@host/articles"},   // no slashes after "user:": no scheme
      {"https:u:pw9@h", "***@h"},
      // Nothing to take: no "@" before the path, query or fragment.
      {"https://h.example/@me?x=a@b#c@d", "https://h.example/@me?x=a@b#c@d"},
      {"https://@h/", "https://@h/"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_userinfo(c.input), c.expected) << c.input;
    // Stripping leaves the same text without the placeholder and its "@".
    std::string stripped = c.expected;
    if (auto mark = stripped.find("***@"); mark != std::string::npos && c.expected != c.input) {
      stripped.erase(mark, 4);
    }
    EXPECT_EQ(strip_userinfo(c.input), stripped) << c.input;
    // Whatever the parser takes as user-info is gone.
    if (auto parsed = parse(c.input); parsed && !parsed->password().empty()) {
      EXPECT_EQ(redact_userinfo(c.input).find(parsed->password()), std::string::npos) << c.input;
    }
  }
}

}  // namespace
}  // namespace vorn::url
