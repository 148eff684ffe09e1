/*
 * Checks the file watching behind live updates in three layers, from pure logic to real threads.
 * Hand-made events first go through the relevance filter, against a folder target and a file
 * target. The debounce loop then runs on a scripted message source and a clock that moves only
 * when that source is asked for a message, so call times are exact and nothing sleeps. Last, real
 * watchers run on temporary folders and report from their own threads into logs that the test
 * thread waits on under a mutex. Thread counts taken before and after show that watcher threads
 * are started and joined.
 */
#include "desktop/watch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using inotify::Detail;
using inotify::Event;
using inotify::Kind;
using vorn::testing::TempDir;
using vorn::testing::write_file;

// The text ends right after the last heading, so a task line appended to it, such as "- [ ]
// later", lands in that column and the file stays well formed.
constexpr std::string_view kTaskFile =
    "---\nvorn-spec: 1\ncolumns:\n  - {id: vorn, name: Vorn}\n  - {id: doing, name: Doing}\n"
    "  - {id: done, name: Done, type: done}\n---\n\n# Project tasks\n\n## Vorn\n\n## Doing\n\n## Done\n";

// How long a negative check waits for an event that must not come: several
// debounce windows. Passing never depends on it; a fault shows within it.
constexpr auto kQuiet = 400ms;
// Upper bound for events that must come. The waits end as soon as the wanted count is reached, so
// only a failing test spends the full ten seconds.
constexpr auto kPatience = 10s;

// Builds an event without touching the disk. `paths` may be empty, as in the rescan case of the
// folder table, which must count without naming any path.
Event make(Kind kind, Detail detail, std::vector<fs::path> paths, bool rescan = false) {
  Event e;
  e.kind = kind;
  e.detail = detail;
  e.paths = std::move(paths);
  e.rescan = rescan;
  return e;
}

// Linux lists one entry here per thread of the process. Tests compare with a count taken
// beforehand, never with a fixed number, because the test process may already run other threads.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Replaces `path` the way editors and the application save: a temporary
// sibling, then a rename over the file.
void save_by_rename(const fs::path& path, std::string_view text) {
  // For VORN.md this gives VORN.md.tmp-save in the same folder. Staying in one folder keeps the
  // rename within one file system, where it replaces the old file in a single step.
  fs::path temp = path.parent_path() / (path.filename().string() + ".tmp-save");
  write_file(temp, text);
  fs::rename(temp, path);
}

// ---- is_relevant -----------------------------------------------------------------

