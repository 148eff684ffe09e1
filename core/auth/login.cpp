/*
 * Signs a user in through the browser and exchanges the returned ticket for an access token and an
 * account. start_login claims the pending flag, opens a loopback listener and hands it to a
 * detached thread; wait_for_callback serves requests there one at a time and calls activate on the
 * same thread once ticket and state check out. The token, error and pending flag are shared
 * between threads, and this code writes them under the state's lock. The generation number drawn
 * at the start travels along so that an outdated attempt cannot overwrite a newer one. The
 * thread's outcome reaches the application through that state and emit_auth_changed, not through a
 * return value.
 */
#include "core/auth/login.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/fsio.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "platform/json.hpp"

namespace vorn::auth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRequestBytes = 2048;
// The listener does not block, so this is how often the waiting thread looks for a new connection
// and, with it, at the deadline.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::chrono::seconds kRequestTimeout{25};
// The most of an account-service answer that is read. Its answers are a few
// hundred bytes of JSON.
constexpr std::size_t kMaxServiceAnswer = std::size_t{1} << 20;
constexpr std::string_view kLoginTimedOut = "等待浏览器登录超时，请重试";

std::string os_text(int code) { return base::os_error_text(code); }

// Records a sign-in's failure, unless a newer sign-in has started since, and
// announces the state.
void finish_with(const AuthHost& host, std::uint64_t generation, std::string message) {
  {
    // Comparing and writing happen under one lock, so no newer sign-in can slip in between. The
    // block ends before the event is sent, so whatever the event sets off does not run under this
    // lock.
    auto f = host.state->lock();
    if (f->generation != generation) return;
    f->error = std::move(message);
    f->pending = false;
  }
  emit_auth_changed(host);
}

// Writes the whole answer (resumed after interruptions, no SIGPIPE).
void send_reply(int fd, std::string_view reply) {
  while (!reply.empty()) {
    // A send may take only part of the reply; the loop drops what was taken and goes on with the
    // rest. MSG_NOSIGNAL turns a browser that has hung up into an EPIPE error instead of a signal
    // that would end the process.
    ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // An expired SO_SNDTIMEO also lands here, as EAGAIN, so a browser that does not read cannot
    // hold the thread for good. The failure is only logged, because the sign-in does not depend on
    // the page being seen. For a return of 0 errno means nothing, hence EIO.
    if (n <= 0) {
      std::fprintf(stderr, "loopback reply failed: %s\n", os_text(n < 0 ? errno : EIO).c_str());
      return;
    }
    reply.remove_prefix(static_cast<std::size_t>(n));
  }
}

void answer(int fd, bool ok, std::string_view title, std::string_view message) {
  send_reply(fd, callback_reply(ok ? "200 OK" : "400 Bad Request", callback_page(ok, title, message)));
}

// Reads up to the end of the request line, at most 2048 bytes; stops early at
// the end of the stream or at `until`, however the bytes trickle in.
// Failure: the OS error.
std::expected<std::string, int> read_request_line(int fd, Clock::time_point until) {
  // Errors count as failures only while this is empty. Once something has arrived, the partial
  // text is returned and the caller decides whether it forms a request line.
  std::string bytes;
  char buffer[512];
  while (bytes.size() < kMaxRequestBytes && bytes.find('\n') == std::string::npos) {
    // Rounded up, because 0.4 ms left would otherwise become 0 and end the read before `until`. It
    // is computed anew on each pass, so a client sending single bytes gains no extra time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    // poll takes an int, so a long wait is cut into steps of at most a minute: with 150 s left it
    // waits up to 60 s, comes back with 0 and the loop works out the rest.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) {
      if (bytes.empty()) return std::unexpected(errno);
      break;
    }
    if (polled == 0) continue;
    // The size never exceeds the room left under the limit: with 1900 bytes held, at most 148 more
    // are taken. MSG_DONTWAIT keeps a readiness report that proves empty from blocking past
    // `until`; the EAGAIN it gives leads back to poll.
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, kMaxRequestBytes - bytes.size()), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      if (bytes.empty()) return std::unexpected(errno);
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

