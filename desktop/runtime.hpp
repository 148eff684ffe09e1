// The asynchronous frame of the command layer: a small set of runtime threads
// that decode calls and send answers, a blocking worker pool that grows on
// demand for the work itself (network, large files, child processes), and a
// separate bounded lane for background parses, so that a burst of those can
// never occupy the threads the commands need.
//
//   runtime.spawn([=] {                                   // on a runtime thread
//     runtime.spawn_blocking<int>([] { return fetch(); },  // on a pool thread
//                                 [=](runtime::TaskResult<int> r) { ... });  // runtime thread again
//   });
//
// No thread waits for a blocking task: its continuation is queued on the
// runtime when the work has finished. Work that throws does not take the
// process down: its continuation gets a TaskFailure that describes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vorn::desktop::runtime {

// How a blocking task ended without a result.
struct TaskFailure {
  enum class Kind : std::uint8_t { Cancelled, Panicked };
  Kind kind = Kind::Cancelled;
  std::uint64_t id = 0;                // the pool's number of the task
  std::optional<std::string> message;  // what the work threw, when it said anything

  // "task {} was cancelled", "task {} panicked", or "task {} panicked with
  // message {}" with the message quoted and escaped as a debug string.
  std::string display() const;
  friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};

template <class T>
using TaskResult = std::expected<T, TaskFailure>;

class Pool;

class Runtime {
 public:
  struct Options {
    std::size_t async_threads = 2;       // runtime threads (decoding, answers)
    std::size_t max_blocking = 512;      // blocking pool threads at most
    std::size_t background_threads = 3;  // background parses at once
    std::size_t background_queue = 64;   // background parses waiting, at most
    // An idle pool thread ends after this long without work.
    std::chrono::milliseconds keep_alive{10000};
  };

  Runtime();
  explicit Runtime(Options options);
  // Lets the running work finish, cancels blocking work that has not started
  // (its continuation reports the cancellation), runs the queued runtime
  // tasks, and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, created on first use and never destroyed; the
  // application's exit stops it.
  static Runtime& global();

  // For the process's exit: what the destructor does, but the running work is
  // waited for only until `deadline`. True when every thread has ended by then.
  bool stop(std::chrono::steady_clock::time_point deadline);

  // Runs `task` on a runtime thread; returns at once. A task that throws is
  // dropped with what it captured (a Responder it held then answers on its own).
  void spawn(std::function<void()> task);

  // Runs `work` on the blocking pool (a new thread when none is idle) and then
  // `done` with its outcome on a runtime thread.
  template <class T>
  void spawn_blocking(std::function<T()> work, std::function<void(TaskResult<T>)> done) {
    auto result = std::make_shared<std::optional<T>>();
    spawn_blocking_raw([work = std::move(work), result] { result->emplace(work()); },
                       [done = std::move(done), result](std::optional<TaskFailure> failure) {
                         if (failure) {
                           done(std::unexpected(std::move(*failure)));
                         } else {
                           done(std::move(**result));
                         }
                       });
  }

  // Queues `work` on the background lane: at most `background_threads` run at
  // once, on threads of their own. False when `background_queue` parses are
  // already waiting (or the runtime is shutting down); nothing is queued then.
  bool spawn_background(std::function<void()> work);

  // Counters for diagnostics and tests.
  std::size_t blocking_threads() const;
  std::size_t background_threads() const;

 private:
  void spawn_blocking_raw(std::function<void()> work, std::function<void(std::optional<TaskFailure>)> done);

  Options options_;
  std::unique_ptr<Pool> async_;
  std::unique_ptr<Pool> blocking_;
  std::unique_ptr<Pool> background_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace vorn::desktop::runtime
