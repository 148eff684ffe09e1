// The sign-in state: who is signed in on this device (the account bound by
// activation, kept in auth.json), the short-lived access token of the account
// service with its expiry (in memory only), whether a browser sign-in is
// under way, and the last error shown to the user. One per process.
//
// The sign-in fields sit behind one mutex, held only while fields are copied
// in or out: never across a network request, a file write, the keyring or
// the loading of the device key, and never together with the key cache's
// mutex (device_key.hpp).
//
// Operations that change the state announce it through an AuthHost, which
// carries how the application sends `auth://changed` and opens the browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/device_key.hpp"
#include "core/reading/images.hpp"

namespace vorn::auth {

// The account service and its image proxy: fixed for the program.
inline constexpr std::string_view kServiceBase = "https://account.pemtor.com";
inline constexpr std::string_view kImageProxyBase = "https://account.pemtor.com/img?url=";
// A token that expires within this many seconds no longer counts as usable.
inline constexpr std::int64_t kTokenMargin = 300;

// The content of auth.json.
struct Account {
  std::string sub;
  std::string public_key;
  std::string device_name;
  std::int64_t bound_at = 0;
  friend bool operator==(const Account&, const Account&) = default;
};

// auth.json's text: pretty, two spaces, no line feed after the object.
std::string account_json(const Account& account);
// Reads auth.json's text: unknown keys skipped; a missing sub, public_key or
// device_name, a repeated key, a wrong type or trailing text refuse it; a
// missing bound_at reads as 0. Failure: the reader's text.
Outcome<Account> parse_account(std::string_view text);

// The status snapshot the front end receives.
struct AuthStatus {
  bool signed_in = false;
  std::optional<std::string> sub;
  std::optional<std::string> device_name;
  std::optional<std::int64_t> bound_at;
  std::optional<std::int64_t> token_expires_at;
  bool pending = false;
  std::string proxy_base;
  bool proxy_enabled = false;
  std::optional<std::string> error;
  friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};

// Compact JSON, keys in the order above.
std::string status_json(const AuthStatus& status);

// The sign-in fields.
struct SignInFields {
  std::optional<Account> account;
  std::optional<std::string> token;
  std::optional<std::string> error;
  std::int64_t expires_at = 0;
  bool pending = false;
  // Counts browser sign-ins; a listener acts only while its own is the latest.
  std::uint64_t generation = 0;
};

// Where the state reaches the account service, and its clock and waits.
// The application always uses the defaults; tests point the service at a
// loopback double (only test builds can).
struct AuthSettings {
  std::string service_base = std::string(kServiceBase);
  std::string proxy_base = std::string(kImageProxyBase);
  // Unix seconds (0 before 1970); empty: the system clock.
  std::function<std::int64_t()> now;
  // How long the loopback listener waits for the browser.
  std::chrono::milliseconds login_wait{300'000};
  // How long one connection to the listener may take to send its request;
  // the end of the sign-in's own wait cuts it shorter.
  std::chrono::milliseconds callback_wait{10'000};
  // How the refresh timer waits between checks; empty: it sleeps.
  std::function<void(std::chrono::seconds)> sleep;
};

class AuthState : public std::enable_shared_from_this<AuthState> {
 public:
  // The account from `folder`/auth.json (none when missing or unusable); no
  // token, nothing pending, no error. Touches neither keyring nor network.
  AuthState(const std::filesystem::path& folder, std::shared_ptr<SecretStore> store);
#if VORN_AUTH_TEST_SETTINGS
  AuthState(const std::filesystem::path& folder, std::shared_ptr<SecretStore> store, AuthSettings settings);
#endif
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  AuthStatus status() const;
  // The image-proxy profile while a token is held that expires more than
  // 300 s from now (with a signer when the device key loads); else nothing.
  std::optional<reading::ImageProxy> proxy_config() const;
  // Records the error and ends a pending sign-in; sends no event.
  void set_error(std::string message);

  // The sign-in fields while the guard lives.
  class Guard {
   public:
    SignInFields& operator*() const noexcept { return *fields_; }
    SignInFields* operator->() const noexcept { return fields_; }

   private:
    friend class AuthState;
    Guard(std::mutex& m, SignInFields& f) : lock_(m), fields_(&f) {}
    std::unique_lock<std::mutex> lock_;
    SignInFields* fields_;
  };
  Guard lock() const { return Guard(mutex_, fields_); }

  DeviceKeyring& keyring() const noexcept { return keyring_; }
  const std::filesystem::path& account_file() const noexcept { return account_file_; }
  const AuthSettings& settings() const noexcept { return settings_; }
  std::int64_t now() const;

 private:
  AuthSettings settings_;
  std::filesystem::path account_file_;
  // The state is shared read-only; what changes is behind the two mutexes.
  mutable DeviceKeyring keyring_;
  mutable std::mutex mutex_;
  mutable SignInFields fields_;
};

// Writes auth.json (a uniquely named temporary file in the same folder, then
// a rename), then adopts the account and clears the error. Failures:
// "创建目录失败：{}", "序列化账号信息失败：{}", "写入账号信息失败：{}",
// "保存账号信息失败：{}"; the account in memory is then unchanged.
Outcome<void> save_account(AuthState& state, const Account& account);

// What the sign-in operations need of the application.
struct AuthHost {
  std::shared_ptr<AuthState> state;
  // Sends `auth://changed` with the status to every window.
  std::function<void(const AuthStatus&)> changed;
  // Opens an http(s) address in the default browser; the failure's message.
  std::function<Outcome<void>(const std::string& url)> open_browser;
};

// Takes the status and sends it with `auth://changed`.
AuthStatus emit_auth_changed(const AuthHost& host);

}  // namespace vorn::auth