struct Callback {
  std::string ticket;
  // Empty when the query has no state. That cannot match the token of a sign-in, so a missing
  // state is refused just like a wrong one.
  std::string state;
};

// The request's first line checked in the order the browser's message is
// chosen; the ticket and state of a callback, or the message.
std::expected<Callback, std::string> check_request(std::string_view line) {
  auto w = text::ascii_words(line);
  if (w.empty()) return std::unexpected(std::string("空的回跳请求"));
  if (w[0] != "GET") return std::unexpected(std::string("回跳请求方法不对"));
  // The request line is split at blanks, so the second word is the target, for example
  // "/auth?ticket=T&state=S".
  std::string_view target = w.size() > 1 ? w[1] : std::string_view();
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::unexpected(std::string("回跳地址缺少票据"));
  // The path has to match exactly; "/auth/" or "/authx" is refused even with a ticket in the
  // query.
  if (target.substr(0, q) != "/auth") return std::unexpected(std::string("回跳路径不对"));
  std::string_view query = target.substr(q + 1);
  auto ticket = query_param(query, "ticket");
  // A ticket that is absent and one that is present but empty get different messages, so the
  // optional is tested before its content.
  if (!ticket) return std::unexpected(std::string("回跳缺少票据"));
  if (ticket->empty()) return std::unexpected(std::string("回跳票据为空"));
  return Callback{std::move(*ticket), query_param(query, "state").value_or("")};
}

