/*
 * Turns file system notifications into calls that tell the desktop a project or the AI feed has
 * changed. `TargetFileWatcher::spawn` starts a thread in which `debounce` draws messages from an
 * `InotifySource`, keeps those `is_relevant` lets through and calls back after a quiet window. The
 * two `on_..._changed` callbacks run on that thread and pass the news on through the `AppLink`.
 * The two start functions put the finished watchers into slots of `AppState`. Shutdown has a fixed
 * order: stop the inotify watcher, join the thread, then free the watcher the thread was reading
 * from.
 */
#include "desktop/watch.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "core/error.hpp"
#include "desktop/payload/board_snapshot.hpp"
#include "desktop/preferences.hpp"
#include "platform/json.hpp"

namespace vorn::watch {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kSkippedFolders{"dist", "build", "target", "node_modules"};
constexpr std::array<std::string_view, 5> kWatchedNames{"vorn", "vorn.md", "vorn.txt", ".gitignore", ".ignore"};

// Used both to choose which folders get a watch and to filter event paths, so the two agree. The
// comparison is exact: "build" is skipped, "Build" is not, and an empty name is not skipped.
bool is_skipped_folder_name(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  for (auto skipped : kSkippedFolders) {
    if (name == skipped) return true;
  }
  return false;
}

// The components of a path as a path library that ignores repeated and
// trailing separators and interior "." components sees them.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  bool first = true;
  for (const auto& element : path) {
    std::string part = element.native();
    // Only a "." at the very front survives: "./a" gives ".", "a", while "a/./b/" gives "a", "b".
    bool leading = first;
    first = false;
    if (part.empty()) continue;                 // trailing separator
    if (part == "." && !leading) continue;      // interior "."
    parts.push_back(std::move(part));
  }
  return parts;
}

bool path_passes(const inotify::Event& event, const fs::path& path, const fs::path& target) {
  if (desktop::same_path_components(path, target)) return true;
  // With the error code overload a missing target counts as no folder, so only an event on exactly
  // that path passes.
  std::error_code ec;
  if (!fs::is_directory(target, ec)) return false;

  auto inner = components(path);
  auto outer = components(target);
  // Comparing whole components keeps /a/bc from counting as below /a/b, which a string prefix test
  // would accept. The size test also guarantees a last component beyond the target.
  if (inner.size() <= outer.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) return false;
  // Folders between the target and the entry.
  for (std::size_t i = outer.size(); i + 1 < inner.size(); ++i) {
    if (is_skipped_folder_name(inner[i])) return false;
  }
  const std::string& last = inner.back();
  // A name that is not valid UTF-8 skips the name tests and can still pass as a folder or a
  // rename.
  if (last != "." && last != ".." && text::is_valid_utf8(last)) {
    std::string lower = last;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (auto name : kWatchedNames) {
      if (lower == name) return true;
    }
    // Must come after the list above, or .gitignore and .ignore would be lost here. Other dot
    // entries are refused even when they are folders or renames.
    if (lower.front() == '.') return false;
  }
  if (fs::is_directory(path, ec)) return true;
  using inotify::Detail;
  using inotify::Kind;
  // A removed folder is gone from the disk, so the check above cannot recognise it; the event's
  // own detail does.
  if ((event.kind == Kind::Create || event.kind == Kind::Remove) && event.detail == Detail::Folder) return true;
  return event.is_rename();
}

// Messages from an inotify watcher, one at a time.
class InotifySource final : public MessageSource {
 public:
  explicit InotifySource(inotify::Watcher& watcher) : watcher_(watcher) {}

  Message next(std::optional<std::chrono::nanoseconds> limit) override {
    using clock = std::chrono::steady_clock;
    // The limit becomes a fixed deadline once, so a read that yields nothing to return does not
    // restart the full wait.
    const auto deadline = limit ? std::optional(clock::now() + *limit) : std::nullopt;
    for (;;) {
      // One read can bring several outcomes; they are handed out in order before the watcher is
      // read again, so a stop is noticed only once the queue is empty.
      if (!pending_.empty()) {
        inotify::Outcome outcome = std::move(pending_.front());
        pending_.pop_front();
        if (outcome) return std::move(*outcome);
        return WatchError{std::move(outcome.error().message)};
      }
      std::optional<std::chrono::milliseconds> wait;
      if (deadline) {
        auto left = std::max(*deadline - clock::now(), clock::duration::zero());
        // Rounded up: 0.4 ms left becomes a wait of 1 ms, where rounding down would give 0 and
        // report the timeout early.
        wait = std::chrono::ceil<std::chrono::milliseconds>(left);
      }
      batch_.clear();
      switch (watcher_.read(batch_, wait)) {
        case inotify::WaitStatus::Stopped:
          return Stop{};
        case inotify::WaitStatus::TimedOut:
          return TimedOut{};
        case inotify::WaitStatus::Ready:
          for (auto& outcome : batch_) pending_.push_back(std::move(outcome));
          break;
      }
    }
  }