TEST(IsRelevant, FolderTarget) {
  // The target and the event paths are built from the same resolved root, so a temporary folder
  // reached through a symbolic link cannot make them differ.
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // Some rows depend on what is on disk. A metadata event does not say whether its path is a
  // folder, so `sub/new` has to exist for that row, while `gone` and `sub/old` are left out so
  // that those rows rest on the event's own detail.
  fs::create_directories(root / "sub/new");
  fs::create_directories(root / "node_modules/a");
  // The rows come in near pairs that mark the edges of the rules. Task file names match in any
  // case and with or without an extension, while skipped folder names match exactly, so `Build`
  // passes. For notes.md an in-place write is refused but a rename to or from the name counts. A
  // skipped folder hides what is inside it, yet its own creation still counts. `what` is printed
  // when a row fails.
  struct Case {
    const char* what;
    Event event;
    bool relevant;
  } cases[] = {
      {"task file in a subfolder written in place", make(Kind::Modify, Detail::Data, {root / "sub/VORN.md"}), true},
      {"task file closed after writing", make(Kind::Access, Detail::CloseWrite, {root / "sub/vorn.txt"}), true},
      {"notes closed after writing", make(Kind::Access, Detail::CloseWrite, {root / "notes.md"}), false},
      {"bare task file name", make(Kind::Create, Detail::File, {root / "Vorn"}), true},
      {"task file inside .git", make(Kind::Modify, Detail::Data, {root / ".git/vorn.md"}), false},
      {"task file inside node_modules/a", make(Kind::Modify, Detail::Data, {root / "node_modules/a/vorn.md"}), false},
      {"task file inside dist", make(Kind::Create, Detail::File, {root / "dist/VORN.md"}), false},
      {"task file inside target", make(Kind::Create, Detail::File, {root / "target/x/VORN.md"}), false},
      {"task file inside Build (not build)", make(Kind::Modify, Detail::Data, {root / "Build/vorn.md"}), true},
      {".ignore in a subfolder", make(Kind::Modify, Detail::Data, {root / "sub/.ignore"}), true},
      {".gitignore at the root", make(Kind::Remove, Detail::File, {root / ".GitIgnore"}), true},
      {"dot file written", make(Kind::Modify, Detail::Data, {root / ".env"}), false},
      {"dot file renamed", make(Kind::Modify, Detail::RenameTo, {root / ".VORN.md.swp"}), false},
      {"dot folder created", make(Kind::Create, Detail::Folder, {root / ".cache"}), false},
      {"notes written in place", make(Kind::Modify, Detail::Data, {root / "notes.md"}), false},
      {"notes produced by a rename", make(Kind::Modify, Detail::RenameTo, {root / "notes.md"}), true},
      {"notes renamed away", make(Kind::Modify, Detail::RenameFrom, {root / "sub/notes.md"}), true},
      {"an existing folder touched", make(Kind::Modify, Detail::Metadata, {root / "sub/new"}), true},
      {"a removed folder", make(Kind::Remove, Detail::Folder, {root / "sub/old"}), true},
      {"a created folder already gone", make(Kind::Create, Detail::Folder, {root / "gone"}), true},
      {"node_modules itself created", make(Kind::Create, Detail::Folder, {root / "node_modules"}), true},
      {"the target itself", make(Kind::Modify, Detail::Metadata, {root}), true},
      {"a path outside the target", make(Kind::Modify, Detail::RenameTo, {root.parent_path() / "VORN.md"}), false},
      {"a sibling sharing the prefix", make(Kind::Create, Detail::File, {fs::path(root.string() + "x") / "VORN.md"}),
       false},
      {"a plain read of a task file", make(Kind::Access, Detail::Any, {root / "VORN.md"}), false},
      {"a rescan", make(Kind::Other, Detail::Any, {}, true), true},
      {"second path passes", make(Kind::Modify, Detail::Data, {root / "a.txt", root / "b/VORN.MD"}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_relevant(c.event, root), c.relevant) << c.what;
}

// With a file as target only that exact path counts. A task file or a folder beside it, which
// would pass for a folder target, is refused here, and only a rescan is accepted whatever path it
// names.
TEST(IsRelevant, FileTarget) {
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  // Not created before the table runs, so these rows also show that a target missing from the disk
  // is judged as a file.
  const fs::path target = folder / "feed.jsonl";
  fs::create_directories(folder / "sub");
  struct Case {
    const char* what;
    Event event;
    bool relevant;
  } cases[] = {
      {"the target created by rename", make(Kind::Modify, Detail::RenameTo, {target}), true},
      {"the target written", make(Kind::Modify, Detail::Data, {target}), true},
      {"the target removed", make(Kind::Remove, Detail::File, {target}), true},
      {"another file of the folder", make(Kind::Modify, Detail::Data, {folder / "other.jsonl"}), false},
      {"a task file beside it", make(Kind::Modify, Detail::RenameTo, {folder / "VORN.md"}), false},
      {"a folder beside it", make(Kind::Create, Detail::Folder, {folder / "sub"}), false},
      {"a plain read of the target", make(Kind::Access, Detail::Any, {target}), false},
      {"a close after writing the target", make(Kind::Access, Detail::CloseWrite, {target}), true},
      {"a close after writing another file", make(Kind::Access, Detail::CloseWrite, {folder / "other"}), false},
      {"a rescan", make(Kind::Other, Detail::Any, {folder}, true), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_relevant(c.event, target), c.relevant) << c.what;

  // The target is judged as it is now: once it is a folder, its contents count.
  fs::create_directories(target);
  EXPECT_TRUE(is_relevant(make(Kind::Modify, Detail::Data, {target / "VORN.md"}), target));
}

// The part of a path that exists is resolved through links and the missing rest is appended as
// given, so a target can be named before it is created.
TEST(AbsolutePath, ResolvesWhatExistsAndKeepsTheRest) {
  TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "a");
  fs::create_symlink(real / "a", real / "link");
  EXPECT_EQ(absolute_path(real / "link"), real / "a");
  // `link` leads to `a`, the parent of `a` is the root, and `a` below that is the same folder
  // again.
  EXPECT_EQ(absolute_path(real / "link/../a"), real / "a");
  EXPECT_EQ(absolute_path(real / "missing/x"), real / "missing/x");
  // A relative path is placed under the current folder even when none of its parts exist.
  EXPECT_EQ(absolute_path("no-such-entry-here/x"), fs::current_path() / "no-such-entry-here/x");
}

// ---- The debounce loop with a scripted source and clock ---------------------------

class FakeClock final : public Clock {
 public:
  // Time stands still between calls. Only ScriptedSource moves it, through set(), so the code
  // under test takes no time at all.
  time_point now() override { return now_; }
  void set(time_point t) { now_ = t; }
  // The clock starts at the default time point, which is also the zero of the script, so a message
  // set for 50ms is delivered at an elapsed time of 50ms.
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - time_point{});
  }

 private:
  time_point now_{};
};

