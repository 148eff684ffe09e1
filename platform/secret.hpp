// Our layer over libsecret: secrets of the desktop keyring (the Secret
// Service over the D-Bus session bus), one text per service and account under
// the program's one schema. Every caller of the keyring goes through here:
// the front end's credentials and the device key alike.
//
// Calls block (they talk D-Bus and may bring up the keyring's unlock prompt),
// so run them off the main thread. Each call ends after `timeout` at the
// latest, a pending prompt being dismissed.
//
// Reading tells a missing item from a keyring that cannot be used: a search
// with unlock finds the item; an item still locked afterwards, or a service
// that cannot be reached, is Error::Kind::Unreachable, never "not stored".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::secret {

// The schema name every item of the program is stored under; its attributes
// are "service" and "account".
inline constexpr std::string_view kSchemaName = "com.pemtor.orlix.Credential";

inline constexpr std::chrono::seconds kDefaultTimeout{60};

struct Error {
  enum class Kind : std::uint8_t {
    Unreachable,  // no Secret Service on the bus, or the keyring stays locked
    Refused,      // the service answered the request with an error
  };
  Kind kind = Kind::Refused;
  // The service's or the bus's own text.
  std::string message;
  // The error code the service or the bus reported (0 when none).
  int code = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// The stored text, or nothing when no item of that service and account exists.
Result<std::optional<std::string>> load(std::string_view service, std::string_view account,
                                        std::chrono::milliseconds timeout = kDefaultTimeout);

// Stores (or replaces) the text in the default collection; `label` is what the
// keyring shows for the item.
Result<void> store(std::string_view label, std::string_view service, std::string_view account,
                   std::string_view secret, std::chrono::milliseconds timeout = kDefaultTimeout);

// Deletes the item; true when there was one.
Result<bool> remove(std::string_view service, std::string_view account,
                    std::chrono::milliseconds timeout = kDefaultTimeout);

}  // namespace vorn::secret
