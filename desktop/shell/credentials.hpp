// Secrets the user types into the front end (an API key, a sync token), kept
// in the system's credential store by service and account.
//
// SecretServiceStore keeps them in the desktop keyring through the keyring
// layer (platform/secret); its calls block, so run them off the main thread. MemoryCredentialStore is the
// double for tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/shell/error.hpp"

namespace vorn::shell {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Stores (or replaces) the secret of service + account.
  virtual Result<void> store(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // The secret, or nothing when none is stored.
  virtual Result<std::optional<std::string>> load(std::string_view service, std::string_view account) = 0;
  // Deletes the secret; true when there was one.
  virtual Result<bool> remove(std::string_view service, std::string_view account) = 0;
};

class SecretServiceStore final : public CredentialStore {
 public:
  // `label_prefix` starts the label the keyring shows ("Pemtor Orlix").
  explicit SecretServiceStore(std::string label_prefix) : label_prefix_(std::move(label_prefix)) {}
  Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<std::optional<std::string>> load(std::string_view service, std::string_view account) override;
  Result<bool> remove(std::string_view service, std::string_view account) override;

 private:
  std::string label_prefix_;
};

class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<std::optional<std::string>> load(std::string_view service, std::string_view account) override;
  Result<bool> remove(std::string_view service, std::string_view account) override;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

}  // namespace vorn::shell
