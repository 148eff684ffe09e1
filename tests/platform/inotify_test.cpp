/*
 * Exercises the inotify watcher against real folders in temporary directories: a test changes the
 * file system, reads until a chosen event arrives, then checks the events and the list of watched
 * folders. The kernel queues events while nobody reads, so tests make their changes first and
 * collect afterwards on the same thread. Events of one inotify instance arrive in order, so the
 * last change serves as a marker: once its event is seen, the earlier ones have been delivered
 * too. Overflow is tested both with hand-built records passed to `process` and by filling the real
 * queue.
 */
#include "platform/inotify.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace vorn::inotify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::testing::TempDir;

// The default text is not empty, so a touched file is really written to and gives a data change
// besides its create and its close.
void touch(const fs::path& path, std::string_view text = "x") { vorn::testing::write_file(path, text); }

// Reads until `done` holds for the collected events or 10 s have passed.
std::vector<Event> collect_until(Watcher& watcher, const std::function<bool(const std::vector<Event>&)>& done,
                                 std::vector<Error>* errors = nullptr) {
  std::vector<Event> events;
  // The steady clock keeps the limit at 10 s even if the system time is changed during a run.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<Outcome> batch;
  // `done` is asked before each read, so a condition that already holds returns at once. The 100
  // ms wait below lets the loop look at the deadline even when no events come.
  while (!done(events) && std::chrono::steady_clock::now() < deadline) {
    // The vector is reused; emptying it keeps outcomes that were already moved out from being gone
    // through a second time.
    batch.clear();
    if (watcher.read(batch, 100ms) == WaitStatus::Stopped) break;
    for (auto& outcome : batch) {
      if (outcome) {
        events.push_back(std::move(*outcome));
      } else if (errors) {
        // Without an `errors` vector a failed outcome is dropped, and the test notices it only
        // through the event that is missing.
        errors->push_back(outcome.error());
      }
    }
  }
  return events;
}

// The whole path list is compared, so an event that names a second path does not match even if
// `path` is among them.
bool has(const std::vector<Event>& events, Kind kind, Detail detail, const fs::path& path) {
  return std::any_of(events.begin(), events.end(), [&](const Event& e) {
    return e.kind == kind && e.detail == detail && e.paths == std::vector<fs::path>{path};
  });
}

// Looser than `has`: any kind and any place in the path list counts, which is what a check that a
// path stays silent needs.
bool mentions(const std::vector<Event>& events, const fs::path& path) {
  return std::any_of(events.begin(), events.end(),
                     [&](const Event& e) { return std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end(); });
}

// Decides by the last path component alone, so `a/node_modules` is refused just as `node_modules`
// at the top is.
bool skip_hidden_and_deps(const fs::path& folder) {
  auto name = folder.filename().string();
  return !name.starts_with(".") && name != "node_modules";
}

// Opens a recursive watcher with the filter above and moves it out of the result. ASSERT_TRUE
// returns without a value, so a helper that returns a Watcher has to use EXPECT_TRUE.
Watcher open_tree(const fs::path& root) {
  auto watcher = Watcher::open(root, Options{.recursive = true, .descend = skip_hidden_and_deps});
  EXPECT_TRUE(watcher.has_value()) << (watcher ? "" : watcher.error().message);
  return std::move(*watcher);
}

TEST(InotifyOpen, RefusesWhatIsNotAFolder) {
  TempDir dir;
  touch(dir / "file");
  struct Case {
    fs::path path;
    // The code is an errno value. A missing parent gives the same ENOENT as a missing last
    // component, while an existing plain file gives ENOTDIR.
    int code;
  } cases[] = {{dir / "missing", ENOENT}, {dir / "file", ENOTDIR}, {dir / "missing/deeper", ENOENT}};
  for (const auto& c : cases) {
    auto watcher = Watcher::open(c.path, Options{.recursive = true, .descend = {}});
    ASSERT_FALSE(watcher.has_value()) << c.path;
    EXPECT_EQ(watcher.error().code, c.code) << c.path;
    EXPECT_NE(watcher.error().message.find(c.path.string()), std::string::npos) << watcher.error().message;
  }
}

