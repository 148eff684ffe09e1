// The opener plug-in: hands URLs, files and folders to the desktop's default
// application (xdg-open). The child is started straight from its argument
// vector (no shell), with standard input and output on /dev/null, no other
// inherited descriptor, in a session of its own; a detached thread reaps it.
// The caller never waits for it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/plugin.hpp"

namespace vorn::shell {

// Starts argv[0] (looked up in PATH when it has no "/") as described above
// and returns its process ID; a failure to start is the error.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

class OpenerPlugin final : public Plugin {
 public:
  // `program` is the opener to run with the target as its one argument.
  explicit OpenerPlugin(std::string program = "xdg-open") : program_(std::move(program)) {}
  std::string_view name() const override { return "opener"; }

  // Opens a URL, file or folder. Refuses an empty target and one that would
  // read as an option of the opener (a leading "-").
  Result<void> open(std::string_view target) const;

 private:
  std::string program_;
};

}  // namespace vorn::shell
