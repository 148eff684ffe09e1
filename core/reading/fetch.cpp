/*
 * Checks web addresses, downloads article pages and gives them back as decoded text together with
 * their address. One host test, is_private_host, serves validate_url, the redirect policy of both
 * clients and the resolving of picture references, so a change to it reaches all three.
 * fetch_article does not run that test on the address it is given, so validate_url has to come
 * before it. A fetch tries the post endpoints for a status link, then requests the page, checks
 * the status and picks the character set from the header, from the first bytes of the body, or
 * UTF-8.
 */
#include "core/reading/fetch.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/reading/hosts.hpp"
#include "core/reading/html_text.hpp"
#include "core/reading/shutdown.hpp"
#include "core/reading/x_link.hpp"
#include "platform/charset.hpp"
#include "platform/regex.hpp"

namespace vorn::reading {

namespace {

error::Error invalid(std::string message) { return error::Error::with_text(error::Kind::InvalidLink, std::move(message)); }
error::Error fetch_failed(std::string message) {
  return error::Error::with_text(error::Kind::FetchFailed, std::move(message));
}

// Changes only the bytes A to Z, so multi-byte characters and the length of the text stay as they
// are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Takes the address in host byte order.
bool private_v4(std::uint32_t a) {
  // Compares the leading bits by shifting the rest out. For 0xAC140101 with 12 bits both sides
  // become 0xAC1, a match, while 0xAC200001 gives 0xAC2 and does not. bits must not be 0, because
  // a shift by 32 is undefined.
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return a == 0 || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
         in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xC6120000, 15) || in(0xF0000000, 4);
}

// Needs 16 bytes in network order. Forms that carry an IPv4 address are judged by private_v4, so
// both families follow one list of ranges.
bool private_v6(const std::uint8_t* b) {
  auto zero = [b](int from, int to) { return std::all_of(b + from, b + to, [](std::uint8_t x) { return x == 0; }); };
  auto v4_at = [b](int i) {
    // Each byte is widened before the shift, because a plain uint8_t is promoted to int and a
    // shift by 24 could reach its sign bit.
    return (std::uint32_t{b[i]} << 24) | (std::uint32_t{b[i + 1]} << 16) | (std::uint32_t{b[i + 2]} << 8) | b[i + 3];
  };
  // Has to stay ahead of the compatible form below: there ::1 would be read as the IPv4 value 1,
  // which private_v4 does not match.
  if (zero(0, 15) && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;      // fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return true;                      // fc00::/7
  // Forms that carry an IPv4 address: mapped and compatible, NAT64, 6to4.
  if (zero(0, 10) && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0))) return private_v4(v4_at(12));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12)) return private_v4(v4_at(12));
  // Here the IPv4 address follows the two prefix bytes: 20 02 0A 00 00 01 gives 0x0A000001, which
  // private_v4 matches.
  if (b[0] == 0x20 && b[1] == 0x02) return private_v4(v4_at(2));
  return false;
}

error::Result<http::Client> make_client(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.default_headers = {{"User-Agent", std::string(kDesktopUserAgent)}};
  // Set for every client built here, so pages and pictures obey the same redirect rule.
  options.redirect_policy = redirect_policy;
  auto client = http::Client::create(std::move(options));
  if (!client) return error::fail(fetch_failed(client.error().message));
  return std::move(*client);
}