TEST(InotifyOpen, WatchesTheTreeExceptRefusedFolders) {
  TempDir dir;
  fs::create_directories(dir / "a/b/c");
  fs::create_directories(dir / ".git/objects");
  fs::create_directories(dir / "node_modules/pkg/lib");
  fs::create_directories(dir / "a/node_modules/x");
  fs::create_symlink(dir / "a", dir / "link");  // never followed
  auto watcher = open_tree(dir.path());
  // Compared in order and in full: the refused folders must be absent together with what lies
  // below them, and `link` must not appear although its target `a` is watched.
  std::vector<fs::path> expected{dir.path(), dir / "a", dir / "a/b", dir / "a/b/c"};
  EXPECT_EQ(watcher.watched_folders(), expected);

  // Without recursion the root is the only watch, even though `a` would pass the filter.
  auto flat = Watcher::open(dir.path(), Options{.recursive = false, .descend = {}});
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->watched_folders(), std::vector<fs::path>{dir.path()});
}

TEST(InotifyOpen, DescriptorsAreCloseOnExecAndClosedWithTheWatcher) {
  // Lists this process's inotify and eventfd descriptors, recognised by the text their links in
  // /proc/self/fd point to.
  auto list = [] {
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      // The error code form gives an empty path instead of throwing when an entry cannot be read,
      // and an empty target matches neither name.
      std::error_code ec;
      auto target = fs::read_symlink(entry.path(), ec).string();
      if (target == "anon_inode:inotify" || target == "anon_inode:[eventfd]") {
        fds.push_back(std::stoi(entry.path().filename().string()));
      }
    }
    return fds;
  };
  // Taken before the watcher exists, so descriptors held elsewhere in the process are subtracted
  // below.
  auto before = list();
  TempDir dir;
  {
    auto watcher = open_tree(dir.path());
    auto during = list();
    std::vector<int> ours;
    // std::set_difference needs both lists in ascending order; they keep the order in which /proc
    // lists the descriptors.
    std::set_difference(during.begin(), during.end(), before.begin(), before.end(), std::back_inserter(ours));
    ASSERT_EQ(ours.size(), 2u);
    for (int fd : ours) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  // The inner scope has ended and destroyed the watcher, so the list must be back to what it was.
  EXPECT_EQ(list(), before);
}

TEST(InotifyEvents, ChangesInAFolderMapToKinds) {
  TempDir dir;
  fs::create_directories(dir / "old");
  touch(dir / "gone");
  auto watcher = Watcher::open(dir.path(), Options{});
  ASSERT_TRUE(watcher.has_value());

  touch(dir / "new.md");                                   // create, modify, close after writing
  fs::permissions(dir / "new.md", fs::perms::owner_read | fs::perms::owner_write);  // metadata
  fs::create_directory(dir / "made");
  fs::remove(dir / "gone");
  fs::remove(dir / "old");
  // Comes last on purpose: it gives two events, and the second, RenameTo, is the one waited for,
  // so everything above has been reported by then.
  fs::rename(dir / "new.md", dir / "VORN.md");

  auto events = collect_until(*watcher, [&](const std::vector<Event>& e) {
    return has(e, Kind::Modify, Detail::RenameTo, dir / "VORN.md");
  });
  struct Expected {
    Kind kind;
    Detail detail;
    fs::path path;
  } expected[] = {
      {Kind::Create, Detail::File, dir / "new.md"},      {Kind::Modify, Detail::Data, dir / "new.md"},
      {Kind::Access, Detail::CloseWrite, dir / "new.md"}, {Kind::Modify, Detail::Metadata, dir / "new.md"},
      {Kind::Create, Detail::Folder, dir / "made"},     {Kind::Remove, Detail::File, dir / "gone"},
      {Kind::Remove, Detail::Folder, dir / "old"},      {Kind::Modify, Detail::RenameFrom, dir / "new.md"},
      {Kind::Modify, Detail::RenameTo, dir / "VORN.md"},
  };
  // Each entry is looked up anywhere in the list, so extra events are allowed and their order is
  // not checked here.
  for (const auto& e : expected) {
    EXPECT_TRUE(has(events, e.kind, e.detail, e.path))
        << e.path << " kind " << int(e.kind) << " detail " << int(e.detail);
  }
  for (const auto& e : events) EXPECT_FALSE(e.rescan);
}

