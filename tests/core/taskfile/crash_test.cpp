// Writers killed at random moments, and writers racing each other through the
// lock: the task file is always one whole version, the history stays readable,
// and no update is lost.
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/taskfile/history.hpp"
#include "core/taskfile/lock.hpp"
#include "core/taskfile/parse.hpp"
#include "core/taskfile/write_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using vorn::testing::read_file;
using vorn::testing::TempDir;

constexpr std::string_view kHeader =
    "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n  - id: done\n    name: Done\n"
    "    type: done\n---\n## Todo\n";
const std::string kUnchecked = std::string(kHeader) + "- [ ] toggle me <!--t:aaaaaa-->\n";
const std::string kChecked = std::string(kHeader) + "- [x] toggle me <!--t:aaaaaa-->\n";

// One write cycle of a task file as every writer runs it: lock, read, check,
// restore point, check and replace. Returns 0 or a distinct failure code.
template <class MakeChange>
int write_cycle(const std::filesystem::path& file, std::string_view op, MakeChange make_change) {
  auto guard = lock::LockedWriter(file, 10s).lock();
  if (!guard) return 10;
  auto doc = parse::parse_file(file);
  if (!doc) return 11;
  const std::vector<write::Change> changes{make_change(*doc)};
  if (!write::apply_changes(*doc, changes)) return 12;
  const write::OptimisticLock check(*doc);
  if (!check.validate()) return 13;
  auto restore_point = history::snapshot(history::History{history::history_dir(file)}, file, op);
  if (!restore_point || !*restore_point) return 14;
  if (!check.write(changes)) return 15;
  return 0;
}

write::Change toggle(const model::Document& doc) {
  return write::change::SetChecked{0, !doc.tasks.at(0).checked};
}

bool starts_as_index_line(std::string_view piece) {
  constexpr std::string_view start = R"({"version":)";
  return piece.starts_with(start) || start.starts_with(piece);
}

TEST(CrashSafety, KilledWritersLeaveWholeFilesAndAReadableHistory) {
  TempDir dir;
  const auto file = dir / "VORN.md";
  vorn::testing::write_file(file, kUnchecked);
  const history::History history{history::history_dir(file)};
  std::mt19937 random(7);
  std::size_t torn_lines = 0;
  std::size_t leftovers = 0;
  std::uint64_t checked_up_to = 0;

  for (int round = 0; round < 300; ++round) {
    int cycles[2] = {-1, -1};  // the child reports each finished cycle here
    ASSERT_EQ(::pipe2(cycles, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGPIPE, SIG_IGN);  // the report pipe closes early; only SIGKILL ends it
      for (;;) {
        if (const int rc = write_cycle(file, "board-done", toggle)) ::_exit(rc);
        (void)!::write(cycles[1], "c", 1);
      }
    }
    ::close(cycles[1]);
    // Every tenth writer is let finish one cycle first, so the history grows
    // however slow the machine is; the others die wherever they are.
    if (round % 10 == 0) {
      pollfd ready{cycles[0], POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 60'000), 1);
    }
    ::close(cycles[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 10'000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "writer stopped by itself with " << WEXITSTATUS(status);

    // The task file is one of the two versions and parses.
    const std::string now = read_file(file);
    ASSERT_TRUE(now == kUnchecked || now == kChecked) << "round " << round << ":\n" << now;
    ASSERT_TRUE(parse::parse_file(file)) << "round " << round;

    // Every index line is an entry, except a line a killed writer tore, which
    // is a piece of an entry and stands alone.
    if (std::filesystem::exists(history.index_path())) {
      const std::string index = read_file(history.index_path());
      std::size_t torn = 0;
      for (std::string_view line : history::split_lines(index)) {
        if (history::parse_entry(line)) continue;
        ASSERT_TRUE(starts_as_index_line(line) && !line.ends_with("}")) << "round " << round << ": " << line;
        ++torn;
      }
      torn_lines = torn;
    }
    // Versions are never reused, and every new entry's blob holds a whole version.
    std::uint64_t previous = 0;
    for (const history::HistoryEntry& e : history.entries()) {
      ASSERT_GT(e.version, previous) << "round " << round;
      previous = e.version;
      if (e.version <= checked_up_to) continue;
      const std::string blob = read_file(history.dir / e.blob);
      ASSERT_TRUE(blob == kUnchecked || blob == kChecked) << "round " << round;
      ASSERT_EQ(e.bytes, blob.size());
    }
    checked_up_to = previous;
  }

  // Leftover temporary files of killed writers are partial copies under their
  // own names; none of them is taken for a task file or a blob.
  for (const auto& folder : {dir.path(), history.dir}) {
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
      const std::string name = item.path().filename();
      if (name.find(".vorn-tmp-") == std::string::npos) continue;
      ++leftovers;
      EXPECT_TRUE(name.starts_with(".VORN.md.vorn-tmp-") || name.starts_with(".v0")) << name;
      EXPECT_FALSE(history::blob_version(name)) << name;
      const std::string bytes = read_file(item.path());
      EXPECT_TRUE(kUnchecked.starts_with(bytes) || kChecked.starts_with(bytes)) << name;
    }
  }
  const auto entries = history.entries();
  ASSERT_FALSE(entries.empty());
  // Nothing overwrote an earlier restore point with a partial file.
  for (const history::HistoryEntry& e : entries) {
    const std::string blob = read_file(history.dir / e.blob);
    EXPECT_TRUE(blob == kUnchecked || blob == kChecked) << e.version;
  }
  EXPECT_TRUE(history.read(entries.back().version));
  EXPECT_GE(entries.size(), 30u);
  RecordProperty("restore_points", static_cast<int>(entries.size()));
  RecordProperty("torn_index_lines", static_cast<int>(torn_lines));
  RecordProperty("leftover_temp_files", static_cast<int>(leftovers));
}

TEST(CrashSafety, TwoProcessesThroughTheLockLoseNoUpdate) {
  TempDir dir;
  const auto file = dir / "VORN.md";
  vorn::testing::write_file(file, std::string(kHeader) + "- [ ] counter ^0 <!--t:aaaaaa-->\n");
  constexpr int rounds = 150;

  auto increment = [](const model::Document& doc) -> write::Change {
    std::int64_t value = 0;
    for (const auto& token : doc.tasks.at(0).tokens) {
      if (const auto* key = std::get_if<model::value::OrderKey>(&token.value)) value = key->value;
    }
    return write::change::UpsertToken{fmt::format("^{}", value + 1), model::value::OrderKey{value + 1}, 0};
  };
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The lock is polled, so on a loaded machine a writer can keep missing
      // it while the other one writes back to back; a time-out is no lost
      // update, and that round is tried again (a few times at most).
      int timeouts = 0;
      for (int round = 0; round < rounds;) {
        const int rc = write_cycle(file, "board-priority", increment);
        if (rc == 10 && ++timeouts <= 20) continue;
        if (rc != 0) ::_exit(rc);
        ++round;
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  EXPECT_EQ(read_file(file),
            std::string(kHeader) + fmt::format("- [ ] counter ^{} <!--t:aaaaaa-->\n", 2 * rounds));
  // One restore point per write, numbered without gaps or repeats, each holding
  // the counter as that write found it.
  const auto entries = history::History{history::history_dir(file)}.entries();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(2 * rounds));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    ASSERT_EQ(entries[k].version, k + 1);
    const auto blob = history::History{history::history_dir(file)}.read(entries[k].version);
    ASSERT_TRUE(blob);
    EXPECT_NE(blob->find(fmt::format("counter ^{} ", k)), std::string::npos) << k;
  }
}

}  // namespace
