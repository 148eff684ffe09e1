// Descriptor helpers against real files, FIFOs and pipes, with a signal
// arriving while reads and writes are blocked.
#include "base/fsio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/support/temp_dir.hpp"

namespace vorn::fsio {
namespace {

using testing::TempDir;
using testing::write_file;

// Bytes that differ at every offset modulo a prime, so a dropped or repeated
// chunk shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

// A SIGUSR1 handler installed without SA_RESTART, so a blocked read or write
// returns EINTR instead of resuming inside the kernel.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) { ++hits; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &old_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  static inline std::atomic<int> hits{0};

 private:
  struct sigaction old_ {};
};

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
  }
  Fd read_end;
  Fd write_end;
};

TEST(FsioRead, WholeLargeFileRoundTrips) {
  TempDir dir;
  const std::string bytes = pattern(3 * 1024 * 1024 + 17);  // several chunks and a ragged end
  write_file(dir / "big", bytes);
  auto read = read_whole(dir / "big");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->size(), bytes.size());
  EXPECT_TRUE(*read == bytes);

  write_file(dir / "empty", "");
  EXPECT_EQ(read_whole(dir / "empty"), std::string());
  EXPECT_EQ(read_whole(dir / "missing"), std::unexpected(ENOENT));
  // The caller's flags are used as given.
  ::symlink("big", (dir / "link").c_str());
  EXPECT_EQ(read_whole(dir / "link", O_RDONLY | O_CLOEXEC | O_NOFOLLOW), std::unexpected(ELOOP));
}

// Whether thread `tid` of this process sleeps in the kernel (a blocked read
// or write), from the state field of its stat line.
bool sleeping(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/stat", tid));
  std::string line;
  std::getline(in, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Waits until the thread sleeps; false when it stayed busy for two seconds.
bool wait_sleeping(pid_t tid) {
  for (int i = 0; i < 2000; ++i) {
    if (sleeping(tid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A reader blocked on an empty pipe is interrupted by a signal before each of
// the writer's pieces; every byte still arrives once and in order.
TEST(FsioRead, ReadAllResumesAfterSignals) {
  InterruptingSignal signal;
  Pipe pipe;
  const std::string bytes = pattern(512 * 1024 + 5);
  std::atomic<pid_t> reader_tid{0};
  std::atomic<bool> finished{false};
  std::expected<std::string, int> got;
  std::thread reader([&] {
    reader_tid = ::gettid();
    got = read_all(pipe.read_end.get());
    finished = true;
  });
  while (reader_tid == 0) std::this_thread::yield();
  const int before = InterruptingSignal::hits;
  constexpr std::size_t kPiece = 32 * 1024;  // fits the pipe, so the reader drains each piece
  for (std::size_t at = 0; at < bytes.size() && !finished; at += kPiece) {
    if (wait_sleeping(reader_tid)) ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (finished) break;  // gave up on the signal: no reader left to fill the pipe for
    ASSERT_EQ(write_all(pipe.write_end.get(), std::string_view(bytes).substr(at, kPiece)), 0);
  }
  ASSERT_EQ(pipe.write_end.close(), 0);
  reader.join();
  EXPECT_GT(InterruptingSignal::hits - before, 0);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->size(), bytes.size());
  EXPECT_TRUE(*got == bytes);
}

// A writer blocked on a full pipe is interrupted; write_all goes on and the
// reader gets every byte.
TEST(FsioWrite, WriteAllToPipeSurvivesSignalsAndReportsClosedReader) {
  InterruptingSignal signal;
  Pipe pipe;
  const std::string bytes = pattern(2 * 1024 * 1024 + 3);  // far more than a pipe holds
  std::atomic<bool> writing{false};
  int code = -1;
  std::thread writer([&] {
    writing = true;
    code = write_all(pipe.write_end.get(), bytes);
    pipe.write_end.close();
  });
  while (!writing) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  auto got = read_all(pipe.read_end.get());
  writer.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == bytes);

  // With the reading end gone, the error comes back instead of a silent loss.
  Pipe broken;
  broken.read_end.close();
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  EXPECT_EQ(write_all(broken.write_end.get(), "x"), EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(write_all(broken.write_end.get(), ""), 0) << "nothing to write is not an error";
}

// A FIFO without a writer opens at once with O_NONBLOCK and reads as empty.
TEST(FsioOpen, FifoOpenedNonBlockingDoesNotWait) {
  TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Fd fd(open_retry(fifo, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  ASSERT_TRUE(fd) << errno;
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(read_all(fd.get()), std::string());
  EXPECT_EQ(read_at_most(fd.get(), 10), std::string());
  // A writer-side open without a reader fails at once instead of blocking.
  fd.close();
  EXPECT_LT(open_retry(fifo, O_WRONLY | O_CLOEXEC | O_NONBLOCK), 0);
  EXPECT_EQ(errno, ENXIO);
}

// Bounded reads: a file of exactly the limit is read whole; one byte more
// comes back as limit bytes, which tells the caller asking for limit + 1.
TEST(FsioRead, ReadAtMostStopsAtTheLimit) {
  TempDir dir;
  constexpr std::size_t kLimit = 200 * 1024 + 1;  // not a multiple of any chunk
  const std::string full = pattern(kLimit + 1);
  struct Case {
    const char* name;
    std::size_t file_size;
    std::size_t limit;
    std::size_t expected;
  };
  const Case cases[] = {
      {"below the limit", kLimit - 1, kLimit, kLimit - 1},
      {"at the limit", kLimit, kLimit, kLimit},
      {"one past the limit", kLimit + 1, kLimit, kLimit},
      {"caller's limit plus one, file at its limit", kLimit, kLimit + 1, kLimit},
      {"caller's limit plus one, file one past", kLimit + 1, kLimit + 1, kLimit + 1},
      {"zero limit", 5, 0, 0},
  };
  for (const Case& c : cases) {
    const auto path = dir / "file";
    write_file(path, std::string_view(full).substr(0, c.file_size));
    Fd fd(open_retry(path, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto got = read_at_most(fd.get(), c.limit);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->size(), c.expected) << c.name;
    EXPECT_TRUE(*got == full.substr(0, c.expected)) << c.name;
  }

  // Through a pipe, where no size is known up front, the limit holds the same.
  Pipe pipe;
  ASSERT_EQ(write_all(pipe.write_end.get(), std::string_view(full).substr(0, 1000)), 0);
  pipe.write_end.close();
  auto got = read_at_most(pipe.read_end.get(), 999);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, full.substr(0, 999));
  EXPECT_EQ(read_at_most(-1, 10), std::unexpected(EBADF));
}

TEST(FsioFd, OwnsReleasesAndCloses) {
  Pipe pipe;
  const int raw = pipe.read_end.get();
  Fd moved(std::move(pipe.read_end));
  EXPECT_EQ(pipe.read_end.get(), -1);
  EXPECT_EQ(moved.get(), raw);
  const int released = moved.release();
  EXPECT_FALSE(moved);
  EXPECT_EQ(::fcntl(released, F_GETFD) >= 0, true) << "release leaves it open";
  {
    Fd again(released);
  }
  EXPECT_EQ(::fcntl(released, F_GETFD), -1) << "the destructor closed it";
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(moved.close(), 0) << "closing nothing is fine";

  TempDir dir;
  Dir listing(::opendir(dir.path().c_str()));
  EXPECT_TRUE(listing);
  EXPECT_FALSE(Dir(::opendir((dir / "missing").c_str())));
}

}  // namespace
}  // namespace vorn::fsio