 private:
  inotify::Watcher& watcher_;
  std::deque<inotify::Outcome> pending_;
  std::vector<inotify::Outcome> batch_;
};

// Error texts may carry bytes that are not UTF-8, so these are dealt with before quoting.
std::string json_string(std::string_view text_value) {
  std::string out;
  json::append_quoted(out, text::utf8_lossy(text_value));
  return out;
}

// Emitting never blocks; whatever goes wrong with it is dropped.
void emit_quietly(const desktop::AppLink& app, std::string_view event, std::string payload) noexcept {
  try {
    app.emit(event, std::move(payload));
  } catch (...) {
  }
}

void print_line(const std::string& line) noexcept {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

fs::path absolute_path(const fs::path& path) {
  // Given a null buffer, realpath allocates the result, which has to be released with free.
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    fs::path canonical(resolved);
    std::free(resolved);
    return canonical;
  }
  if (!path.empty() && path.native().front() == '/') return path;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fs::path(".") / path;
  return cwd / path;
}

bool is_watched_folder(const fs::path& folder) { return !is_skipped_folder_name(folder.filename().native()); }

bool is_relevant(const inotify::Event& event, const fs::path& target) {
  // Tested before kind and paths, so a rescan counts whatever else the event says.
  if (event.rescan) return true;
  // If plain reads counted, a callback that reads the target could set itself off again.
  if (event.kind == inotify::Kind::Access && event.detail != inotify::Detail::CloseWrite) return false;
  // One matching path is enough, whichever of the event's paths it is.
  for (const auto& path : event.paths) {
    if (path_passes(event, path, target)) return true;
  }
  return false;
}

void debounce(MessageSource& source, Clock& clock, const fs::path& target, std::chrono::nanoseconds window,
              const Callback& callback) {
  for (;;) {
    Message message = source.next(std::nullopt);
    if (std::holds_alternative<Stop>(message)) return;
    if (auto* error = std::get_if<WatchError>(&message)) {
      callback(std::unexpected(error->text));
      continue;
    }
    auto* event = std::get_if<inotify::Event>(&message);
    if (event == nullptr || !is_relevant(*event, target)) continue;

    // A quiet window is open: it ends when nothing relevant arrives for `window`.
    auto deadline = clock.now() + window;
    for (;;) {
      // Checked before every wait, because irrelevant events and errors also end a wait and would
      // otherwise delay the call. With a 100 ms window, relevant events at 0 and 60 move the
      // deadline to 160; an irrelevant one at 150 leaves a wait of 10.
      auto now = clock.now();
      if (now >= deadline) {
        callback(Outcome{});
        break;
      }
      message = source.next(deadline - now);
      if (std::holds_alternative<Stop>(message)) return;
      if (std::holds_alternative<TimedOut>(message)) {
        callback(Outcome{});
        break;
      }
      if (auto* error = std::get_if<WatchError>(&message)) {
        callback(std::unexpected(error->text));
        continue;
      }
      // The other three alternatives are handled above, so the get cannot throw. Relevant events
      // closer together than the window postpone the call for as long as they keep coming.
      if (is_relevant(std::get<inotify::Event>(message), target)) deadline = clock.now() + window;
    }
  }
}

// ---- TargetFileWatcher ------------------------------------------------------------