// The first line of what arrived, without its CR.
std::string first_line(const std::string& text) {
  // Without a newline find gives npos and substr keeps the whole text, so a line cut off by the
  // size limit or the deadline is still passed on and judged by well_formed.
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A request line a browser would send: a method, a target and the version.
bool well_formed(std::string_view line) {
  auto w = text::ascii_words(line);
  // The version comes last, so its presence shows that the target arrived whole. A request cut off
  // inside the ticket has only two words and fails here, instead of sending a shortened ticket to
  // activation.
  return w.size() == 3 && w[2].starts_with("HTTP/");
}

// The listener thread: serves connections until one is a callback (or the
// deadline passes), answers it, and activates on a valid one. Nothing is
// taken once the deadline has passed: a connection is read only up to it,
// and one still waiting to be accepted then is never served.
void wait_for_callback(AuthHost host, fsio::Fd listener, std::string expected_state, std::uint64_t generation) {
  const AuthSettings& settings = host.state->settings();
  // A steady clock is used, so setting the system time neither shortens nor prolongs the wait.
  const auto deadline = Clock::now() + settings.login_wait;
  for (;;) {
    if (Clock::now() >= deadline) return finish_with(host, generation, std::string(kLoginTimedOut));
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      // Neither error concerns the listener: the call was interrupted, or a client gave up before
      // it was accepted. The wait goes on.
      if (code == EINTR || code == ECONNABORTED) continue;
      if (code == EAGAIN || code == EWOULDBLOCK) {
        // The pause is capped by the time left, so the last one ends about at the deadline and the
        // check at the top of the loop then reports the timeout. If the deadline has just passed,
        // the negative duration returns at once.
        std::this_thread::sleep_for(std::min<Clock::duration>(kAcceptPause, deadline - Clock::now()));
        continue;
      }
      return finish_with(host, generation, fmt::format("接收回跳失败：{}", os_text(code)));
    }
    // Takes ownership of the descriptor, so each `continue` and `return` below closes the
    // connection; `fd` stays usable only as long as `conn` holds it.
    fsio::Fd conn(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    // The connection must block for the send timeout set below to have an effect; on a
    // non-blocking socket a full send buffer would fail the reply immediately. Reading does not
    // depend on this, since it goes through poll.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return finish_with(host, generation, fmt::format("回跳连接不可用：{}", os_text(errno)));
    }
    // The whole request within its own window, and within the sign-in's;
    // writing the answer is bounded by the window too.
    const auto until = std::min(Clock::now() + settings.callback_wait, deadline);
    // timeval wants whole seconds and the remaining microseconds apart: a window of 1.5 s is
    // 1500000 µs and becomes 1 and 500000.
    const auto window = std::chrono::duration_cast<std::chrono::microseconds>(settings.callback_wait);
    timeval tv{static_cast<time_t>(window.count() / 1'000'000), static_cast<suseconds_t>(window.count() % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return finish_with(host, generation, fmt::format("设置回跳超时失败：{}", os_text(errno)));
    }
    auto bytes = read_request_line(fd, until);
    if (!bytes) return finish_with(host, generation, fmt::format("读取回跳请求失败：{}", os_text(bytes.error())));
    // Checked again because the read may have used up the remaining time. Even a complete and
    // valid callback is turned down then, so the page and the recorded error agree.
    if (Clock::now() >= deadline) {
      answer(fd, false, "登录回跳无效", kLoginTimedOut);
      return finish_with(host, generation, std::string(kLoginTimedOut));
    }
    const std::string line = first_line(text::utf8_lossy(*bytes));

    // Browsers open speculative connections that send nothing, or give up
    // half way: answered, and the wait goes on.
    if (!well_formed(line)) {
      answer(fd, false, "登录回跳无效", "空的回跳请求");
      continue;
    }
    // From here on the request is well formed, and a refusal ends the sign-in instead of waiting
    // for another connection.
    auto callback = check_request(line);
    if (!callback) {
      answer(fd, false, "登录回跳无效", callback.error());
      return finish_with(host, generation, callback.error());
    }
    // The state token was put in the URL by start_login. A callback that does not carry it belongs
    // to another sign-in or was not started here, and its ticket is not used.
    if (callback->state != expected_state) {
      answer(fd, false, "登录状态不匹配", "请回到应用重新发起登录。");
      return finish_with(host, generation, "登录回跳校验失败（state 不匹配），请重试");
    }
    // The page is sent before the ticket is exchanged, so the browser does not wait for the
    // account service. A failure in activate shows up only in the application's state.
    answer(fd, true, "登录成功", "可以关闭这个页面，回到 Orlix 继续。");
    // Both are closed before the exchange, which may last as long as the request timeout. The
    // browser sees the end of its "Connection: close" answer, and the port takes no further
    // connections.
    conn.reset();
    listener.reset();
    return activate(host, callback->ticket, generation);
  }
}

struct DeviceBody {
  std::string sub;
  std::string device_name;
  std::optional<std::string> bound_at;
};

struct ActivateResponse {
  std::string token;
  std::int64_t expires_at = 0;
  // Optional so that a response without a device can be told from one with empty fields; activate
  // refuses both a missing device and an empty sub.
  std::optional<DeviceBody> device;
};

// The getters return plain values, so failures of reading are collected by calling finish() on
// each reader, the inner one for the device and the outer one at the end. Missing fields take
// defaults here and are judged by activate.
Outcome<ActivateResponse> parse_activate_response(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(doc.error().display());
  auto r = json::ObjectReader::open(*doc, "struct ActivateResponse");
  if (!r) return std::unexpected(r.error().display());
  ActivateResponse out;
  out.token = r->or_default<std::string>("token", "");
  out.expires_at = r->or_default<std::int64_t>("expiresAt", 0);
  out.device = r->optional_with("device", [](const json::Value& v) -> std::expected<DeviceBody, json::Error> {
    auto d = json::ObjectReader::open(v, "struct DeviceBody");
    if (!d) return std::unexpected(d.error());
    DeviceBody device;
    device.sub = d->or_default<std::string>("sub", "");
    device.device_name = d->or_default<std::string>("deviceName", "");
    device.bound_at = d->optional<std::string>("boundAt");
    if (auto done = d->finish(); !done) return std::unexpected(done.error());
    return device;
  });
  if (auto done = r->finish(); !done) return std::unexpected(done.error().display());
  return out;
}

std::string activation_body(std::string_view device, std::string_view public_key, std::string_view ticket) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("deviceName", device).field("publicKey", public_key).field("ticket", ticket).end_object();
  return out;
}

}  // namespace

