/*
 * Spawns a shell under dbus-run-session, reads the bus address it reports through a pipe, then
 * polls that bus until the keyring has taken its name. One deadline, fixed at entry, covers both
 * waits. Success sets address_ and this process's DBUS_SESSION_BUS_ADDRESS together; an earlier
 * return leaves address_ empty and a reason in failure_. The destructor ends a started session
 * even when the later steps failed.
 */
#include "tests/support/keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "tests/support/read_line.hpp"

extern char** environ;

namespace vorn::testing {
namespace {

// The session's shell: unlock (and so create) the login keyring, report the
// bus address on descriptor 3, then keep the session open until killed.
constexpr const char* kScript =
    "printf %s \"$0\" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null || exit 1\n"
    "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" >&3\n"
    "exec 3>&-\n"
    "exec sleep 3600\n";

// Whether the keyring owns org.freedesktop.secrets on the bus yet.
bool secrets_owned(const std::string& address) {
  // The single quotes keep a ';' between alternative addresses from ending the shell command. The
  // pipeline's status is that of grep, so a failing gdbus call prints no "true" and counts as not
  // owned yet.
  std::string cmd = "DBUS_SESSION_BUS_ADDRESS='" + address +
                    "' gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                    "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

KeyringSession::KeyringSession(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::filesystem::path home = dir_ / "home";
  const std::filesystem::path run = dir_ / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    // HOME and the XDG folders are appended again below, and leaving the old entries in would give
    // the child two values for one name.
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("HOME=") ||
        entry.starts_with("XDG_") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
      continue;
    }
    env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + home.string());
  env_text.push_back("XDG_RUNTIME_DIR=" + run.string());
  env_text.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  env_text.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  // The pointers refer into env_text, so it must be complete before this loop: a later push_back
  // could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Both pipe ends are close-on-exec, but the duplicate on 3 is not, so it is the one the script
  // inherits.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own, so that the whole session is ended in one kill.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // With sh -c, the argument after the script becomes its $0, which the script feeds to the
  // keyring as the password.
  std::vector<std::string> argv = {"dbus-run-session", "--", "sh", "-c", kScript, "keyring-test-password"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(fds[0]);
    pid_ = -1;
    failure_ = std::string("cannot start dbus-run-session: ") + std::strerror(rc);
    return;
  }
  // This process has closed its own write end, so a session that dies early ends the stream and
  // the wait stops before the deadline.
  auto line = read_line_until(fds[0], deadline);
  ::close(fds[0]);
  if (!line || line->empty()) {
    failure_ = "the keyring session did not report its bus address";
    return;
  }
  while (!secrets_owned(*line)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      failure_ = "the keyring did not take its bus name in time";
      return;
    }
    ::usleep(50'000);
  }
  address_ = *line;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

KeyringSession::~KeyringSession() {
  // The guard matters because -pid_ would be 1 for an unstarted session. For a started one,
  // POSIX_SPAWN_SETSID made the child leader of a process group numbered pid_, and the negative
  // number signals that whole group.
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    // Reaping the child here also means it has exited before dir_ is destroyed, as members go
    // after the destructor's body.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace vorn::testing