// Messages due at fixed times; waiting moves the clock. The script running
// out means the channel is gone.
class ScriptedSource final : public MessageSource {
 public:
  explicit ScriptedSource(FakeClock& clock) : clock_(clock) {}
  // Messages have to be added in order of time, because next() looks only at the front of the
  // queue.
  void at(std::chrono::milliseconds when, Message message) { script_.push_back({when, std::move(message)}); }

  // Stands in for a blocking receive with an optional limit. With the clock at 50ms and a limit of
  // 50ms, a message due at 90ms is delivered and the clock reads 90ms. One due at 200ms stays
  // queued, the clock moves to 100ms and the caller gets TimedOut.
  Message next(std::optional<std::chrono::nanoseconds> limit) override {
    const auto now = clock_.now();
    if (script_.empty()) {
      // An empty script still lets a limited wait run out, so a window that is open when the last
      // message has been read gives its call before the loop ends.
      if (limit) {
        clock_.set(now + *limit);
        return TimedOut{};
      }
      // Without a limit there is no deadline to move the clock to, so this wait could never end.
      // Stop makes debounce() return, and with it run().
      return Stop{};
    }
    const auto due = Clock::time_point{} + script_.front().when;
    // A message due exactly at the limit is still delivered, since only a later one counts as
    // timed out.
    if (limit && due > now + *limit) {
      clock_.set(now + *limit);
      return TimedOut{};
    }
    // A message whose time has already passed is delivered now; the clock is never turned back.
    clock_.set(std::max(now, due));
    Message message = std::move(script_.front().message);
    script_.pop_front();
    return message;
  }

 private:
  struct Entry {
    std::chrono::milliseconds when;
    Message message;
  };
  FakeClock& clock_;
  std::deque<Entry> script_;
};

// One callback call, with the scripted time at which it came. An empty `error` means success, and
// the defaulted comparison lets a test check the whole list of calls at once.
struct Call {
  std::chrono::milliseconds at;
  std::optional<std::string> error;
  friend bool operator==(const Call&, const Call&) = default;
};

// GoogleTest uses this to print the expected and actual calls when a comparison fails, for example
// "120ms ok".
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.at.count() << "ms " << (c.error ? *c.error : "ok");
}

// Each test scripts its messages first and then calls run() once, comparing both the number of
// calls and their exact times.
class Debounce : public ::testing::Test {
 protected:
  const fs::path target = "/watched/feed.jsonl";
  const Message relevant = make(Kind::Modify, Detail::Data, {target});
  const Message irrelevant = make(Kind::Modify, Detail::Data, {"/watched/other"});

  // Runs the loop on the test thread until the source reports Stop, so the list is complete when
  // this returns and needs no lock.
  std::vector<Call> run(std::chrono::milliseconds window = 100ms) {
    std::vector<Call> calls;
    debounce(source, clock, target, window, [&](const Outcome& outcome) {
      // A successful outcome holds no error, so error() is read only on the failing branch.
      calls.push_back({clock.elapsed(), outcome ? std::nullopt : std::optional(outcome.error())});
    });
    return calls;
  }

