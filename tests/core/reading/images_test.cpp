/*
 * Exercises picture fetching from single helpers up to whole pages. The first tests check proxy
 * addresses, request headers and file extensions without a network. The DownloadImage fixture then
 * runs real requests against loopback servers under public-looking names, trying the picture's own
 * address, then the configured proxy, then the public one. RemoteImages covers the parallel
 * download from a sync server, and the Localize tests rewrite the sources in a page to the saved
 * files. The name mapping is process-wide state, so it must be set before a request and cleared
 * after each test.
 */
#include "core/reading/images.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/reading/fetch.hpp"
#include "tests/support/proxy_double.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web_server.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn::reading {
namespace {

using vorn::testing::Reply;
using vorn::testing::SeenRequest;
using vorn::testing::WebServer;
namespace fs = std::filesystem;
using vorn::testing::entry_names;
using vorn::testing::read_file;

// A real signature followed by filler: enough for the type checks, though neither sample is a
// picture that could be decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, 'j');

Reply picture(std::string body, std::string type = "image/png") { return Reply{200, {{"Content-Type", type}}, body}; }

// A P-256 device key made with OpenSSL, signing as the device does: ECDSA with
// SHA-256 over "{payload}\n{ts}\n{nonce}", DER, standard base64.
class TestKey {
 public:
  // The shared_ptr carries EVP_PKEY_free as its deleter, so the key is freed once the last holder
  // lets go, whether that is this object or a signer made from it.
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {}

  ProxySigner signer() const {
    // The lambda captures its own shared_ptr instead of this, so a signer stays usable after its
    // TestKey is gone.
    auto key = key_;
    return [key](std::string_view payload) -> std::optional<ProxyProof> {
      // Twelve bytes is a multiple of three, so the base64 form is exactly 16 characters with no
      // padding; the signed proxy test relies on that length.
      unsigned char raw[12];
      if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
      ProxyProof proof;
      proof.nonce = base64url(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
      proof.ts = static_cast<std::uint64_t>(std::time(nullptr));
      const std::string text = std::string(payload) + "\n" + std::to_string(proof.ts) + "\n" + proof.nonce;
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      std::size_t size = 0;
      if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return std::nullopt;
      const auto* data = reinterpret_cast<const unsigned char*>(text.data());
      // With a null buffer this call only reports the largest size the signature can have. The
      // second call writes the signature and sets the size really used.
      if (EVP_DigestSign(ctx.get(), nullptr, &size, data, text.size()) != 1) return std::nullopt;
      std::string sig(size, '\0');
      if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, data, text.size()) != 1)
        return std::nullopt;
      // A DER-encoded ECDSA signature varies in length, so the unused tail must be cut off before
      // encoding, or stray zero bytes would become part of it.
      sig.resize(size);
      proof.sig = base64(sig);
      return proof;
    };
  }

  // OpenSSL's verifier on the text the proxy rebuilds from what it received.
  bool verifies(std::string_view text, std::string_view sig_base64) const {
    const std::string der = unbase64(sig_base64);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) return false;
    // The result must be compared with 1: a mismatch gives 0 and other failures may give a
    // negative number, which would count as true in a plain condition.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                            reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  }

  static std::string base64(std::string_view bytes) {
    // Every started group of three bytes becomes four characters, and EVP_EncodeBlock adds a
    // terminating NUL, hence the extra byte. For 12 bytes that is 16 + 1; the returned count
    // leaves out the NUL, so the resize drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  static std::string base64url(std::string_view bytes) {
    std::string out = base64(bytes);
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    out.erase(std::remove(out.begin(), out.end(), '='), out.end());
    return out;
  }
  static std::string unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    // The decoder writes three bytes for every four characters, so a buffer as long as the text is
    // more than enough. A negative result means malformed input and yields an empty string.
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes. "YQ==" reports 3, and the two trailing
    // "=" bring that down to the single real byte.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
    out.resize(size);
    return out;
  }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

