// The ignore-aware walker on a generated repository of 10,000 files, beside
// `git ls-files --others --cached --exclude-standard` listing the same tree
// (run as a child process, as a user would).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/gen.hpp"
#include "platform/walk.hpp"

// Builds one repository on disk and times three ways of listing it: the walker with git's view of
// hidden files, the walker with sorting and pruning, and git itself as a child process. The tree
// is made on first use and shared by all three, so its cost falls outside their timed loops. While
// being built it also records how many paths git lists, and the first benchmark compares the
// walker's count with that number. Git's output comes back through a pipe as NUL-terminated paths,
// which are counted rather than parsed.
extern char** environ;

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Output of a command, or empty with `ok` false.
std::string capture(const std::vector<std::string>& argv, bool& ok) {
  // Cleared first so that every early return reports failure; only a normal exit with status 0
  // sets it.
  ok = false;
  int pipefd[2];
  // Close-on-exec keeps the child from inheriting both raw pipe ends. The copy made on descriptor
  // 1 does not carry the flag, so the child's output still reaches the pipe.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  std::vector<char*> args;
  // The pointers borrow from argv's strings, which outlive the spawn call. The cast only satisfies
  // the signature of posix_spawnp.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  char buffer[65536];
  // Reading ends when no write end is left open, which is why the parent closed its own first. It
  // must also come before waitpid: a child with more output than the pipe holds would block, and
  // both would wait forever.
  for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  // After a failed spawn there is no child to wait for, and pid has no meaning.
  if (rc != 0) return out;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// 10,000 files: 10 top folders x 10 folders x 100 files, a tenth of them
// logs; .gitignore files at the top and in some folders, a few ignored
// folders, an .ignore file.
class Tree {
 public:
  Tree() {
    // A private, empty home keeps the user's own git settings and global ignore rules from
    // changing the listing. The variables must be set before the first git command, because
    // children receive this process's environment.
    fs::create_directories(base_ / "home");
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base_ / "home/.config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    fs::create_directories(root_);
    bool ok = false;
    capture({"git", "-C", root_.string(), "init", "-q"}, ok);
    if (!ok) std::abort();
    write(root_ / ".gitignore", "*.log\n/top-*/cache/\n*.o\n");
    for (int a = 0; a < 10; ++a) {
      const fs::path top = root_ / ("top-" + std::to_string(a));
      // Tops 0, 3, 6 and 9 bring back the keep logs that the root's *.log rule excludes, because a
      // deeper .gitignore takes precedence.
      if (a % 3 == 0) write(top / ".gitignore", "!keep-*.log\n*.tmp\n");
      write(top / "cache/blob", "x");
      for (int b = 0; b < 10; ++b) {
        const fs::path dir = top / ("dir-" + std::to_string(b));
        if (b == 7) write(dir / ".gitignore", "/gen/\n");
        for (int c = 0; c < 100; ++c) {
          std::string name;
          // Of each 100 files, 5 are keep logs, 5 run logs, 10 objects and 80 Markdown notes.
          if (c % 10 == 0) {
            name = (c % 20 == 0 ? "keep-" : "run-") + std::to_string(c) + ".log";
          } else if (c % 10 == 5) {
            name = "mod-" + std::to_string(c) + ".o";
          } else {
            name = "file-" + std::to_string(c) + ".md";
          }
          write(dir / name, "x");
        }
      }
    }
    ok = false;
    // Git should list 8,215 paths: 8,000 notes, 200 keep logs (4 tops x 10 folders x 5) and 15
    // .gitignore files. Nothing was added to the index, so they all come from --others.
    git_count_ = count_nul(capture(git_argv(), ok));
    if (!ok) std::abort();
  }

  const fs::path& root() const { return root_; }
  std::size_t git_count() const { return git_count_; }
  std::vector<std::string> git_argv() const {
    return {"git", "-C", root_.string(), "ls-files", "-z", "--others", "--cached", "--exclude-standard"};
  }
  static std::size_t count_nul(const std::string& s) {
    std::size_t n = 0;
    for (char c : s) n += c == '\0';
    return n;
  }

 private:
  vorn::bench::TempDir base_;
  // Initialized from base_, so it must stay declared after it.
  fs::path root_ = base_ / "repo";
  std::size_t git_count_ = 0;
};

const Tree& tree() {
  static Tree t;
  return t;
}

// Same listing as git: hidden entries included, .git left out.
void BM_WalkerLikeGit(benchmark::State& state) {
  const Tree& t = tree();
  vorn::walk::Options options;
  // Git lists the 15 .gitignore files, so the walker has to visit hidden names for the counts to
  // agree.
  options.skip_hidden = false;
  options.prune = [](std::string_view name, vorn::walk::FileType) { return name == ".git"; };
  std::size_t files = 0;
  for (auto _ : state) {
    // Reset on each pass, so the value left after the loop is that of a single walk.
    files = 0;
    vorn::walk::walk(t.root().string(), options, [&](const vorn::walk::Entry& e) {
      files += e.type != vorn::walk::FileType::Directory;
      return vorn::walk::Action::Continue;
    });
  }
  if (files != t.git_count()) state.SkipWithError("the walker and git list different files");
  state.counters["files"] = static_cast<double>(files);
}

// As source discovery walks: hidden entries skipped, names pruned, siblings sorted.
void BM_WalkerSortedPruned(benchmark::State& state) {
  const Tree& t = tree();
  vorn::walk::Options options;
  options.sorted = true;
  // No entry in the generated tree bears one of these names, so here the callback costs its
  // comparisons but removes nothing.
  options.prune = [](std::string_view name, vorn::walk::FileType) {
    return name == "node_modules" || name == "target" || name == "build" || name == "dist";
  };
  std::size_t files = 0;
  for (auto _ : state) {
    files = 0;
    vorn::walk::walk(t.root().string(), options, [&](const vorn::walk::Entry& e) {
      // This count is not compared with git's, since skipping hidden entries leaves out the
      // .gitignore files.
      files += e.type == vorn::walk::FileType::Regular;
      return vorn::walk::Action::Continue;
    });
  }
  state.counters["files"] = static_cast<double>(files);
}

void BM_GitLsFiles(benchmark::State& state) {
  const Tree& t = tree();
  const std::vector<std::string> argv = t.git_argv();
  std::size_t files = 0;
  for (auto _ : state) {
    bool ok = false;
    // The timing covers starting git, reading its whole output and counting the paths.
    files = Tree::count_nul(capture(argv, ok));
    if (!ok) state.SkipWithError("git ls-files failed");
  }
  state.counters["files"] = static_cast<double>(files);
}

BENCHMARK(BM_WalkerLikeGit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkerSortedPruned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitLsFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
