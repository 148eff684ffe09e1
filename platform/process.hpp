// Child processes with captured output. A child is started straight from an
// argument vector (posix_spawn; no shell is ever involved, so arguments reach
// the child byte for byte), optionally fed a standard input text, and waited
// for while its standard output and standard error are collected.
//
// Guarantees:
// - The child receives only descriptors 0, 1 and 2: every descriptor this layer
//   opens is close-on-exec, and the child additionally closes every descriptor
//   from 3 upwards before it executes, so descriptors other code in the process
//   left inheritable do not leak either.
// - Input and output are pumped together with poll() over non-blocking pipes,
//   so any amount of input and output can flow without a deadlock.
// - A child that stops reading its input early does not kill the caller with
//   SIGPIPE: SIGPIPE is blocked in the calling thread while input is written
//   and a SIGPIPE raised by our own write is consumed before the mask is
//   restored. The process-wide disposition of SIGPIPE is never touched.
// - The child starts with an empty signal mask and SIGPIPE at its default
//   action, whatever the caller's thread has blocked or ignored.
// - The child is always reaped before `run` returns (a child from `start`, by
//   `finish` or when its handle is dropped); no zombie is left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace vorn::process {

// Where a standard output stream of the child goes.
enum class Sink : std::uint8_t {
  Capture,  // collected into the result
  Discard,  // /dev/null
};

struct Options {
  // Working directory of the child; empty: the caller's.
  // A program path containing "/" that is relative resolves against it.
  std::filesystem::path cwd;
  // The child inherits the caller's environment without these variables...
  std::vector<std::string> env_remove;
  // ...and with these set (replacing inherited values). PATH lookup of the
  // program always uses the caller's PATH, not one set here.
  std::vector<std::pair<std::string, std::string>> env_set;
  // Standard input: absent means /dev/null; present means a pipe that is fed
  // this text and then closed.
  std::optional<std::string> input;
  Sink out = Sink::Capture;
  Sink err = Sink::Capture;
  // When set, the child is killed with SIGKILL once this much time has passed
  // since it started. Only the child itself is killed; processes it started
  // keep running.
  std::optional<std::chrono::milliseconds> timeout;
};

// How the child ended.
struct ExitStatus {
  enum class Kind : std::uint8_t { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the number of the signal that ended it

  bool success() const noexcept { return kind == Kind::Exited && value == 0; }
  std::optional<int> code() const noexcept {
    return kind == Kind::Exited ? std::optional<int>(value) : std::nullopt;
  }
  std::optional<int> signal() const noexcept {
    return kind == Kind::Signaled ? std::optional<int>(value) : std::nullopt;
  }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Output {
  ExitStatus status;
  std::string out;  // standard output bytes (empty when discarded)
  std::string err;  // standard error bytes (empty when discarded)
  // The child closed its standard input before all of `Options::input` was
  // written (it exited early or closed the stream). Not an error by itself.
  bool input_incomplete = false;
  // The timeout expired first: the child was sent SIGKILL and the streams were
  // abandoned. `status` still tells how the child actually ended.
  bool timed_out = false;
};

// A failure of the layer itself (not of the child, whose failure is its status).
struct Error {
  enum class Stage : std::uint8_t {
    Start,  // the child could not be started: no child ran
    Io,     // talking to or waiting for a started child failed; it was killed and reaped
  };
  Stage stage = Stage::Start;
  int os_code = 0;  // the errno value

  // "{strerror text} (os error {n})".
  std::string message() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Runs argv[0] with the arguments argv. A program name without "/" is looked up
// in PATH; otherwise it is a path. Start failures (missing or non-executable
// program, missing working directory, empty argv, an argument or environment
// entry that contains a NUL byte or an invalid variable name: EINVAL) come back
// as `Error` with `Stage::Start`.
Result<Output> run(const std::vector<std::string>& argv, const Options& options = {});

// A child started by `start` that runs while the caller does other work;
// `finish` then feeds its input, collects its output and reaps it exactly as
// `run` does (the timeout counts from the start). Nothing reads the child's
// output before `finish`, so a child that writes more than a pipe holds
// (64 KiB) waits for it there. Dropped without `finish`, the child is killed
// and reaped.
class Started {
 public:
  Started(Started&&) noexcept;
  Started& operator=(Started&&) noexcept;
  ~Started();

  // The child's outcome, as `run` gives it. Only the first call waits for the
  // child; a later call fails with EINVAL.
  Result<Output> finish();

 private:
  struct State;
  explicit Started(std::unique_ptr<State> state);
  friend Result<Started> start(const std::vector<std::string>& argv, const Options& options);
  std::unique_ptr<State> state_;
};

// Starts argv[0] as `run` does and returns at once. Start failures are
// reported here, as by `run`.
Result<Started> start(const std::vector<std::string>& argv, const Options& options = {});

// Starts argv[0] in a session of its own with its standard streams on /dev/null
// and returns at once; a detached thread reaps the child whenever it ends, so no
// caller ever waits for it. `options.input`, `out`, `err` and `timeout` are not
// used. Start failures are reported as by `run`.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace vorn::process
