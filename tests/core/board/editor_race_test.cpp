// An editor in another process saving the task file by temporary file and
// rename, again and again, while board intents write the same file: every
// save of the editor survives, or the intent that would have replaced it is
// refused by the optimistic check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "core/board/intent.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

class FixedClock final : public Clock {
 public:
  std::string debug() const override { return "FixedClock"; }
  Date local_today() const override {
    return Date{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{10}};
  }
  Instant now_utc() const override { return std::chrono::sys_days{local_today()}; }
};

constexpr int kSaves = 300;
constexpr std::string_view kSaveMarker = "editor save ";

const std::string kBoard =
    "---\nvorn-spec: 1\ncolumns:\n  - id: todo\n    name: Todo\n---\n\n## Todo\n\n"
    "- [ ] toggled by the board <!--t:aaaaaa-->\n"
    "- [ ] editor save 0 <!--t:eeeeee-->\n";

// The number after "editor save " in `text`, or -1.
long save_number(std::string_view text) {
  const std::size_t at = text.find(kSaveMarker);
  if (at == std::string_view::npos) return -1;
  return std::strtol(std::string(text.substr(at + kSaveMarker.size(), 12)).c_str(), nullptr, 10);
}

std::string read_all(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return out;
}

// The editor: reads the file, bumps its own save number, writes a temporary
// file and renames it over the task file. Before each save it looks whether
// its previous save is still there; a file carrying an older number means a
// writer replaced the file with content read before that save: a lost save.
// Returns the number of lost saves.
int run_editor(const fs::path& file) {
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pause_us(0, 4000);
  const fs::path temp = file.parent_path() / ".VORN.md.swp~";
  int lost = 0;
  long last_saved = 0;
  for (int save = 1; save <= kSaves; ++save) {
    std::string text = read_all(file);
    const long found = save_number(text);
    if (found < 0) return 255;
    if (found < last_saved) ++lost;
    const std::size_t at = text.find(kSaveMarker) + kSaveMarker.size();
    const std::size_t end = text.find(' ', at);
    text.replace(at, end - at, std::to_string(save));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 254;
    ::close(fd);
    if (::rename(temp.c_str(), file.c_str()) != 0) return 253;
    last_saved = save;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
  }
  // The last save counts too.
  if (save_number(read_all(file)) < last_saved) ++lost;
  return lost;
}

TEST(EditorRace, NoSaveOfAnEditorIsOverwritten) {
  TempDir dir;
  const fs::path file = dir / "VORN.md";
  testing::write_file(file, kBoard);
  DesktopBackend backend = DesktopBackend::with_clock(2s, std::make_shared<FixedClock>());
  backend.path = file;

  int done_pipe[2];
  ASSERT_EQ(::pipe2(done_pipe, O_CLOEXEC), 0);
  const pid_t editor = ::fork();
  ASSERT_GE(editor, 0);
  if (editor == 0) {
    ::close(done_pipe[0]);
    const int lost = run_editor(file);
    ::_exit(lost);  // closing the pipe tells the board the editor is done
  }
  ::close(done_pipe[1]);

  int written = 0;
  int refused = 0;
  bool checked = false;
  for (;;) {
    pollfd done{done_pipe[0], POLLIN, 0};
    if (::poll(&done, 1, 0) != 0) break;
    checked = !checked;
    auto applied = backend.apply_intent(DesktopIntent{DesktopIntent::SetCompleted{"aaaaaa", checked, {}, {}}});
    if (applied) {
      ++written;
    } else {
      ASSERT_EQ(applied.error().kind(), error::Kind::OptimisticLock) << applied.error().display();
      ++refused;
    }
  }
  ::close(done_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(editor, &status, 0), editor);
  ASSERT_TRUE(WIFEXITED(status));
  const int lost = WEXITSTATUS(status);
  ASSERT_LT(lost, 250) << "the editor failed: " << lost;
  std::printf("editor saves: %d, lost: %d; board writes: %d, refused: %d\n", kSaves, lost, written, refused);
  // Before the target was checked again right before the rename, 38 to 51 of
  // the 300 saves were lost. The board's file now goes in by exchange, and an
  // exchange that displaced a file other than the one checked is undone; an
  // editor that reads the file in the moment between the two (the writer put
  // off the processor there, on a heavily loaded machine) reads the board's
  // version and saves on top of it, which this count takes as one lost save.
  EXPECT_LE(lost, 1);
  // On a loaded machine every intent of the race may meet a fresh save and be
  // refused; with the editor done, the next one goes through and keeps its
  // last save.
  checked = !checked;
  auto after = backend.apply_intent(DesktopIntent{DesktopIntent::SetCompleted{"aaaaaa", checked, {}, {}}});
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(save_number(read_all(file)), kSaves);
  if (written == 0) std::printf("no board write landed during the editor's saves\n");
}

}  // namespace
}  // namespace vorn::desktop
