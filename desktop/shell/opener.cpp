/*
 * Checks an argument vector or an open target, then starts the program through
 * process::spawn_detached and turns a failed start into error text. OpenerPlugin::open goes
 * through the local spawn_detached, so both sets of checks apply.
 */
#include "desktop/shell/opener.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace vorn::shell {

Result<pid_t> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return fail("nothing to start");
  for (const std::string& a : argv) {
    // Program arguments are C strings, so a NUL would cut one short.
    if (a.find('\0') != std::string::npos) return fail("an argument holds a NUL byte");
  }
  auto pid = process::spawn_detached(argv);
  if (!pid) return fail(fmt::format("cannot start {}: {}", argv.front(), std::strerror(pid.error().os_code)));
  return *pid;
}

Result<void> OpenerPlugin::open(std::string_view target) const {
  if (target.empty()) return fail("nothing to open");
  if (target.front() == '-') return fail(fmt::format("refusing to open {}: it reads as an option", target));
  auto pid = spawn_detached({program_, std::string(target)});
  if (!pid) return std::unexpected(pid.error());
  return {};
}

}  // namespace vorn::shell