// ---- Starting a sign-in ---------------------------------------------------------------------

Outcome<AuthStatus> start_login(const AuthHost& host) {
  AuthState& state = *host.state;
  std::uint64_t generation = 0;
  {
    // Testing and setting the flag under one lock lets only one of two simultaneous calls through.
    // Raising the generation in the same step makes results of earlier attempts count as outdated.
    auto f = state.lock();
    if (f->pending) return std::unexpected(std::string("登录已在进行中，请先完成浏览器里的登录"));
    f->pending = true;
    f->error.reset();
    generation = ++f->generation;
  }
  auto failed = [&](std::string message) -> Outcome<AuthStatus> {
    state.set_error(message);
    return std::unexpected(std::move(message));
  };

  // Done before anything is opened, so a keyring that cannot supply a key fails the call without
  // sending the user to the browser.
  if (auto key = ensure_device_key(state.keyring()); !key) return failed(std::move(key.error()));

  fsio::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system pick a free port, which getsockname reads back below once the socket is
  // bound. The loopback address keeps other machines from connecting.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return failed(fmt::format("无法监听本机回跳端口：{}", os_text(errno)));
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  // Needed by wait_for_callback: a blocking accept would sleep until someone connects and miss the
  // deadline.
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return failed(fmt::format("设置回跳监听失败：{}", os_text(errno)));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return failed(fmt::format("读取回跳端口失败：{}", os_text(errno)));
  }
  auto drawn = random_bytes(24);
  if (!drawn) return failed(std::move(drawn.error()));
  // The URL-safe alphabet lets the token stand in the query without escaping, so it comes back
  // unchanged for the comparison. The 24 bytes give 32 characters and need no padding.
  std::string token = crypto::base64url_encode(*drawn);
  // Built before the token is moved into the thread. The port is in network byte order and must be
  // converted before it is printed.
  const std::string url = fmt::format("{}/auth/login?client=loopback&port={}&state={}", state.settings().service_base,
                                      ntohs(address.sin_port), token);
  try {
    // The thread outlives this call, so it gets its own copy of the host and owns the listener and
    // the token. It starts before the browser opens, so a failed start opens no page.
    std::thread(wait_for_callback, host, std::move(listener), std::move(token), generation).detach();
  } catch (const std::system_error& e) {
    return failed(fmt::format("无法监听本机回跳端口：{}", e.what()));
  }
  if (host.open_browser) {
    if (auto opened = host.open_browser(url); !opened) return failed(std::move(opened.error()));
  }
  return state.status();
}

// ---- Activation -------------------------------------------------------------------------------

