/*
 * Implements the credential store twice: over the keyring layer, whose errors become display texts
 * through failure, and over a map guarded by a mutex. In both, a secret is addressed by service
 * and account together. The keyring variant holds only its label prefix and passes each call
 * straight on.
 */
#include "desktop/shell/credentials.hpp"

#include <fmt/format.h>

#include "platform/secret.hpp"

namespace vorn::shell {
namespace {

std::string failure(std::string_view what, const secret::Error& error) {
  return fmt::format("credential store: cannot {} the secret: {}", what, error.message);
}

}  // namespace

Result<void> SecretServiceStore::store(std::string_view service, std::string_view account,
                                       std::string_view secret) {
  // The label is for display; lookup uses service and account. Prefix "App", service "sync" and
  // account "me" give "App: sync (me)".
  std::string label = fmt::format("{}: {} ({})", label_prefix_, service, account);
  auto stored = secret::store(label, service, account, secret);
  if (!stored) return fail(failure("store", stored.error()));
  return {};
}

Result<std::optional<std::string>> SecretServiceStore::load(std::string_view service, std::string_view account) {
  auto found = secret::load(service, account);
  // Only an error from the keyring layer turns into a failure; the optional is passed on as it is,
  // so callers must check both the Result and the optional inside it.
  if (!found) return fail(failure("read", found.error()));
  return std::move(*found);
}

Result<bool> SecretServiceStore::remove(std::string_view service, std::string_view account) {
  auto removed = secret::remove(service, account);
  if (!removed) return fail(failure("delete", removed.error()));
  return *removed;
}

Result<void> MemoryCredentialStore::store(std::string_view service, std::string_view account,
                                          std::string_view secret) {
  std::lock_guard lock(mutex_);
  // The pair keeps the two parts apart, so ("a", "bc") and ("ab", "c") are different keys.
  // Assigning through operator[] replaces an earlier secret.
  secrets_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

Result<std::optional<std::string>> MemoryCredentialStore::load(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find({std::string(service), std::string(account)});
  if (it == secrets_.end()) return std::optional<std::string>();
  // The secret is copied while the lock is held, so a later store or remove cannot change what the
  // caller got.
  return std::optional<std::string>(it->second);
}

Result<bool> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  // erase returns 0 or 1 for a map, so removing an absent secret yields false and is not an error.
  return secrets_.erase({std::string(service), std::string(account)}) > 0;
}

}  // namespace vorn::shell
