// Real git repositories for tests: a pinned git environment for the whole test
// process, a git runner for fixture set-up, and a repository in a folder with
// helpers to write files and commit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::testing {

struct GitEnvironmentOptions {
  // Fixed author and committer names, emails and dates, so commits are
  // reproducible.
  bool identity = true;
  // GIT_CEILING_DIRECTORIES at the temporary folder, so that git never finds a
  // repository above the tests' folders.
  bool ceiling = false;
};

// Registers, for this test process, an environment in which git sees a private
// HOME (and XDG_CONFIG_HOME), no system configuration, untranslated messages
// (LC_ALL=C) and none of the variables that point it elsewhere (GIT_DIR,
// GIT_WORK_TREE, GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY, GIT_COMMON_DIR,
// GIT_CONFIG_GLOBAL, GIT_CONFIG_COUNT). Use at namespace scope:
//   [[maybe_unused]] const auto* const kEnvironment = testing::add_git_environment();
::testing::Environment* add_git_environment(GitEnvironmentOptions options = {});

// Runs `git args...` in `dir` for fixture set-up; the test fails (without
// stopping) when git does. Standard output with trailing line breaks removed.
std::string git(const std::filesystem::path& dir, std::vector<std::string> args,
                std::optional<std::string> input = std::nullopt);

// A repository made with `git init -b main` in an existing folder.
class GitRepo {
 public:
  explicit GitRepo(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file(std::string_view name) const { return dir_ / name; }
  // Writes a file of the working tree (not staged).
  void write(std::string_view name, std::string_view text) const;
  // Stages everything (`add -A`), commits and returns the new HEAD. Without
  // `allow_empty`, a commit with nothing to commit fails the test.
  std::string commit(std::string_view message, bool allow_empty = true) const;
  std::string head() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace vorn::testing
