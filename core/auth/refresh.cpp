/*
 * Keeps a signed-in device's access token fresh and removes the device's binding on request. The
 * loop thread takes a snapshot of the shared state, lets refresh_due decide, refreshes if needed
 * and sleeps for next_check_delay. A refresh signs a message with the device key and trades the
 * signature for a new token. Requests run without the state's lock, so refresh_once compares the
 * account again before it stores the token; an unbind that finishes meanwhile therefore wins. Both
 * public operations announce their outcome through emit_auth_changed.
 */
#include "core/auth/refresh.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/auth/login.hpp"
#include "platform/json.hpp"

namespace vorn::auth {
namespace {

constexpr std::chrono::seconds kCheckInterval{600};
constexpr std::chrono::seconds kShortestWait{60};

// Records the failure, announces the state and returns the message.
Outcome<AuthStatus> report_failure(const AuthHost& host, std::string message) {
  host.state->set_error(message);
  emit_auth_changed(host);
  return std::unexpected(std::move(message));
}

Outcome<AuthStatus> refresh_once(const AuthHost& host) {
  AuthState& state = *host.state;
  std::string sub, public_key;
  {
    // Copied out so that the lock is not held during signing and the request.
    auto f = state.lock();
    if (!f->account) return std::unexpected(std::string("尚未登录"));
    sub = f->account->sub;
    public_key = f->account->public_key;
  }
  auto nonce_bytes = random_bytes(18);
  if (!nonce_bytes) return std::unexpected(std::move(nonce_bytes.error()));
  const std::string nonce = crypto::base64url_encode(*nonce_bytes);
  const std::int64_t timestamp = state.now();
  const std::string message = refresh_message(sub, timestamp, nonce);
  auto key = load_device_key(state.keyring());
  if (!key) return std::unexpected(std::move(key.error()));
  // A key that is absent differs from one that failed to load: the load succeeds with an empty
  // optional, and the message asks for an unbind and a new sign-in.
  if (!*key) return std::unexpected(std::string("设备私钥不在本机（请解绑后重新登录）"));
  auto signature = device_signature(**key, message);
  if (!signature) return std::unexpected(std::move(signature.error()));

  std::string body;
  json::Writer w(body);
  // Nonce and timestamp must be the very values that were signed above, since the signature covers
  // them.
  w.begin_object()
      .field("nonce", nonce)
      .field("publicKey", public_key)
      .field("signature", *signature)
      .field("sub", sub)
      .field("timestamp", timestamp)
      .end_object();
  auto client = http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  auto response = post_json(*client, state.settings().service_base + "/v1/refresh", std::move(body));
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status != 200) return std::unexpected(service_error_message(response->status, response->body));

  std::string token;
  std::int64_t expires_at = 0;
  {
    auto doc = json::parse(response->body);
    if (!doc) return std::unexpected(fmt::format("刷新响应无法解析：{}", doc.error().display()));
    auto r = json::ObjectReader::open(*doc, "struct RefreshResponse");
    if (!r) return std::unexpected(fmt::format("刷新响应无法解析：{}", r.error().display()));
    token = r->or_default<std::string>("token", "");
    expires_at = r->or_default<std::int64_t>("expiresAt", 0);
    if (auto done = r->finish(); !done) {
      return std::unexpected(fmt::format("刷新响应无法解析：{}", done.error().display()));
    }
  }
  if (token.empty()) return std::unexpected(std::string("刷新响应缺少令牌"));
  {
    auto f = state.lock();
    // An unbind (or another account) in the meantime: the token is not kept.
    if (!f->account || f->account->sub != sub) return std::unexpected(std::string("尚未登录"));
    f->token = std::move(token);
    f->expires_at = expires_at;
    f->error.reset();
  }
  return state.status();
}

}  // namespace

std::string refresh_message(std::string_view sub, std::int64_t timestamp, std::string_view nonce) {
  // The parts are joined by newlines with none at the end: "u1", "POST", "/v1/refresh",
  // "1700000000", "abc". The path has to stay the same as the one refresh_once posts to.
  return fmt::format("{}\nPOST\n/v1/refresh\n{}\n{}", sub, timestamp, nonce);
}

