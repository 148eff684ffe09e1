/*
 * Turns raw inotify records into Event or Error outcomes for one folder or a whole tree. open()
 * creates the descriptors and fills map_, which ties each watch number to its folder's path;
 * read() waits on the stop signal and the inotify descriptor and passes the bytes to process(),
 * which splits them into records for handle(). handle() needs map_ to name a path, so the map has
 * to follow the disk: add_tree() extends it for new folders, and rebuild() replaces it after
 * folder moves and queue overflow. Once broken_ is set, read() waits for stop() alone.
 */
#include "platform/inotify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace vorn::inotify {
namespace {

namespace fs = std::filesystem;

// What every watch listens to. Reads and opens are left out: they never change
// anything and a busy reader would flood the queue.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

Error watch_error(const fs::path& path, int code) {
  // The system text for ENOSPC speaks of a full disk, which would mislead here, so the limit is
  // named instead.
  if (code == ENOSPC) {
    return {code, fmt::format("cannot watch {}: inotify watch limit reached (fs.inotify.max_user_watches)",
                              base::display_path(path))};
  }
  return {code, fmt::format("cannot watch {}: {}", base::display_path(path), base::os_error_text(code))};
}

// Failures that only mean "this folder is not there to watch (any more)" or
// "not ours to read": skipped without a word.
bool is_quiet_failure(int code) {
  return code == ENOENT || code == ENOTDIR || code == EACCES || code == EPERM || code == ELOOP;
}

// Resetting to -1 makes a second call do nothing, which close_all() relies on after a move.
void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Outcome event(Kind kind, Detail detail, fs::path path) {
  Event e;
  e.kind = kind;
  e.detail = detail;
  e.paths.push_back(std::move(path));
  return e;
}

// Lists one folder without following a final symbolic link; nothing when it
// cannot be read.
struct Entry {
  std::string name;
  // False for a symbolic link even when it leads to a folder, so the walk does not leave the tree
  // or loop through links.
  bool folder = false;
};

// With `follow`, a final symbolic link is opened too; add_tree() asks for that only at the root.
// An unreadable folder and an empty one give the same empty list.
std::vector<Entry> list_folder(const fs::path& folder, bool follow) {
  std::vector<Entry> entries;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(folder.c_str(), flags);
  if (fd < 0) return entries;
  DIR* dir = ::fdopendir(fd);
  // On success the stream owns fd and closedir() closes it; on failure it is still ours to close.
  if (dir == nullptr) {
    ::close(fd);
    return entries;
  }
  while (dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = d->d_type == DT_DIR;
    // Some filesystems do not fill in d_type; the entry is then examined itself, again without
    // following a link.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_folder = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_folder});
  }
  ::closedir(dir);
  return entries;
}

}  // namespace

std::expected<Watcher, Error> Watcher::open(const fs::path& root, Options options) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) {
    // errno is copied first, because the formatting and close() calls on these paths may change
    // it.
    int code = errno;
    if (code == EMFILE) return std::unexpected(Error{code, "inotify instance limit reached (fs.inotify.max_user_instances)"});
    return std::unexpected(Error{code, fmt::format("inotify unavailable: {}", base::os_error_text(code))});
  }
  int sfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (sfd < 0) {
    int code = errno;
    ::close(ifd);
    return std::unexpected(Error{code, fmt::format("cannot create the stop signal: {}", base::os_error_text(code))});
  }
  // From here the watcher owns both descriptors, so the early return below closes them through the
  // destructor.
  Watcher watcher(ifd, sfd, root, std::move(options));
  std::optional<Error> failure;
  auto root_wd = watcher.add_tree(watcher.root_, true, watcher.map_, nullptr, failure);
  if (!root_wd) return std::unexpected(root_wd.error());
  watcher.root_wd_ = *root_wd;
  // A failure below the root does not fail open(): the rest of the tree is watched, and the first
  // read() hands this one out.
  if (failure) watcher.pending_.push_back(std::unexpected(std::move(*failure)));
  return watcher;
}