  // Declared before `source`, which keeps a reference to it, so that the clock is constructed
  // first and destroyed last.
  FakeClock clock;
  ScriptedSource source{clock};
};

TEST_F(Debounce, ABurstGivesOneCallOneWindowAfterItsLastEvent) {
  // There are 21 events 50ms apart, each arriving inside the window opened by the one before. The
  // last comes at 1000ms, so the only call falls at 1100ms.
  for (int t = 0; t <= 1000; t += 50) source.at(std::chrono::milliseconds(t), relevant);
  EXPECT_EQ(run(), (std::vector<Call>{{1100ms, std::nullopt}}));
}

TEST_F(Debounce, EventsCloserThanTheWindowPostponeTheCallUntilTheyStop) {
  // Steps of 90ms are just under the 100ms window, so the deadline keeps moving until the event at
  // 990ms sets it to 1090ms. A window counted from the first event would have fired at 100ms.
  for (int t = 0; t <= 990; t += 90) source.at(std::chrono::milliseconds(t), relevant);
  source.at(3000ms, relevant);  // a second, separate burst
  EXPECT_EQ(run(), (std::vector<Call>{{1090ms, std::nullopt}, {3100ms, std::nullopt}}));
}

TEST_F(Debounce, IrrelevantEventsNeitherExtendNorEndTheWindow) {
  // The deadline is fixed at 100ms by this event. If the loop restarted its full wait after every
  // message, the one at 99ms would push the call to 199ms; only the remaining 1ms may be waited.
  source.at(0ms, relevant);
  source.at(10ms, irrelevant);
  source.at(60ms, irrelevant);
  source.at(99ms, irrelevant);
  source.at(500ms, irrelevant);  // starts nothing
  EXPECT_EQ(run(), (std::vector<Call>{{100ms, std::nullopt}}));
}

TEST_F(Debounce, ErrorsArePassedAtOnceAndLeaveTheWindowAlone) {
  // This error arrives with no window open and the later one inside a window. Both are passed on
  // at their own time, and the call for the event at 20ms still comes at 120ms.
  source.at(0ms, WatchError{"before"});
  source.at(20ms, relevant);
  source.at(70ms, WatchError{"inside"});
  EXPECT_EQ(run(), (std::vector<Call>{{0ms, "before"}, {70ms, "inside"}, {120ms, std::nullopt}}));
}

TEST_F(Debounce, StopInsideAWindowEndsWithoutACall) {
  // Its window would end at 100ms, but Stop comes at 50ms and the pending call is dropped. The
  // error queued ahead of Stop is still delivered.
  source.at(0ms, relevant);
  source.at(40ms, WatchError{"queued before stop"});
  source.at(50ms, Stop{});
  source.at(60ms, relevant);  // never read
  EXPECT_EQ(run(), (std::vector<Call>{{40ms, "queued before stop"}}));
}

TEST_F(Debounce, RescansCountEvenForOtherPaths) {
  // The path lies outside the target, so it is the rescan flag alone that opens the window: 5ms
  // plus 150ms gives 155ms.
  source.at(5ms, make(Kind::Other, Detail::Any, {"/elsewhere"}, true));
  EXPECT_EQ(run(150ms), (std::vector<Call>{{155ms, std::nullopt}}));
}

// ---- TargetFileWatcher on the real file system ----------------------------------------