Outcome<AuthStatus> refresh_and_report(const AuthHost& host) {
  auto refreshed = refresh_once(host);
  if (!refreshed) return report_failure(host, std::move(refreshed.error()));
  return emit_auth_changed(host);
}

Outcome<AuthStatus> unbind_and_report(const AuthHost& host) {
  AuthState& state = *host.state;
  std::optional<Account> account;
  {
    auto f = state.lock();
    account = f->account;
  }
  // Nothing is bound, so no request is made; the event still goes out and the current status is
  // returned.
  if (!account) return emit_auth_changed(host);

  auto client = http_client();
  if (!client) return report_failure(host, std::move(client.error()));
  std::string body;
  json::Writer w(body);
  w.begin_object().field("publicKey", account->public_key).field("sub", account->sub).end_object();
  auto response = post_json(*client, state.settings().service_base + "/v1/unbind", std::move(body));
  if (!response) return report_failure(host, std::move(response.error()));
  // A 404 is accepted like a success, so the local account can be removed when the service answers
  // that way. Other refusals leave the local state in place apart from the recorded error.
  if (response->status != 200 && response->status != 404) {
    return report_failure(host, service_error_message(response->status, response->body));
  }
  (void)::unlink(state.account_file().c_str());
  {
    auto f = state.lock();
    f->account.reset();
    f->token.reset();
    f->expires_at = 0;
    f->error.reset();
  }
  state.keyring().store().clear();
  state.keyring().lock_cache()->reset();
  return emit_auth_changed(host);
}

bool refresh_due(const RefreshCheck& check, std::int64_t now) {
  // The margin makes a token due before it expires, the exact boundary included. An expiry of 0,
  // used when the service sent none, is due at once.
  return check.signed_in && (!check.has_token || check.expires_at <= now + kTokenMargin);
}

std::chrono::seconds next_check_delay(const RefreshCheck& check, std::int64_t now, unsigned failures) {
  if (!check.signed_in) return kCheckInterval;
  if (failures > 0) {
    std::chrono::seconds wait = kShortestWait;
    // The wait doubles with each failure in a row: 60, 120, 240, 480, then 960 cut to 600 s.
    // Stopping at the ceiling also keeps a long run of failures from overflowing the value.
    for (unsigned i = 1; i < failures && wait < kCheckInterval; ++i) wait *= 2;
    return std::min(wait, kCheckInterval);
  }
  if (!check.has_token) return kShortestWait;
  const std::int64_t until_due = check.expires_at - kTokenMargin - now;
  // A token due in 5 s is looked at after 60 s, one due in 300 s after 300 s, one due in a day
  // after 600 s. The upper bound lets the loop notice a sign-in or sign-out, since nothing wakes
  // it early.
  return std::chrono::seconds(std::clamp<std::int64_t>(until_due, kShortestWait.count(), kCheckInterval.count()));
}

void spawn_refresh_loop(AuthHost host) {
  auto loop = [host = std::move(host)] {
    unsigned failures = 0;
    for (;;) {
      RefreshCheck check;
      {
        auto f = host.state->lock();
        check = {f->account.has_value(), f->token.has_value(), f->expires_at};
      }
      const std::int64_t now = host.state->now();
      if (refresh_due(check, now)) {
        auto refreshed = refresh_and_report(host);
        failures = refreshed ? 0 : failures + 1;
        auto f = host.state->lock();
        // Read again because the refresh may have changed the token and its expiry, or the account
        // may be gone; the old snapshot would give the wrong delay. The lock ends with this block,
        // before the sleep.
        check = {f->account.has_value(), f->token.has_value(), f->expires_at};
      }
      const std::chrono::seconds wait = next_check_delay(check, host.state->now(), failures);
      // A sleep function in the settings replaces the real pause.
      if (host.state->settings().sleep) {
        host.state->settings().sleep(wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
  };
  try {
    std::thread(std::move(loop)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace vorn::auth
