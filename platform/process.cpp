#include "platform/process.hpp"

#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <string_view>

#include "base/fd.hpp"
#include "base/os_error.hpp"

extern char** environ;

namespace vorn::process {

std::string Error::message() const { return base::os_error_text(os_code); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 64 * 1024;

std::unexpected<Error> start_error(int code) { return std::unexpected(Error{Error::Stage::Start, code}); }
std::unexpected<Error> io_error(int code) { return std::unexpected(Error{Error::Stage::Io, code}); }

using fsio::Fd;

struct Pipe {
  Fd read;
  Fd write;
};

// Moves a descriptor above 0, 1 and 2. When the caller runs without standard
// descriptors, new ones take those numbers, and the child's dup2 onto 0, 1, 2
// could then overwrite one stream with another before it is used.
int above_stdio(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  fd = Fd(moved);
  return 0;
}

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  for (Fd* end : {&pipe.read, &pipe.write}) {
    if (int e = above_stdio(*end); e != 0) return std::unexpected(e);
  }
  return pipe;
}

int set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const noexcept { return ok_; }
  posix_spawn_file_actions_t* get() noexcept { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const noexcept { return ok_; }
  posix_spawnattr_t* get() noexcept { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Waits for the child, retrying on EINTR. Returns 0 or the errno.
int wait_for(pid_t pid, int& status, int flags, pid_t& got) {
  for (;;) {
    got = ::waitpid(pid, &status, flags);
    if (got >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Owns a started child: unless the child was reaped through `wait`, it is
// killed and reaped on destruction, so no path leaves a zombie or a stray child.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t got = 0;
    wait_for(pid_, status, 0, got);
  }

  // The pid is not reaped yet, so it cannot have been reused: kill is safe.
  void kill() noexcept { ::kill(pid_, SIGKILL); }

  // Blocks until the child ends. Returns 0 or the errno.
  int wait(ExitStatus& out) {
    int status = 0;
    pid_t got = 0;
    if (int e = wait_for(pid_, status, 0, got); e != 0) return e;
    reaped_ = true;
    out = decode(status);
    return 0;
  }

  // Non-blocking check: true when the child ended (and is reaped now).
  std::expected<bool, int> try_wait(ExitStatus& out) {
    int status = 0;
    pid_t got = 0;
    if (int e = wait_for(pid_, status, WNOHANG, got); e != 0) return std::unexpected(e);
    if (got == 0) return false;
    reaped_ = true;
    out = decode(status);
    return true;
  }

 private:
  static ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) return {ExitStatus::Kind::Signaled, WTERMSIG(status)};
    return {ExitStatus::Kind::Exited, WEXITSTATUS(status)};
  }

  pid_t pid_;
  bool reaped_ = false;
};

// Blocks SIGPIPE in this thread while the child's input is written. A write to
// a pipe whose reader is gone raises SIGPIPE at the writing thread; blocked, it
// stays pending and the write fails with EPIPE instead. On destruction a
// SIGPIPE that our own writes raised is consumed (unless one was already
// pending before we started, which then belongs to someone else) and the
// previous mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  void note_epipe() noexcept { raised_ = true; }

 private:
  sigset_t pipe_set_{};
  sigset_t old_mask_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

bool valid_c_string(std::string_view s) { return s.find('\0') == std::string_view::npos; }

bool valid_env_name(std::string_view name) {
  return !name.empty() && valid_c_string(name) && name.find('=') == std::string_view::npos;
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment minus the removed and overridden names, then the
// set entries.
std::expected<std::vector<std::string>, int> build_environment(const Options& options) {
  for (const auto& name : options.env_remove) {
    if (!valid_env_name(name)) return std::unexpected(EINVAL);
  }
  for (const auto& [name, value] : options.env_set) {
    if (!valid_env_name(name) || !valid_c_string(value)) return std::unexpected(EINVAL);
  }
  auto dropped = [&](std::string_view name) {
    return std::ranges::any_of(options.env_remove, [&](const auto& n) { return n == name; }) ||
           std::ranges::any_of(options.env_set, [&](const auto& kv) { return kv.first == name; });
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!dropped(env_name(entry))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env_set) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads what is available. Returns 0 (closing the descriptor at end of file)
// or the errno.
int drain(Fd& fd, std::string& sink) {
  std::array<char, kChunk> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      sink.append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      fd.reset();
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return errno;
  }
}

// The parent's and the child's ends of the three standard streams.
struct Streams {
  Pipe in, out, err;
  Fd null_in, null_out;

  int child_in() const { return in.read ? in.read.get() : null_in.get(); }
  int child_out() const { return out.write ? out.write.get() : null_out.get(); }
  int child_err() const { return err.write ? err.write.get() : null_out.get(); }

  // After the start: our copies of the child's ends must go, or we would
  // never see end of file; our own ends become non-blocking.
  int keep_parent_ends() {
    in.read.reset();
    out.write.reset();
    err.write.reset();
    null_in.reset();
    null_out.reset();
    for (Fd* fd : {&in.write, &out.read, &err.read}) {
      if (*fd) {
        if (int e = set_nonblocking(fd->get()); e != 0) return e;
      }
    }
    return 0;
  }
};

std::expected<Streams, int> open_streams(const Options& options) {
  Streams s;
  auto open_null = [](Fd& fd, int flags) {
    if (!fd) fd = Fd(::open("/dev/null", flags | O_CLOEXEC));
    return fd ? above_stdio(fd) : errno;
  };
  auto open_pipe = [](Pipe& pipe) {
    auto p = make_pipe();
    if (!p) return p.error();
    pipe = std::move(*p);
    return 0;
  };
  int e = options.input ? open_pipe(s.in) : open_null(s.null_in, O_RDONLY);
  if (e == 0) e = options.out == Sink::Capture ? open_pipe(s.out) : open_null(s.null_out, O_WRONLY);
  if (e == 0) e = options.err == Sink::Capture ? open_pipe(s.err) : open_null(s.null_out, O_WRONLY);
  if (e != 0) return std::unexpected(e);
  return s;
}

// Starts the child. Returns its pid or the error number.
std::expected<pid_t, int> spawn(const std::vector<std::string>& argv, std::vector<std::string> env,
                                const Options& options, const Streams& streams,
                                bool new_session = false) {
  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return std::unexpected(ENOMEM);
  auto* fa = actions.get();
  int rc = 0;
  if (!options.cwd.empty()) rc = ::posix_spawn_file_actions_addchdir_np(fa, options.cwd.c_str());
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, streams.child_in(), STDIN_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, streams.child_out(), STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, streams.child_err(), STDERR_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);

  sigset_t empty, sigdef;
  sigemptyset(&empty);
  sigemptyset(&sigdef);
  sigaddset(&sigdef, SIGPIPE);
  sigaddset(&sigdef, SIGCHLD);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &sigdef);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), flags);
  if (rc != 0) return std::unexpected(rc);

  std::vector<std::string> args(argv.begin(), argv.end());
  auto c_args = c_array(args);
  auto c_env = c_array(env);
  pid_t pid = 0;
  // glibc's posix_spawn reports exec and file-action failures (missing
  // program, bad working directory) through its return value.
  rc = argv[0].find('/') == std::string::npos
           ? ::posix_spawnp(&pid, c_args[0], fa, attr.get(), c_args.data(), c_env.data())
           : ::posix_spawn(&pid, c_args[0], fa, attr.get(), c_args.data(), c_env.data());
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Feeds the input and collects the output until every stream is closed or
// the deadline passes (then the child is killed). Returns 0 or the errno.
int communicate(Child& child, Streams& streams, std::string_view input,
                std::optional<Clock::time_point> deadline, Output& result) {
  std::optional<SigpipeBlock> sigpipe;
  if (streams.in.write) sigpipe.emplace();
  std::size_t written = 0;

  // Writes what the pipe takes now; closes it when all is written.
  auto feed = [&]() -> int {
    Fd& fd = streams.in.write;
    while (written < input.size()) {
      ssize_t n = ::write(fd.get(), input.data() + written, std::min(input.size() - written, kChunk));
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno != EPIPE) return errno;
      sigpipe->note_epipe();
      result.input_incomplete = true;
      break;
    }
    fd.reset();  // the child sees end of file
    return 0;
  };
  auto remaining_ms = [&]() -> int {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
  };

  if (streams.in.write && input.empty()) streams.in.write.reset();
  while (streams.in.write || streams.out.read || streams.err.read) {
    if (deadline && Clock::now() >= *deadline) {
      // Stop here: descendants of the child may hold the pipes open forever.
      child.kill();
      result.timed_out = true;
      return 0;
    }
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    for (const Fd* fd : {&streams.in.write, &streams.out.read, &streams.err.read}) {
      const short events = fd == &streams.in.write ? POLLOUT : POLLIN;
      if (*fd) fds[count++] = pollfd{fd->get(), events, 0};
    }
    if (::poll(fds.data(), count, remaining_ms()) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int e = 0;
      if (fds[i].fd == streams.in.write.get()) {
        e = feed();  // POLLERR here means the reader is gone: write reports EPIPE
      } else if (fds[i].fd == streams.out.read.get()) {
        e = drain(streams.out.read, result.out);
      } else if (fds[i].fd == streams.err.read.get()) {
        e = drain(streams.err.read, result.err);
      }
      if (e != 0) return e;
    }
  }
  return 0;
}

