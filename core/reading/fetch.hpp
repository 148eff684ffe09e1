// Everything the reading library takes from the network goes through here:
// which addresses may be saved at all, which hosts are never contacted, the
// two HTTP clients (pages and pictures), how a page is fetched and decoded to
// text, and how network failures are worded for the user. Plus the small
// readers that image download and extraction share with the fetcher.
//
// No state between calls: every call builds its own client, so no
// connection, cookie or cache outlives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/reading/xpost.hpp"
#include "platform/http.hpp"
#include "platform/url.hpp"

namespace vorn::reading {

struct FetchedPage {
  // The page decoded to text (or, for an X post, the document built for it).
  std::string html;
  // The address of the final response after redirects, normalised (for an X
  // post, the address as passed in). The base for relative links and images.
  std::string url;
};

// 24 MiB; a body of exactly this size is accepted.
inline constexpr std::size_t kMaxPageBytes = 25'165'824;
inline constexpr std::size_t kCharsetSniffBytes = 4'096;
inline constexpr std::chrono::milliseconds kPageTimeout{30'000};
inline constexpr std::chrono::milliseconds kImageTimeout{10'000};

inline constexpr std::string_view kDesktopUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Safari/605.1.15";
inline constexpr std::string_view kWechatUserAgent =
    "Mozilla/5.0 (Linux; Android 14; Pixel 7 Build/UQ1A.240205.004) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Version/4.0 Chrome/122.0.6261.120 Mobile Safari/537.36 XWEB/1220117 MMWEBSDK/20240404 MMWEBID/1234 "
    "MicroMessenger/8.0.49.2600(0x28003133) WeChat/arm64 Weixin NetType/WIFI Language/zh_CN ABI/arm64";
inline constexpr std::string_view kPageAccept = "text/html,application/xhtml+xml,*/*;q=0.8";
inline constexpr std::string_view kPageAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.8";

// The address to store and fetch for what the user entered, or an input
// message ("只能添加 http/https 链接", "链接里含有空格，可能是多条链接拼在了一起",
// "链接无效：{}", "链接缺少主机名", "链接里含有多个地址，请分开添加",
// "不能抓取本机或内网地址"). The fragment is removed.
error::Result<std::string> validate_url(std::string_view input);

// True when the address must not be contacted: no host, a localhost name, a
// ".localhost" or ".local" name (a final dot changes nothing), or a loopback,
// private, link-local, shared, benchmarking (198.18/15) or reserved (240/4)
// IP address written as the host, also inside an IPv4-mapped, -compatible,
// NAT64 (64:ff9b::/96) or 6to4 (2002::/16) IPv6 address. Looks only at the
// host text; the HTTP layer's address guard refuses the rest at connect time.
bool is_private_host(const url::Url& url);

// True when the address parses and its host is exactly the public-account
// article host.
bool is_wechat_url(std::string_view address);

// Stop when the chain already holds more than four addresses or the next one
// is private; otherwise follow.
http::RedirectAction redirect_policy(const http::RedirectAttempt& attempt);

// The page client (30 s for the whole request) and the image client (10 s):
// the desktop User-Agent, the redirect policy, no cookie store.
error::Result<http::Client> page_client();
error::Result<http::Client> image_client();

// Fetches a page for an address validate_url accepted and decodes it with
// its character set (header label, else a label sniffed from the first
// 4,096 bytes, else UTF-8; a byte-order mark overrides). An X status link is
// first offered to the post endpoints; their document, when they give one,
// is the page (with the address as passed in).
error::Result<FetchedPage> fetch_article(std::string_view address, const XEndpoints& x_endpoints = {});

// The user-facing text of a client failure: "抓取超时", "无法连接到该网站" or
// the client's own text; wrapped with the X advice for an X status link.
std::string fetch_error_message(std::string_view address, const http::Error& failure);

// The absolute http(s) address an image reference in a page stands for, or
// nothing (data: references, other schemes, private hosts, unparsable).
std::optional<std::string> resolve_image_url(std::string_view page_url, std::string_view reference);

// The content of the first meta tag whose property or name is `key`, entities
// decoded and white space collapsed; nothing when there is none or it is empty.
std::optional<std::string> meta_content(std::string_view html, std::string_view key);

}  // namespace vorn::reading
