// Watching files for the desktop: `TargetFileWatcher` turns the burst of
// notifications one save produces into one call, once the target has been
// quiet for a debounce window; the application's two watchers are built on it:
// the open project's (its root folder and everything below it, 100 ms) and
// the AI feed file's (150 ms).
//
//   auto w = watch::TargetFileWatcher::spawn(root, 100ms, [](const watch::Outcome& o) { ... });
//   // callbacks arrive on the watcher's own thread; destroying `w` stops it
//   // and waits for that thread, so no callback follows the destruction.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "desktop/app_state.hpp"
#include "platform/inotify.hpp"

namespace vorn::watch {

// What the callback hears: success (the target changed and has been quiet for
// a whole window since) or a watcher error's display text.
using Outcome = std::expected<void, std::string>;
using Callback = std::function<void(const Outcome&)>;

// The canonical path (symbolic links resolved); when that fails, the path as
// it is if it is absolute, else the current folder (or ".") joined with it.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// Whether an event concerns `target` (absolute). For a file target: an event
// on the target itself. For a folder target: the folder itself, a task file
// (vorn, vorn.md, vorn.txt in any case) or ignore file anywhere below it, any
// folder, or any rename; never below a folder whose name begins with "." or
// is dist, build, target or node_modules. Events with the rescan flag always
// count; reads never do, except a close after writing.
bool is_relevant(const inotify::Event& event, const std::filesystem::path& target);

// Whether a folder below a watched tree is worth a watch: not a dot folder,
// nor dist, build, target or node_modules.
bool is_watched_folder(const std::filesystem::path& folder);

// ---- The debounce loop ----------------------------------------------------------

struct Stop {};      // the watcher is being destroyed (or the source is gone)
struct TimedOut {};  // nothing arrived within the limit
struct WatchError {
  std::string text;
};
using Message = std::variant<inotify::Event, WatchError, Stop, TimedOut>;

// Where the loop's messages come from, one at a time.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // The next message, waiting at most `limit` (none: without a limit).
  virtual Message next(std::optional<std::chrono::nanoseconds> limit) = 0;
};

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
};

// Runs until Stop: a relevant event opens (or reopens) a quiet window of
// `window`; when it ends without another relevant event the callback gets
// success. Errors are passed on at once and never touch the window. Stop
// inside a window ends the loop without a call.
void debounce(MessageSource& source, Clock& clock, const std::filesystem::path& target,
              std::chrono::nanoseconds window, const Callback& callback);

// ---- TargetFileWatcher ------------------------------------------------------------

class TargetFileWatcher {
 public:
  // Watches `path`: a folder with everything below it (except the folders
  // is_watched_folder refuses), or a file (existing or not) through its
  // folder. Fails with inotify's error when that cannot be watched; no
  // thread is started then.
  static std::expected<TargetFileWatcher, inotify::Error> spawn(const std::filesystem::path& path,
                                                                std::chrono::nanoseconds window,
                                                                Callback callback);

  TargetFileWatcher(TargetFileWatcher&& other) noexcept = default;
  TargetFileWatcher& operator=(TargetFileWatcher&& other) noexcept;
  TargetFileWatcher(const TargetFileWatcher&) = delete;
  TargetFileWatcher& operator=(const TargetFileWatcher&) = delete;
  // Stops the watcher and waits for its thread (a callback in progress ends
  // first): never destroy it while holding a lock the callback takes.
  ~TargetFileWatcher();

  const std::filesystem::path& target() const noexcept { return target_; }

 private:
  TargetFileWatcher() = default;
  void shut_down() noexcept;

  std::filesystem::path target_;
  std::unique_ptr<inotify::Watcher> watcher_;
  std::thread thread_;
};

// ---- The application's watchers --------------------------------------------------

inline constexpr std::chrono::milliseconds project_debounce{100};
inline constexpr std::chrono::milliseconds ai_store_debounce{150};

inline constexpr std::string_view snapshot_changed_event = "desktop://snapshot-changed";
inline constexpr std::string_view snapshot_error_event = "desktop://snapshot-error";
inline constexpr std::string_view ai_changed_event = "desktop://ai-changed";

// The project watcher's callback: a fresh snapshot (no selected source, no
// loose sources; the board of a write just made is found again) as
// "desktop://snapshot-changed", or "desktop://snapshot-error" with a JSON
// string. The backend lock is held for the snapshot only.
void on_task_file_changed(const desktop::AppLink& app, desktop::ProjectMutex& project,
                          const Outcome& outcome);

// The AI feed watcher's callback: "desktop://ai-changed" with null, or the
// error on standard error.
void on_ai_store_changed(const desktop::AppLink& app, const Outcome& outcome);

// Watches the project root (100 ms) and puts the watcher into state.watcher,
// stopping and joining the previous one. Failure: the text to reject with; the
// previous watcher then stays. Must be called without the project lock held.
// Fits desktop::WatcherStarter.
std::expected<void, std::string> start_watcher(const desktop::AppLink& app, desktop::AppState& state,
                                               const std::filesystem::path& root);

// Watches the AI feed file (150 ms) through its folder, creating the folder
// when missing, and puts the watcher into state.ai_watcher. Without a path it
// does nothing; failures go to standard error.
void start_ai_watcher(const desktop::AppLink& app, desktop::AppState& state,
                      const std::optional<std::filesystem::path>& ai_path);

}  // namespace vorn::watch