// Callback calls, for waiting on from the test thread.
class Calls {
 public:
  // The callback keeps a pointer to this object and runs on the watcher's thread, hence the lock.
  // The object has to outlive the watcher, so tests declare it first.
  Callback callback() {
    return [this](const Outcome& outcome) {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(outcome);
      times_.push_back(std::chrono::steady_clock::now());
      changed_.notify_all();
    };
  }
  // Waits until there are at least `n` calls (or the patience runs out).
  std::size_t wait_for(std::size_t n, std::chrono::milliseconds patience = kPatience) {
    std::unique_lock lock(mutex_);
    // The condition is also checked before the first wait, so calls made earlier are not missed.
    // On a timeout the present count is returned, which is why a negative check takes the whole
    // quiet time.
    changed_.wait_for(lock, patience, [&] { return outcomes_.size() >= n; });
    return outcomes_.size();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return outcomes_.size();
  }
  // Returns a copy, because a reference could dangle once the watcher's thread adds another
  // outcome and the vector grows.
  Outcome at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return outcomes_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST(TargetFileWatcher, AFileNotYetThereIsWatchedThroughItsFolder) {
  TempDir dir;
  const fs::path target = dir / "feed.jsonl";
  Calls calls;
  const auto threads = thread_count();
  {
    auto watcher = TargetFileWatcher::spawn(target, 50ms, calls.callback());
    ASSERT_TRUE(watcher.has_value()) << watcher.error().message;
    // The folder part is resolved, and the name of the missing file is kept as given.
    EXPECT_EQ(watcher->target(), fs::canonical(dir.path()) / "feed.jsonl");
    EXPECT_EQ(thread_count(), threads + 1);

    // The folder is what is really being watched, so events for these two do arrive and have to be
    // filtered out.
    write_file(dir / "other.jsonl", "x");
    fs::create_directories(dir / "sub");
    EXPECT_EQ(calls.wait_for(1, kQuiet), 0u);

    // The save touches the folder several times by writing the temporary file and renaming it. All
    // of that falls inside one window and gives a single call.
    save_by_rename(target, "{}\n");
    ASSERT_EQ(calls.wait_for(1), 1u);
    EXPECT_TRUE(calls.at(0).has_value());
    EXPECT_EQ(calls.wait_for(2, kQuiet), 1u);
  }
  // Leaving the block destroyed the watcher, and its destructor has to join the thread before
  // returning for this count to hold.
  EXPECT_EQ(thread_count(), threads);
}

TEST(TargetFileWatcher, DestroyingInsideAWindowJoinsWithoutACall) {
  TempDir dir;
  const fs::path target = dir / "VORN.md";
  write_file(target, kTaskFile);
  Calls calls;
  const auto threads = thread_count();
  {
    // With a window of one hour no call can come from the window running out. The test finishes
    // quickly only if the destructor interrupts the wait, and a call would mean that the pending
    // change was flushed on the way out.
    auto watcher = TargetFileWatcher::spawn(target, 1h, calls.callback());
    ASSERT_TRUE(watcher.has_value());
    ASSERT_EQ(thread_count(), threads + 1);
    write_file(target, "changed");
  }
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(calls.count(), 0u);
}

TEST(TargetFileWatcher, MovingAWatcherKeepsOneThreadAndReplacingStopsTheOld) {
  TempDir a;
  TempDir b;
  Calls calls;
  const auto threads = thread_count();
  auto first = TargetFileWatcher::spawn(a.path(), 20ms, calls.callback());
  auto second = TargetFileWatcher::spawn(b.path(), 20ms, calls.callback());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(thread_count(), threads + 2);
  // Moving hands over the running thread: none is started or stopped, and the emptied watcher
  // inside `first` can still be destroyed.
  TargetFileWatcher moved = std::move(*first);
  EXPECT_EQ(thread_count(), threads + 2);
  // Assigning over a live watcher stops and joins its thread first, so the count is already down
  // by one on the next line.
  moved = std::move(*second);
  EXPECT_EQ(thread_count(), threads + 1);
  // The watcher of `b` has changed owner and still delivers.
  write_file(b / "VORN.md", "x");
  EXPECT_EQ(calls.wait_for(1), 1u);
}

TEST(TargetFileWatcher, AnUnwatchablePathStartsNoThread) {
  TempDir dir;
  const auto threads = thread_count();
  // The folder that would hold the file is missing too, so there is nothing to put a watch on. A
  // missing file alone is no error, as the first test of this group shows.
  auto watcher = TargetFileWatcher::spawn(dir / "missing/deeper/VORN.md", 50ms, [](const Outcome&) {});
  ASSERT_FALSE(watcher.has_value());
  EXPECT_EQ(watcher.error().code, ENOENT);
  EXPECT_EQ(thread_count(), threads);
}

// ---- The application's watchers ---------------------------------------------------

struct Emitted {
  std::string event;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

// Everything the watchers emit, for waiting on from the test thread.
class EventLog {
 public:
  // The link keeps a pointer to this log and may be called from a watcher's thread, so the log has
  // to outlive the watchers given the link.
  desktop::AppLink link() {
    return desktop::AppLink([this](std::string_view event, std::string payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload), std::chrono::steady_clock::now()});
      changed_.notify_all();
    });
  }
  std::size_t wait_for(std::size_t n, std::chrono::milliseconds patience = kPatience) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, patience, [&] { return events_.size() >= n; });
    return events_.size();
  }
  Emitted at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return events_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> events_;
};

