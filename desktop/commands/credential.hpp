// The two secrets the user types into the front end (the model provider's API
// key and the reading-sync token), kept in the system's credential store:
// credential_get {name} answers the secret or null; credential_set {name,
// value} stores it, and a null or empty value removes it. Only these two
// names are accepted. Both commands are asynchronous: the credential store
// talks over D-Bus and may wait on a keyring prompt, which must never hold
// the window's thread. Secret values are never logged nor put in an error text.
#pragma once

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "desktop/shell/credentials.hpp"

namespace vorn::desktop {

class CommandTable;

inline constexpr std::array<std::string_view, 2> kCredentialNames = {"provider-api-key", "reading-sync-token"};

// The managed state of the credential commands: the store and the service
// name its items are kept under (the application identifier).
class CredentialState {
 public:
  CredentialState(std::shared_ptr<shell::CredentialStore> store, std::string service)
      : store_(std::move(store)), service_(std::move(service)) {}
  const std::shared_ptr<shell::CredentialStore>& store() const noexcept { return store_; }
  const std::string& service() const noexcept { return service_; }

 private:
  std::shared_ptr<shell::CredentialStore> store_;
  std::string service_;
};

// Adds credential_get and credential_set.
void register_credential_commands(CommandTable& table);

}  // namespace vorn::desktop