TEST(InotifyEvents, ANewFolderIsWatchedBeforeItsEventAndItsContentsAreReported) {
  TempDir dir;
  auto watcher = open_tree(dir.path());
  // All of this happens before the watcher reads anything: the inner folder
  // and the file exist before any watch could be put on them.
  fs::create_directories(dir / "pkg/sub");
  touch(dir / "pkg/sub/VORN.md");
  fs::create_directories(dir / "pkg/node_modules/dep");

  // Filled with the watched folders at the moment the caller gets the event for `pkg`; it stays
  // empty if that event never comes.
  std::vector<fs::path> watched_at_event;
  std::vector<Event> events;
  std::vector<Outcome> batch;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Loops by hand instead of using collect_until, since the watch list has to be looked at while
  // the batch is being gone through.
  while (!has(events, Kind::Create, Detail::File, dir / "pkg/sub/VORN.md") &&
         std::chrono::steady_clock::now() < deadline) {
    batch.clear();
    watcher.read(batch, 100ms);
    for (auto& outcome : batch) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      if (outcome->kind == Kind::Create && outcome->paths.front() == dir / "pkg") {
        watched_at_event = watcher.watched_folders();
      }
      events.push_back(std::move(*outcome));
    }
  }
  EXPECT_TRUE(has(events, Kind::Create, Detail::Folder, dir / "pkg"));
  EXPECT_TRUE(has(events, Kind::Create, Detail::Folder, dir / "pkg/sub"));
  EXPECT_TRUE(has(events, Kind::Create, Detail::File, dir / "pkg/sub/VORN.md"));
  EXPECT_TRUE(has(events, Kind::Create, Detail::Folder, dir / "pkg/node_modules"));
  // `pkg/sub` must be there although it was made before `pkg` had a watch, and `pkg/node_modules`
  // must not, although its own creation is reported.
  std::vector<fs::path> expected{dir.path(), dir / "pkg", dir / "pkg/sub"};
  EXPECT_EQ(watched_at_event, expected);

  // Later changes deep inside are seen under their full path; the refused
  // folder stays unwatched (the marker written after it arrives alone).
  touch(dir / "pkg/node_modules/dep/VORN.md");
  touch(dir / "pkg/sub/VORN.md", "again");
  // Replaces the earlier events, so the checks below see only what followed the two writes.
  events = collect_until(watcher, [&](const std::vector<Event>& e) {
    return has(e, Kind::Access, Detail::CloseWrite, dir / "pkg/sub/VORN.md");
  });
  EXPECT_TRUE(has(events, Kind::Access, Detail::CloseWrite, dir / "pkg/sub/VORN.md"));
  EXPECT_FALSE(mentions(events, dir / "pkg/node_modules/dep/VORN.md"));
}

