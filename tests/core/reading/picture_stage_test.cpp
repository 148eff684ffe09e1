// What the next start does with the picture folders of saves that never
// finished (sweep_unfinished_saves), and the stage a save brings its pictures
// in through. Unfinished saves are laid out here as a killed process leaves
// them: its mark beside the folders (".{id}.vorn-stage-{pid}-{n}"), pictures
// and a temporary file in the article's folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/reading/picture_stage.hpp"
#include "core/reading/store.hpp"
#include "tests/core/reading/store_fixture.hpp"

namespace vorn::reading::testing {
namespace {

namespace fs = std::filesystem;
using vorn::testing::entry_names;
using vorn::testing::write_file;

// A process that has ended (and been reaped): its number names no process.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A process that runs until it is killed.
pid_t running_process() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

void age(const fs::path& path, std::chrono::minutes by) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

class Sweep : public StoreTest {
 protected:
  fs::path images() const { return store_.root() / "images"; }
  // A picture (or any file) of the article folder `id`.
  void file(const std::string& id, const std::string& name) {
    fs::create_directories(images() / id);
    write_file(images() / id / name, "bytes of " + name);
  }
  fs::path mark(const std::string& id, pid_t pid, int n = 0) {
    fs::create_directories(images());
    const fs::path path = images() / fmt::format(".{}.vorn-stage-{}-{}", id, pid, n);
    write_file(path, "");
    return path;
  }
  std::vector<std::string> names(const std::string& id) { return entry_names(images() / id); }
};

TEST_F(Sweep, UnfinishedSavesAreSettledByTheirRows) {
  const pid_t dead = ended_process();
  // A refetch killed before its row changed: its own pictures (with their
  // prefix) and a temporary file beside the row's.
  insert({.id = "before", .cover_file = "cover.png", .content_html = R"(<img src="images/1.png">)"});
  file("before", "1.png");
  file("before", "cover.png");
  file("before", "k3x9qa-1.png");
  file("before", ".k3x9qa-2.png.vorn-tmp-77-0");
  mark("before", dead);
  // The same, killed after its row changed: the row's earlier pictures stay behind.
  insert({.id = "after", .content_html = R"(<p>x</p><img src="images/k3x9qa-1.png">)"});
  file("after", "1.png");
  file("after", "k3x9qa-1.png");
  mark("after", dead, 1);
  // A new article killed before its row: a folder no row has, with its mark.
  file("new", "1.png");
  file("new", ".2.png.vorn-tmp-77-1");
  mark("new", dead, 2);
  // Killed before the folder was made: a mark alone.
  mark("nofolder", dead, 3);
  // A row's folder without a mark is never looked into.
  insert({.id = "quiet", .content_html = "<p>no pictures</p>"});
  file("quiet", "7.png");

  must(store_.sweep_unfinished_saves());
  EXPECT_EQ(names("before"), (std::vector<std::string>{"1.png", "cover.png"}));
  EXPECT_EQ(names("after"), std::vector<std::string>{"k3x9qa-1.png"});
  EXPECT_EQ(names("quiet"), std::vector<std::string>{"7.png"});
  EXPECT_EQ(entry_names(images()), (std::vector<std::string>{"after", "before", "quiet"}));
}

TEST_F(Sweep, SavesOfLiveProcessesAndYoungFoldersAreLeftAlone) {
  const pid_t other = running_process();
  ASSERT_GT(other, 0);
  // Another process's save under way, and one of this process.
  file("theirs", "1.png");
  file("theirs", ".2.png.vorn-tmp-1-0");
  const fs::path theirs = mark("theirs", other);
  insert({.id = "mine", .content_html = "<p>x</p>"});
  file("mine", "k3x9qa-1.png");
  mark("mine", ::getpid());
  // Folders without row or mark: one just made, one from an hour ago.
  file("young", "1.png");
  file("old", "1.png");
  age(images() / "old", std::chrono::minutes(60));

  must(store_.sweep_unfinished_saves());
  EXPECT_EQ(names("theirs"), (std::vector<std::string>{".2.png.vorn-tmp-1-0", "1.png"}));
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_EQ(names("mine"), std::vector<std::string>{"k3x9qa-1.png"});
  EXPECT_EQ(names("young"), std::vector<std::string>{"1.png"});
  EXPECT_FALSE(fs::exists(images() / "old"));

  // Once the other process has gone, its save is settled; so is a mark older
  // than any save runs, whichever process now has its number.
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  age(mark("mine", ::getpid(), 1), std::chrono::minutes(120));
  age(mark("mine", ::getpid(), 2), std::chrono::minutes(1));
  must(store_.sweep_unfinished_saves());
  EXPECT_FALSE(fs::exists(images() / "theirs"));
  EXPECT_FALSE(fs::exists(theirs));
  // The young mark of this process still holds the folder.
  EXPECT_EQ(names("mine"), std::vector<std::string>{"k3x9qa-1.png"});
}

TEST_F(Sweep, NothingOutsideTheStoreIsFollowed) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep.png", "mine");
  fs::create_directories(images());
  fs::create_directory_symlink(outside, images() / "linked");
  insert({.id = "linked", .content_html = "<p>x</p>"});
  mark("linked", ended_process());
  fs::create_directory_symlink(outside, images() / "stray");
  age(images() / "stray", std::chrono::minutes(60));
  {
    // A save of the article never writes or removes through the link.
    detail::PictureStage stage(store_, "linked");
    EXPECT_FALSE(stage.ready());
    stage.committed({"keep.png"});
  }

  must(store_.sweep_unfinished_saves());
  EXPECT_EQ(entry_names(outside), std::vector<std::string>{"keep.png"});
}

TEST_F(Sweep, AStoreWithoutPicturesIsNotEvenOpened) {
  must(store_.sweep_unfinished_saves());
  EXPECT_FALSE(fs::exists(store_.root()));
}

// A save whose row never comes removes what it wrote and its mark; one whose
// row comes keeps what the row refers to and drops what the row replaced.
TEST_F(Sweep, AStageLeavesOnlyWhatItsRowRefersTo) {
  {
    detail::PictureStage stage(store_, "r1");
    ASSERT_TRUE(stage.ready());
    EXPECT_EQ(stage.stem_prefix(), "");
    write_file(stage.dir() / "1.png", "new");
    stage.wrote({"1.png"});
  }
  EXPECT_EQ(entry_names(images()), std::vector<std::string>{});

  file("r2", "1.png");
  file("r2", "cover.png");
  {
    detail::PictureStage stage(store_, "r2");
    ASSERT_TRUE(stage.ready());
    ASSERT_FALSE(stage.stem_prefix().empty());
    const std::string mine = stage.stem_prefix() + "1.png";
    write_file(stage.dir() / mine, "new");
    stage.wrote({mine});
    stage.committed({"1.png", "cover.png"});
    EXPECT_EQ(names("r2"), std::vector<std::string>{mine});
  }
  EXPECT_EQ(entry_names(images()), std::vector<std::string>{"r2"});

  EXPECT_FALSE(detail::PictureStage(store_, "../r2").ready());
}

}  // namespace
}  // namespace vorn::reading::testing
