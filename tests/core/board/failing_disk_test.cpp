// Board writes on a disk that fails midway: a child process writes under a
// file-size limit (with SIGXFSZ ignored, so writes past it fail with EFBIG
// after writing what fits). The task file keeps its old bytes, no temporary
// file is left, the error names what failed, and the next write succeeds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/board/intent.hpp"
#include "core/taskfile/history.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

class FixedClock final : public Clock {
 public:
  std::string debug() const override { return "FixedClock"; }
  Date local_today() const override {
    return Date{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{10}};
  }
  Instant now_utc() const override { return std::chrono::sys_days{local_today()}; }
};

const std::string kBoard =
    "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n  - id: done\n    name: Done\n"
    "    type: done\n---\n\n## Todo\n\n- [ ] Write the plan <!--t:aaaaaa-->\n"
    "- [ ] Review the draft with the team before Friday <!--t:bbbbbb-->\n\n## Done\n";

// Runs `work` in a child process whose files may not grow past `limit` bytes
// and returns what it reported (empty for success).
std::string with_file_size_limit(rlim_t limit, const std::function<std::string()>& work) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit current{};
    ::getrlimit(RLIMIT_FSIZE, &current);
    const rlimit lowered{limit, current.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) ::_exit(2);
    const std::string report = work();
    const bool sent = ::write(pipe_fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return report;
}

// Every name below `dir` that is a temporary file of an atomic replace.
std::vector<std::string> temporary_files(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().native().find(".vorn-tmp-") != std::string::npos) {
      found.push_back(entry.path().filename());
    }
  }
  return found;
}

class FailingDisk : public ::testing::Test {
 protected:
  FailingDisk() {
    testing::write_file(file(), kBoard);
    backend_ = DesktopBackend::with_clock(2s, std::make_shared<FixedClock>());
    backend_.path = file();
  }

  fs::path file() const { return dir_ / "VORN.md"; }
  fs::path history_dir() const { return history::history_dir(file()); }
  std::vector<history::HistoryEntry> history() const { return history::History{history_dir()}.entries(); }

  // Adds a task in a child limited to `limit` bytes per file; its error text.
  std::string add_task_limited(rlim_t limit) const {
    return with_file_size_limit(limit, [&]() -> std::string {
      auto applied = backend_.apply_intent(DesktopIntent{DesktopIntent::AddTask{"Ship it", "todo"}});
      return applied ? std::string() : applied.error().display();
    });
  }

  void expect_next_write_succeeds() const {
    auto applied = backend_.apply_intent(DesktopIntent{DesktopIntent::AddTask{"After the disk", "todo"}});
    ASSERT_TRUE(applied.has_value()) << applied.error().display();
    EXPECT_NE(read_file(file()).find("- [ ] After the disk <!--t:"), std::string::npos);
  }

  TempDir dir_;
  DesktopBackend backend_;
};

TEST_F(FailingDisk, TaskFileWriteFailsMidway) {
  // Room for the restore point of the old text, not for the longer new one.
  const std::string error = add_task_limited(kBoard.size());
  EXPECT_TRUE(error.starts_with(fmt::format("I/O error for {}/.VORN.md.vorn-tmp-", dir_.path().native())))
      << error;
  EXPECT_TRUE(error.ends_with(": File too large (os error 27)")) << error;
  EXPECT_EQ(read_file(file()), kBoard);
  EXPECT_EQ(temporary_files(dir_.path()), std::vector<std::string>{});
  // The restore point taken before the failed replace stays, as it should.
  ASSERT_EQ(history().size(), 1u);
  expect_next_write_succeeds();
  EXPECT_EQ(history().size(), 2u);
}

TEST_F(FailingDisk, HistorySnapshotFailsMidway) {
  // The blob of the old text does not fit.
  const std::string error = add_task_limited(kBoard.size() / 2);
  EXPECT_TRUE(error.starts_with(fmt::format("I/O error for {}/.v000001.snap.vorn-tmp-", history_dir().native())))
      << error;
  EXPECT_TRUE(error.ends_with(": File too large (os error 27)")) << error;
  EXPECT_EQ(read_file(file()), kBoard);
  EXPECT_EQ(temporary_files(dir_.path()), std::vector<std::string>{});
  EXPECT_TRUE(history().empty());
  expect_next_write_succeeds();
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].version, 1u);
}

TEST_F(FailingDisk, HistoryIndexAppendFailsMidway) {
  // Grow the index past the task file's size first.
  for (int i = 0; i < 8; ++i) {
    auto applied = backend_.apply_intent(DesktopIntent{DesktopIntent::SetCompleted{"aaaaaa", i % 2 == 0, {}, {}}});
    ASSERT_TRUE(applied.has_value()) << applied.error().display();
  }
  const std::string before = read_file(file());
  const fs::path index = history_dir() / "index.jsonl";
  const std::size_t index_size = read_file(index).size();
  ASSERT_GT(index_size, before.size() + 40);

  // The blob fits; the index line is cut off after a few bytes.
  const std::string error = add_task_limited(index_size + 10);
  EXPECT_EQ(error, fmt::format("I/O error for {}: File too large (os error 27)", index.native()));
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(read_file(index).size(), index_size + 10) << "a torn line";
  EXPECT_EQ(temporary_files(dir_.path()), std::vector<std::string>{});
  EXPECT_EQ(history().size(), 8u) << "the torn line is skipped";

  expect_next_write_succeeds();
  const auto entries = history();
  ASSERT_EQ(entries.size(), 9u);
  // The orphan blob of the failed write keeps its number; the next one follows it.
  EXPECT_EQ(entries.back().version, 10u);
  EXPECT_EQ(entries.back().op, "board-add");
}

}  // namespace
}  // namespace vorn::desktop