void activate(const AuthHost& host, std::string_view ticket, std::uint64_t generation) {
  AuthState& state = *host.state;
  auto public_key = ensure_device_key(state.keyring());
  if (!public_key) return finish_with(host, generation, std::move(public_key.error()));
  auto client = http_client();
  if (!client) return finish_with(host, generation, std::move(client.error()));
  // Sent to the service, and also the fallback below if its answer names no device.
  const std::string local_name = device_name();
  auto response = post_json(*client, state.settings().service_base + "/v1/activate",
                            activation_body(local_name, *public_key, ticket));
  if (!response) return finish_with(host, generation, std::move(response.error()));
  if (response->status != 200) {
    return finish_with(host, generation, service_error_message(response->status, response->body));
  }
  auto parsed = parse_activate_response(response->body);
  if (!parsed) return finish_with(host, generation, fmt::format("激活响应无法解析：{}", parsed.error()));
  if (parsed->token.empty()) return finish_with(host, generation, "激活响应缺少令牌");
  if (!parsed->device || parsed->device->sub.empty()) return finish_with(host, generation, "激活响应缺少账号标识");

  Account account;
  account.sub = parsed->device->sub;
  account.public_key = *public_key;
  account.device_name = parsed->device->device_name.empty() ? local_name : parsed->device->device_name;
  // A missing time and one that parse_rfc3339 rejects are treated alike: the current time stands
  // in, and the activation still succeeds.
  std::optional<std::int64_t> bound =
      parsed->device->bound_at ? parse_rfc3339(*parsed->device->bound_at) : std::nullopt;
  account.bound_at = bound.value_or(state.now());
  {
    auto f = state.lock();
    // Checked again because a newer sign-in may have begun during the request; its state must not
    // receive this token.
    if (f->generation != generation) return;
    f->token = std::move(parsed->token);
    f->expires_at = parsed->expires_at;
    f->error.reset();
  }
  if (auto saved = save_account(state, account); !saved) {
    // No token without an account.
    {
      auto f = state.lock();
      f->token.reset();
      f->expires_at = 0;
    }
    return finish_with(host, generation, std::move(saved.error()));
  }
  {
    // Cleared only after the account is saved, so the sign-in counts as pending until its result
    // is complete.
    auto f = state.lock();
    if (f->generation == generation) f->pending = false;
  }
  emit_auth_changed(host);
}

// ---- Shared services ----------------------------------------------------------------------------

std::string service_error_message(int status, std::string_view body) {
  std::string code, message;
  bool readable = false;
  // Any body is tolerated: if it is not the expected JSON object, `readable` stays false and the
  // status alone supplies the text.
  if (auto doc = json::parse(body)) {
    if (auto r = json::ObjectReader::open(*doc, "struct ErrorBody")) {
      code = r->or_default<std::string>("error", "");
      message = r->or_default<std::string>("message", "");
      readable = r->finish().has_value();
    }
  }
  if (!readable || code.empty()) {
    // A 503 with an HTML body reads "授权服务暂时不可用（HTTP 503）", a 404 "授权服务返回 HTTP 404".
    return status >= 500 ? fmt::format("授权服务暂时不可用（HTTP {}）", status) : fmt::format("授权服务返回 HTTP {}", status);
  }
  // The two known codes get fixed wording that takes precedence over the service's message; for
  // other codes that message is used, and the bare code is the last resort.
  if (code == "no_binding") return "这个账号目前没有绑定设备。";
  if (code == "not_signed_in") return "登录状态已失效，请重新登录。";
  if (!message.empty()) return message;
  return fmt::format("授权失败（{}）", code);
}

Outcome<http::Client> http_client() {
  http::ClientOptions options;
  options.timeout = kRequestTimeout;
  options.guard_addresses = false;
  auto client = http::Client::create(std::move(options));
  if (!client) return std::unexpected(fmt::format("HTTP 客户端创建失败：{}", client.error().message));
  return std::move(*client);
}

Outcome<http::Response> post_json(const http::Client& client, const std::string& url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.max_body = kMaxServiceAnswer;
  auto response = client.send(request);
  // Tested before the general case, which would otherwise report a connection failure although the
  // service did answer. Refusals such as 403 are not errors here; callers must look at the status
  // themselves.
  if (!response && response.error().kind == http::Error::Kind::BodyTooLarge) {
    return std::unexpected(fmt::format("授权服务响应过大（超过 {} MiB）", kMaxServiceAnswer >> 20));
  }
  if (!response) return std::unexpected(fmt::format("连接授权服务失败：{}", response.error().message));
  return std::move(*response);
}

std::string device_name_from(std::optional<std::string_view> hostname_env, std::optional<std::string> hostname_file) {
  std::string name;
  // A valid HOSTNAME settles the choice even if it is blank: the result is then "Linux", without a
  // look at the file's content.
  if (hostname_env && text::is_valid_utf8(*hostname_env)) {
    name = std::string(*hostname_env);
  } else if (hostname_file) {
    name = text::utf8_lossy(*hostname_file);
  } else {
    return "Linux";
  }
  std::string_view trimmed = text::trim_white_space(name);
  // The limit counts bytes, not characters: 22 characters of three bytes each make 66 and are
  // already too long.
  if (trimmed.empty() || trimmed.size() > 64) return "Linux";
  return fmt::format("Linux · {}", trimmed);
}

