/*
 * Runs git through process::run and builds test repositories out of those runs. A global gtest
 * environment sets this process's variables before the first test, so fixtures must not be made
 * earlier than that. GitRepo holds nothing but a path: its git operations are calls to git() in
 * that folder, which records a failure in gtest and lets the test go on.
 */
#include "tests/support/git_repo.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vorn::testing {

namespace {

class GitEnvironment : public ::testing::Environment {
 public:
  explicit GitEnvironment(GitEnvironmentOptions options) : options_(options) {}

  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    const std::string home = home_->path().string();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("LC_ALL", "C", 1);
    // The new HOME is empty and system configuration is off, so git finds no configured name or
    // email for a commit. The fixed dates also make a hash depend only on tree, parents and
    // message. Without this option, inherited GIT_AUTHOR_* and GIT_COMMITTER_* values stay as they
    // are.
    if (options_.identity) {
      ::setenv("GIT_AUTHOR_NAME", "Test Author", 1);
      ::setenv("GIT_AUTHOR_EMAIL", "author@example.invalid", 1);
      ::setenv("GIT_COMMITTER_NAME", "Test Author", 1);
      ::setenv("GIT_COMMITTER_EMAIL", "author@example.invalid", 1);
      ::setenv("GIT_AUTHOR_DATE", "2025-03-10T12:00:00+00:00", 1);
      ::setenv("GIT_COMMITTER_DATE", "2025-03-10T12:00:00+00:00", 1);
    }
    if (options_.ceiling) {
      ::setenv("GIT_CEILING_DIRECTORIES", std::filesystem::temp_directory_path().string().c_str(), 1);
    }
    // An inherited GIT_DIR, such as one set while a git hook runs, would send commands to that
    // repository instead of the folder they run in.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                             "GIT_COMMON_DIR", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_COUNT"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { home_.reset(); }

 private:
  GitEnvironmentOptions options_;
  std::unique_ptr<TempDir> home_;
};

}  // namespace

::testing::Environment* add_git_environment(GitEnvironmentOptions options) {
  // gtest takes ownership of the environment and deletes it, so callers must not.
  return ::testing::AddGlobalTestEnvironment(new GitEnvironment(options));
}

std::string git(const std::filesystem::path& dir, std::vector<std::string> args,
                std::optional<std::string> input) {
  args.insert(args.begin(), "git");
  process::Options options;
  options.cwd = dir;
  options.input = std::move(input);
  auto run = process::run(args, options);
  // EXPECT is used because ASSERT cannot return from a function with a result. A run that never
  // started gives an empty string, while a non-zero exit still gives whatever git printed.
  EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().message());
  if (!run) return {};
  EXPECT_TRUE(run->status.success()) << fmt::format("{}: {}", fmt::join(args, " "), run->err);
  std::string out = run->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

GitRepo::GitRepo(std::filesystem::path dir) : dir_(std::move(dir)) {
  git(dir_, {"init", "-q", "-b", "main"});
}

void GitRepo::write(std::string_view name, std::string_view text) const {
  write_file(dir_ / name, text);
}

std::string GitRepo::commit(std::string_view message, bool allow_empty) const {
  git(dir_, {"add", "-A"});
  std::vector<std::string> args{"commit", "-q"};
  if (allow_empty) args.emplace_back("--allow-empty");
  args.insert(args.end(), {"-m", std::string(message)});
  git(dir_, std::move(args));
  return head();
}

std::string GitRepo::head() const { return git(dir_, {"rev-parse", "HEAD"}); }

}  // namespace vorn::testing
