/*
 * Runs the threads that hold the server's event stream open and turn its data lines into sync
 * runs. A start takes a new number from the shared generation and detaches a thread in
 * stream_listener, which connects, calls reconcile, reads lines, pauses and connects again. Its
 * status changes go through set_link_status, which tests the number under the status lock; start
 * and stop must therefore advance the generation before they take that lock. The exit flag and the
 * running count are shared by the whole process and let shut_down wait for threads that cannot be
 * joined.
 */
#include "desktop/reading/sync_watch.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "desktop/reading/state.hpp"
#include "platform/json.hpp"

namespace vorn::sync_watch {

namespace {

using Clock = std::chrono::steady_clock;

// Process exit: set once, never cleared. Allocated for good, so a listener
// that outlives the exit's wait never touches a destroyed object.
struct ExitWatch {
  std::atomic<bool> exiting{false};
  std::atomic<int> running{0};
};
ExitWatch& exit_watch() {
  static ExitWatch* watch = new ExitWatch();
  return *watch;
}

// Counts a running listener for the exit.
struct Running {
  Running() { ++exit_watch().running; }
  // Runs on each return of stream_listener, so none of them has to lower the count itself.
  ~Running() { --exit_watch().running; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

std::string_view state_name(LinkStatus::State s) {
  switch (s) {
    case LinkStatus::State::Idle: return "idle";
    case LinkStatus::State::Connecting: return "connecting";
    case LinkStatus::State::Online: return "online";
    case LinkStatus::State::Offline: return "offline";
  }
  // Reached only by a value outside the enumeration. Without a default label the compiler can warn
  // when a new state has no name here.
  return "idle";
}

std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// A listener started as number 3 is current until a start or stop makes the counter 4; the exit
// flag ends it even while the numbers agree.
bool current(const Listener& l) { return l.generation->load() == l.number && !exit_watch().exiting.load(); }

LinkStatus offline(std::uint64_t retry_in, std::string error) {
  return LinkStatus{LinkStatus::State::Offline, retry_in, std::move(error)};
}

}  // namespace

std::string LinkStatus::serialize() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("state", state_name(state)).field("retry_in", retry_in).field("error", error).end_object();
  return out;
}

void emit_link_status(const desktop::AppLink& app, const LinkStatus& status) {
  app.emit("reading://link", status.serialize());
}

void emit_sync_progress(const desktop::AppLink& app, const sync::SyncProgress& progress) {
  app.emit("reading://sync-progress", progress.serialize());
}

std::expected<void, std::string> reading_sync_watch_start(const desktop::AppLink& app, SyncWatchState& state,
                                                          std::string_view base, std::string_view token) {
  std::string trimmed_base = sync::trim_base(base);
  std::string trimmed_token(text::trim_white_space(token));
  // Checked before the generation moves, so a refused start leaves the present listener running.
  if (trimmed_base.empty() || trimmed_token.empty()) return std::unexpected(std::string(kNeedsServer));

  // Makes any earlier listener stale at once. If that one already holds the status lock,
  // "connecting" overwrites what it stores; if it gets the lock later, its check fails.
  const std::uint64_t number = ++*state.generation;
  const LinkStatus connecting{LinkStatus::State::Connecting, 0, std::nullopt};
  {
    auto guard = state.status->lock();
    if (!guard) return std::unexpected(std::string(kStatusPoisoned));
    **guard = connecting;
  }
  emit_link_status(app, connecting);

  // The shared pointers keep the counter and the status alive for the detached thread, even past
  // the SyncWatchState they came from.
  Listener listener{app, std::move(trimmed_base), std::move(trimmed_token), state.generation, state.status, number,
                    state.timing};
  try {
    std::thread thread([listener = std::move(listener)]() mutable {
      // Linux allows 15 characters in a thread name, and this one uses them all; a longer name
      // would be refused.
      pthread_setname_np(pthread_self(), "vorn-sync-watch");
      stream_listener(std::move(listener));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("无法启动同步线程：{}", e.what()));
  }
  return {};
}

std::expected<void, std::string> reading_sync_watch_stop(SyncWatchState& state) {
  // Comes first, so the listener is told to end even when the poisoned lock makes this call fail.
  ++*state.generation;
  auto guard = state.status->lock();
  if (!guard) return std::unexpected(std::string(kStatusPoisoned));
  **guard = LinkStatus{};
  return {};
}

int running_listeners() { return exit_watch().running.load(); }

bool shut_down(std::chrono::steady_clock::time_point deadline) {
  ExitWatch& w = exit_watch();
  // The sync lock, once taken by the first call, stays taken: no run is left
  // for a later call to wait for.
  const bool first = !w.exiting.exchange(true);
  // The sync wait gets the time that is left, or zero once the deadline has passed; the listeners
  // then share the same deadline.
  const bool sync_ended = !first || sync::shut_down(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::max(deadline - Clock::now(), Clock::duration{})));
  while (w.running.load() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return sync_ended && w.running.load() == 0;
}

std::expected<LinkStatus, std::string> reading_sync_watch_status(SyncWatchState& state) {
  auto guard = state.status->lock();
  if (!guard) return std::unexpected(std::string(kStatusPoisoned));
  return **guard;
}

bool set_link_status(const Listener& listener, const LinkStatus& next) {
  auto guard = listener.status->lock();
  // The one check that decides both the store and the event: a stop or a new
  // start advances the generation before it takes this lock.
  if (!current(listener)) return false;
  // With a poisoned lock nothing is stored, but the event still goes out and the result is true.
  if (guard) **guard = next;
  emit_link_status(listener.app, next);
  return true;
}

void reconcile(const desktop::AppLink& app, std::string_view base, std::string_view token) {
  auto store = reading::runtime_reading_store();
  if (!store) {
    app.emit("reading://sync-error", json_string(reading::kReadingUnavailable));
    return;
  }
  app.emit("reading://sync-start", "null");
  auto report = sync::run_with_progress(*store, base, token,
                                        [&app](const sync::SyncProgress& p) { emit_sync_progress(app, p); });
  if (report) {
    app.emit("reading://synced", report->serialize());
  } else {
    app.emit("reading://sync-error", json_string(report.error()));
  }
}

void stream_listener(Listener l) {
  // Declared first and so destroyed last among the locals: the client and stream are gone before
  // the exit sees the count fall.
  Running running;
  const Timing& t = l.timing;
  // Also handed to the client and the line reader, so a stop can break off a request or a silent
  // read.
  auto stopped = [&l] { return !current(l); };

  http::ClientOptions options;
  options.guard_addresses = false;  // the user's own server, possibly on their network
  auto client = http::Client::create(std::move(options));
  if (!client) {
    set_link_status(l, offline(60, client.error().message));
    return;
  }
  if (stopped()) return;

  std::uint64_t pause = t.first_pause;
  for (;;) {
    http::Request request;
    request.url = fmt::format("{}/stream", l.base);
    request.headers = {{"Authorization", fmt::format("Bearer {}", l.token)}, {"Accept", "text/event-stream"}};
    auto stream = client->stream(request, t.stream, stopped);
    if (!stream) {
      // A request broken off by a stop ends up here too, and is no failure to report.
      if (stopped()) return;
      set_link_status(l, offline(pause, stream.error().message));
    } else if (stream->status() < 200 || stream->status() > 299) {
      set_link_status(l, offline(pause, fmt::format("服务器返回 {}", sync::status_words(stream->status()))));
    } else {
      set_link_status(l, LinkStatus{LinkStatus::State::Online, 0, std::nullopt});
      reconcile(l.app, l.base, l.token);
      // Counted from the end of a sync: at the default pace a notice 400 ms later is dropped, one
      // after 1000 ms starts another run.
      auto last_sync = Clock::now();
      std::string line;
      for (;;) {
        auto got = stream->next_line(line, stopped);
        // A read error and a normal end are treated alike: pause, then reconnect.
        if (!got || *got == http::Stream::Read::End) break;
        if (*got == http::Stream::Read::Stopped || stopped()) return;
        if (!text::is_valid_utf8(line)) break;
        // Only the prefix matters; the payload is not looked at, and other stream lines are
        // skipped.
        if (line.size() >= 5 && line.starts_with("data:")) {
          // A burst of notices gives one sync a second; the rest are dropped.
          if (Clock::now() - last_sync >= t.second) {
            reconcile(l.app, l.base, l.token);
            last_sync = Clock::now();
          }
        }
      }
      pause = t.first_pause;  // the link stays "online" through this pause
    }
    stream = std::unexpected(http::Error{});  // close the connection before waiting

    const auto began = Clock::now();
    while (Clock::now() - began < t.second * pause) {
      if (stopped()) return;
      // Sleeps in slices of check_every so that a stop is noticed during a long pause. The minimum
      // trims the last slice to the time left; if that has just turned negative, sleep_for returns
      // at once.
      std::this_thread::sleep_for(std::min<Clock::duration>(t.check_every, began + t.second * pause - Clock::now()));
    }
    // By default, repeated failures wait 5, 10, 20, 40, then 60 units. The doubling also follows
    // an accepted link: after it ends the wait is 5, and a failure right after that waits 10.
    pause = std::min(pause * 2, t.max_pause);
    if (stopped()) return;
  }
}

}  // namespace vorn::sync_watch