// Reaps the child; with a deadline, a child that outlives it is killed first.
int reap(Child& child, std::optional<Clock::time_point> deadline, Output& result) {
  while (deadline && !result.timed_out) {
    auto done = child.try_wait(result.status);
    if (!done) return done.error();
    if (*done) return 0;
    if (Clock::now() >= *deadline) {
      child.kill();
      result.timed_out = true;
      break;
    }
    const timespec pause{0, 5'000'000};  // 5 ms
    ::nanosleep(&pause, nullptr);
  }
  return child.wait(result.status);
}

}  // namespace

namespace {

int check_arguments(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return EINVAL;
  for (const auto& arg : argv) {
    if (!valid_c_string(arg)) return EINVAL;
  }
  return valid_c_string(options.cwd.native()) ? 0 : EINVAL;
}

}  // namespace

Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const Options& options) {
  if (int e = check_arguments(argv, options); e != 0) return start_error(e);
  auto env = build_environment(options);
  if (!env) return start_error(env.error());
  Options quiet = options;
  quiet.input.reset();
  quiet.out = Sink::Discard;
  quiet.err = Sink::Discard;
  auto streams = open_streams(quiet);
  if (!streams) return start_error(streams.error());
  auto pid = spawn(argv, std::move(*env), quiet, *streams, /*new_session=*/true);
  if (!pid) return start_error(pid.error());
  std::thread([child = *pid] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return *pid;
}

struct Started::State {
  Streams streams;
  Child child;
  std::optional<std::string> input;
  std::optional<Clock::time_point> deadline;
  bool finished = false;

  State(Streams s, pid_t pid, std::optional<std::string> in, std::optional<Clock::time_point> until)
      : streams(std::move(s)), child(pid), input(std::move(in)), deadline(until) {}
};

Started::Started(std::unique_ptr<State> state) : state_(std::move(state)) {}
Started::Started(Started&&) noexcept = default;
Started& Started::operator=(Started&&) noexcept = default;
Started::~Started() = default;  // an unfinished child is killed and reaped by its owner

Result<Output> Started::finish() {
  if (!state_ || state_->finished) return io_error(EINVAL);
  State& s = *state_;
  s.finished = true;
  Output result;
  const std::string_view input = s.input ? std::string_view(*s.input) : std::string_view();
  if (int e = communicate(s.child, s.streams, input, s.deadline, result); e != 0) return io_error(e);
  s.streams = Streams();  // close whatever is left (after a timeout)
  if (int e = reap(s.child, s.deadline, result); e != 0) return io_error(e);
  return result;
}

Result<Started> start(const std::vector<std::string>& argv, const Options& options) {
  if (int e = check_arguments(argv, options); e != 0) return start_error(e);
  auto env = build_environment(options);
  if (!env) return start_error(env.error());
  auto streams = open_streams(options);
  if (!streams) return start_error(streams.error());

  auto pid = spawn(argv, std::move(*env), options, *streams);
  if (!pid) return start_error(pid.error());
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  // From here on, every path reaps the child: its owner kills and reaps it
  // unless `finish` did.
  auto state = std::make_unique<Started::State>(std::move(*streams), *pid, options.input, deadline);
  if (int e = state->streams.keep_parent_ends(); e != 0) return io_error(e);
  return Started(std::move(state));
}

Result<Output> run(const std::vector<std::string>& argv, const Options& options) {
  auto started = start(argv, options);
  if (!started) return std::unexpected(started.error());
  return started->finish();
}

}  // namespace vorn::process
