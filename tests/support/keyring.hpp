// A private desktop keyring for tests: a D-Bus session of its own
// (dbus-run-session) with an unlocked gnome-keyring serving the Secret
// Service, HOME and the XDG folders in a temporary folder. Creating a
// KeyringSession points this process's session bus at it; destroying it ends
// the session and everything in it.
//
// Suites that include this header carry the label "gui" (tests/CMakeLists.txt):
// they run where scripts/test runs the suites that need a display or D-Bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace vorn::testing {

class KeyringSession {
 public:
  // Starts the session and waits (at most `timeout`) until the keyring owns
  // its bus name. A failure fails the calling test (check ready()).
  explicit KeyringSession(std::chrono::seconds timeout = std::chrono::seconds(30));
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  bool ready() const noexcept { return !address_.empty(); }
  const std::string& address() const noexcept { return address_; }
  // Why the session did not come up.
  const std::string& failure() const noexcept { return failure_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::string failure_;
};

}  // namespace vorn::testing