std::string device_name() {
  std::optional<std::string_view> env;
  if (const char* host = std::getenv("HOSTNAME")) env = host;
  std::optional<std::string> file;
  // The file is read only when device_name_from would use it, that is, when HOSTNAME is unset or
  // not valid UTF-8.
  if (!env || !text::is_valid_utf8(*env)) {
    if (auto bytes = fsio::read_whole("/etc/hostname")) file = std::move(*bytes);
  }
  return device_name_from(env, std::move(file));
}

std::string percent_decode(std::string_view bytes) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '%') {
      // The bounds are checked before each digit, so a "%" near the end is not read past. An
      // incomplete or invalid escape stays as it is: "%41" becomes "A", while "%4" and "%zz" are
      // kept.
      const int hi = i + 1 < bytes.size() ? hex(bytes[i + 1]) : -1;
      const int lo = i + 2 < bytes.size() ? hex(bytes[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' ? ' ' : c);
  }
  // Repaired only after all bytes are joined, because a character such as "%E4%BD%A0" spans
  // several escapes.
  return text::utf8_lossy(out);
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    // The split comes before the decoding, so an escaped "&" or "=" remains part of the value:
    // "ticket=a%26b" gives "a&b". Pieces without "=" are skipped.
    if (eq != std::string_view::npos && percent_decode(piece.substr(0, eq)) == key) {
      return percent_decode(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// Title and message go into the markup as given, so they have to be plain text; wait_for_callback
// passes only fixed texts.
std::string callback_page(bool success, std::string_view title, std::string_view message) {
  return fmt::format(
      "<!doctype html><html lang=\"zh\"><meta charset=\"utf-8\"><title>{0} · Orlix</title>"
      "<body style=\"margin:0;display:grid;place-items:center;height:100vh;font:16px/1.5 "
      "-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;background:#faf9f6;color:#1c1b19\">"
      "<main style=\"text-align:center;padding:32px\"><div style=\"font-size:40px;color:{2}\">●</div>"
      "<h1 style=\"font-size:20px;margin:12px 0\">{0}</h1>"
      "<p style=\"color:#6b6a66;max-width:28em\">{1}</p></main></body></html>",
      title, message, success ? "#b8860b" : "#b3261e");
}

std::string callback_reply(std::string_view status, std::string_view page) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
      "Cache-Control: no-store\r\n\r\n{}",
      status, page.size(), page);
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
       second = digits(17, 2);
  // The digit groups are tested first: once the seconds at 17 and 18 are known to exist, indexing
  // the separators before them stays in bounds.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // The table allows 29 days in February, so only the 29th of a common year needs its own test.
  // Second 60 is let through for leap seconds.
  if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] || (*month == 2 && *day == 29 && !leap) ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  // A fraction must have at least one digit and is dropped: "12:00:00.9Z" counts as 12:00:00.
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // Local time is ahead of UTC for "+", so the offset is subtracted at the end: "+08:00" gives
    // 28800.
    offset = (s[i] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  const int y = *year - (*month <= 2 ? 1 : 0);
  // Years are counted from March, which puts the leap day last. Year 0000 in January gives y = -1,
  // and the adjustment makes the division round down to era -1 instead of 0.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (*month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + *day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2024-03-01, era is 5, yoe 24, doy 0 and doe 8766, so days is 730485 + 8766 - 719468 =
  // 19783 since 1970-01-01.
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  // Second 60 is counted as 59, so a leap second does not spill into the next minute.
  return days * 86400 + *hour * 3600 + *minute * 60 + std::min(*second, 59) - offset;
}

}  // namespace vorn::auth