std::expected<TargetFileWatcher, inotify::Error> TargetFileWatcher::spawn(const fs::path& path,
                                                                          std::chrono::nanoseconds window,
                                                                          Callback callback) {
  fs::path target = absolute_path(path);
  inotify::Options options;
  fs::path watched;
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    watched = target;
    options.recursive = true;
    options.descend = is_watched_folder;
  } else {
    // An inotify watch on a file follows that inode, not its name; watching the folder also
    // catches the file being created later or replaced by a rename.
    watched = target.parent_path();
    if (watched.empty()) watched = ".";
  }
  auto watcher = inotify::Watcher::open(watched, std::move(options));
  if (!watcher) return std::unexpected(std::move(watcher.error()));

  TargetFileWatcher result;
  result.target_ = target;
  // On the heap because the thread keeps a raw pointer to it, which must stay valid when the
  // `TargetFileWatcher` is moved.
  result.watcher_ = std::make_unique<inotify::Watcher>(std::move(*watcher));
  try {
    result.thread_ = std::thread([w = result.watcher_.get(), target, window, callback = std::move(callback)] {
      // An exception leaving a thread's function would call std::terminate.
      try {
        InotifySource source(*w);
        SteadyClock clock;
        debounce(source, clock, target, window, callback);
      } catch (...) {
        // A callback that threw ends the watcher's thread, as if stopped.
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(inotify::Error{e.code().value(), fmt::format("cannot start the watcher thread: {}",
                                                                        error::os_error_text(e.code().value()))});
  }
  return result;
}

TargetFileWatcher& TargetFileWatcher::operator=(TargetFileWatcher&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread terminates the program, so the old thread is joined
    // first.
    shut_down();
    target_ = std::move(other.target_);
    watcher_ = std::move(other.watcher_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

TargetFileWatcher::~TargetFileWatcher() { shut_down(); }

// The thread uses the watcher until it is joined, so the reset comes last. A moved-from object has
// neither and nothing happens. Must not run on the watcher's own thread, which cannot join itself.
void TargetFileWatcher::shut_down() noexcept {
  if (watcher_) watcher_->stop();
  if (thread_.joinable()) thread_.join();
  watcher_.reset();
}

// ---- The application's watchers --------------------------------------------------

void on_task_file_changed(const desktop::AppLink& app, desktop::ProjectMutex& project, const Outcome& outcome) {
  if (!outcome) {
    emit_quietly(app, snapshot_error_event, json_string(fmt::format("VORN.md watcher error: {}", outcome.error())));
    return;
  }
  // Declared outside the block so the result outlives the lock; encoding and emitting then happen
  // without it.
  std::optional<error::Result<project::ProjectSnapshot>> snapshot;
  {
    auto guard = project.lock();
    if (!guard) {
      emit_quietly(app, snapshot_error_event, json_string("desktop backend lock is poisoned"));
      return;
    }
    snapshot.emplace((*guard)->snapshot_after_change());
  }
  // Tests the result inside the optional, which is filled by now; `!snapshot` would test the
  // optional itself.
  if (!*snapshot) {
    emit_quietly(app, snapshot_error_event, json_string(snapshot->error().display()));
    return;
  }
  std::string payload;
  try {
    payload = desktop::encode_snapshot(**snapshot);  // the same bytes as the snapshot commands answer
  } catch (...) {
    return;  // nothing to send
  }
  emit_quietly(app, snapshot_changed_event, std::move(payload));
}

void on_ai_store_changed(const desktop::AppLink& app, const Outcome& outcome) {
  if (!outcome) {
    print_line(fmt::format("AI store watcher error: {}\n", outcome.error()));
    return;
  }
  emit_quietly(app, ai_changed_event, "null");
}

std::expected<void, std::string> start_watcher(const desktop::AppLink& app, desktop::AppState& state,
                                               const fs::path& root) {
  // The callback holds its own copies of the link and the project pointer, not a reference to
  // `state`.
  auto watcher = TargetFileWatcher::spawn(
      root, project_debounce, [app, project = state.project](const Outcome& outcome) {
        on_task_file_changed(app, *project, outcome);
      });
  if (!watcher) {
    return std::unexpected(fmt::format("failed to watch VORN.md parent directory: {}", watcher.error().message));
  }
  auto held = std::make_unique<TargetFileWatcher>(std::move(*watcher));
  // Joining the old thread below waits for its callback, which may be waiting for the project
  // lock; a caller holding that lock would deadlock.
  auto slot = state.watcher.lock();
  if (!slot) return std::unexpected(std::string("desktop watcher lock is poisoned"));  // `held` stops here
  // The old watcher stops and its thread is joined before the new one takes
  // its place: no event of the previous project follows this return.
  (*slot)->reset();
  **slot = desktop::WatcherHandle::hold(std::move(held));
  return {};
}

void start_ai_watcher(const desktop::AppLink& app, desktop::AppState& state, const std::optional<fs::path>& ai_path) {
  if (!ai_path) return;
  fs::path name = ai_path->filename();
  // A path such as "feeds/" or ".." names no file to watch.
  if (name.empty() || name == "." || name == "..") return;
  // A bare file name lives in the current folder.
  fs::path parent = ai_path->parent_path();
  if (parent.empty()) parent = ".";

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    print_line(fmt::format("AI store directory {} not watched: {}\n", error::display_path(parent),
                           error::os_error_text(ec.value())));
    return;
  }
  // The folder is resolved by itself, since the feed file may not exist yet and realpath would
  // then fail on the full path.
  char* resolved = ::realpath(parent.c_str(), nullptr);
  if (resolved == nullptr) {
    // Saved at once, because formatting and printing may overwrite errno.
    int code = errno;
    print_line(fmt::format("AI store directory {} not watched: {}\n", error::display_path(parent),
                           error::os_error_text(code)));
    return;
  }
  fs::path target = fs::path(resolved) / name;
  std::free(resolved);

  auto watcher = TargetFileWatcher::spawn(target, ai_store_debounce,
                                          [app](const Outcome& outcome) { on_ai_store_changed(app, outcome); });
  if (!watcher) {
    print_line(fmt::format("AI store not watched: {}\n", watcher.error().message));
    return;
  }
  auto held = std::make_unique<TargetFileWatcher>(std::move(*watcher));
  auto slot = state.ai_watcher.lock();
  if (!slot) return;  // `held` stops here, silently
  (*slot)->reset();
  **slot = desktop::WatcherHandle::hold(std::move(held));
}

}  // namespace vorn::watch