TEST(ProxyUrl, KeepsHostPathAndQueryUnencoded) {
  struct Case {
    std::string address;
    std::string prefix;
    std::optional<std::string> expected;
  };
  // The first row shows what is lost and what is kept: user info, port and fragment go, while the
  // percent escapes and the query pass through untouched. A blank prefix gives nothing, yet a
  // prefix with text keeps its surrounding spaces. Non-web schemes, private addresses and
  // localhost are refused before an address is built.
  const std::vector<Case> cases = {
      {"https://user:pw@img.example.com:8443/a/b%20c.png?w=1&h=a%2Fb#frag", "https://proxy.example/img?url=",
       "https://proxy.example/img?url=img.example.com/a/b%20c.png?w=1&h=a%2Fb"},
      {"http://img.example.com/x.png?", "P?url=", "P?url=img.example.com/x.png?"},
      {"http://img.example.com", "  P ", "  P img.example.com/"},
      {"http://img.example.com/x.png", " \t", std::nullopt},
      {"ftp://img.example.com/x.png", "P", std::nullopt},
      {"http://192.168.1.9/x.png", "P", std::nullopt},
      {"http://localhost/x.png", "P", std::nullopt},
      {"not a url", "P", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_url(c.address, c.prefix), c.expected) << c.address;
}

TEST(ImageRequestHeaders, SignedUnsignedAndWithoutToken) {
  const std::string base = "https://acct.example/img?url=";
  const std::string candidate = base + "pics.example/a.png?x=1";
  // A fixed proof makes the expected headers exact; the lambda also records the payload so the
  // test can see what was handed over for signing.
  ProxyProof fixed{"nonce0123456789a", "c2ln", 1700000000};
  std::string payload_seen;
  ProxySigner signer = [&](std::string_view payload) -> std::optional<ProxyProof> {
    payload_seen = payload;
    return fixed;
  };
  const http::Headers common = {{"Referer", "https://page.example/"},
                                {"Accept", "image/avif,image/webp,image/apng,image/*,*/*;q=0.8"}};
  auto with = [&](http::Headers extra) {
    http::Headers h = common;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };

  // The spaces around the base and the token are trimmed before use; otherwise the candidate would
  // not match the base and the token header would carry blanks.
  EXPECT_EQ(image_request_headers(candidate, "https://page.example/", {" " + base, " tok ", signer, true}),
            with({{"X-Orlix-Token", "tok"},
                  {"X-Orlix-Ts", "1700000000"},
                  {"X-Orlix-Nonce", "nonce0123456789a"},
                  {"X-Orlix-Sig", "c2ln"}}));
  // The signed payload is the method, a newline and the target as it stands in the address, query
  // included, with neither scheme nor host.
  EXPECT_EQ(payload_seen, "GET\n/img?url=pics.example/a.png?x=1");

  // A signer that yields no proof does not stop the request: the token still goes out, just
  // without the timestamp, nonce and signature.
  ProxySigner failing = [](std::string_view) -> std::optional<ProxyProof> { return std::nullopt; };
  EXPECT_EQ(image_request_headers(candidate, "https://page.example/", {base, "tok", failing, true}),
            with({{"X-Orlix-Token", "tok"}}));
  EXPECT_EQ(image_request_headers(candidate, "https://page.example/", {base, "tok", std::nullopt, true}),
            with({{"X-Orlix-Token", "tok"}}));
  // With the last field false the same token travels as a bearer token instead of in the account's
  // own header.
  EXPECT_EQ(image_request_headers(candidate, "https://page.example/", {base, "tok", std::nullopt, false}),
            with({{"Authorization", "Bearer tok"}}));
  EXPECT_EQ(image_request_headers(candidate, "https://page.example/", {base, "  ", signer, true}), common);
  // This candidate does not start with the proxy's base, so it gets the common headers alone. That
  // keeps the token from reaching the site that hosts the picture.
  EXPECT_EQ(image_request_headers("https://pics.example/a.png", "https://page.example/", {base, "tok", signer, true}),
            common);
}

TEST(ImageExtension, ContentTypeThenMagicBytes) {
  struct Case {
    std::string type;
    std::string body;
    std::optional<std::string> ext;
  };
  // A known picture type decides without a look at the body, which is why "x" passes as jpg. The
  // octet-stream and untyped rows fall back to the leading bytes, where the PNG check needs four
  // and the JPEG check three. Text that happens to hold an SVG is not sniffed.
  const std::vector<Case> cases = {
      {"image/jpg", "x", "jpg"},
      {"image/svg+xml", "x", "svg"},
      {"image/avif", "x", "avif"},
      {"application/octet-stream", "\xFF\xD8\xFF", "jpg"},
      {"", std::string("\xFF\xD8", 2), std::nullopt},
      {"", "\x89PNG", "png"},
      {"", "\x89PN", std::nullopt},
      {"", "GIF89a", "gif"},
      {"", "RIFF\x01\x02\x03\x04WEBPV", "webp"},
      {"", "RIFF\x01\x02\x03\x04WEBP", std::nullopt},  // 12 bytes: one short
      {"", "RIFF\x01\x02\x03\x04WAVEV", std::nullopt},
      {"text/plain", "<svg xmlns='http://www.w3.org/2000/svg'/>", std::nullopt},
      {"", "BM\x00\x00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_extension(c.type, c.body), c.ext) << c.type << " " << c.body;
}

// Three loopback servers standing for the picture's site, the account's
// configured proxy and the public proxy, reached by public-looking names.
class DownloadImage : public ::testing::Test {
 protected:
  void SetUp() override { map(true); }
  // The mapping outlives the fixture object unless it is cleared, and later tests would then
  // resolve names to servers that are gone.
  void TearDown() override { http::set_test_network({}); }

  void map(bool allow_loopback) {
    // Each call replaces the whole mapping, so a test may switch loopback off halfway and must
    // list every name again. With loopback refused, these servers stand for local addresses that
    // the guard has to reject.
    http::set_test_network({{origin_.resolve_entry("pics.example"), account_.resolve_entry("acct.example"),
                             public_.resolve_entry("public.example")},
                            allow_loopback});
  }

  std::string picture_url(std::string_view path) const { return origin_.url_at("pics.example", path); }
  std::string account_base() const { return account_.url_at("acct.example", "/img?url="); }
  ImageFetchSettings settings() {
    ImageFetchSettings s;
    s.public_proxy = public_.url_at("public.example", "/?url=");
    // Pauses are recorded rather than slept, which keeps the retry tests quick and lets them count
    // the waits. The lambda holds this, so the settings must not outlive the fixture.
    s.sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
    return s;
  }
  std::optional<std::string> download(std::string_view path, const ImageProxy& proxy, std::string_view stem = "1") {
    // A new client is made for each call, and files go into an "img" directory that the fixture
    // does not create, leaving that to the download itself.
    auto client = image_client();
    EXPECT_TRUE(client.has_value());
    return download_image(*client, picture_url(path), "https://page.example/post", dir_.path() / "img", stem, proxy,
                          settings());
  }

  WebServer origin_;
  WebServer account_;
  WebServer public_;
  vorn::testing::TempDir dir_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(DownloadImage, OwnAddressFirstWithRefererAndAccept) {
  // The type is matched without regard to case, and the part after the semicolon is ignored, so
  // this still saves as png.
  origin_.on("/a.png", [](const SeenRequest&) { return picture(kPng, "IMAGE/PNG ; charset=binary"); });
  EXPECT_EQ(download("/a.png", {account_base(), "tok", std::nullopt, true}), "1.png");
  EXPECT_EQ(read_file(dir_.path() / "img" / "1.png"), kPng);
  ASSERT_EQ(origin_.requests().size(), 1u);
  EXPECT_EQ(origin_.requests()[0].header("Referer"), "https://page.example/post");
  EXPECT_EQ(origin_.requests()[0].header("Accept"), "image/avif,image/webp,image/apng,image/*,*/*;q=0.8");
  EXPECT_FALSE(origin_.requests()[0].has_header("X-Orlix-Token"));
  EXPECT_TRUE(account_.requests().empty());
  EXPECT_TRUE(public_.requests().empty());
}

TEST_F(DownloadImage, CandidatesInOrderWithPausesOnlyWithinAProxy) {
  // Own address 404; the configured proxy fails all three times; the public
  // proxy answers on its second attempt.
  std::atomic<int> public_calls{0};
  account_.on("/img", [](const SeenRequest&) { return Reply{503, {}, "busy"}; });
  public_.on("/", [&](const SeenRequest&) {
    return ++public_calls == 1 ? Reply{500, {}, "no"} : picture(kJpeg, "application/octet-stream");
  });
  // (The loopback server refuses a second "?" in a target, so the proxied
  // addresses here carry no query; proxy_url's own test covers queries.)
  EXPECT_EQ(download("/missing.png", {account_base(), "tok", std::nullopt, false}, "cover"), "cover.jpg");
  // The picture's own address gets a single try; retries belong to the proxies.
  EXPECT_EQ(origin_.requests().size(), 1u);
  ASSERT_EQ(account_.requests().size(), 3u);
  EXPECT_EQ(account_.requests()[0].path, "/img?url=pics.example/missing.png");
  EXPECT_EQ(account_.requests()[0].header("Authorization"), "Bearer tok");
  ASSERT_EQ(public_.requests().size(), 2u);
  EXPECT_EQ(public_.requests()[0].path, "/?url=pics.example/missing.png");
  EXPECT_FALSE(public_.requests()[0].has_header("Authorization"));
  // Three attempts at the configured proxy have two pauses between them, and two at the public
  // proxy have one, which makes three. Moving on to the next candidate adds none.
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(3, kProxyRetryPause));
}

TEST_F(DownloadImage, SignedProxyHeadersVerifyAgainstTheRawTarget) {
  const TestKey key;
  std::atomic<int> calls{0};
  // The first answer is a 502 so that a second signed request follows, giving two proofs to
  // compare.
  account_.on("/img", [&](const SeenRequest&) { return ++calls == 1 ? Reply{502, {}, ""} : picture(kPng); });
  EXPECT_EQ(download("/p%20q.png", {account_base(), " tok ", key.signer(), true}), "1.png");

  const auto seen = account_.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.path, "/img?url=pics.example/p%20q.png");
    EXPECT_EQ(r.header("X-Orlix-Token"), "tok");
    EXPECT_EQ(r.header("X-Orlix-Nonce").size(), 16u);
    // The text is rebuilt from what arrived on the wire. It would fail to verify if the "%20" in
    // the target had been decoded or encoded again between signing and sending.
    const std::string text = "GET\n" + r.path + "\n" + r.header("X-Orlix-Ts") + "\n" + r.header("X-Orlix-Nonce");
    EXPECT_TRUE(key.verifies(text, r.header("X-Orlix-Sig"))) << text;
    // One added character must break the signature; without this check a verifier that accepts
    // everything would go unnoticed.
    EXPECT_FALSE(key.verifies(text + "x", r.header("X-Orlix-Sig")));
  }
  // Each attempt is signed afresh, so a retry never repeats the nonce of the request before it.
  EXPECT_NE(seen[0].header("X-Orlix-Nonce"), seen[1].header("X-Orlix-Nonce"));
}

TEST_F(DownloadImage, GuardRefusesEveryLoopbackPeerButTheAccountProxy) {
  // This overrides the mapping from SetUp; from here a name that leads to loopback is refused when
  // the client connects.
  map(false);
  origin_.on("/p.png", [](const SeenRequest&) { return picture(kPng); });
  account_.on("/img", [](const SeenRequest&) { return picture(kPng); });
  public_.on("/", [](const SeenRequest&) { return picture(kPng); });

  // Unsigned (a proxy the command named): guarded like the picture itself.
  EXPECT_EQ(download("/p.png", {account_base(), "tok", std::nullopt, false}), std::nullopt);
  EXPECT_TRUE(origin_.requests().empty());
  EXPECT_TRUE(account_.requests().empty());
  EXPECT_TRUE(public_.requests().empty());

  // The signed-in account's own proxy is reached.
  EXPECT_EQ(download("/p.png", {account_base(), "tok", std::nullopt, true}), "1.png");
  EXPECT_EQ(account_.requests().size(), 1u);
  EXPECT_TRUE(origin_.requests().empty());
}

TEST_F(DownloadImage, TheAccountProxyIsFollowedOnlyWithinItsOwnOrigin) {
  // Loopback is refused: the account's own service (loopback here) is the
  // one exemption, and only for its own origin.
  map(false);
  origin_.on("/p.png", [](const SeenRequest&) { return picture(kPng); });
  account_.on("/img", [this](const SeenRequest& r) {
    // The picture's path is part of the proxy target, so the word "away" in it selects the
    // redirect to another origin; other targets are sent to a path on the same server.
    if (r.path.find("away") != std::string::npos) return Reply{302, {{"Location", picture_url("/p.png")}}, ""};
    return Reply{302, {{"Location", "/cached.png"}}, ""};
  });
  account_.on("/cached.png", [](const SeenRequest&) { return picture(kPng); });
  const ImageProxy account{account_base(), "tok", std::nullopt, true};

  // A hop to a name that leads to 127.0.0.1 is refused, all three times.
  EXPECT_EQ(download("/away.png", account), std::nullopt);
  EXPECT_TRUE(origin_.requests().empty());
  // The refused hop counts as a failed attempt, so the proxy is asked the full three times before
  // the download moves on.
  EXPECT_EQ(account_.requests().size(), 3u);

  // A hop within the service's own origin is followed.
  EXPECT_EQ(download("/near.png", account, "2"), "2.png");
  EXPECT_EQ(account_.requests().back().path, "/cached.png");
  EXPECT_TRUE(origin_.requests().empty());
}

TEST_F(DownloadImage, FirstSuccessDecidesEvenWhenNothingIsSaved) {
  // All three answers are 200 but give no file: a page, an empty body and an SVG sent as plain
  // text. A success status ends the search, so neither proxy is asked for a better copy.
  origin_.page("/page.png", "<html>not a picture</html>", "text/html");
  origin_.page("/empty.png", "", "image/png");
  origin_.page("/svg", "<svg/>", "text/plain");
  const ImageProxy proxy{account_base(), "tok", std::nullopt, true};
  for (const char* path : {"/page.png", "/empty.png", "/svg"}) {
    EXPECT_EQ(download(path, proxy), std::nullopt) << path;
  }
  EXPECT_TRUE(account_.requests().empty());
  EXPECT_TRUE(public_.requests().empty());
  EXPECT_TRUE(entry_names(dir_.path() / "img").empty());
}

TEST_F(DownloadImage, TwelveMebibytesExactlyAndOneByteMore) {
  origin_.on("/exact", [](const SeenRequest&) {
    // The body string is left empty and the last field sets the size to send, as the length of the
    // saved a.png confirms. This avoids building the whole body in the test.
    return Reply{200, {{"Content-Type", "image/png"}}, "", {}, kMaxImageBytes};
  });
  origin_.on("/over", [](const SeenRequest&) {
    return Reply{200, {{"Content-Type", "image/png"}}, "", {}, kMaxImageBytes + 1};
  });
  EXPECT_EQ(download("/exact", {}, "a"), "a.png");
  EXPECT_EQ(fs::file_size(dir_.path() / "img" / "a.png"), kMaxImageBytes);
  EXPECT_EQ(download("/over", {}, "b"), std::nullopt);
  // The oversized answer leaves neither b.png nor a partial file behind.
  EXPECT_EQ(entry_names(dir_.path() / "img"), std::vector<std::string>{"a.png"});
  EXPECT_TRUE(public_.requests().empty());  // a 2xx answer decides
}

TEST_F(DownloadImage, SameStemReplacesSameExtensionOnly) {
  std::atomic<int> calls{0};
  origin_.on("/v", [&](const SeenRequest&) {
    const int n = ++calls;
    // The first two answers are PNGs ending in their call number, the third is a JPEG. The second
    // download therefore overwrites 7.png, and the third adds 7.jpg beside it without removing the
    // PNG.
    return n == 3 ? picture(kJpeg, "image/jpeg") : picture(kPng + std::to_string(n));
  });
  EXPECT_EQ(download("/v", {}, "7"), "7.png");
  EXPECT_EQ(download("/v", {}, "7"), "7.png");
  EXPECT_EQ(download("/v", {}, "7"), "7.jpg");
  EXPECT_EQ(read_file(dir_.path() / "img" / "7.png"), kPng + "2");
  EXPECT_EQ(entry_names(dir_.path() / "img"), (std::vector<std::string>{"7.jpg", "7.png"}));
}

TEST_F(DownloadImage, UnsafeNamesAreNeverWritten) {
  origin_.on("/p.png", [](const SeenRequest&) { return picture(kPng); });
  // The directory is made beforehand so that it can be listed even though nothing is saved. The
  // parent is listed too, since "../escape" would land there.
  fs::create_directories(dir_.path() / "img");
  for (const char* stem : {"../escape", "a/b", "\x01"}) EXPECT_EQ(download("/p.png", {}, stem), std::nullopt) << stem;
  EXPECT_TRUE(entry_names(dir_.path() / "img").empty());
  EXPECT_EQ(entry_names(dir_.path()), std::vector<std::string>{"img"});
}

TEST_F(DownloadImage, NoRequestOrPauseAfterTheDeadline) {
  account_.on("/img", [](const SeenRequest&) { return Reply{503, {}, ""}; });
  auto s = settings();
  // The deadline has passed before the first step, so not even the picture's own address is asked.
  s.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto client = image_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(download_image(*client, picture_url("/p.png"), "", dir_.path(), "1", {account_base(), "t", {}, false}, s),
            std::nullopt);
  EXPECT_TRUE(origin_.requests().empty());
  EXPECT_TRUE(pauses_.empty());

  // A deadline that falls inside the proxy's pauses ends the picture there.
  s.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  EXPECT_EQ(download_image(*client, picture_url("/p.png"), "", dir_.path(), "1", {account_base(), "t", {}, false}, s),
            std::nullopt);
  EXPECT_EQ(origin_.requests().size(), 1u);
  EXPECT_EQ(account_.requests().size(), 1u);
  EXPECT_TRUE(public_.requests().empty());
  EXPECT_TRUE(pauses_.empty());
}

// Behind a proxy from the environment, a picture whose name leads to a local
// address is never asked of the proxy (the double forwards nothing, so what
// it records is all that was fetched).
TEST(PicturesBehindAProxy, OnlyThoseTheGuardPassesReachIt) {
  vorn::testing::ProxyDouble proxy;
  vorn::testing::ProxyEnvironment environment(proxy.url());
  // The entry ties the name to a local address, which the guard can check even though a proxy
  // would normally do the lookup. The false keeps loopback refused.
  http::set_test_network({{"inside.example:80:127.0.0.1"}, false, true});
  proxy.answer([](const vorn::testing::ProxiedRequest& r) {
    return r.target == "http://outside.example/ok.png" ? vorn::testing::ProxyDouble::ok(kPng, "image/png") : "";
  });
  vorn::testing::TempDir dir;
  ImageFetchSettings settings;
  settings.public_proxy = "";
  const std::string out = localize_images(
      "<img src=\"http://inside.example/a.png\"><img src=\"/ok.png\">", "http://outside.example/post",
      dir.path() / "img", {}, settings);
  http::set_test_network({});
  // The refused picture takes no number, so the saved one is 1.png although it is second in the
  // page.
  EXPECT_EQ(out, "<img src=\"http://inside.example/a.png\"><img src=\"images/1.png\">");
  std::vector<std::string> seen;
  for (const auto& r : proxy.requests()) seen.push_back(r.method + " " + r.target);
  EXPECT_EQ(seen, std::vector<std::string>{"GET http://outside.example/ok.png"});
}

// The sync server's files: names fetched by at most six workers at once.
class RemoteImages : public ::testing::Test {
 protected:
  RemoteImages() {
    // Loopback peers are not allowed: the user's own sync server is exempt.
    http::set_test_network({{server_.resolve_entry("sync.example")}, false});
  }
  ~RemoteImages() override { http::set_test_network({}); }

  // Serves /images/srv1/<name> slowly, counting requests in flight.
  void serve(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      server_.on("/images/srv1/" + name, [this, name](const SeenRequest&) {
        // The count goes up on arrival and down after the delay, so its highest value is the
        // number of requests that overlapped. Updating the peak reads and then writes it, which
        // needs the lock even though the counter is atomic.
        const int now = ++in_flight_;
        {
          std::lock_guard lock(mutex_);
          peak_ = std::max(peak_, now);
        }
        // Without the delay a request could finish before the next worker starts, and the peak
        // would no longer show how many workers there are.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        --in_flight_;
        return picture("data of " + name, "application/octet-stream");
      });
    }
  }
  void fetch(const std::vector<std::string>& names) {
    auto client = sync_image_client();
    ASSERT_TRUE(client);
    // The server knows the record as "srv1" while the files go under "r1", so a mix-up of the two
    // ids would show up as missing files.
    download_remote_images(*client, server_.url_at("sync.example", ""), "srv1", dir_.path() / "images" / "r1", names);
  }

  WebServer server_;
  vorn::testing::TempDir dir_;
  std::atomic<int> in_flight_{0};
  std::mutex mutex_;
  int peak_ = 0;
};

