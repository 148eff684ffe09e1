/*
 * Loads the bound account from disk at start, keeps it in memory with the token, and turns both
 * into the snapshots callers see. Construction reads and parses the file; after that only a save
 * writes it, and memory follows the file, never the reverse. Readers copy what they need under the
 * state's lock and do clock, key and callback work outside it. Changing the state and announcing
 * it are separate steps: neither saving an account nor recording an error sends an event, so a
 * caller follows up with the emit function.
 */
#include "core/auth/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include "base/fd.hpp"
#include "base/fsio.hpp"
#include "base/os_error.hpp"
#include "platform/json.hpp"

namespace vorn::auth {
namespace {

constexpr std::string_view kAccountStruct = "struct Account";

std::int64_t system_now() {
  return static_cast<std::int64_t>(unix_seconds(std::chrono::system_clock::now()));
}

// The folder is a folder owned by this user (a link to someone else's is not).
bool folder_is_ours(const std::filesystem::path& folder) {
  struct stat st {};
  // stat follows links, so a link is judged by the folder it leads to; a missing folder counts as
  // not ours.
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Every failure, from a foreign folder to malformed JSON, gives the same empty result, so the
// process simply starts signed out.
std::optional<Account> read_account_file(const std::filesystem::path& file) {
  if (!folder_is_ours(file.parent_path())) return std::nullopt;
  // O_NOFOLLOW covers only the last path component: auth.json itself may not be a link.
  auto bytes = fsio::read_whole(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!bytes) return std::nullopt;
  auto account = parse_account(*bytes);
  if (!account) return std::nullopt;
  return std::move(*account);
}

// Creates the folder and its missing parents (new ones 0700) and checks that
// it is ours; the OS error code otherwise.
int prepare_folder(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    // For a/b/c this tries a, a/b, then a/b/c. EEXIST also comes back when a plain file has the
    // name, which is why the finished path is still checked below.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  if (!folder_is_ours(folder)) return EPERM;
  return 0;
}

}  // namespace

// ---- auth.json -------------------------------------------------------------------------------

std::string account_json(const Account& account) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object()
      .field("sub", account.sub)
      .field("public_key", account.public_key)
      .field("device_name", account.device_name)
      .field("bound_at", account.bound_at)
      .end_object();
  return out;
}

Outcome<Account> parse_account(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().display());
  auto r = json::ObjectReader::open(*doc, kAccountStruct);
  if (!r) return std::unexpected(r.error().display());
  Account a;
  a.sub = r->required<std::string>("sub");
  a.public_key = r->required<std::string>("public_key");
  a.device_name = r->required<std::string>("device_name");
  a.bound_at = r->or_default<std::int64_t>("bound_at", 0);
  // The reads above hand back plain values, so a missing or mistyped field surfaces only here and
  // the partly filled account is dropped.
  if (auto done = r->finish(); !done) return std::unexpected(done.error().display());
  return a;
}

std::string status_json(const AuthStatus& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("signed_in", s.signed_in)
      .field("sub", s.sub)
      .field("device_name", s.device_name)
      .field("bound_at", s.bound_at)
      .field("token_expires_at", s.token_expires_at)
      .field("pending", s.pending)
      .field("proxy_base", s.proxy_base)
      .field("proxy_enabled", s.proxy_enabled)
      .field("error", s.error)
      .end_object();
  return out;
}

// ---- The state ---------------------------------------------------------------------------------

AuthState::AuthState(const std::filesystem::path& folder, std::shared_ptr<SecretStore> store)
    : account_file_(folder / "auth.json"), keyring_(std::move(store)) {
  // No lock is needed, as no other thread can reach the object during construction.
  fields_.account = read_account_file(account_file_);
}

#if VORN_AUTH_TEST_SETTINGS
AuthState::AuthState(const std::filesystem::path& folder, std::shared_ptr<SecretStore> store, AuthSettings settings)
    : AuthState(folder, std::move(store)) {
  // Replacing the settings this late works because loading the account uses none of them.
  settings_ = std::move(settings);
}
#endif

