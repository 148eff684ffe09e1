/*
 * Runs article parses on a small set of worker threads and reports each result to the app as an
 * event. submit puts a job in the queue and starts the threads on first use; each worker takes a
 * job, parses it outside the lock, updates the counters and then announces the outcome. One mutex
 * guards the queue, the threads, the counters and the stopping flag. Once stopping is set it stays
 * set, and later jobs are dropped.
 */
#include "desktop/reading/parse.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "core/reading/shutdown.hpp"
#include "desktop/payload/reading.hpp"

namespace vorn::reading {

namespace {

// How one parse ended: stopped by the process's exit (nothing recorded, no
// event), or with the failure's text (none on success).
struct Outcome {
  // parse_item never sets this together with error.
  bool stopped = false;
  std::optional<std::string> error;
};

// The parse and its failure bookkeeping.
Outcome parse_item(const ParseJob& job) {
  std::optional<std::string> error;
  // Exceptions become error text here, because one that left a worker's thread function would end
  // the process.
  try {
    if (auto parsed = job.store.refetch(job.id); !parsed) error = parsed.error().display();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "parse ended abnormally";
  }
  // Asked only after a failure and before anything is recorded, so a parse cut off by the exit is
  // not marked as failed. A parse that succeeded is still announced.
  if (error && stopping_for_exit()) return {true, std::nullopt};
  if (error) {
    fmt::print(stderr, "reading parse failed: {}: {}\n", job.id, *error);
    (void)job.store.mark_failed(job.id, *error);
  }
  return {false, std::move(error)};
}

void announce(const ParseJob& job, const Outcome& outcome) {
  if (!outcome.stopped) job.app.emit(kParsedEvent, desktop::payload::encode_parsed_event(job.id, outcome.error));
}

}  // namespace

// Does the same two steps on the calling thread, without the queue or its counters.
void background_parse(const ParseJob& job) { announce(job, parse_item(job)); }

ParseQueue::~ParseQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  // Waits without a deadline for running parses. After a successful stop the list is empty and
  // nothing is left to join.
  for (std::thread& t : threads_) t.join();
}

ParseQueue& ParseQueue::global() {
  // Never deleted, so the destructor and its joins do not run at process exit.
  static ParseQueue* queue = new ParseQueue();
  return *queue;
}

void ParseQueue::submit(ParseJob job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    stats_.queued = queue_.size();
    // Checked under the lock, so the threads are started only once.
    if (threads_.empty()) {
      for (std::size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
    }
  }
  wake_.notify_one();
}

bool ParseQueue::stop(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    queue_.clear();
    stats_.queued = 0;
    wake_.notify_all();
    // With no threads started this holds at once. On a timeout the threads and the exit count stay
    // in place, so stop can be called again.
    if (!ended_.wait_until(lock, deadline, [this] { return exited_ == threads_.size(); })) return false;
    // Taken out under the lock but joined after it is released, since a leaving worker still needs
    // the mutex.
    ended.swap(threads_);
    exited_ = 0;
  }
  for (std::thread& t : ended) t.join();
  return true;
}

ParseQueue::Stats ParseQueue::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void ParseQueue::work() {
  for (;;) {
    std::optional<ParseJob> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is looked at, so no new job starts once stopping is set.
      if (stopping_) {
        ++exited_;
        ended_.notify_all();
        return;
      }
      job.emplace(std::move(queue_.front()));
      queue_.pop_front();
      stats_.queued = queue_.size();
      // Changes under the same lock as the queue size, so stats never misses a job between waiting
      // and running.
      ++stats_.running;
      if (stats_.running > stats_.peak_running) stats_.peak_running = stats_.running;
    }
    // The place is held through the parse and its failure bookkeeping; the
    // event goes out once it is free again.
    const Outcome outcome = parse_item(*job);
    {
      std::lock_guard lock(mutex_);
      --stats_.running;
      ++stats_.finished;
    }
    announce(*job, outcome);
  }
}

void spawn_parse_worker(desktop::AppLink app, ReadingStore store, std::string id) {
  ParseQueue::global().submit(ParseJob{std::move(app), std::move(store), std::move(id)});
}

}  // namespace vorn::reading
