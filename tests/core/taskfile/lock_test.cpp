/*
 * Exercises the advisory lock that guards a task file: where its lock file sits, how long a writer
 * waits and who is kept out. Contention is real: `Holder` forks a `Child` that takes the lock, and
 * two `Pipe`s make the order certain, one byte saying that the lock is held and one telling the
 * child to let go. A zero timeout asks for an immediate answer. Tests that take a lock do so
 * inside a temporary directory of their own.
 */
#include "core/taskfile/lock.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using lock::LockedWriter;
using vorn::testing::TempDir;

// A one-way byte channel between a test and its forked child.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void send() const { (void)!::write(fds[1], "x", 1); }
  bool receive() const {
    char c = 0;
    return ::read(fds[0], &c, 1) == 1;
  }
};

// A forked child running `body`; its return value is the exit status.
class Child {
 public:
  template <class Body>
  explicit Child(Body body) {
    // `_exit` ends the child without running exit handlers or the destructors of objects copied
    // from the parent, so it cannot remove the temporary directory or print test results. Locals
    // of `body` are still destroyed when it returns.
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(body());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // `pid_` is -1 after `wait` or a failed fork; passing that to `kill` would signal every
    // process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// A child that holds the lock of `target` until told to let go.
class Holder {
 public:
  explicit Holder(const std::filesystem::path& target)
      : child_([&] {
          auto guard = LockedWriter(target, 0s).lock();
          if (!guard) return 1;
          ready_.send();
          // Blocks with `guard` still alive; the lock is dropped as the lambda returns.
          release_.receive();
          return 0;
        }) {
    // Once this byte arrives the child has the lock, so a constructed `Holder` means a held lock.
    EXPECT_TRUE(ready_.receive());
  }
  int release() {
    release_.send();
    // Waiting for the exit makes sure the lock is free on return; status 0 means the child did get
    // it.
    return child_.wait();
  }

 private:
  // The pipes must be declared before `child_`: members are built in this order, and the fork has
  // to inherit both.
  Pipe ready_;
  Pipe release_;
  Child child_;
};

// Runs a test body in a given working directory and goes back afterwards.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // The working directory belongs to the whole process, so later tests would otherwise run in this
  // one.
  ~InDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST(LockPath, SiblingNamedAfterTheTarget) {
  struct Case {
    std::filesystem::path target;
    std::filesystem::path lock;
  };
  // A target with no usable file name, such as `/p/`, `/p/..` or one that is not UTF-8, falls back
  // to `.VORN.md.lock`; `..` is not resolved, so the lock stays in `/p`.
  const std::vector<Case> cases = {
      {"/p/VORN.md", "/p/.VORN.md.lock"},
      {"/p/todo list.md", "/p/.todo list.md.lock"},
      {"rel/dir/TASKS.md", "rel/dir/.TASKS.md.lock"},
      {"VORN.md", ".VORN.md.lock"},
      {"/p/", "/p/.VORN.md.lock"},
      {"/p/..", "/p/.VORN.md.lock"},
      {"/p/\xff\xfe.md", "/p/.VORN.md.lock"},
      {"/p/任务.md", "/p/.任务.md.lock"},
  };
  for (const Case& c : cases) EXPECT_EQ(lock::lock_path_for(c.target), c.lock) << c.target;
}

TEST(LockTimeoutMillis, WholeMillisecondsRemainderDropped) {
  EXPECT_EQ(lock::whole_millis(2s), 2000u);
  EXPECT_EQ(lock::whole_millis(1'999'999ns), 1u);
  EXPECT_EQ(lock::whole_millis(999'999ns), 0u);
  EXPECT_EQ(lock::whole_millis(-5ms), 0u);
  // The largest count, 9'223'372'036'854'775'807 ns, loses its last six digits.
  EXPECT_EQ(lock::whole_millis(std::chrono::nanoseconds::max()), 9'223'372'036'854u);
}

TEST(Lock, CreatesTheLockFileBesideTheTargetAndKeepsIt) {
  TempDir dir;
  const auto target = dir / "VORN.md";
  const auto lock_file = dir / ".VORN.md.lock";
  {
    auto guard = LockedWriter(target, 0s).lock();
    ASSERT_TRUE(guard) << guard.error().display();
    EXPECT_EQ(guard->path(), lock_file);
    EXPECT_TRUE(std::filesystem::is_regular_file(lock_file));
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  EXPECT_TRUE(std::filesystem::exists(lock_file));
  // Taking it again works, and never truncates what is in the file.
  vorn::testing::write_file(lock_file, "someone else's bytes");
  {
    auto guard = LockedWriter(target, 0s).lock();
    ASSERT_TRUE(guard);
  }
  EXPECT_EQ(vorn::testing::read_file(lock_file), "someone else's bytes");
}

TEST(Lock, BareFileNameLocksInTheCurrentDirectory) {
  TempDir dir;
  InDirectory here(dir.path());
  auto guard = LockedWriter("VORN.md", 0s).lock();
  ASSERT_TRUE(guard) << guard.error().display();
  EXPECT_TRUE(std::filesystem::exists(dir / ".VORN.md.lock"));
}

TEST(Lock, NotReentrantWithinOneProcess) {
  TempDir dir;
  auto first = LockedWriter(dir / "VORN.md", 0s).lock();
  ASSERT_TRUE(first);
  auto second = LockedWriter(dir / "VORN.md", 0s).lock();
  // A classic `fcntl` record lock would be granted again to the same process; this lock must
  // refuse.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), error::Kind::LockTimeout);
  // Moving the guard keeps the lock; dropping the new owner frees it.
  {
    lock::FileLockGuard moved = std::move(*first);
    EXPECT_FALSE(LockedWriter(dir / "VORN.md", 0s).lock());
  }
  EXPECT_TRUE(LockedWriter(dir / "VORN.md", 0s).lock());
}

TEST(Lock, TimesOutWhileAnotherProcessHoldsIt) {
  TempDir dir;
  const auto target = dir / "VORN.md";
  Holder holder(target);

  const auto start = std::chrono::steady_clock::now();
  auto waited = LockedWriter(target, 2s).lock();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), error::Kind::LockTimeout);
  EXPECT_EQ(waited.error().display(),
            "timed out after 2000ms waiting for advisory lock " + (dir / ".VORN.md.lock").string());
  // Just a lower bound, since a busy machine may wake the waiter late.
  EXPECT_GE(elapsed, 2s);

  auto once = LockedWriter(target, 0s).lock();
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().display(),
            "timed out after 0ms waiting for advisory lock " + (dir / ".VORN.md.lock").string());

  EXPECT_EQ(holder.release(), 0);
}

TEST(Lock, WaiterProceedsOnceTheOtherProcessReleases) {
  TempDir dir;
  const auto target = dir / "VORN.md";
  Holder holder(target);

  std::atomic<bool> waiting{false};
  std::optional<error::Result<lock::FileLockGuard>> result;
  std::thread waiter([&] {
    waiting = true;
    // The main thread reads `result` only after `join`, which orders this write before the read.
    result.emplace(LockedWriter(target, 60s).lock());
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let it poll against the held lock a few times
  // An expectation, not an assertion: returning here would destroy a joinable thread and end the
  // program.
  EXPECT_EQ(holder.release(), 0);
  waiter.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << (*result ? "" : (*result).error().display());
}

TEST(Lock, MissingFolderIsAnIoErrorNamingTheLockFile) {
  TempDir dir;
  auto guard = LockedWriter(dir / "nowhere" / "VORN.md", 1s).lock();
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().kind(), error::Kind::Io);
  EXPECT_EQ(guard.error().path(), dir / "nowhere" / ".VORN.md.lock");
  EXPECT_EQ(guard.error().os_code(), ENOENT);
}

TEST(Lock, PlantedSymlinkIsNeverFollowed) {
  TempDir dir;
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_symlink(elsewhere, dir / ".VORN.md.lock");
  auto guard = LockedWriter(dir / "VORN.md", 0s).lock();
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().kind(), error::Kind::Io);
  EXPECT_EQ(guard.error().os_code(), ELOOP);
  // The link dangles, so an open that followed it with O_CREAT would have made this file.
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

TEST(Lock, DescriptorIsNotInheritedAcrossExec) {
  TempDir dir;
  auto guard = LockedWriter(dir / "VORN.md", 0s).lock();
  ASSERT_TRUE(guard);
  // Find the lock file among this process's descriptors and check its flags.
  bool found = false;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A failed read gives an empty path here, which does not match, instead of throwing.
    if (std::filesystem::read_symlink(fd.path(), ec) != dir / ".VORN.md.lock") continue;
    found = true;
    const int flags = ::fcntl(std::stoi(fd.path().filename().string()), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
  }
  // Without a match the flag check above would never have run.
  EXPECT_TRUE(found);
}

}  // namespace