std::int64_t AuthState::now() const { return settings_.now ? settings_.now() : system_now(); }

AuthStatus AuthState::status() const {
  // Read before locking, so a supplied clock function never runs under the mutex.
  const std::int64_t t = now();
  AuthStatus s;
  s.proxy_base = settings_.proxy_base;
  auto f = lock();
  s.pending = f->pending;
  s.error = f->error;
  if (f->account) {
    s.signed_in = true;
    s.sub = f->account->sub;
    s.device_name = f->account->device_name;
    s.bound_at = f->account->bound_at;
    s.token_expires_at = f->expires_at;
    // With the margin of 300 and a clock at 1000, an expiry of 1300 is already too close and 1301
    // still counts; proxy_config draws the same line.
    s.proxy_enabled = f->token.has_value() && f->expires_at > t + kTokenMargin;
  }
  return s;
}

std::optional<reading::ImageProxy> AuthState::proxy_config() const {
  std::string token;
  std::int64_t expires_at = 0;
  {
    // Token and expiry are copied under one lock, so they belong together even if a refresh
    // replaces both right after.
    auto f = lock();
    if (!f->token) return std::nullopt;
    token = *f->token;
    expires_at = f->expires_at;
  }
  if (expires_at <= now() + kTokenMargin) return std::nullopt;
  reading::ImageProxy proxy;
  proxy.base = settings_.proxy_base;
  proxy.token = std::move(token);
  // A key that cannot be loaded only means no signer; its error is dropped.
  if (auto key = load_device_key(keyring_); key && *key) proxy.signer = proxy_signer(std::move(**key));
  proxy.signed_ = true;
  return proxy;
}

void AuthState::set_error(std::string message) {
  auto f = lock();
  f->error = std::move(message);
  f->pending = false;
}

Outcome<void> save_account(AuthState& state, const Account& account) {
  const std::filesystem::path& file = state.account_file();
  const std::filesystem::path folder = file.parent_path();
  if (int code = prepare_folder(folder); code != 0) {
    return std::unexpected(fmt::format("创建目录失败：{}", base::os_error_text(code)));
  }
  const std::string text = account_json(account);
  if (text.empty()) return std::unexpected(std::string("序列化账号信息失败：empty document"));

  // A temporary file of our own (never one left by an earlier save, never a
  // link someone placed), then the rename over auth.json.
  static std::atomic<unsigned> counter{0};
  fsio::Fd fd;
  std::filesystem::path temp;
  int code = 0;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    // The process ID separates processes and the counter separates saves within one, so a retry
    // after EEXIST tries a new name.
    temp = folder / fmt::format("auth.json.{}-{}.tmp", ::getpid(), counter.fetch_add(1));
    fd = fsio::Fd(fsio::open_retry(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    code = fd ? 0 : errno;
    if (!fd && code != EEXIST) break;
  }
  if (!fd) return std::unexpected(fmt::format("写入账号信息失败：{}", base::os_error_text(code)));
  code = fsio::write_all(fd.get(), text);
  // Synced before the rename, so auth.json is not replaced by a file whose bytes have yet to reach
  // the disk.
  if (code == 0) code = fsio::sync_retry(fd.get());
  if (code == 0) code = fd.close();
  if (code != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("写入账号信息失败：{}", base::os_error_text(code)));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    // Copied first because unlink may overwrite errno.
    code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("保存账号信息失败：{}", base::os_error_text(code)));
  }
  // Reached only once the file is in place; the token, its expiry and the pending flag stay as
  // they were.
  auto f = state.lock();
  f->account = account;
  f->error.reset();
  return {};
}

AuthStatus emit_auth_changed(const AuthHost& host) {
  AuthStatus status = host.state->status();
  // The lock is already released here, so the callback may use the state itself.
  if (host.changed) host.changed(status);
  return status;
}

}  // namespace vorn::auth