TEST(InotifyEvents, FolderRenamesRebuildTheWatchMap) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(dir / "a/b");
  fs::create_directories(dir / "leaving/inner");
  fs::create_directories(outside / "arriving/inner");
  auto watcher = open_tree(dir.path());

  fs::rename(dir / "a", dir / "c");                          // inside the tree
  fs::rename(dir / "leaving", outside / "left");             // out of it
  fs::rename(outside / "arriving", dir / "arrived");         // into it
  // The move into the tree is the last of the three renames, so its event closes the series.
  auto events = collect_until(watcher, [&](const std::vector<Event>& e) {
    return has(e, Kind::Modify, Detail::RenameTo, dir / "arrived");
  });
  EXPECT_TRUE(has(events, Kind::Modify, Detail::RenameFrom, dir / "a"));
  EXPECT_TRUE(has(events, Kind::Modify, Detail::RenameTo, dir / "c"));
  EXPECT_TRUE(has(events, Kind::Modify, Detail::RenameFrom, dir / "leaving"));
  // The list is in path order, not in the order of adding: `arrived` came last but stands before
  // `c`. Subfolders move along, so `a/b` is now `c/b`.
  std::vector<fs::path> expected{dir.path(), dir / "arrived", dir / "arrived/inner", dir / "c", dir / "c/b"};
  EXPECT_EQ(watcher.watched_folders(), expected);

  // Events come with the new paths; the folder moved out is silent.
  touch(outside / "left/inner/VORN.md");
  touch(dir / "arrived/inner/VORN.md");
  touch(dir / "c/b/VORN.md");
  events = collect_until(watcher, [&](const std::vector<Event>& e) {
    return has(e, Kind::Access, Detail::CloseWrite, dir / "c/b/VORN.md");
  });
  EXPECT_TRUE(has(events, Kind::Create, Detail::File, dir / "arrived/inner/VORN.md"));
  EXPECT_TRUE(has(events, Kind::Create, Detail::File, dir / "c/b/VORN.md"));
  // A watch left on the folder that moved out would report the file under its old path,
  // `leaving/inner/VORN.md`, so the old name is searched for.
  for (const auto& e : events) {
    for (const auto& p : e.paths) EXPECT_FALSE(p.string().find("leaving") != std::string::npos) << p;
  }
}

// An overflow record as the kernel writes it.
std::vector<std::byte> overflow_record() {
  inotify_event header{};
  // An overflow belongs to no single watch, hence descriptor -1. The length stays 0, so no name
  // follows the header.
  header.wd = -1;
  header.mask = IN_Q_OVERFLOW;
  std::vector<std::byte> bytes(sizeof header);
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

TEST(InotifyOverflow, AnOverflowRecordRebuildsTheMapAndAsksForARescan) {
  TempDir dir;
  fs::create_directories(dir / "stays");
  fs::create_directories(dir / "removed");
  auto watcher = open_tree(dir.path());
  // Changes whose events are taken as lost: the map is stale until the rebuild.
  fs::create_directories(dir / "unseen/deep");
  fs::create_directories(dir / ".hidden");
  fs::remove(dir / "removed");
  std::vector<fs::path> stale{dir.path(), dir / "removed", dir / "stays"};
  // Shows that the map changes only when records are handled, not when the disk does; otherwise
  // the rebuild below would prove nothing.
  ASSERT_EQ(watcher.watched_folders(), stale);

  std::vector<Outcome> out;
  auto bytes = overflow_record();
  // Handed over directly, so the kernel's own events for the changes above are still queued and
  // unread.
  watcher.process(bytes, out);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].has_value());
  EXPECT_TRUE(out[0]->rescan);
  EXPECT_EQ(out[0]->kind, Kind::Other);
  EXPECT_EQ(out[0]->paths, std::vector<fs::path>{dir.path()});
  // `removed` is gone, `unseen` is found with its inner folder, and `.hidden` is left out because
  // the rebuild applies the same filter as opening.
  std::vector<fs::path> rebuilt{dir.path(), dir / "stays", dir / "unseen", dir / "unseen/deep"};
  EXPECT_EQ(watcher.watched_folders(), rebuilt);

  // The rebuilt watches deliver under the right paths.
  touch(dir / "unseen/deep/VORN.md");
  // The events queued before the rebuild arrive here as well; waiting for the close of the new
  // file reads past them.
  auto events = collect_until(watcher, [&](const std::vector<Event>& e) {
    return has(e, Kind::Access, Detail::CloseWrite, dir / "unseen/deep/VORN.md");
  });
  EXPECT_TRUE(has(events, Kind::Access, Detail::CloseWrite, dir / "unseen/deep/VORN.md"));
}

