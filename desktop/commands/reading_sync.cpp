/*
 * Binds the front end's sync commands to the reading sync engine and to its watcher. The one-off
 * run is registered as asynchronous work, while the cancel and watch commands answer directly. A
 * run works on its own copy of the store, and the watch commands share the managed SyncWatchState.
 * Cancelling goes through one shared flag, not through either state.
 */
#include "desktop/commands/reading_sync.hpp"

#include <string>

#include "core/reading/sync.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/reading/state.hpp"
#include "desktop/reading/sync_watch.hpp"

namespace vorn::desktop {
namespace {

std::expected<BlockingWork, std::string> reading_sync_now(Call& call) {
  auto* state = call.state<reading::ReadingState>();
  auto base = call.required<std::string>("base");
  auto token = call.required<std::string>("token");
  if (call.failed()) return call.rejection();
  auto store = state->working_copy();
  // Checked before any work is handed over, so an unavailable store is refused here and never
  // reaches the pool.
  if (!store) return std::unexpected(store.error());
  // The pool's description alone answers an interrupted run.
  return BlockingWork{[store = std::move(*store), base = std::move(base), token = std::move(token),
                       app = call.app()]() -> Answer {
                        // The outer lambda owns the store copy, both strings and the app handle
                        // because it runs after this command has returned; the progress callback
                        // borrows app from it.
                        auto report = sync::run_with_progress(store, base, token, [&app](const sync::SyncProgress& p) {
                          sync_watch::emit_sync_progress(app, p);
                        });
                        if (!report) return failure(std::move(report.error()));
                        return report->serialize();
                      },
                      ""};
}

// Raises the flag and answers at once without waiting for a run to notice, so true means the
// request was stored, not that a run has ended.
Answer reading_sync_cancel(Call&) {
  sync::CANCEL.store(true, std::memory_order_release);
  return std::string("true");
}

Answer reading_sync_watch_start(Call& call) {
  auto* state = call.state<sync_watch::SyncWatchState>();
  auto base = call.required<std::string>("base");
  auto token = call.required<std::string>("token");
  if (call.failed()) return call.rejection();
  if (auto started = sync_watch::reading_sync_watch_start(call.app(), *state, base, token); !started) {
    return failure(std::move(started.error()));
  }
  return no_value();
}

Answer reading_sync_watch_stop(Call& call) {
  auto* state = call.state<sync_watch::SyncWatchState>();
  if (call.failed()) return call.rejection();
  if (auto stopped = sync_watch::reading_sync_watch_stop(*state); !stopped) return failure(std::move(stopped.error()));
  return no_value();
}

Answer reading_sync_watch_status(Call& call) {
  auto* state = call.state<sync_watch::SyncWatchState>();
  if (call.failed()) return call.rejection();
  auto status = sync_watch::reading_sync_watch_status(*state);
  if (!status) return failure(std::move(status.error()));
  return status->serialize();
}

}  // namespace

void register_reading_sync_commands(CommandTable& table) {
  table.add_async("reading_sync_now", reading_sync_now);
  table.add("reading_sync_cancel", reading_sync_cancel);
  table.add("reading_sync_watch_start", reading_sync_watch_start);
  table.add("reading_sync_watch_stop", reading_sync_watch_stop);
  table.add("reading_sync_watch_status", reading_sync_watch_status);
}

}  // namespace vorn::desktop
