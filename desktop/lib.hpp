// Start-up of the desktop application: everything between the process entry
// and the shell's event loop, the setup step the shell runs once the windows
// exist, and the answer to the global capture shortcut.
//
//   int main() { return vorn::desktop::run(); }
//
// run() builds the backends and the AI feed store, registers the plug-ins
// (clipboard, dialogs, deep links, opener, global shortcut), places the
// managed states, registers the command handler and setup_app, builds the
// application context on a thread with an 8 MiB stack, builds the shell and
// runs its loop on the calling (main) thread. setup_app registers
// Super+Shift+Space, records the start-up time, reopens the last project of
// desktop.json, starts the two watchers and sends "desktop://ready".
//
// Test hooks (environment variables read once by run(); they only observe):
//   VORN_TEST_EXIT_AFTER_READY=1  once "desktop://ready" has been sent and the
//       main window's page has loaded, print one JSON line to standard output
//       (see ready_report) and leave the event loop: the process exits 0.
//   VORN_TEST_READY_REPORT=1      the same line, but the application runs on.
//   VORN_TEST_SCREENSHOT=FILE     with either of the two: first save a PNG of
//       the main window to FILE ("screenshot" in the line names the outcome).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/error.hpp"

namespace vorn::shell {
class App;
struct ShortcutEvent;
}  // namespace vorn::shell

namespace vorn::desktop {

struct AppState;

// The process's work: returns the exit status. Main thread only; does not
// return while the application runs. 0 when the user quits; non-zero when the
// shell could not be built ("desktop runtime failed: ..." on standard error),
// the setup step failed, or the application context could not be built (101).
// Once its event loop has ended it stops the background work
// (stop_background_work) before it returns.
int run();

// The exit path, taken once the event loop has ended and before anything of
// the process is torn down: the reading library's requests break off
// (reading::stop_for_exit), the sync-watch listeners and a running sync stop,
// the background parse queue drops what waits (those items stay pending for
// the next start), and the command layer's pools take no more work; then it
// waits until `wait` has passed for what still runs. True when everything
// has ended. When something has not, run() ends the process at once, its
// standard streams flushed, so that no thread outlives what it uses.
bool stop_background_work(std::chrono::milliseconds wait);
inline constexpr std::chrono::milliseconds kExitWait{4000};

// What run() hands the setup step: the start instant (the zero point of
// startup_ms) and a copy of the AI feed store's path (none without a store).
struct SetupContext {
  std::chrono::steady_clock::time_point started;
  std::optional<std::filesystem::path> ai_path;
};

// The setup step. Fails only with "desktop status lock is poisoned" (and when
// no AppState is placed, which start-up never allows).
shell::Result<void> setup_app(shell::App& app, const SetupContext& context);

// The global shortcut's handler: on a press, shows the capture window and
// gives it the focus; a failure goes out as "desktop://shortcut-error".
void show_capture_window(shell::App& app, const shell::ShortcutEvent& event);

// ---- Pieces of the above, for tests ----------------------------------------------

inline constexpr std::string_view ready_event = "desktop://ready";
inline constexpr std::string_view shortcut_error_event = "desktop://shortcut-error";

// The shortcut as the user sees it in texts.
inline constexpr std::string_view capture_shortcut_label = "Super+Shift+Space";

// "全局快捷键 Super+Shift+Space 注册失败，可能已被其他应用占用：{}".
std::string shortcut_error_message(std::string_view reason);

// Whole milliseconds from `start` to `now` (0 when `now` is earlier).
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

// The line the test hooks print, one compact JSON object:
//   {"ready":<startup_ms>,"status":<desktop_status JSON>,"project":<root or null>,
//    "watching":<project watcher running>,"ai_watching":<AI feed watcher running>,
//    "windows":{"main":{"visible":..,"url":..},"capture":{"visible":..,"url":..}},
//    "ready_at_ns":<CLOCK_MONOTONIC when ready was sent>,
//    "loaded_at_ns":<CLOCK_MONOTONIC when the main page had loaded>,
//    "screenshot":<null, "saved" or the failure's text>}
std::string ready_report(shell::App& app, std::uint64_t startup_ms, std::int64_t ready_at_ns,
                         std::int64_t loaded_at_ns, const std::optional<std::string>& screenshot);

}  // namespace vorn::desktop
