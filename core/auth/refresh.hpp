// Keeping the access token fresh with requests signed by the device key, on
// the user's request and on a timer for the life of the process, and ending
// this device's binding. Each operation stores its outcome in the sign-in
// state, announces it with `auth://changed` and returns the status or the
// message.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/auth/state.hpp"

namespace vorn::auth {

// "{sub}\nPOST\n/v1/refresh\n{timestamp}\n{nonce}".
std::string refresh_message(std::string_view sub, std::int64_t timestamp, std::string_view nonce);

Outcome<AuthStatus> refresh_and_report(const AuthHost& host);
Outcome<AuthStatus> unbind_and_report(const AuthHost& host);

// The timer's view of the state.
struct RefreshCheck {
  bool signed_in = false;
  bool has_token = false;
  std::int64_t expires_at = 0;
};
// A refresh is due when signed in and the token is missing or expires within
// 300 s of `now`.
bool refresh_due(const RefreshCheck& check, std::int64_t now);
// How long the timer waits before its next check: 600 s while signed out;
// after `failures` failed refreshes in a row 60 s, doubling up to 600 s;
// otherwise min(600 s, expiry − 300 s − now), but never less than 60 s.
std::chrono::seconds next_check_delay(const RefreshCheck& check, std::int64_t now, unsigned failures);

// Starts the timer thread (detached) and returns at once.
void spawn_refresh_loop(AuthHost host);

}  // namespace vorn::auth