TEST(InotifyOverflow, TruncatedRecordsAreIgnored) {
  TempDir dir;
  auto watcher = open_tree(dir.path());
  auto bytes = overflow_record();
  std::vector<Outcome> out;
  // One byte short of a full header, so not even the mask may be acted on.
  watcher.process(std::span<const std::byte>(bytes.data(), bytes.size() - 1), out);
  EXPECT_TRUE(out.empty());
  // A record that claims a longer name than the buffer holds.
  inotify_event header{};
  header.wd = 1;
  header.mask = IN_CREATE;
  // The buffer holds just the header, so a name of 64 bytes would reach beyond its end.
  header.len = 64;
  std::memcpy(bytes.data(), &header, sizeof header);
  watcher.process(bytes, out);
  EXPECT_TRUE(out.empty());
}

TEST(InotifyOverflow, ARealQueueOverflowIsReportedAndRecovered) {
  // Stays 0 if the file cannot be read, and the test is then skipped.
  long max_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  if (max_queued <= 0 || max_queued > 65536) GTEST_SKIP() << "queue limit " << max_queued << " too large to fill here";
  TempDir dir;
  fs::create_directories(dir / "flood");
  auto watcher = open_tree(dir.path());
  // Each empty file gives a create and a close after writing: twice the limit
  // of files is far more than the queue holds.
  for (long i = 0; i < max_queued; ++i) {
    int fd = ::open((dir / "flood" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_directories(dir / "late");  // its event is lost in the overflow
  auto events = collect_until(watcher, [](const std::vector<Event>& e) {
    return std::any_of(e.begin(), e.end(), [](const Event& x) { return x.rescan; });
  });
  ASSERT_TRUE(std::any_of(events.begin(), events.end(), [](const Event& x) { return x.rescan; }));
  auto watched = watcher.watched_folders();
  // With its create event lost, `late` can be in the map only because the tree was walked again.
  EXPECT_NE(std::find(watched.begin(), watched.end(), dir / "late"), watched.end());
}

TEST(InotifyRead, TimesOutAndStopsFromAnotherThread) {
  TempDir dir;
  auto watcher = open_tree(dir.path());
  std::vector<Outcome> out;
  // A wait of zero polls once and returns.
  EXPECT_EQ(watcher.read(out, 0ms), WaitStatus::TimedOut);
  EXPECT_EQ(watcher.read(out, 20ms), WaitStatus::TimedOut);
  EXPECT_TRUE(out.empty());

  // Starts with a value the test does not expect, so a read that never set it would fail the
  // check.
  WaitStatus status = WaitStatus::Ready;
  // Waits without a limit. The stop may come before or after the thread enters `read`, and both
  // must end in Stopped. Joining first makes `status` fit to be looked at here.
  std::thread reader([&] { status = watcher.read(out, std::nullopt); });
  watcher.stop();
  reader.join();
  EXPECT_EQ(status, WaitStatus::Stopped);
  // Stopping is for good, even with events waiting.
  touch(dir / "after");
  EXPECT_EQ(watcher.read(out, std::nullopt), WaitStatus::Stopped);
}

TEST(InotifyRead, TheRootGoingAwayIsReported) {
  TempDir dir;
  fs::create_directories(dir / "root/sub");
  auto watcher = open_tree(dir / "root");
  // Removes the contents before the folder itself, so once the root's event is in, the one for
  // `root/sub` has come too.
  fs::remove_all(dir / "root");
  auto events = collect_until(watcher, [&](const std::vector<Event>& e) {
    return has(e, Kind::Remove, Detail::Folder, dir / "root");
  });
  EXPECT_TRUE(has(events, Kind::Remove, Detail::Folder, dir / "root/sub"));
  EXPECT_TRUE(has(events, Kind::Remove, Detail::Folder, dir / "root"));
}

}  // namespace
}  // namespace vorn::inotify