Watcher::Watcher(int inotify_fd, int stop_fd, fs::path root, Options options)
    : inotify_fd_(inotify_fd), stop_fd_(stop_fd), root_(std::move(root)), options_(std::move(options)) {}

// The source's descriptors become -1, so its destructor closes nothing and its stop() returns
// without writing.
Watcher::Watcher(Watcher&& other) noexcept
    : inotify_fd_(std::exchange(other.inotify_fd_, -1)),
      stop_fd_(std::exchange(other.stop_fd_, -1)),
      root_(std::move(other.root_)),
      options_(std::move(other.options_)),
      map_(std::move(other.map_)),
      root_wd_(std::exchange(other.root_wd_, -1)),
      rebuilt_for_cookie_(other.rebuilt_for_cookie_),
      broken_(other.broken_),
      pending_(std::move(other.pending_)) {}

Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    // Our own descriptors must be closed before they are overwritten, or they would leak along
    // with their watches.
    close_all();
    inotify_fd_ = std::exchange(other.inotify_fd_, -1);
    stop_fd_ = std::exchange(other.stop_fd_, -1);
    root_ = std::move(other.root_);
    options_ = std::move(other.options_);
    map_ = std::move(other.map_);
    root_wd_ = std::exchange(other.root_wd_, -1);
    rebuilt_for_cookie_ = other.rebuilt_for_cookie_;
    broken_ = other.broken_;
    pending_ = std::move(other.pending_);
  }
  return *this;
}

Watcher::~Watcher() { close_all(); }

void Watcher::close_all() noexcept {
  close_fd(inotify_fd_);  // drops every watch with it
  close_fd(stop_fd_);
  map_.clear();
}

