// Our layer over Linux inotify: one watch per folder, either on one folder
// alone or on a whole tree.
//
//   inotify::Options options{.recursive = true, .descend = skip_dot_folders};
//   auto watcher = inotify::Watcher::open(root, options);
//   std::vector<inotify::Outcome> batch;
//   while (watcher->read(batch, std::nullopt) != inotify::WaitStatus::Stopped) {
//     for (auto& outcome : batch) ...;   // an Event, or an Error while running
//     batch.clear();
//   }
//
// In a tree, every folder the `descend` filter accepts is watched. A folder
// that appears (created, or moved in) is watched, with everything below it,
// before its event is handed out; the entries already inside a created folder
// are then reported as created, so nothing written into a fresh folder before
// its watch existed goes unseen. After a folder is renamed, and after the kernel queue
// overflowed (IN_Q_OVERFLOW), the watch map is rebuilt from the disk: folders
// keep their watch under their new path, vanished ones are dropped and missing
// ones added; an overflow is reported as one event with the rescan flag.
//
// A Watcher is used by one thread at a time, except stop(), which any thread
// may call while another is blocked in read(). Its descriptors are opened
// close-on-exec.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn::inotify {

// A failure: the errno value (0 when the layer made it) and the display text.
struct Error {
  int code = 0;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

enum class Kind : std::uint8_t { Access, Create, Remove, Modify, Other };

// The sub-kind: Access has Any or CloseWrite; Create and Remove have File or
// Folder; Modify has Data, Metadata, RenameFrom or RenameTo; Other has Any.
enum class Detail : std::uint8_t { Any, CloseWrite, File, Folder, Data, Metadata, RenameFrom, RenameTo };

struct Event {
  Kind kind = Kind::Other;
  Detail detail = Detail::Any;
  // The affected paths: the watched folder joined with the entry's name (the
  // folder alone for an event on the folder itself).
  std::vector<std::filesystem::path> paths;
  // Events may have been lost (queue overflow): whoever depends on them should
  // look at the disk again.
  bool rescan = false;

  bool is_rename() const noexcept {
    return kind == Kind::Modify && (detail == Detail::RenameFrom || detail == Detail::RenameTo);
  }
  friend bool operator==(const Event&, const Event&) = default;
};

using Outcome = std::expected<Event, Error>;

// Decides whether a folder below the root (absolute path) is watched; a folder
// refused is not entered either. The root itself is always watched.
using FolderFilter = std::function<bool(const std::filesystem::path& folder)>;

struct Options {
  bool recursive = false;
  FolderFilter descend;  // recursive only; empty: every folder
};

enum class WaitStatus : std::uint8_t { Ready, TimedOut, Stopped };

class Watcher {
 public:
  // Watches `root`, a folder (a symbolic link to one is followed). Fails when
  // the root cannot be watched or inotify is not available. A folder below the
  // root that cannot be watched because of a system limit is reported as an
  // Error by the first read(); folders that vanish or cannot be read are
  // skipped.
  static std::expected<Watcher, Error> open(const std::filesystem::path& root, Options options);

  Watcher(Watcher&& other) noexcept;
  Watcher& operator=(Watcher&& other) noexcept;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  // Waits until events are available, `limit` has passed (no limit: forever)
  // or stop() was called, and appends what arrived to `out`. Ready may come
  // with nothing appended (events about folders no longer watched). Once
  // stopped, every call returns Stopped at once.
  WaitStatus read(std::vector<Outcome>& out, std::optional<std::chrono::milliseconds> limit);

  // Makes the blocked read() (or the next one) return Stopped. Any thread.
  void stop() noexcept;

  // Handles bytes as read from the inotify descriptor (whole inotify_event
  // records), appending the events they make to `out`.
  void process(std::span<const std::byte> bytes, std::vector<Outcome>& out);

  // Walks the tree again and brings the watch map in line with the disk.
  // Failures are appended to `out`.
  void rebuild(std::vector<Outcome>& out);

  const std::filesystem::path& root() const noexcept { return root_; }
  // The folders watched now, sorted.
  std::vector<std::filesystem::path> watched_folders() const;

 private:
  using Map = std::unordered_map<int, std::filesystem::path>;
  Watcher(int inotify_fd, int stop_fd, std::filesystem::path root, Options options);
  void close_all() noexcept;
  // Adds a watch for `start` and, in a tree, for the accepted folders below
  // it; gives the watch of `start`, or its failure. With `found`, the entries
  // inside the walked folders are appended as created. The first failure below
  // `start` worth reporting goes to `failure`.
  std::expected<int, Error> add_tree(const std::filesystem::path& start, bool is_root, Map& map,
                                     std::vector<Outcome>* found, std::optional<Error>& failure);
  bool accepts(const std::filesystem::path& folder) const;
  void handle(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name,
              std::vector<Outcome>& out);

  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::filesystem::path root_;
  Options options_;
  Map map_;
  int root_wd_ = -1;
  std::optional<std::uint32_t> rebuilt_for_cookie_;
  bool broken_ = false;  // the descriptor failed: only stop() is still waited for
  std::vector<Outcome> pending_;  // failures found by open(), handed out by the first read()
};

}  // namespace vorn::inotify
