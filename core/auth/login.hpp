// Browser sign-in: the account service's login page is opened with the port
// of a one-shot listener on 127.0.0.1 and a random state token; the service
// sends the browser back to the listener with a ticket, which activation
// exchanges for the access token and the account. Also the small services the
// token refresh uses too: the HTTP client, the device name and the wording of
// the service's refusals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/state.hpp"
#include "platform/http.hpp"

namespace vorn::auth {

// Starts a browser sign-in and returns the status (pending), or the message
// ("登录已在进行中，请先完成浏览器里的登录" while one is pending, changing nothing).
// The wait, the answer to the browser and the activation run on the
// listener's own thread.
Outcome<AuthStatus> start_login(const AuthHost& host);

// Exchanges a callback's ticket; the outcome goes to the state and the event.
// `generation`: the sign-in it belongs to (an older one changes nothing).
void activate(const AuthHost& host, std::string_view ticket, std::uint64_t generation);

// The message shown for a refusal of the account service.
std::string service_error_message(int status, std::string_view body);

// A client for the account service: 25 s per request; the service is not
// subject to the address guard. "HTTP 客户端创建失败：{}".
Outcome<http::Client> http_client();

// POSTs a JSON body; "连接授权服务失败：{}" when no answer arrives, and
// "授权服务响应过大（超过 1 MiB）" for an answer over 1 MiB, which is not
// read on (whatever its status).
Outcome<http::Response> post_json(const http::Client& client, const std::string& url, std::string body);

// "Linux · {host}" from HOSTNAME, else /etc/hostname; "Linux" without a
// usable name (blank, or longer than 64 bytes).
std::string device_name();
std::string device_name_from(std::optional<std::string_view> hostname_env, std::optional<std::string> hostname_file);

// The decoded value of the first pair of the query with that key.
std::optional<std::string> query_param(std::string_view query, std::string_view key);
// "%XX" to the byte, "+" to a space; the result read as UTF-8 (lossy).
std::string percent_decode(std::string_view bytes);

// The result page the browser is shown.
std::string callback_page(bool success, std::string_view title, std::string_view message);
// The whole answer to the browser.
std::string callback_reply(std::string_view status, std::string_view page);

// RFC 3339 to Unix seconds; nothing when the text is not a valid time.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace vorn::auth
