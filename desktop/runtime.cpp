#include "desktop/runtime.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/json.hpp"

namespace vorn::desktop::runtime {

// ---- Pool ---------------------------------------------------------------------

// Threads started on demand up to a limit, each ending after `keep_alive`
// without work. A job carries what to run and what to do when it is dropped
// unrun at shutdown.
class Pool {
 public:
  struct Job {
    std::function<void()> run;
    std::function<void()> cancel;  // may be empty
  };

  // max_queue 0: unbounded. drain: shutdown runs the queued jobs instead of
  // cancelling them.
  Pool(std::size_t max_threads, std::size_t max_queue, std::chrono::milliseconds keep_alive, bool drain)
      : max_threads_(max_threads == 0 ? 1 : max_threads),
        max_queue_(max_queue),
        keep_alive_(keep_alive),
        drain_(drain) {}
  ~Pool() { shutdown(); }

  // False when the pool is shutting down, the queue is full, or no thread
  // runs and none could be started; the job is dropped unrun then.
  bool submit(Job job) {
    std::vector<std::thread> reap;
    bool accepted = true;
    {
      std::unique_lock lock(mutex_);
      reap.swap(finished_);
      if (stopping_ || (max_queue_ != 0 && queue_.size() >= max_queue_)) {
        accepted = false;
      } else {
        queue_.push_back(std::move(job));
        if (queue_.size() > idle_ && workers_.size() < max_threads_) {
          try {
            auto self = workers_.emplace(workers_.end());
            try {
              self->thread = std::thread([this, self] { work(self); });
            } catch (...) {
              workers_.erase(self);
              throw;
            }
          } catch (const std::system_error&) {
            if (workers_.empty()) {
              queue_.pop_back();
              accepted = false;
            }
          }
        }
      }
    }
    if (accepted) wake_.notify_one();
    for (std::thread& t : reap) t.join();
    return accepted;
  }

  void shutdown() { (void)shutdown_until(std::nullopt); }

  // The same, waiting for the running jobs only until `deadline` (none: for
  // as long as they take). False when threads are still running then.
  bool shutdown_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::deque<Job> dropped;
    {
      std::unique_lock lock(mutex_);
      if (stopping_ && workers_.empty() && finished_.empty()) return true;
      stopping_ = true;
      if (!drain_) dropped.swap(queue_);
    }
    wake_.notify_all();
    for (Job& job : dropped) {
      if (job.cancel) job.cancel();
    }
    std::vector<std::thread> reap;
    {
      std::unique_lock lock(mutex_);
      auto ended = [&] { return workers_.empty(); };
      if (!deadline) {
        exited_.wait(lock, ended);
      } else if (!exited_.wait_until(lock, *deadline, ended)) {
        return false;
      }
      reap.swap(finished_);
    }
    for (std::thread& t : reap) t.join();
    return true;
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
  }

 private:
  struct Worker {
    std::thread thread;
  };

  void work(std::list<Worker>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool ready = wake_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!ready || queue_.empty()) break;  // idle too long, or shutting down with nothing left
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job.run();
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // Jobs report their own failures; nothing may escape a pool thread.
      }
      job = Job{};
      lock.lock();
    }
    finished_.push_back(std::move(self->thread));
    workers_.erase(self);
    if (workers_.empty()) exited_.notify_all();
  }

  const std::size_t max_threads_;
  const std::size_t max_queue_;
  const std::chrono::milliseconds keep_alive_;
  const bool drain_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable exited_;
  std::deque<Job> queue_;
  std::list<Worker> workers_;
  std::vector<std::thread> finished_;  // ended, not yet joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// ---- TaskFailure --------------------------------------------------------------

std::string TaskFailure::display() const {
  if (kind == Kind::Cancelled) return fmt::format("task {} was cancelled", id);
  if (!message) return fmt::format("task {} panicked", id);
  // The debug form of a string, as the JSON layer describes string values
  // ("string \"...\""), without its leading word.
  std::string described = json::unexpected(json::Value::string(*message));
  constexpr std::string_view word = "string ";
  if (described.starts_with(word)) described.erase(0, word.size());
  return fmt::format("task {} panicked with message {}", id, described);
}

// ---- Runtime --------------------------------------------------------------------

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : options_(options),
      async_(std::make_unique<Pool>(options.async_threads, 0, options.keep_alive, true)),
      blocking_(std::make_unique<Pool>(options.max_blocking, 0, options.keep_alive, false)),
      background_(std::make_unique<Pool>(options.background_threads, options.background_queue,
                                         options.keep_alive, false)) {}

Runtime::~Runtime() {
  blocking_->shutdown();
  background_->shutdown();
  async_->shutdown();
}

bool Runtime::stop(std::chrono::steady_clock::time_point deadline) {
  const bool blocking = blocking_->shutdown_until(deadline);
  const bool background = background_->shutdown_until(deadline);
  return async_->shutdown_until(deadline) && blocking && background;
}

Runtime& Runtime::global() {
  // Never destroyed: work still running at exit must not find its pool gone.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::spawn(std::function<void()> task) { (void)async_->submit(Pool::Job{std::move(task), {}}); }

void Runtime::spawn_blocking_raw(std::function<void()> work,
                                 std::function<void(std::optional<TaskFailure>)> done) {
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  auto shared_done = std::make_shared<std::function<void(std::optional<TaskFailure>)>>(std::move(done));
  // The continuation runs on a runtime thread; when the runtime no longer
  // takes tasks, on the thread that has the outcome.
  auto finish = [this, shared_done](std::optional<TaskFailure> failure) {
    auto task = [shared_done, failure] { (*shared_done)(failure); };
    if (!async_->submit(Pool::Job{task, {}})) task();
  };
  Pool::Job job;
  job.run = [work = std::move(work), finish, id] {
    std::optional<TaskFailure> failure;
    try {
      work();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      failure = TaskFailure{TaskFailure::Kind::Panicked, id, std::string(e.what())};
    } catch (...) {
      failure = TaskFailure{TaskFailure::Kind::Panicked, id, std::nullopt};
    }
    finish(std::move(failure));
  };
  job.cancel = [finish, id] { finish(TaskFailure{TaskFailure::Kind::Cancelled, id, std::nullopt}); };
  auto cancel = job.cancel;
  if (!blocking_->submit(std::move(job))) cancel();
}

bool Runtime::spawn_background(std::function<void()> work) {
  return background_->submit(Pool::Job{std::move(work), {}});
}

std::size_t Runtime::blocking_threads() const { return blocking_->threads(); }
std::size_t Runtime::background_threads() const { return background_->threads(); }

}  // namespace vorn::desktop::runtime