// The counter is not read back anywhere, so the descriptor stays readable and later waits end at
// once too.
void Watcher::stop() noexcept {
  if (stop_fd_ < 0) return;
  std::uint64_t one = 1;
  // Only fails when the counter is about to overflow: it is signalled then.
  [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
}

bool Watcher::accepts(const fs::path& folder) const { return !options_.descend || options_.descend(folder); }

// Each folder is watched before it is listed. An entry that appears between the two steps is then
// caught by the watch, the listing or both; the other order could miss it.
std::expected<int, Error> Watcher::add_tree(const fs::path& start, bool is_root, Map& map,
                                            std::vector<Outcome>* found, std::optional<Error>& failure) {
  std::uint32_t start_flags = kMask | IN_ONLYDIR | (is_root ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
  int start_wd = ::inotify_add_watch(inotify_fd_, start.c_str(), start_flags);
  if (start_wd < 0) return std::unexpected(watch_error(start, errno));
  map[start_wd] = start;
  if (!options_.recursive) return start_wd;

  // Depth first with an explicit stack: trees can be deep.
  std::vector<fs::path> stack{start};
  bool first = true;
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    // `start` already got its watch above, with flags that may follow a link at the root.
    if (!first) {
      int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (wd < 0) {
        int code = errno;
        // Only the first failure is kept, so a reached watch limit gives one error instead of one
        // for each remaining folder.
        if (!is_quiet_failure(code) && !failure) failure = watch_error(folder, code);
        continue;
      }
      map[wd] = folder;
    }
    bool follow = first && is_root;
    first = false;
    for (auto& entry : list_folder(folder, follow)) {
      fs::path child = folder / entry.name;
      if (found) {
        // A folder the filter refuses is still reported as created; it is just not entered.
        found->push_back(event(Kind::Create, entry.folder ? Detail::Folder : Detail::File, child));
      }
      if (entry.folder && options_.recursive && accepts(child)) stack.push_back(std::move(child));
    }
  }
  return start_wd;
}

// inotify gives the same watch number again for a folder it already watches, so adding the whole
// tree anew keeps existing watches and records them under their present paths.
void Watcher::rebuild(std::vector<Outcome>& out) {
  Map fresh;
  std::optional<Error> failure;
  auto root_wd = add_tree(root_, true, fresh, nullptr, failure);
  if (!root_wd) out.push_back(std::unexpected(root_wd.error()));
  if (failure) out.push_back(std::unexpected(std::move(*failure)));
  // Watches that no folder of the tree holds any more: moved out or excluded.
  for (const auto& [wd, path] : map_) {
    // The kernel answers with IN_IGNORED for this number later; handle() then finds no entry and
    // drops it.
    if (!fresh.contains(wd)) ::inotify_rm_watch(inotify_fd_, wd);
  }
  map_ = std::move(fresh);
  // With the root gone `fresh` is empty, every old watch was removed above, and -1 matches no
  // folder's watch.
  root_wd_ = root_wd ? *root_wd : -1;
}

std::vector<fs::path> Watcher::watched_folders() const {
  std::vector<fs::path> folders;
  folders.reserve(map_.size());
  for (const auto& [wd, path] : map_) folders.push_back(path);
  std::sort(folders.begin(), folders.end());
  return folders;
}

void Watcher::handle(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name,
                     std::vector<Outcome>& out) {
  // An overflow record belongs to no watch (its wd is -1), so it must be handled before the map
  // lookup.
  if (mask & IN_Q_OVERFLOW) {
    rebuild(out);
    Event e;
    e.kind = Kind::Other;
    e.detail = Detail::Any;
    e.paths.push_back(root_);
    e.rescan = true;
    out.push_back(std::move(e));
    return;
  }
  auto it = map_.find(wd);
  // The kernel has already dropped this watch, after a deletion for example, so just our records
  // of it are cleared.
  if (mask & IN_IGNORED) {
    if (it != map_.end()) map_.erase(it);
    if (wd == root_wd_) root_wd_ = -1;
    return;
  }
  if (it == map_.end()) return;  // a folder no longer watched
  // A copy, not a reference into map_: the calls below may insert into the map or replace it,
  // which invalidates `it`.
  const fs::path path = name.empty() ? it->second : it->second / name;
  const bool folder = (mask & IN_ISDIR) != 0;
  const Detail file_or_folder = folder ? Detail::Folder : Detail::File;

  if (mask & IN_CREATE) {
    if (folder && options_.recursive && accepts(path)) {
      std::vector<Outcome> found;
      std::optional<Error> failure;
      // The walk runs before the folder's own event is appended, but its findings go after it, so
      // a parent is reported ahead of its contents.
      auto wd_new = add_tree(path, false, map_, &found, failure);
      out.push_back(event(Kind::Create, Detail::Folder, path));
      for (auto& f : found) out.push_back(std::move(f));
      // A quiet failure here mostly means the folder was deleted again before it could be watched.
      if (!wd_new && !is_quiet_failure(wd_new.error().code)) out.push_back(std::unexpected(wd_new.error()));
      if (failure) out.push_back(std::unexpected(std::move(*failure)));
    } else {
      out.push_back(event(Kind::Create, file_or_folder, path));
    }
  }
  if (mask & IN_DELETE) out.push_back(event(Kind::Remove, file_or_folder, path));
  if (mask & IN_MODIFY) out.push_back(event(Kind::Modify, Detail::Data, path));
  if (mask & IN_ATTRIB) out.push_back(event(Kind::Modify, Detail::Metadata, path));
  if (mask & IN_CLOSE_WRITE) out.push_back(event(Kind::Access, Detail::CloseWrite, path));
  if (mask & IN_MOVED_FROM) {
    // The rename has happened on disk already: one rebuild serves both halves.
    if (folder && options_.recursive) {
      rebuild(out);
      rebuilt_for_cookie_ = cookie;
    }
    out.push_back(event(Kind::Modify, Detail::RenameFrom, path));
  }
  if (mask & IN_MOVED_TO) {
    // Both halves of a rename carry one cookie. If IN_MOVED_FROM with cookie 7 rebuilt already,
    // IN_MOVED_TO with 7 skips it; a folder moved in from outside had no first half, so it
    // rebuilds here.
    if (folder && options_.recursive && rebuilt_for_cookie_ != cookie) rebuild(out);
    rebuilt_for_cookie_.reset();
    out.push_back(event(Kind::Modify, Detail::RenameTo, path));
  }
  // The root itself went away or moved; below the root the parent's watch
  // reports the same change.
  if ((mask & IN_DELETE_SELF) && wd == root_wd_) out.push_back(event(Kind::Remove, Detail::Folder, root_));
  if ((mask & IN_MOVE_SELF) && wd == root_wd_) out.push_back(event(Kind::Modify, Detail::RenameFrom, root_));
}

void Watcher::process(std::span<const std::byte> bytes, std::vector<Outcome>& out) {
  std::size_t offset = 0;
  while (bytes.size() - offset >= sizeof(inotify_event)) {
    inotify_event header;
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    std::size_t end = offset + sizeof header + header.len;
    // A record whose name would run past the bytes given is not handled.
    if (end > bytes.size()) break;
    const char* name_start = reinterpret_cast<const char*>(bytes.data() + offset + sizeof header);
    std::string_view name(name_start, header.len);
    // The kernel pads names with NUL bytes: "a.txt" may arrive with len 16 and is cut back to five
    // characters. With len 0 the name stays empty.
    name = name.substr(0, name.find('\0'));
    handle(header.wd, header.mask, header.cookie, name, out);
    offset = end;
  }
}

WaitStatus Watcher::read(std::vector<Outcome>& out, std::optional<std::chrono::milliseconds> limit) {
  if (!pending_.empty()) {
    for (auto& p : pending_) out.push_back(std::move(p));
    pending_.clear();
    return WaitStatus::Ready;
  }
  using clock = std::chrono::steady_clock;
  const std::optional<clock::time_point> deadline =
      limit ? std::optional(clock::now() + *limit) : std::nullopt;
  // Large enough for a full burst of events with long names.
  alignas(inotify_event) std::array<std::byte, 64 * 1024> buffer;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left waits 1 ms rather than polling with 0 and reporting a
      // timeout early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    std::array<pollfd, 2> fds{{{stop_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}}};
    // After a failure only the first entry, the stop signal, is polled; a dead inotify descriptor
    // would otherwise wake every call.
    int ready = ::poll(fds.data(), broken_ ? 1 : 2, timeout);
    if (ready < 0) {
      int code = errno;
      if (code == EINTR) continue;
      if (broken_) return WaitStatus::Stopped;  // not even the stop signal can be waited for
      broken_ = true;
      out.push_back(std::unexpected(Error{code, fmt::format("inotify wait failed: {}", base::os_error_text(code))}));
      return WaitStatus::Ready;
    }
    // Tested before the events, so stop() wins even when a full queue is waiting.
    if (fds[0].revents != 0) return WaitStatus::Stopped;
    if (ready == 0) return WaitStatus::TimedOut;
    if (broken_) continue;
    if (fds[1].revents & POLLIN) {
      ssize_t n = ::read(inotify_fd_, buffer.data(), buffer.size());
      if (n < 0) {
        int code = errno;
        // Nothing to read after all; the deadline is fixed, so going round again does not lengthen
        // the wait.
        if (code == EINTR || code == EAGAIN) continue;
        broken_ = true;
        out.push_back(std::unexpected(Error{code, fmt::format("inotify read failed: {}", base::os_error_text(code))}));
        return WaitStatus::Ready;
      }
      process(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)), out);
      return WaitStatus::Ready;
    }
    broken_ = true;
    out.push_back(std::unexpected(Error{0, "inotify descriptor failed"}));
    return WaitStatus::Ready;
  }
}

}  // namespace vorn::inotify