class AppWatchers : public ::testing::Test {
 protected:
  AppWatchers() : state(desktop::default_project_backend(), std::nullopt, std::nullopt) {}

  // A project folder with a task file, and the backend opened on it.
  fs::path project(const TempDir& dir) {
    // The resolved path is used because the snapshot payload repeats the root and is compared with
    // it as text.
    fs::path root = fs::canonical(dir.path());
    write_file(root / "VORN.md", kTaskFile);
    // The root is set directly under the backend's lock, which is released on return. There is one
    // backend for each fixture, so after a second call the later folder is the open one.
    auto guard = state.project->lock();
    (*guard)->root = root;
    (*guard)->pinned_source.reset();
    return root;
  }

  // The exception destroys the guard while the stack unwinds, and the mutex takes that as a holder
  // that failed halfway. Every later lock() then has to report the poisoning.
  static void poison(desktop::PoisonableMutex<desktop::WatcherHandle>& mutex) {
    try {
      auto guard = mutex.lock();
      throw std::runtime_error("fails while holding the lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(mutex.poisoned());
  }

  // Declared before `state`, whose slots own the watchers. Members are destroyed in reverse order,
  // so the threads are joined before the log they write to goes away.
  EventLog log;
  desktop::AppState state;
};

TEST_F(AppWatchers, AnEditorSaveGivesOneSnapshotAfterTheWindow) {
  TempDir dir;
  const fs::path root = project(dir);
  fs::create_directories(root / "node_modules/dep");
  fs::create_directories(root / ".git");
  ASSERT_TRUE(start_watcher(log.link(), state, root).has_value());

  // Taken before the save, so the measured time includes the save itself and cannot be shorter
  // than the window.
  const auto before = std::chrono::steady_clock::now();
  save_by_rename(root / "VORN.md", std::string(kTaskFile) + "- [ ] written by an editor\n");
  ASSERT_EQ(log.wait_for(1), 1u);
  Emitted e = log.at(0);
  EXPECT_EQ(e.event, "desktop://snapshot-changed");
  EXPECT_GE(e.at - before, project_debounce);
  EXPECT_TRUE(e.payload.starts_with("{\"project_path\":\"" + root.string() + "\",")) << e.payload;
  EXPECT_NE(e.payload.find("written by an editor"), std::string::npos) << e.payload;
  EXPECT_EQ(log.wait_for(2, kQuiet), 1u);
}

TEST_F(AppWatchers, IgnoredFoldersStaySilentAndNewFoldersCount) {
  TempDir dir;
  const fs::path root = project(dir);
  fs::create_directories(root / "node_modules/dep");
  fs::create_directories(root / ".git/refs");
  fs::create_directories(root / "build");
  ASSERT_TRUE(start_watcher(log.link(), state, root).has_value());

  // These folders existed when the watcher started, and the writes below include real task files
  // and renames, which would count anywhere else in the project.
  write_file(root / "node_modules/dep/VORN.md", kTaskFile);
  save_by_rename(root / "node_modules/dep/index.js", "x");
  write_file(root / ".git/index", "x");
  save_by_rename(root / ".git/refs/HEAD", "x");
  write_file(root / "build/VORN.md", kTaskFile);
  write_file(root / "notes.md", "plain notes");
  EXPECT_EQ(log.wait_for(1, kQuiet), 0u);

  // A new folder holding a task file: one event, and its file is a source.
  fs::create_directories(root / "pkg/sub");
  // This write may come before the new folder has a watch of its own. Creating `pkg` already
  // counts, and the snapshot is made after the window, when the file is there to be found.
  write_file(root / "pkg/sub/VORN.md", kTaskFile);
  ASSERT_EQ(log.wait_for(1), 1u);
  EXPECT_EQ(log.at(0).event, "desktop://snapshot-changed");
  EXPECT_NE(log.at(0).payload.find("\"path\":\"pkg/sub/VORN.md\""), std::string::npos) << log.at(0).payload;
  EXPECT_EQ(log.wait_for(2, kQuiet), 1u);

  // The new folder is watched: an in-place write there counts too.
  write_file(root / "pkg/sub/VORN.md", std::string(kTaskFile) + "- [ ] later\n");
  // The log is never cleared, so the wanted count is the first event plus this one.
  EXPECT_EQ(log.wait_for(2), 2u);
}

TEST_F(AppWatchers, OpeningAnotherProjectSilencesTheFirst) {
  TempDir a;
  TempDir b;
  const fs::path root_a = project(a);
  const fs::path root_b = project(b);
  const auto threads = thread_count();
  ASSERT_TRUE(start_watcher(log.link(), state, root_a).has_value());
  EXPECT_EQ(thread_count(), threads + 1);
  ASSERT_TRUE(start_watcher(log.link(), state, root_b).has_value());
  EXPECT_EQ(thread_count(), threads + 1);  // A's thread was joined

  // The link is shared by both watchers, so an event here could only come from a watcher of the
  // first project that was still alive.
  save_by_rename(root_a / "VORN.md", kTaskFile);
  EXPECT_EQ(log.wait_for(1, kQuiet), 0u);
  save_by_rename(root_b / "VORN.md", kTaskFile);
  EXPECT_EQ(log.wait_for(1), 1u);
}

TEST_F(AppWatchers, AnUnwatchablePathFailsAndKeepsTheRunningWatcher) {
  TempDir dir;
  const fs::path root = project(dir);
  ASSERT_TRUE(start_watcher(log.link(), state, root).has_value());
  const auto threads = thread_count();

  // Its parent folder is missing as well, and the error names that parent because it is the folder
  // the watch is placed on.
  const fs::path missing = root / "missing/deeper/project";
  auto started = start_watcher(log.link(), state, missing);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "failed to watch VORN.md parent directory: cannot watch " +
                                 (root / "missing/deeper").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(thread_count(), threads);

  // The failed start left the slot as it was, so the earlier watcher still reports.
  save_by_rename(root / "VORN.md", kTaskFile);
  EXPECT_EQ(log.wait_for(1), 1u);
}

TEST_F(AppWatchers, APoisonedSlotRefusesAndStopsTheNewWatcher) {
  TempDir dir;
  const fs::path root = project(dir);
  poison(state.watcher);
  const auto threads = thread_count();
  auto started = start_watcher(log.link(), state, root);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "desktop watcher lock is poisoned");
  // The watcher is created before the slot is found to be poisoned. As it cannot be stored it is
  // destroyed, and its thread is gone by the time the call returns.
  EXPECT_EQ(thread_count(), threads);
}

TEST_F(AppWatchers, TheCallbackReportsEveryFailureAsASnapshotError) {
  // The callback is called directly here, without a watcher, so each failure can be set up by
  // hand: a watch error, a poisoned backend and a backend with no project open.
  auto poisoned = std::make_shared<desktop::ProjectMutex>(desktop::default_project_backend());
  try {
    auto guard = poisoned->lock();
    throw std::runtime_error("fails while holding the lock");
  } catch (const std::runtime_error&) {
  }
  auto idle = std::make_shared<desktop::ProjectMutex>(desktop::default_project_backend());
  // The pointers are borrowed from the two shared backends above. The expected payloads are JSON
  // strings, so quotes inside a message appear escaped.
  struct Case {
    desktop::ProjectMutex* project;
    Outcome outcome;
    std::string payload;
  } cases[] = {
      {idle.get(), std::unexpected(std::string("inotify read failed: \"x\"")),
       R"("VORN.md watcher error: inotify read failed: \"x\"")"},
      {poisoned.get(), Outcome{}, R"("desktop backend lock is poisoned")"},
      {idle.get(), Outcome{}, R"("no project is open")"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    on_task_file_changed(log.link(), *cases[i].project, cases[i].outcome);
    // The events are emitted before the callback returns, so nothing is waited for. The log grows
    // by one with each case, hence the index plus one.
    ASSERT_EQ(log.wait_for(i + 1, 0ms), i + 1);
    EXPECT_EQ(log.at(i).event, "desktop://snapshot-error");
    EXPECT_EQ(log.at(i).payload, cases[i].payload);
  }
}

TEST_F(AppWatchers, TheAiFeedReplacedByRenameGivesOneAiChanged) {
  TempDir dir;
  const fs::path feed = dir / "not-yet/ai/feed.jsonl";  // its folder is created
  const auto threads = thread_count();
  start_ai_watcher(log.link(), state, feed);
  ASSERT_TRUE(fs::is_directory(dir / "not-yet/ai"));
  EXPECT_EQ(thread_count(), threads + 1);
  {
    // The lock is held only within this block. The slot can hold different kinds of watcher, so
    // the type is asked for and a null pointer fails the test before it is used.
    auto slot = state.ai_watcher.lock();
    ASSERT_TRUE(slot && (*slot)->get<TargetFileWatcher>() != nullptr);
    EXPECT_EQ((*slot)->get<TargetFileWatcher>()->target(), fs::canonical(dir / "not-yet/ai") / "feed.jsonl");
  }

  write_file(dir / "not-yet/ai/other.jsonl", "x");
  EXPECT_EQ(log.wait_for(1, kQuiet), 0u);

  const auto before = std::chrono::steady_clock::now();
  save_by_rename(feed, "{\"id\":1}\n");
  ASSERT_EQ(log.wait_for(1), 1u);
  EXPECT_EQ(log.at(0).event, "desktop://ai-changed");
  // The event only says that something changed; its payload is the JSON null.
  EXPECT_EQ(log.at(0).payload, "null");
  EXPECT_GE(log.at(0).at - before, ai_store_debounce);
  EXPECT_EQ(log.wait_for(2, kQuiet), 1u);
}

TEST_F(AppWatchers, AiWatcherFailuresGoToStandardErrorOnly) {
  TempDir dir;
  write_file(dir / "plain-file", "x");
  // start_ai_watcher() returns nothing, so standard error and the slot are all there is to check.
  // No path and a path ending in `..` are passed over in silence, while a plain file in place of a
  // folder makes creating the store folder fail with a message.
  struct Case {
    std::optional<fs::path> path;
    std::string line;
  } cases[] = {
      {std::nullopt, ""},
      {dir / "..", ""},
      {dir / "plain-file/ai/feed.jsonl",
       "AI store directory " + (dir / "plain-file/ai").string() + " not watched: Not a directory (os error 20)\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    start_ai_watcher(log.link(), state, c.path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    // The slot can still be locked but holds no watcher.
    auto slot = state.ai_watcher.lock();
    EXPECT_FALSE(static_cast<bool>(**slot));
  }

  ::testing::internal::CaptureStderr();
  on_ai_store_changed(log.link(), std::unexpected(std::string("inotify read failed: gone")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "AI store watcher error: inotify read failed: gone\n");
  EXPECT_EQ(log.wait_for(1, 0ms), 0u);
}

TEST_F(AppWatchers, AFeedNamedWithoutAFolderIsWatchedInTheCurrentFolder) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  start_ai_watcher(log.link(), state, fs::path("feed.jsonl"));
  // The current folder belongs to the whole process, so it is put back before any assertion can
  // leave the test early. The target checked below must therefore have been made absolute at the
  // start.
  fs::current_path(previous);
  auto slot = state.ai_watcher.lock();
  ASSERT_TRUE(slot && (*slot)->get<TargetFileWatcher>() != nullptr);
  EXPECT_EQ((*slot)->get<TargetFileWatcher>()->target(), fs::canonical(dir.path()) / "feed.jsonl");
}

TEST_F(AppWatchers, APoisonedAiSlotStopsTheNewWatcherSilently) {
  TempDir dir;
  poison(state.ai_watcher);
  const auto threads = thread_count();
  ::testing::internal::CaptureStderr();
  // Unlike the project watcher, this one has no way to return an error, and it prints none either;
  // the new thread is simply stopped.
  start_ai_watcher(log.link(), state, dir / "feed.jsonl");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(thread_count(), threads);
}

}  // namespace
}  // namespace vorn::watch
