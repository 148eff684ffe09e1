// Background parses: saved links fetched, cleaned and stored off the command
// path, at most three at a time, each announcing its outcome with the event
// "reading://parsed" {"id","status","error"}.
//
// They run on a queue of their own with three worker threads, not on the
// command layer's blocking pool, so that a resume of hundreds of pending items
// waits here and never takes the threads other commands need. Jobs leave the
// queue in the order they came; nothing waits for them, except the
// application's exit, which stops the queue (`ParseQueue::stop`) before
// anything the parses use is torn down.
//
//   spawn_parse_worker(app, store, id);   // returns at once
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/reading/store.hpp"
#include "desktop/app_state.hpp"

namespace vorn::reading {

inline constexpr std::string_view kParsedEvent = "reading://parsed";

// One background parse: the item, the store copy (with the image-proxy
// profile its starter chose) and where the event goes.
struct ParseJob {
  desktop::AppLink app;
  ReadingStore store;
  std::string id;
};

// Parses `id` again from its address. A failure is printed as "reading parse
// failed: {id}: {text}", recorded on the item (mark_failed; a failure there
// is dropped) and reported in the event with the same text. A parse cut short
// by the process's exit (reading::stopping_for_exit) records and reports
// nothing: the item stays pending for the next start.
void background_parse(const ParseJob& job);

class ParseQueue {
 public:
  static constexpr std::size_t kWorkers = 3;

  explicit ParseQueue(std::size_t workers = kWorkers) : workers_(workers) {}
  // Waits for the running parses and drops the queued ones.
  ~ParseQueue();
  ParseQueue(const ParseQueue&) = delete;
  ParseQueue& operator=(const ParseQueue&) = delete;

  // The process's queue; never destroyed, so a worker that outlives a stop
  // still finds it. The application's exit stops it.
  static ParseQueue& global();

  // Queues a parse; the workers start on first use. Nothing once stopped.
  void submit(ParseJob job);

  // For the process's exit, after reading::stop_for_exit has told the running
  // parses to break off: drops the queued parses (their items stay pending
  // for the next start) and waits until `deadline` for the workers to end.
  // True when they all have (they are joined then).
  bool stop(std::chrono::steady_clock::time_point deadline);

  struct Stats {
    std::size_t queued = 0;        // waiting for a worker
    std::size_t running = 0;       // admitted, parsing
    std::size_t peak_running = 0;  // the most that ever ran at once
    std::uint64_t finished = 0;    // ended (their events follow)
  };
  Stats stats() const;

 private:
  void work();

  const std::size_t workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<ParseJob> queue_;
  std::vector<std::thread> threads_;
  std::size_t exited_ = 0;  // workers that have left work()
  Stats stats_;
  bool stopping_ = false;
};

// Queues one background parse of `id` on the process's queue and returns.
void spawn_parse_worker(desktop::AppLink app, ReadingStore store, std::string id);

}  // namespace vorn::reading