// Step 7: the label of the first Content-Type header's "charset=" piece.
std::optional<std::string> header_charset(const http::Headers& headers) {
  auto content_type = http::find_header(headers, "Content-Type");
  if (!content_type) return std::nullopt;
  const bool printable = std::all_of(content_type->begin(), content_type->end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7F) || u == '\t';
  });
  // A value with control or non-ASCII bytes is treated like a missing header, which lets the
  // caller look into the body.
  if (!printable) return std::nullopt;
  std::string_view rest = *content_type;
  while (true) {
    // Walks the pieces between semicolons: text/html; charset="GBK" is passed over once, then
    // gives "gbk" without its quotes. In the last piece semi is npos, substr takes the rest, and
    // the loop ends after it.
    const auto semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    while (!piece.empty() && text::is_ascii_white_space(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && text::is_ascii_white_space(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (piece.starts_with("charset=")) {
      std::string_view label = piece.substr(8);
      while (!label.empty() && label.front() == '"') label.remove_prefix(1);
      while (!label.empty() && label.back() == '"') label.remove_suffix(1);
      return ascii_lower(label);
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

// Step 9: a label named in the first 4,096 bytes.
std::optional<std::string> sniffed_charset(std::string_view body) {
  // Compiled once and shared by later calls. The class lists only lower-case letters, which is
  // enough because the window is lowered before the search.
  static const auto pattern = regex::Regex::compile(R"(charset\s*=\s*["']?\s*([a-z0-9_\-]+))");
  if (!pattern) return std::nullopt;
  // The page's encoding is still unknown and the cut may split a character, so the bytes are made
  // valid UTF-8 before the pattern sees them.
  const std::string window = ascii_lower(text::utf8_lossy(body.substr(0, kCharsetSniffBytes)));
  auto match = pattern->find(window);
  if (!match) return std::nullopt;
  return std::string(match->group(1));
}

}  // namespace

error::Result<std::string> validate_url(std::string_view input) {
  const std::string_view trimmed = text::trim_white_space(input);
  if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) {
    return error::fail(invalid("只能添加 http/https 链接"));
  }
  // Runs on the trimmed text, so white space around the link is accepted and only white space
  // inside it is refused.
  if (text::contains_white_space(trimmed)) return error::fail(invalid("链接里含有空格，可能是多条链接拼在了一起"));
  auto url = url::parse(trimmed);
  if (!url) return error::fail(invalid(fmt::format("链接无效：{}", url.error().message)));
  if (!url->has_host()) return error::fail(invalid("链接缺少主机名"));
  const std::string path = url->path();
  // Two links pasted together without a space leave the second one in the path of the first. Only
  // the path is searched, so an address carried in the query is accepted.
  if (path.find("http://") != std::string::npos || path.find("https://") != std::string::npos) {
    return error::fail(invalid("链接里含有多个地址，请分开添加"));
  }
  if (is_private_host(*url)) return error::fail(invalid("不能抓取本机或内网地址"));
  // Links that differ only in their fragment come out as the same text.
  url->clear_fragment();
  return url->serialize();
}

bool is_private_host(const url::Url& url) {
  // Without a host there is nothing to judge, so the answer is the refusing one.
  if (!url.has_host()) return true;
  std::string_view host_view;
  // Must remain a named variable, because host_view points into it.
  const std::string host_text = url.host();
  host_view = host_text;
  while (!host_view.empty() && (host_view.front() == '[' || host_view.front() == ']')) host_view.remove_prefix(1);
  while (!host_view.empty() && (host_view.back() == '[' || host_view.back() == ']')) host_view.remove_suffix(1);
  // A final dot names the same host.
  if (host_view.ends_with('.')) host_view.remove_suffix(1);
  // inet_pton needs a NUL-terminated text, which a view does not promise. The brackets had to go
  // first, as it does not accept them around an IPv6 address.
  const std::string host(host_view);
  if (ascii_lower(host) == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;
  in_addr v4{};
  // inet_pton stores network byte order, while private_v4 compares in host order.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return private_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return private_v6(v6.s6_addr);
  return false;
}

bool is_wechat_url(std::string_view address) {
  auto url = url::parse(address);
  return url && url->has_host() && url->host() == kWechatArticleHost;
}

http::RedirectAction redirect_policy(const http::RedirectAttempt& attempt) {
  // A hop is followed while previous holds at most four entries, and the host of every new target
  // is tested, not just that of the first address.
  if (attempt.previous.size() > 4 || is_private_host(attempt.next)) return http::RedirectAction::Stop;
  return http::RedirectAction::Follow;
}

error::Result<http::Client> page_client() { return make_client(kPageTimeout); }
error::Result<http::Client> image_client() { return make_client(kImageTimeout); }

error::Result<FetchedPage> fetch_article(std::string_view address, const XEndpoints& x_endpoints) {
  // Checked before a client is built. The same function is handed to the request as abort, so a
  // stop during the transfer is covered too.
  if (stopping_for_exit()) return error::fail(fetch_failed(std::string(kStoppedForExit)));
  // An X status link is first offered to the post endpoints; when they give
  // nothing, the page is fetched like any other and nothing of the attempt
  // is reported.
  if (auto status_id = x_status_id(address)) {
    if (auto x_client = page_client()) {
      if (auto document = fetch_x_post(*x_client, *status_id, x_endpoints)) {
        // No page was requested here, so the address given by the caller stands as the page's
        // address.
        return FetchedPage{std::move(*document), std::string(address)};
      }
    }
  }
  auto client = page_client();
  if (!client) return error::fail(client.error());

  http::Request request;
  request.url = std::string(address);
  request.headers = {{"Accept", std::string(kPageAccept)}, {"Accept-Language", std::string(kPageAcceptLanguage)}};
  if (is_wechat_url(address)) {
    request.headers.push_back({"User-Agent", std::string(kWechatUserAgent)});
    request.headers.push_back({"Referer", fmt::format("https://{}/", kWechatArticleHost)});
  }
  request.max_body = kMaxPageBytes;
  request.abort = stopping_for_exit;
  // A page that is not 2xx fails on its status; its body is never read.
  request.want_body = [](int status) { return status >= 200 && status <= 299; };

  auto response = client->send(request);
  if (!response) {
    // The size limit set above has its own message; other transport failures are worded by
    // fetch_error_message.
    if (response.error().kind == http::Error::Kind::BodyTooLarge) return error::fail(fetch_failed("网页过大，无法保存"));
    return error::fail(fetch_failed(fetch_error_message(address, response.error())));
  }
  // want_body only decides whether the body is read, so a refused status still arrives as a
  // response and has to be turned into an error here.
  if (response->status < 200 || response->status > 299) {
    return error::fail(fetch_failed(fmt::format("网页返回 HTTP {}", response->status)));
  }
  std::optional<std::string> label = header_charset(response->headers);
  // The body is searched only when the header gave no label. A label that lookup does not know
  // leaves the encoding at UTF-8.
  if (!label) label = sniffed_charset(response->body);
  std::string_view encoding = "UTF-8";
  if (label) {
    if (auto known = charset::lookup(*label)) encoding = *known;
  }
  auto decoded = charset::decode(response->body, encoding);
  return FetchedPage{std::move(decoded.text), std::move(response->url)};
}

std::string fetch_error_message(std::string_view address, const http::Error& failure) {
  std::string text;
  switch (failure.kind) {
    case http::Error::Kind::Timeout: text = "抓取超时"; break;
    case http::Error::Kind::Connect: text = "无法连接到该网站"; break;
    default: text = failure.message; break;
  }
  // Status links get the network hint added to whatever text was chosen above.
  if (!x_status_id(address)) return text;
  return fmt::format("解析 X（推特）链接失败：{}。{} 在部分网络下无法直连，请检查当前网络环境，例如开启全局代理后重试。", text,
                     kXWebHost);
}

std::optional<std::string> resolve_image_url(std::string_view page_url, std::string_view reference) {
  // The reference comes from HTML, so a?x=1&amp;y=2 has to become a?x=1&y=2 before it is parsed as
  // an address.
  const std::string decoded = decode_html_entities(reference);
  if (decoded.size() > 4 && decoded.starts_with("data:")) return std::nullopt;
  auto base = url::parse(page_url);
  if (!base) return std::nullopt;
  auto resolved = url::parse(text::trim_white_space(decoded), &*base);
  if (!resolved) return std::nullopt;
  // Tested after resolving, because a relative reference takes its scheme from the page.
  if (resolved->scheme() != "http" && resolved->scheme() != "https") return std::nullopt;
  if (is_private_host(*resolved)) return std::nullopt;
  return resolved->serialize();
}

std::optional<std::string> meta_content(std::string_view html, std::string_view key) {
  const std::string escaped = regex::escape(key);
  // Two patterns are needed because the attributes may stand in either order. The text passes
  // through fmt::format, so a literal brace added to it must be doubled.
  auto naming_first = regex::Regex::compile(
      fmt::format(R"((?is)<meta\b[^>]*?(?:property|name)\s*=\s*["']{}["'][^>]*?content\s*=\s*["']([^"']*)["'])",
                  escaped));
  auto content_first = regex::Regex::compile(
      fmt::format(R"((?is)<meta\b[^>]*?content\s*=\s*["']([^"']*)["'][^>]*?(?:property|name)\s*=\s*["']{}["'])",
                  escaped));
  if (!naming_first || !content_first) return std::nullopt;
  auto match = naming_first->find(html);
  if (!match) match = content_first->find(html);
  if (!match) return std::nullopt;
  // Group 1 is the content value in both patterns, so it does not matter which one matched.
  const std::string decoded = decode_html_entities(match->group(1));
  // Split at (Unicode) white space and join with single spaces.
  std::string out;
  std::size_t pos = 0;
  while (true) {
    pos = text::skip_white_space(decoded, pos, decoded.size());
    if (pos >= decoded.size()) break;
    std::size_t end = pos;
    while (end < decoded.size()) {
      auto d = text::decode_utf8(decoded, end);
      if (d && text::is_white_space(d->code_point)) break;
      // A byte that does not decode is kept as part of the word and moves the scan on by one.
      end += d ? d->length : 1;
    }
    if (!out.empty()) out.push_back(' ');
    out.append(decoded, pos, end - pos);
    pos = end;
  }
  // A blank value counts as absent, so callers can use a returned text without testing it for
  // emptiness.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace vorn::reading