TEST_F(RemoteImages, TenNamesSixWorkersAtMost) {
  std::vector<std::string> names;
  for (int i = 1; i <= 10; ++i) names.push_back(std::to_string(i) + ".jpg");
  serve(names);
  fetch(names);
  EXPECT_EQ(server_.requests().size(), 10u);
  // The first six names overlap during the delay and the other four wait for a free worker. An
  // exact match also catches a pool that uses fewer workers than it may.
  EXPECT_EQ(peak_, 6);
  for (const auto& name : names) EXPECT_EQ(read_file(dir_.path() / "images" / "r1" / name), "data of " + name);
}

TEST_F(RemoteImages, OneNameOneWorkerAndNoNamesNoRequest) {
  serve({"a.png"});
  // An empty list still creates the target directory but starts no request.
  fetch({});
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(fs::is_directory(dir_.path() / "images" / "r1"));
  fetch({"a.png"});
  EXPECT_EQ(peak_, 1);
  EXPECT_EQ(entry_names(dir_.path() / "images" / "r1"), std::vector<std::string>{"a.png"});
}

TEST_F(RemoteImages, UnsafeNamesAndBadAnswersAreSkipped) {
  serve({"ok.png"});
  server_.page("/images/srv1/empty.png", "", "image/png");
  server_.on("/images/srv1/huge.png", [](const SeenRequest&) {
    return Reply{200, {}, "", {}, kMaxImageBytes + 1};
  });
  fetch({"../../escape.png", "..", ".", "", "a/b.png", "a\\b.png", "missing.png", "empty.png", "huge.png", "ok.png"});
  EXPECT_EQ(entry_names(dir_.path() / "images" / "r1"), std::vector<std::string>{"ok.png"});
  EXPECT_EQ(entry_names(dir_.path()), std::vector<std::string>{"images"});
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
  // Six of the ten names are dropped before a request is made. The four asked for are missing.png,
  // empty.png, huge.png and ok.png, and just the last is stored.
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(RemoteImages, RedirectsAreFollowedWithinTheServerAndGuardedElsewhere) {
  WebServer elsewhere;
  // This replaces the mapping from the constructor, so the sync server has to be listed again
  // beside the second one.
  http::set_test_network({{server_.resolve_entry("sync.example"), elsewhere.resolve_entry("cdn.example")}, false});
  elsewhere.on("/x.png", [](const SeenRequest&) { return picture("cdn"); });
  // near.png: four redirects on the server; far.png: five; away.png: to
  // another origin whose name leads to loopback.
  server_.redirect("/images/srv1/near.png", "/r/1");
  server_.redirect("/images/srv1/far.png", "/r/0");
  // The loop links /r/0 to /r/4. near.png enters at /r/1 and reaches the picture after four hops;
  // far.png enters at /r/0, needs a fifth and is dropped, so four is the most that is followed.
  for (int i = 0; i < 4; ++i) server_.redirect("/r/" + std::to_string(i), "/r/" + std::to_string(i + 1));
  server_.on("/r/4", [](const SeenRequest&) { return picture("stored"); });
  server_.redirect("/images/srv1/away.png", elsewhere.url_at("cdn.example", "/x.png"));
  fetch({"near.png", "far.png", "away.png"});
  EXPECT_EQ(entry_names(dir_.path() / "images" / "r1"), std::vector<std::string>{"near.png"});
  EXPECT_EQ(read_file(dir_.path() / "images" / "r1" / "near.png"), "stored");
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The localisers over a loopback site.// The localisers over a loopback site.
class Localize : public DownloadImage {};

TEST_F(Localize, NumbersSavedPicturesAndRewritesEveryOccurrence) {
  origin_.on("/a.png", [](const SeenRequest&) { return picture(kPng); });
  origin_.on("/b.jpg", [](const SeenRequest&) { return picture(kJpeg, "image/jpeg"); });
  origin_.on("/post/images/1.png", [](const SeenRequest&) { return picture(kJpeg, "image/jpeg"); });
  // The page lies under /post/, so the relative "images/1.png" resolves to /post/images/1.png, a
  // JPEG unlike the file that will be saved under that same name.
  const std::string page = origin_.url_at("pics.example", "/post/");
  const std::string html =
      "<p><img src=\"/a.png\"><img alt=x SRC=\"/gone.png\"><IMG src=\"/a.png\" data-src=\"/a.png\">"
      "<img src=\"data:image/png;base64,AAAA\"><img src = \"/b.jpg\"><img src=\"/b.jpg\">"
      "<img src=\"images/1.png\"></p>";
  // Numbers go to pictures that were saved, in page order: /a.png takes 1, /b.jpg takes 2 and the
  // page's own images/1.png takes 3. The missing picture uses up no number, and the data: source
  // is removed.
  const std::string out = localize_images(html, page, dir_.path() / "img", {}, settings());
  EXPECT_EQ(out,
            "<p><img src=\"images/1.png\"><img alt=x SRC=\"/gone.png\"><IMG src=\"images/1.png\" "
            "data-src=\"images/1.png\"><img><img src = \"/b.jpg\">"
            "<img src=\"images/2.jpg\"><img src=\"images/3.jpg\"></p>");
  EXPECT_EQ(entry_names(dir_.path() / "img"), (std::vector<std::string>{"1.png", "2.jpg", "3.jpg"}));
  // A source that reads like a rewritten one ("images/1.png") is its own
  // picture, and the first picture's new address is not rewritten again.
  // Each distinct source is fetched once.
  int a_requests = 0;
  for (const auto& r : origin_.requests()) a_requests += r.path == "/a.png";
  EXPECT_EQ(a_requests, 1);
}

TEST_F(Localize, SixtyPicturesAtMost) {
  std::string html;
  // Paths run from /p0.png to /p79.png, so /p59.png is the sixtieth picture and becomes
  // images/60.png.
  for (int i = 0; i < 80; ++i) {
    const std::string path = "/p" + std::to_string(i) + ".png";
    origin_.on(path, [](const SeenRequest&) { return picture(kPng); });
    html += "<img src=\"" + path + "\">";
  }
  const std::string out = localize_images(html, origin_.url_at("pics.example", "/"), dir_.path() / "img", {}, settings());
  EXPECT_EQ(entry_names(dir_.path() / "img").size(), kMaxArticlePictures);
  EXPECT_NE(out.find("src=\"images/60.png\""), std::string::npos);
  // The pictures past the sixtieth are not fetched; they point at their page.
  EXPECT_NE(out.find("<img src=\"" + origin_.url_at("pics.example", "/p79.png") + "\">"), std::string::npos);
  EXPECT_EQ(origin_.requests().size(), 60u);
}

TEST_F(Localize, UnsavedPicturesPointAtTheirPageOrGo) {
  // Not saved (the site answers 404 and the proxies fail, or the time is up):
  // a relative source would break in the reader, so it becomes its absolute
  // address on the page, provided that passes the host check; otherwise the
  // source goes. Nothing is fetched for a source that goes.
  const std::string page = origin_.url_at("pics.example", "/post/");
  // The first two sources are fetched and fail, so they become absolute, resolved against the
  // page. In the second, "&amp;" is decoded for the request and escaped again in the output.
  // Sources on private hosts or with an ftp scheme lose their src while other attributes such as
  // alt stay, and a data-src holding the same address is emptied.
  const std::string html =
      "<p><img src=\"/missing.png\" alt=\"m\"><img src=\"rel/x.png?a=1&amp;b=2\">"
      "<img src=\"http://192.168.1.1/a.png\" alt=\"lan\"><img src=\"//localhost/x.png\">"
      "<img src=\"ftp://files.example/a.png\"><img data-src=\"http://10.0.0.1/\" src=\"http://10.0.0.1/\"></p>";
  EXPECT_EQ(localize_images(html, page, dir_.path() / "img", {}, settings()),
            "<p><img src=\"" + origin_.url_at("pics.example", "/missing.png") + "\" alt=\"m\"><img src=\"" +
                origin_.url_at("pics.example", "/post/rel/x.png?a=1&amp;b=2") +
                "\"><img alt=\"lan\"><img><img><img data-src=\"\"></p>");
  std::vector<std::string> asked;
  for (const auto& r : origin_.requests()) asked.push_back(r.path);
  EXPECT_EQ(asked, (std::vector<std::string>{"/missing.png", "/post/rel/x.png?a=1&b=2"}));

  // With the time already up nothing is fetched, and the same holds.
  auto late = settings();
  late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(localize_images("<img src=\"/p.png\"><img src=\"http://127.0.0.1/\">", page, dir_.path() / "img", {}, late),
            "<img src=\"" + origin_.url_at("pics.example", "/p.png") + "\"><img>");
  // Still the two requests of the first call, so the late one asked for nothing.
  EXPECT_EQ(origin_.requests().size(), 2u);
}

TEST_F(Localize, PulledPicturesFromTheSyncServerOrPointingAtIt) {
  WebServer sync;
  http::set_test_network({{sync.resolve_entry("sync.example")}, false});
  sync.on("/images/srv9/new.png", [](const SeenRequest&) { return picture(kPng); });
  const fs::path dir = dir_.path() / "images" / "local1";
  fs::create_directories(dir);
  { std::ofstream(dir / "have.jpg") << "had"; }
  const std::string base = sync.url_at("sync.example", "");
  const std::string html =
      "<img src=\"images/have.jpg\"><img src=\"images/new.png\"><img src=\"images/gone.png\">"
      "<img src=\"images/new.png\"><img src=\"images/../../x.png\">";
  // Pulled pictures keep their names instead of being numbered. have.jpg is already on disk and is
  // not fetched again, new.png is saved once for both of its uses, and gone.png fails and is
  // pointed at the server. The name with ".." is also pointed there, but nothing is requested or
  // written for it.
  const std::string out = localize_pulled_images(html, base, "srv9", dir);
  EXPECT_EQ(out, "<img src=\"images/have.jpg\"><img src=\"images/new.png\"><img src=\"" + base +
                     "/images/srv9/gone.png\"><img src=\"images/new.png\"><img src=\"" + base +
                     "/images/srv9/../../x.png\">");
  EXPECT_EQ(read_file(dir / "new.png"), kPng);
  EXPECT_EQ(read_file(dir / "have.jpg"), "had");
  EXPECT_EQ(sync.requests().size(), 2u);  // new.png and gone.png; nothing for the unsafe name

  // A password in the server's address never lands in the stored text.
  const std::string with_password = "http://reader:pa55word@" + base.substr(std::string_view("http://").size());
  const std::string kept = localize_pulled_images("<img src=\"images/gone.png\">", with_password, "srv9", dir);
  EXPECT_EQ(kept, "<img src=\"" + base + "/images/srv9/gone.png\">");
}

}  // namespace
}  // namespace vorn::reading
