/*
 * Checks how the last opened project is stored in a small JSON file and read back, mostly with
 * real files in temporary folders. Text that is not exactly one well-formed record reads as no
 * project, and a save replaces the whole record unless it already names the same path. A save that
 * fails, even partway, must leave what was there intact and no stray files. Two tests go beyond
 * one thread of one process: one forks a child under a file size limit, the other races four
 * writers against a reader.
 */
#include "desktop/preferences.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using vorn::testing::read_file;
using vorn::testing::TempDir;
using vorn::testing::write_file;

struct ReadCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters and digits.
  const char* name;
  const char* text;
  // Empty when the text must read as no project; load_preferences gives bad text and a null value
  // the same answer.
  std::optional<const char*> last_project;  // expected
};

class LoadPreferences : public ::testing::TestWithParam<ReadCase> {};

TEST_P(LoadPreferences, ReadsTheLastProjectOrNone) {
  TempDir dir;
  fs::path file = dir / "desktop.json";
  write_file(file, GetParam().text);
  DesktopPreferences prefs = load_preferences(file);
  if (GetParam().last_project) {
    ASSERT_TRUE(prefs.last_project.has_value());
    EXPECT_EQ(prefs.last_project->native(), *GetParam().last_project);
  } else {
    EXPECT_FALSE(prefs.last_project.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, LoadPreferences,
    ::testing::Values(
        ReadCase{"Written", "{\n  \"last_project\": \"/home/u/proj\"\n}", "/home/u/proj"},
        ReadCase{"Compact", R"({"last_project":"/p"})", "/p"},
        ReadCase{"SurroundingWhiteSpace", " \n\t{\"last_project\":\"/p\"}\r\n ", "/p"},
        ReadCase{"OtherKeysAnyOrder", R"({"zoom":2,"last_project":"/p","theme":{"a":[1]}})", "/p"},
        ReadCase{"NonAscii", R"({"last_project":"/home/王/项目 a"})", "/home/王/项目 a"},
        ReadCase{"Null", R"({"last_project":null})", std::nullopt},
        ReadCase{"MissingKey", R"({"other":1})", std::nullopt},
        ReadCase{"Empty", "", std::nullopt},
        ReadCase{"EmptyArray", "[]", std::nullopt},
        ReadCase{"NumberValue", R"({"last_project":5})", std::nullopt},
        ReadCase{"TrailingText", R"({"last_project":"/p"} x)", std::nullopt},
        ReadCase{"TwoObjects", R"({"last_project":"/p"}{})", std::nullopt},
        ReadCase{"DuplicateKey", R"({"last_project":"/a","last_project":"/b"})", std::nullopt},
        ReadCase{"DuplicateKeyNullFirst", R"({"last_project":null,"last_project":"/b"})", std::nullopt},
        ReadCase{"Malformed", R"({"last_project":"/p",})", std::nullopt},
        ReadCase{"Truncated", R"({"last_project":"/p)", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Loading hides why a text was refused, so the reasons are checked one level lower, on
// parse_preferences.
TEST(Preferences, ReaderMessagesNameTheRecord) {
  auto dup = parse_preferences(R"({"last_project":"/a","last_project":"/b"})");
  ASSERT_FALSE(dup.has_value());
  // The position is that of the second key's closing quote: the first pair and its comma fill
  // columns 1 to 21, and the 14 characters of the repeated key, quotes included, fill 22 to 35.
  EXPECT_EQ(dup.error().display(), "duplicate field `last_project` at line 1 column 35");
  auto wrong = parse_preferences("[]");
  ASSERT_FALSE(wrong.has_value());
  // The message alone carries no position; display() is what adds the line and column.
  EXPECT_EQ(wrong.error().message, "invalid type: sequence, expected struct DesktopPreferences");
  auto trailing = parse_preferences("{} x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message, "trailing characters");
}

TEST(Preferences, MissingOrUnreadableFileReadsAsNone) {
  TempDir dir;
  EXPECT_FALSE(load_preferences(dir / "absent.json").last_project);
  // The path exists here but cannot be read as a file, so testing for existence alone would not be
  // enough.
  fs::create_directory(dir / "folder.json");
  EXPECT_FALSE(load_preferences(dir / "folder.json").last_project);
}

TEST(Preferences, SaveWritesThePrettyRecordAndLeavesNoTemporaryFile) {
  TempDir dir;
  // Neither parent folder exists yet, so the save has to create both levels.
  fs::path file = dir / "nested" / ".vorn" / "desktop.json";
  save_preferences(file, "/home/u/项目 \"x\"\\y");
  // The exact bytes matter: two spaces of indent, no final line break, quotes and backslashes
  // escaped, and other non-ASCII text written as it is.
  EXPECT_EQ(read_file(file), "{\n  \"last_project\": \"/home/u/项目 \\\"x\\\"\\\\y\"\n}");
  EXPECT_EQ(load_preferences(file).last_project->native(), "/home/u/项目 \"x\"\\y");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"desktop.json"});
}

TEST(Preferences, SaveKeepsOtherKeysOut) {
  TempDir dir;
  fs::path file = dir / "desktop.json";
  write_file(file, R"({"theme":"dark","last_project":"/old"})");
  // The stored record is replaced and not merged, so the theme key is gone afterwards.
  save_preferences(file, "/new");
  EXPECT_EQ(read_file(file), "{\n  \"last_project\": \"/new\"\n}");
}

TEST(Preferences, SameProjectLeavesTheFileUntouched) {
  struct Case {
    const char* stored;
    const char* opened;
  };
  for (Case c : {Case{"/home/u/p", "/home/u/p"}, Case{"/home/u/p", "/home/u/p/"}, Case{"/home/u/p/", "/home/u/p"},
                 Case{"/home/u/p", "/home//u/./p"}}) {
    SCOPED_TRACE(std::string(c.stored) + " vs " + c.opened);
    TempDir dir;
    fs::path file = dir / "desktop.json";
    // The extra key and the one-line layout would both be lost in a rewrite, so unchanged text
    // already shows that the save was skipped.
    std::string original = std::string("{\"last_project\":\"") + c.stored + "\", \"x\": 1}";
    write_file(file, original);
    // An old modification time shows whether the file was rewritten.
    struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    save_preferences(file, c.opened);
    EXPECT_EQ(read_file(file), original);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  }
}

TEST(Preferences, PathComparisonByComponents) {
  EXPECT_TRUE(same_path_components("/a/b", "/a//b/"));
  EXPECT_TRUE(same_path_components("/a/./b", "/a/b"));
  EXPECT_TRUE(same_path_components("./a", ".//a/"));
  // A "." is ignored inside a path but counts at its start, so "./a" and "a" stay different.
  EXPECT_FALSE(same_path_components("./a", "a"));
  EXPECT_FALSE(same_path_components("/a/b", "/a/c"));
  // ".." is compared as a component of its own and not resolved, since with a symbolic link at /a
  // the two paths could name different places.
  EXPECT_FALSE(same_path_components("/a/../b", "/b"));
  EXPECT_FALSE(same_path_components("/a", "a"));
}

TEST(Preferences, DifferentProjectIsWritten) {
  TempDir dir;
  fs::path file = dir / "desktop.json";
  save_preferences(file, "/one");
  save_preferences(file, "/two");
  EXPECT_EQ(load_preferences(file).last_project->native(), "/two");
}

TEST(Preferences, NothingWithoutAPathOrForANonUtf8Project) {
  save_preferences(std::nullopt, "/p");  // nothing to check but that it returns
  TempDir dir;
  fs::path file = dir / "desktop.json";
  // The bytes ff and fe occur in no UTF-8 text, so this path cannot be written as a JSON string.
  // The save must give up without leaving even a temporary file.
  save_preferences(file, fs::path(std::string("/home/\xff\xfe")));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Preferences, UnwritableFolderIsSilent) {
  TempDir dir;
  write_file(dir / "blocker", "a file where the folder should be");
  // The parent is a regular file, so no folder can be created there; the call still has to return
  // normally.
  save_preferences(dir / "blocker" / "desktop.json", "/p");
  EXPECT_EQ(read_file(dir / "blocker"), "a file where the folder should be");
}

// A disk that fails midway: the save runs in a child process whose files
// may not grow past a few bytes (SIGXFSZ ignored, so the write stops with
// EFBIG after what fits). The old file stays whole, no temporary file is
// left, nothing is reported, and the next save succeeds.
TEST(Preferences, SaveFailingMidwayKeepsTheOldFile) {
  TempDir dir;
  const fs::path file = dir / "desktop.json";
  save_preferences(file, "/old/project");
  const std::string old_text = read_file(file);

  int err_pipe[2];
  // Carries the child's output and error streams to the parent, so anything a failed save prints
  // is noticed.
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::dup2(err_pipe[1], STDOUT_FILENO);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit current{};
    ::getrlimit(RLIMIT_FSIZE, &current);
    // Eight bytes are fewer than the record needs, so the write stops inside it. Only the child's
    // soft limit changes, which is why the parent can still save at the end.
    const rlimit lowered{8, current.rlim_max};
    // The child is a copy of the test runner, so it leaves through _exit: a normal exit would run
    // the runner's own exit handlers and flush its copied buffers. Code 2 tells a failed setup
    // from a failed save.
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) ::_exit(2);
    save_preferences(file, "/a/new/project/with/a/longer/path");
    ::_exit(0);
  }
  ::close(err_pipe[1]);
  std::string reported;
  char buffer[256];
  // End of file comes once the child is gone, because the parent has closed its own write end.
  // Reading before waitpid also keeps a child with much to print from blocking on a full pipe.
  for (ssize_t got; (got = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;) {
    reported.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(reported, "") << "a failed save is silent";

  EXPECT_EQ(read_file(file), old_text);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"desktop.json"});

  save_preferences(file, "/a/new/project/with/a/longer/path");
  EXPECT_EQ(load_preferences(file).last_project, fs::path("/a/new/project/with/a/longer/path"));
}

TEST(Preferences, ConcurrentSavesNeverLeaveAMixedFile) {
  TempDir dir;
  fs::path file = dir / "desktop.json";
  // Paths of very different lengths: a torn write would show as invalid JSON
  // or as a path nobody saved.
  std::vector<std::string> projects = {"/a", "/" + std::string(5000, 'b'), "/c/" + std::string(300, 'c'),
                                       "/d/项目"};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::error_code ec;
      // Before the first save lands there is no file, which is not an error. From then on each
      // read must find one of the saved paths.
      if (!fs::exists(file, ec)) continue;
      auto prefs = load_preferences(file);
      if (!prefs.last_project) {
        ++bad;
        continue;
      }
      bool known = false;
      for (const auto& p : projects) known = known || prefs.last_project->native() == p;
      if (!known) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < projects.size(); ++t) {
    writers.emplace_back([&, t] {
      // Each thread starts at its own path and rotates: thread 1 saves entries 1, 2, 3, 0 and so
      // on. Successive saves of one thread therefore differ, which keeps the same-path shortcut
      // from skipping most of the writes.
      for (int i = 0; i < 200; ++i) save_preferences(file, projects[(t + static_cast<std::size_t>(i)) % projects.size()]);
    });
  }
  // The reader is stopped only after the last writer, so it watches the file during all of the
  // saves.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  auto last = load_preferences(file).last_project;
  ASSERT_TRUE(last.has_value());
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u) << "temporary files were left behind";
}

TEST(Preferences, PathFollowsHome) {
  const char* old = std::getenv("HOME");
  // Copied because the text getenv points to may change or vanish once setenv runs.
  std::string saved = old != nullptr ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(preferences_path(), fs::path("/home/someone/.vorn/desktop.json"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(preferences_path(), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(preferences_path(), std::nullopt);
  // If HOME was unset at the start, the unsetenv above has already restored that.
  if (old != nullptr) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace vorn::desktop
