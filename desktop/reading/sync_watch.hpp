// The live link to the reading sync server: at most one current listener per
// process keeps GET {base}/stream open and runs a sync whenever the server
// writes a "data:" line (at most one a second), plus a catch-up sync after
// every accepted connection. It reconnects after 5 s, doubling to 60 s while
// the server stays unreachable, and publishes its state as "reading://link"
// and through reading_sync_watch_status.
//
// Commands and listeners coordinate through one counter, the generation:
// every start and stop advances it, and a listener runs only while it still
// holds the number it was started with. A listener whose number is stale
// neither stores nor emits a status (both happen under the status lock after
// one check), so a stop can never be undone by a listener that has not
// noticed it yet. The listener reads its stream between short waits, so it
// notices a stop within a quarter second even while the server is silent.
//
// At process exit (`shut_down`, from the application's exit path) every
// listener and a running sync, a manual one included, are told to stop and
// waited for briefly, so no listener thread outlives the process's statics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/reading/sync.hpp"
#include "desktop/app_state.hpp"
#include "platform/http.hpp"

namespace vorn::sync_watch {

inline constexpr std::string_view kNeedsServer = "需要服务器地址和 token";
inline constexpr std::string_view kStatusPoisoned = "sync status lock is poisoned";

struct LinkStatus {
  enum class State : std::uint8_t { Idle, Connecting, Online, Offline };
  State state = State::Idle;
  // Seconds until the next connection attempt (offline only).
  std::uint64_t retry_in = 0;
  std::optional<std::string> error;

  // {"state","retry_in","error"}.
  std::string serialize() const;
  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

// How a listener paces itself. `second` is the unit of the pauses and of
// retry_in (tests shrink it).
struct Timing {
  std::chrono::milliseconds second{1000};
  std::uint64_t first_pause = 5;  // in `second`s
  std::uint64_t max_pause = 60;
  std::chrono::milliseconds check_every{250};
  http::StreamOptions stream;
};

using StatusMutex = desktop::PoisonableMutex<LinkStatus>;

// The managed state: shared with every listener it starts.
struct SyncWatchState {
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<StatusMutex> status = std::make_shared<StatusMutex>();
  Timing timing;
};

// "reading://link" with the status.
void emit_link_status(const desktop::AppLink& app, const LinkStatus& status);
// "reading://sync-progress" with the step.
void emit_sync_progress(const desktop::AppLink& app, const sync::SyncProgress& progress);

// Trims both, drops the base's trailing "/", advances the generation, sets
// and announces "connecting" and starts the listener thread
// "vorn-sync-watch". Returns at once.
std::expected<void, std::string> reading_sync_watch_start(const desktop::AppLink& app, SyncWatchState& state,
                                                          std::string_view base, std::string_view token);
// Advances the generation (any listener ends at its next check) and sets idle
// without an event.
std::expected<void, std::string> reading_sync_watch_stop(SyncWatchState& state);
std::expected<LinkStatus, std::string> reading_sync_watch_status(SyncWatchState& state);
// Listener threads of this process that have not ended yet (a stopped one
// ends at its next check, after the sync it may be running).
int running_listeners();

// For the process's exit: every listener ends at its next check, no sync run
// starts any more, and a running one (of a listener or of reading_sync_now)
// stops at its next item with its requests broken off. Waits until
// `deadline`; true when neither a listener nor a sync runs any more.
bool shut_down(std::chrono::steady_clock::time_point deadline);

// One sync run with its events: "reading://sync-start", the progress, then
// "reading://synced" with the report or "reading://sync-error" with the text.
// The store is located afresh (without an image-proxy profile).
void reconcile(const desktop::AppLink& app, std::string_view base, std::string_view token);

// What a listener is started with.
struct Listener {
  desktop::AppLink app;
  std::string base;   // trimmed, no trailing "/"
  std::string token;  // trimmed
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::shared_ptr<StatusMutex> status;
  std::uint64_t number = 0;
  Timing timing;
};

// The body of the listener thread; returns once its number is stale.
void stream_listener(Listener listener);

// Stores and announces `next` when `listener` is still current; false when it
// is not (nothing stored, nothing emitted).
bool set_link_status(const Listener& listener, const LinkStatus& next);

}  // namespace vorn::sync_watch
