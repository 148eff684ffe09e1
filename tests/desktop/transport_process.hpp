// The test transport started as its own process with a private HOME (and any
// further environment a test gives it), driven over HTTP on 127.0.0.1 as a
// front end drives the commands.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

extern char** environ;

namespace vorn::testing {

namespace fs = std::filesystem;

// The executable comes from the build (VORN_TEST_TRANSPORT_EXE).
#ifdef VORN_TEST_TRANSPORT_EXE
// The transport as a child process; its standard output gives the port.
class Transport {
 public:
  explicit Transport(const fs::path& home, const std::vector<std::string>& extra_env = {}) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    // A variable the test gives replaces the one of this process (PATH, say).
    auto given = [&extra_env](std::string_view kv) {
      const std::string_view name = kv.substr(0, kv.find('=') + 1);
      for (const std::string& e : extra_env) {
        if (e.starts_with(name)) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("HOME=") || kv.starts_with("VORN_") || kv.starts_with("XDG_CONFIG_HOME=") ||
          kv.starts_with("LC_ALL=") || kv.starts_with("GIT_") || given(kv))
        continue;
      env.emplace_back(kv);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + home.string());
    env.push_back("LC_ALL=C");
    env.push_back("GIT_CONFIG_NOSYSTEM=1");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = VORN_TEST_TRANSPORT_EXE;
    char* argv[] = {exe.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
      ::close(pipe_fds[0]);
      throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
    }
    out_ = pipe_fds[0];

    // The first line is the port.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    port_ = std::atoi(line.c_str());
  }
  ~Transport() {
    if (pid_ > 0) {
      if (running()) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  int port() const { return port_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }
  // Waits for the process to end; its exit status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

struct Reply {
  int status = 0;
  std::string body;
};

inline Reply invoke(httplib::Client& client, std::string_view cmd, std::string_view args_json) {
  std::string body = "{\"cmd\":";
  json::append_quoted(body, cmd);
  body += ",\"args\":";
  body += args_json;
  body += "}";
  auto res = client.Post("/invoke", body, "application/json");
  if (!res) return {0, httplib::to_string(res.error())};
  return {res->status, res->body};
}

#endif

}  // namespace vorn::testing
