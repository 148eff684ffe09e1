#include "platform/walk.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace vorn::walk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a program with its output captured (stderr discarded).
RunResult run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  RunResult result;
  char buffer[8192];
  for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  if (rc != 0) return result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      items.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return items;
}

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, content);
}

void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  ASSERT_EQ(run(args).status, 0) << "git " << args[3];
}

// What git lists as not ignored: untracked and tracked files below `dir`.
std::vector<std::string> git_files(const fs::path& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (const char* a : {"-C", dir.c_str(), "ls-files", "-z", "--others", "--cached", "--exclude-standard"}) {
    argv.emplace_back(a);
  }
  const RunResult r = run(argv);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> files = split_nul(r.out);
  std::sort(files.begin(), files.end());
  return files;
}

// Options under which the walker and git list the same things.
Options git_like() {
  Options options;
  options.skip_hidden = false;
  options.prune = [](std::string_view name, FileType) { return name == ".git"; };
  return options;
}

struct Collected {
  std::vector<std::string> files;  // relative paths of everything but folders, sorted
  std::vector<Entry> entries;      // views copied below
  std::vector<std::string> storage;
  std::vector<Error> errors;
  Stats stats;
};

Collected collect(const fs::path& root, const Options& options) {
  Collected c;
  std::vector<std::pair<std::string, Entry>> seen;
  c.stats = walk(
      root.string(), options,
      [&](const Entry& e) {
        if (e.type != FileType::Directory) c.files.emplace_back(e.relative);
        seen.emplace_back(std::string(e.relative), e);
        return Action::Continue;
      },
      [&](const Error& e) {
        c.errors.push_back(e);
        return Action::Continue;
      });
  std::sort(c.files.begin(), c.files.end());
  for (auto& [relative, entry] : seen) {
    c.storage.push_back(relative);
    entry.path = {};
    entry.name = {};
    c.entries.push_back(entry);
  }
  for (std::size_t i = 0; i < c.entries.size(); ++i) c.entries[i].relative = c.storage[i];
  return c;
}

std::vector<std::string> files_of(const fs::path& root, const Options& options = git_like()) {
  return collect(root, options).files;
}

// Every test gets its own home and XDG folders, so the user's git
// configuration never leaks in; git is run with the same environment.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    xdg_ = tmp_ / "xdg";
    fs::create_directories(home_);
    fs::create_directories(xdg_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", xdg_.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_DIR", "GIT_WORK_TREE",
                             "GIT_INDEX_FILE", "GIT_CEILING_DIRECTORIES", "GIT_COMMON_DIR"}) {
      ::unsetenv(name);
    }
    root_ = tmp_ / "work";
    fs::create_directories(root_);
  }

  void init_repo(const fs::path& dir) {
    fs::create_directories(dir);
    git(dir, {"init", "-q"});
  }

  testing::TempDir tmp_;
  fs::path home_;
  fs::path xdg_;
  fs::path root_;
};

// ---------------------------------------------------------------------------
// Patterns, compared with git case by case

struct PatternCase {
  std::string name;
  std::string gitignore;
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> more_ignore_files = {};
};

const std::vector<PatternCase>& pattern_cases() {
  static const std::vector<PatternCase> cases = {
      {"comments-and-blank-lines", "\n# a.txt\n\n   \nb.txt\n#c.txt\n", {"a.txt", "b.txt", "c.txt", "# a.txt"}},
      {"escaped-hash-and-bang", "\\#h\n\\!b\n", {"#h", "!b", "h", "b"}},
      {"trailing-spaces", "trail   \nsp\\ \nsp2\\ \\ \n", {"trail", "trail ", "sp", "sp ", "sp2  ", "sp2"}},
      {"trailing-tab-is-kept", "tab\t\nx\n", {"tab\t", "tab", "x"}},
      {"leading-spaces-are-kept", " lead\n", {" lead", "lead"}},
      {"negation", "*.log\n!keep.log\n", {"a.log", "keep.log", "d/keep.log", "d/b.log", "n.txt"}},
      {"last-line-wins", "!keep.log\n*.log\n", {"keep.log", "a.log", "x.txt"}},
      {"leading-slash-anchors", "/top.txt\n", {"top.txt", "sub/top.txt"}},
      {"middle-slash-anchors", "sub/x.txt\n", {"sub/x.txt", "a/sub/x.txt", "x.txt"}},
      {"trailing-slash-only-folders", "out/\n", {"out/a", "x/out", "y/out/b"}},
      {"no-reinclude-below-ignored-folder", "dir/\n!dir/keep\n", {"dir/keep", "dir/other", "keep"}},
      {"star-stays-in-one-component", "d/*.txt\n", {"d/a.txt", "d/e/a.txt", "a.txt"}},
      {"star-slash", "*/x\n", {"a/x", "a/b/x", "x"}},
      {"question-mark", "?.q\nd/a?b\n", {"a.q", "ab.q", "d/b.q", "d/axb", "d/a/b"}},
      {"classes", "[ab].c\n[!x]y.c\n[^m]n.c\n", {"a.c", "c.c", "xy.c", "zy.c", "mn.c", "on.c"}},
      {"ranges", "f[0-3].d\n[a-c-e]g\n", {"f1.d", "f5.d", "ag", "-g", "dg", "eg"}},
      {"close-bracket-first-in-class", "[]]z\n[!]]w\n", {"]z", "az", "]w", "bw"}},
      {"named-classes", "[[:digit:]]*.n\n[[:upper:][:space:]]u\n", {"1a.n", "a1.n", "Au", "au", " u"}},
      {"unclosed-bracket-matches-nothing", "[ab\nzz\n", {"[ab", "a", "b", "zz"}},
      {"escaped-class-brackets", "\\[x\\]\n", {"[x]", "x"}},
      {"escaped-star", "star\\*\n", {"star*", "stars"}},
      {"trailing-backslash-matches-nothing", "back\\\nzz\n", {"back\\", "back", "zz"}},
      {"leading-double-star", "**/deep.t\n", {"deep.t", "a/b/deep.t", "a/deep.tt"}},
      {"leading-double-star-with-folders", "**/foo/bar\n", {"foo/bar", "x/y/foo/bar", "x/foo/baz"}},
      {"trailing-double-star", "logs/**\n", {"logs/a", "logs/b/c", "other/logs/a"}},
      {"middle-double-star", "a/**/z\n", {"a/z", "a/b/z", "a/b/c/z", "b/a/z", "a/zz"}},
      {"other-double-star-acts-like-star", "x**y\na/**b\n", {"xy", "xzzy", "q/xay", "x/y", "a/xb", "a/x/b"}},
      {"double-star-after-literal-start", "p/q**\n!p/qa\n", {"p/qa/b", "p/qz", "p/qa/c"}},
      {"only-double-star", "**\n", {"a", "b/c"}},
      {"ends-with", "*.tmp\n", {"a.tmp", "d/b.tmp", "tmp"}},
      {"byte-order-mark", "\xEF\xBB\xBF" "bom.txt\n", {"bom.txt", "other.txt"}},
      {"crlf-lines", "crlf.txt\r\n#c\r\nother.txt\r\n", {"crlf.txt", "other.txt", "keep.txt"}},
      {"no-final-newline", "last.txt", {"last.txt", "x.txt"}},
      {"name-matches-files-and-folders", "build\n", {"build/a", "x/build", "y.txt"}},
      {"whitelist", "*\n!*/\n!*.keep\n", {"a.keep", "a.other", "d/b.keep", "d/b.other"}},
      {"case-sensitive", "Upper.txt\n", {"upper.txt", "Upper.txt"}},
      {"utf8-names", "\xC3\xBC*.txt\n", {"\xC3\xBC" "ber.txt", "uber.txt"}},
      {"anchored-folders-only", "/*/\n", {"top.txt", "d/x", "d/e/y"}},
      {"folder-reopened-then-narrowed", "d/*\n!d/sub/\nd/sub/*.o\n", {"d/a", "d/sub/b.o", "d/sub/c.c"}},
      {"nested-file-overrides-parent",
       "*.log\n/anch\n",
       {"a.log", "sub/b.log", "anch", "sub/anch", "sub/deeper/anch"},
       {{"sub/.gitignore", "!*.log\n/anch\n"}}},
  };
  return cases;
}

TEST_F(WalkTest, PatternTableMatchesGit) {
  init_repo(root_);
  const auto& cases = pattern_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path dir = root_ / ("case" + std::to_string(i));
    write(dir / ".gitignore", cases[i].gitignore);
    for (const auto& [path, text] : cases[i].more_ignore_files) write(dir / path, text);
    for (const std::string& file : cases[i].files) write(dir / file, "x");
  }
  const std::vector<std::string> expected = git_files(root_);
  const Collected ours = collect(root_, git_like());
  EXPECT_THAT(ours.errors, IsEmpty());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string prefix = "case" + std::to_string(i) + "/";
    auto in_case = [&](const std::vector<std::string>& all) {
      std::vector<std::string> out;
      for (const std::string& f : all) {
        if (f.starts_with(prefix)) out.push_back(f.substr(prefix.size()));
      }
      return out;
    };
    const std::vector<std::string> want = in_case(expected);
    EXPECT_EQ(in_case(ours.files), want) << cases[i].name;
    // A case where git ignores nothing tests nothing.
    std::size_t kept = 0;
    for (const std::string& f : cases[i].files) kept += std::count(want.begin(), want.end(), f);
    EXPECT_LT(kept, cases[i].files.size()) << cases[i].name << " ignores nothing";
  }
}

TEST(GlobMatch, FollowsGitPathRules) {
  struct Case {
    std::string_view pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.c", "a.c", true},          {"*.c", "d/a.c", false},        {"a/*", "a/b/c", false},
      {"a/**", "a/b/c", true},       {"a/**", "a", false},           {"**/b", "b", true},
      {"**/b", "x/y/b", true},       {"a/**/b", "a/b", true},        {"a/**/b", "a/x/y/b", true},
      {"a**b", "a/b", false},        {"a**b", "axxb", true},         {"a?c", "a/c", false},
      {"a?c", "abc", true},          {"[a-c]x", "bx", true},         {"[!a-c]x", "bx", false},
      {"[^a]", "b", true},           {"[]]", "]", true},             {"[!]]", "a", true},
      {"[a-]", "-", true},           {"[\\]]", "]", true},           {"\\*", "*", true},
      {"\\*", "a", false},           {"[[:digit:]]", "5", true},     {"[[:alpha:]]", "5", false},
      {"[[:bogus:]]", "b", false},   {"[[:a]", ":", true},           {"[", "[", false},
      {"a[/]b", "a/b", false},       {"*", "", true},                {"?", "", false},
      {"a\\", "a\\", false},         {"*/b", "a/b", true},           {"*/b", "a/c/b", false},
      {"**", "a/b/c", true},         {"x/**/", "x/", true},          {std::string_view("a\0b", 3).data(), "a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(IgnoreRules, LastMatchingLineDecides) {
  const IgnoreRules rules = IgnoreRules::parse("*.log\n!keep.log\nbuild/\n#x\n\n");
  EXPECT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules.match("a/x.log", false), IgnoreRules::Match::Ignore);
  EXPECT_EQ(rules.match("a/keep.log", false), IgnoreRules::Match::Include);
  EXPECT_EQ(rules.match("x/build", false), IgnoreRules::Match::None);
  EXPECT_EQ(rules.match("x/build", true), IgnoreRules::Match::Ignore);
  EXPECT_EQ(rules.match("x/other", true), IgnoreRules::Match::None);
}

// ---------------------------------------------------------------------------
// Where rules come from, and which wins

TEST_F(WalkTest, RuleSourcesAndTheirOrderMatchGit) {
  init_repo(root_);
  write(home_ / ".gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
  write(home_ / "global-ignore", "*.g\n*.x\n/anchored-g\n");
  write(root_ / ".git/info/exclude", "*.e\n!*.x\n");
  write(root_ / ".gitignore", "!keep.e\n*.i\n");
  write(root_ / "sub/.gitignore", "!*.i\n");
  for (const char* f : {"a.g", "a.x", "a.e", "keep.e", "a.i", "sub/b.i", "anchored-g", "sub/anchored-g", "plain"}) {
    write(root_ / f, "x");
  }
  EXPECT_EQ(global_excludes_path(), (home_ / "global-ignore").string());
  const std::vector<std::string> ours = files_of(root_);
  EXPECT_EQ(ours, git_files(root_));
  EXPECT_THAT(ours, UnorderedElementsAreArray({".gitignore", "a.x", "keep.e", "plain", "sub/.gitignore",
                                               "sub/anchored-g", "sub/b.i"}));
  // From a subfolder, the files of the folders above it up to the top apply.
  EXPECT_EQ(files_of(root_ / "sub"), git_files(root_ / "sub"));
  EXPECT_THAT(files_of(root_ / "sub"), UnorderedElementsAreArray({".gitignore", "anchored-g", "b.i"}));
}

TEST_F(WalkTest, GlobalFileDefaultsToXdgIgnore) {
  init_repo(root_);
  write(xdg_ / "git/ignore", "*.xdg\n");
  write(root_ / "a.xdg", "x");
  write(root_ / "b.txt", "x");
  EXPECT_EQ(global_excludes_path(), (xdg_ / "git/ignore").string());
  EXPECT_EQ(files_of(root_), git_files(root_));
  EXPECT_THAT(files_of(root_), ElementsAre("b.txt"));

  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(global_excludes_path(), (home_ / ".config/git/ignore").string());
  // An empty core.excludesFile turns the global file off.
  write(home_ / ".gitconfig", "[core]\n\texcludesFile =\n");
  EXPECT_EQ(global_excludes_path(), std::nullopt);
}

TEST_F(WalkTest, LaterConfigFileWins) {
  write(xdg_ / "git/config", "[core]\n\texcludesFile = /from/xdg\n");
  EXPECT_EQ(global_excludes_path(), "/from/xdg");
  write(home_ / ".gitconfig", "[core]\n\texcludesFile = /from/home\n");
  EXPECT_EQ(global_excludes_path(), "/from/home");
  const RunResult r = run({"git", "-C", tmp_.path().string(), "config", "--path", "--get", "core.excludesFile"});
  EXPECT_EQ(r.out, "/from/home\n");
}

TEST_F(WalkTest, ConfigReaderAgreesWithGit) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::string home = home_.string();
  const std::vector<Case> cases = {
      {"[core]\n\texcludesFile = /a/b\n", "/a/b"},
      {"[Core]\n\tEXCLUDESFILE=/a/c ; comment\n", "/a/c"},
      {"[core]\n\texcludesfile = \"/a/with space\" # c\n", "/a/with space"},
      {"[core]\n\texcludesfile = /a/one\n\texcludesfile = /a/two\n", "/a/two"},
      {"[core \"sub\"]\n\texcludesfile = /no\n", std::nullopt},
      {"[core.sub]\n\texcludesfile = /no\n", std::nullopt},
      {"[core]excludesfile=/a/inline\n", "/a/inline"},
      {"[core]\n\texcludesfile = /a/tab\\there\n", "/a/tab\there"},
      {"[core]\n\texcludesfile = /a/cont\\\ninued\n", "/a/continued"},
      {"[core]\n\texcludesfile = ~/rel\n", home + "/rel"},
      {"[core]\r\n\texcludesfile = /a/crlf\r\n", "/a/crlf"},
      {"[other]\n\texcludesfile = /no\n[core]\n\tbare\n\texcludesfile = /a/after-bool\n", "/a/after-bool"},
      {"# c\n; c\n[core] # c\n  excludesfile = /a/x   \n", "/a/x"},
      {"[core]\n\texcludesfile = /a/\"quoted\"part\n", "/a/quotedpart"},
      {"[core]\n\texcludesfile = a  b\n", "a  b"},
      {"[core]\n\texcludesfile = \"  padded  \"\n", "  padded  "},
      {"\xEF\xBB\xBF[core]\n\texcludesfile = /a/bom\n", "/a/bom"},
  };
  for (const Case& c : cases) {
    write(home_ / ".gitconfig", c.text);
    const RunResult r = run({"git", "-C", tmp_.path().string(), "config", "--path", "--get", "core.excludesFile"});
    std::optional<std::string> from_git;
    if (r.status == 0 && r.out.ends_with('\n')) from_git = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(from_git, c.want) << "git disagrees with the table: " << c.text;
    std::optional<std::string> ours = config_excludes_file(c.text);
    if (ours && ours->starts_with("~/")) ours = home + ours->substr(1);
    EXPECT_EQ(ours, c.want) << c.text;
  }
  // Errors: git refuses these files; we keep what came before the error.
  EXPECT_EQ(config_excludes_file("[core]\n\texcludesfile\n"), std::nullopt);
  EXPECT_EQ(config_excludes_file("[core]\n\texcludesfile = /a\n\texcludesfile = \"open\n"), "/a");
  EXPECT_EQ(config_excludes_file("[core]\n\texcludesfile = /a\\q\n"), std::nullopt);
  EXPECT_EQ(config_excludes_file("[core\n\texcludesfile = /a\n"), std::nullopt);
}

TEST_F(WalkTest, IgnoreFilesBeatGitignoreFilesNearestFirst) {
  init_repo(root_);
  write(root_ / ".ignore", "a.txt\n!b.txt\nd.txt\n");
  write(root_ / ".gitignore", "c.txt\n");
  write(root_ / "sub/.gitignore", "!a.txt\nb.txt\n");
  write(root_ / "sub/.ignore", "!c.txt\n!d.txt\n");
  for (const char* f : {"sub/a.txt", "sub/b.txt", "sub/c.txt", "sub/d.txt", "c.txt", "d.txt"}) write(root_ / f, "x");
  Options options = git_like();
  EXPECT_THAT(files_of(root_, options),
              UnorderedElementsAreArray({".gitignore", ".ignore", "sub/.gitignore", "sub/.ignore", "sub/b.txt",
                                         "sub/c.txt", "sub/d.txt"}));
  options.read_ignore_files = false;
  EXPECT_EQ(files_of(root_, options), git_files(root_));
}

TEST_F(WalkTest, GitignoreAboveTheRepositoryTopDoesNotApply) {
  const fs::path repo = root_ / "repo";
  init_repo(repo);
  write(root_ / ".gitignore", "*.md\n");
  write(root_ / ".ignore", "*.secret\n");
  for (const char* f : {"a.md", "b.secret", "c.txt", "sub/d.md"}) write(repo / f, "x");
  EXPECT_THAT(files_of(repo), UnorderedElementsAreArray({"a.md", "c.txt", "sub/d.md"}));
  EXPECT_THAT(git_files(repo), UnorderedElementsAreArray({"a.md", "b.secret", "c.txt", "sub/d.md"}));
}

TEST_F(WalkTest, OutsideRepositoriesEveryAncestorApplies) {
  const fs::path project = root_ / "proj";
  write(root_ / ".gitignore", "*.md\n/proj/top.txt\n");
  write(home_ / ".gitconfig", "[core]\n\texcludesFile = ~/global\n");
  write(home_ / "global", "*.g\n/anchored\n");
  for (const char* f : {"a.md", "top.txt", "x/top.txt", "c.txt", "d.g", "anchored", "x/anchored"}) {
    write(project / f, "x");
  }
  const std::vector<std::string> ours = files_of(project);
  EXPECT_THAT(ours, UnorderedElementsAreArray({"c.txt", "x/top.txt", "x/anchored"}));
  // git agrees when told that the folder above is the top of a work tree.
  const fs::path git_dir = tmp_ / "elsewhere.git";
  ASSERT_EQ(run({"git", "init", "-q", "--bare", git_dir.string()}).status, 0);
  const std::vector<std::string> outside = git_files(
      project, {"--git-dir=" + git_dir.string(), "--work-tree=" + root_.string()});
  // git anchors the global file at the work tree's top; we anchor it at the
  // root of the walk, so only "anchored" differs.
  EXPECT_THAT(outside, ElementsAre("anchored", "c.txt", "x/anchored", "x/top.txt"));

  Options options = git_like();
  options.git_rules_need_repository = true;
  EXPECT_THAT(files_of(project, options),
              UnorderedElementsAreArray({"a.md", "top.txt", "x/top.txt", "c.txt", "d.g", "anchored", "x/anchored"}));
  options = git_like();
  options.parent_ignore_files = false;
  EXPECT_THAT(files_of(project, options), UnorderedElementsAreArray({"a.md", "top.txt", "x/top.txt", "c.txt",
                                                                     "x/anchored"}));
}

TEST_F(WalkTest, NestedRepositoryStartsItsOwnScope) {
  init_repo(root_);
  write(root_ / ".gitignore", "*.log\n");
  write(root_ / ".ignore", "*.secret\n");
  write(root_ / ".git/info/exclude", "*.ex\n");
  const fs::path inner = root_ / "inner";
  init_repo(inner);
  write(inner / ".gitignore", "*.tmp\n");
  for (const char* f : {"a.log", "b.ex", "inner/c.log", "inner/d.tmp", "inner/e.ex", "inner/f.txt", "inner/g.secret"}) {
    write(root_ / f, "x");
  }
  Options options = git_like();
  options.read_ignore_files = false;
  const std::vector<std::string> ours = files_of(root_, options);
  std::vector<std::string> outer_part;
  std::vector<std::string> inner_part;
  for (const std::string& f : ours) (f.starts_with("inner/") ? inner_part : outer_part).push_back(f);
  std::vector<std::string> from_git_outer;
  for (const std::string& f : git_files(root_)) {
    if (f != "inner/") from_git_outer.push_back(f);
  }
  EXPECT_EQ(outer_part, from_git_outer);
  std::vector<std::string> from_git_inner;
  for (const std::string& f : git_files(inner)) from_git_inner.push_back("inner/" + f);
  EXPECT_EQ(inner_part, from_git_inner);
  EXPECT_THAT(inner_part, ElementsAre("inner/.gitignore", "inner/c.log", "inner/e.ex", "inner/f.txt",
                                      "inner/g.secret"));
  // .ignore files are ours and cross repository boundaries.
  EXPECT_THAT(files_of(inner), ::testing::Not(::testing::Contains("g.secret")));
}

TEST_F(WalkTest, WorktreeReadsTheCommonExcludeFile) {
  const fs::path main = root_ / "main";
  init_repo(main);
  git(main, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "init"});
  git(main, {"worktree", "add", "-q", (root_ / "wt").string()});
  write(main / ".git/info/exclude", "*.ex\n");
  write(root_ / "wt/a.ex", "x");
  write(root_ / "wt/b.txt", "x");
  ASSERT_TRUE(fs::is_regular_file(root_ / "wt/.git"));
  EXPECT_EQ(files_of(root_ / "wt"), git_files(root_ / "wt"));
  EXPECT_THAT(files_of(root_ / "wt"), ElementsAre("b.txt"));
}

TEST_F(WalkTest, RootInsideAnIgnoredFolderYieldsOnlyTheRoot) {
  init_repo(root_);
  write(root_ / ".gitignore", "build/\n");
  write(root_ / "build/sub/x", "x");
  write(root_ / "build/y", "x");
  for (const fs::path& start : {root_ / "build", root_ / "build/sub"}) {
    const Collected c = collect(start, git_like());
    EXPECT_THAT(c.files, IsEmpty());
    EXPECT_EQ(git_files(start), c.files);
    EXPECT_EQ(c.stats.visited, 1u);
  }
}

TEST_F(WalkTest, KnowledgeStyleOptionsUseExcludesOnlyInsideRepositories) {
  Options options;
  options.read_gitignore_files = false;
  options.git_rules_need_repository = true;
  write(xdg_ / "git/ignore", "*.g\n");
  const fs::path plain = root_ / "plain";
  const fs::path repo = root_ / "repo";
  init_repo(repo);
  write(repo / ".git/info/exclude", "*.e\n");
  for (const fs::path& dir : {plain, repo}) {
    write(dir / ".gitignore", "*.x\n");
    write(dir / ".ignore", "*.i\n");
    for (const char* f : {"a.g", "a.x", "a.i", "a.e"}) write(dir / f, "x");
  }
  EXPECT_THAT(files_of(plain, options), ElementsAre("a.e", "a.g", "a.x"));
  EXPECT_THAT(files_of(repo, options), ElementsAre("a.x"));
  // A repository met during the walk switches them on below it.
  EXPECT_THAT(files_of(root_, options), ElementsAre("plain/a.e", "plain/a.g", "plain/a.x", "repo/a.x"));
}

// ---------------------------------------------------------------------------
// The walk itself

TEST_F(WalkTest, HiddenEntriesAreSkippedWithEverythingBelow) {
  write(root_ / ".hidden/x", "x");
  write(root_ / ".file", "x");
  write(root_ / "visible", "x");
  write(root_ / "ignored", "x");
  write(root_ / ".gitignore", "ignored\n");  // still read while hidden
  Options options;
  EXPECT_THAT(files_of(root_, options), ElementsAre("visible"));
  options.skip_hidden = false;
  EXPECT_THAT(files_of(root_, options), ElementsAre(".file", ".gitignore", ".hidden/x", "visible"));
}

TEST_F(WalkTest, SymbolicLinksAreNeverFollowed) {
  init_repo(root_);
  write(root_ / "dir/file", "x");
  fs::create_directory_symlink("..", root_ / "dir/loop");
  fs::create_directory_symlink("dir", root_ / "dl");
  fs::create_symlink("dir/file", root_ / "fl");
  fs::create_symlink("dir/file", root_ / "fl2");
  write(root_ / ".gitignore", "dl/\nfl2\n");  // "dl/" does not match a link
  const Collected c = collect(root_, git_like());
  EXPECT_THAT(c.files, ElementsAre(".gitignore", "dir/file", "dir/loop", "dl", "fl"));
  EXPECT_EQ(c.files, git_files(root_));
  for (const Entry& e : c.entries) {
    if (e.relative == "dl" || e.relative == "dir/loop" || e.relative == "fl") {
      EXPECT_EQ(e.type, FileType::Symlink) << e.relative;
    }
  }
  Options options = git_like();
  options.yield_symlinks = false;
  EXPECT_THAT(files_of(root_, options), ElementsAre(".gitignore", "dir/file"));
}

TEST_F(WalkTest, SortedSiblingsComeInByteOrder) {
  for (const char* f : {"b", "a/x", "a/B", "a.b", "a-b", "B", "\xC3\xA4"}) write(root_ / f, "x");
  Options options;
  options.sorted = true;
  std::vector<std::string> order;
  walk(root_.string(), options, [&](const Entry& e) {
    order.emplace_back(e.relative);
    return Action::Continue;
  });
  EXPECT_THAT(order, ElementsAre("", "B", "a", "a/B", "a/x", "a-b", "a.b", "b", "\xC3\xA4"));
}

TEST_F(WalkTest, PrunedNamesAreNeitherReportedNorEntered) {
  for (const char* f : {"node_modules/x.md", "Build/y.md", "build/z.md", "target", "src/build/w.md", "src/a.md"}) {
    write(root_ / f, "x");
  }
  Options options;
  options.prune = [](std::string_view name, FileType) {
    return name == "node_modules" || name == "build" || name == "target";
  };
  const Collected c = collect(root_, options);
  EXPECT_THAT(c.files, ElementsAre("Build/y.md", "src/a.md"));
  EXPECT_EQ(c.stats.visited, 5u);  // root, Build, Build/y.md, src, src/a.md
}

TEST_F(WalkTest, DepthLimitAndVisitorControl) {
  for (const char* f : {"a/b/c/d", "a/x", "e/f", "g"}) write(root_ / f, "x");
  Options options;
  options.sorted = true;
  options.max_depth = 2;
  std::vector<std::string> seen;
  walk(root_.string(), options, [&](const Entry& e) {
    seen.emplace_back(e.relative);
    return Action::Continue;
  });
  EXPECT_THAT(seen, ElementsAre("", "a", "a/b", "a/x", "e", "e/f", "g"));

  options.max_depth = std::numeric_limits<std::size_t>::max();
  seen.clear();
  Stats stats = walk(root_.string(), options, [&](const Entry& e) {
    seen.emplace_back(e.relative);
    return e.relative == "a" ? Action::SkipChildren : Action::Continue;
  });
  EXPECT_THAT(seen, ElementsAre("", "a", "e", "e/f", "g"));
  EXPECT_FALSE(stats.stopped);

  seen.clear();
  stats = walk(root_.string(), options, [&](const Entry& e) {
    seen.emplace_back(e.relative);
    return e.relative == "a/b" ? Action::Stop : Action::Continue;
  });
  EXPECT_THAT(seen, ElementsAre("", "a", "a/b"));
  EXPECT_TRUE(stats.stopped);
  EXPECT_EQ(stats.visited, 3u);
}

TEST_F(WalkTest, EntriesCarryPathsFromTheRootAsGiven) {
  write(root_ / "d/f", "x");
  std::vector<std::tuple<std::string, std::string, std::string, std::size_t>> seen;
  Options options;
  options.sorted = true;
  walk(root_.string() + "/", options, [&](const Entry& e) {
    seen.emplace_back(e.path, e.relative, e.name, e.depth);
    return Action::Continue;
  });
  const std::string r = root_.string();
  EXPECT_THAT(seen, ElementsAre(std::make_tuple(r, "", "work", 0u), std::make_tuple(r + "/d", "d", "d", 1u),
                                std::make_tuple(r + "/d/f", "d/f", "f", 2u)));
  // A root that is a file is reported alone.
  const Collected file = collect(root_ / "d/f", Options{});
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_EQ(file.entries[0].type, FileType::Regular);
  // The root may be reached through a link; links below it are not followed.
  fs::create_directory_symlink(root_, tmp_ / "link");
  fs::create_directory_symlink(root_ / "d", root_ / "d-link");
  const Collected linked = collect(tmp_ / "link", Options{});
  EXPECT_THAT(linked.files, ElementsAre("d-link", "d/f"));
  ASSERT_FALSE(linked.entries.empty());
  EXPECT_EQ(linked.entries[0].type, FileType::Directory);
}

TEST_F(WalkTest, MissingRootIsReportedAsAnError) {
  const Collected c = collect(root_ / "missing", Options{});
  EXPECT_EQ(c.stats.visited, 0u);
  EXPECT_EQ(c.stats.errors, 1u);
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.errors[0].code, ENOENT);
  EXPECT_THAT(c.errors[0].message, ::testing::HasSubstr("missing"));
}

TEST_F(WalkTest, SymlinkedIgnoreFileIsNotRead) {
  init_repo(root_);
  write(root_ / "real", "a.txt\n");
  fs::create_symlink("real", root_ / ".gitignore");
  write(root_ / "a.txt", "x");
  const Collected c = collect(root_, git_like());
  EXPECT_EQ(c.files, git_files(root_));
  EXPECT_THAT(c.files, ::testing::Contains("a.txt"));
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.errors[0].relative, ".gitignore");
  EXPECT_EQ(c.errors[0].code, ELOOP);
}

// Unreadable folders need an unprivileged process: the walk runs in a child
// that drops root rights when it has them, and reports what it saw.
TEST_F(WalkTest, UnreadableFolderIsReportedAndTheWalkGoesOn) {
  write(root_ / "locked/secret", "x");
  write(root_ / "open/file", "x");
  write(root_ / "z", "x");
  write(root_ / "sub/.gitignore", "file\n");
  for (const fs::path& p : {tmp_.path(), root_, root_ / "open", root_ / "sub"}) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  fs::permissions(root_ / "open/file", fs::perms::owner_read | fs::perms::others_read | fs::perms::group_read);
  fs::permissions(root_ / "z", fs::perms::owner_read | fs::perms::others_read | fs::perms::group_read);
  fs::permissions(root_ / "locked", fs::perms::none);
  fs::permissions(root_ / "sub/.gitignore", fs::perms::none);

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string out;
    Options options;
    options.sorted = true;
    walk(
        root_.string(), options,
        [&](const Entry& e) {
          out += "entry " + std::string(e.relative) + "\n";
          return Action::Continue;
        },
        [&](const Error& e) {
          out += "error " + e.relative + " " + std::to_string(e.code) + " " + e.message + "\n";
          return Action::Continue;
        });
    const ssize_t written = ::write(pipefd[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(pipefd[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::permissions(root_ / "locked", fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  const std::string locked_path = (root_ / "locked").string();
  const std::string gitignore_path = (root_ / "sub/.gitignore").string();
  EXPECT_EQ(out, "entry \nentry locked\nerror locked 13 cannot open folder " + locked_path +
                     ": Permission denied\nentry open\nentry open/file\nentry sub\nerror sub/.gitignore 13 cannot "
                     "read ignore file " +
                     gitignore_path + ": Permission denied\nentry z\n");
}

TEST_F(WalkTest, DeepTreesStayWithinTheDescriptorBudget) {
  write(root_ / ".gitignore", "*.x\n");
  fs::path dir = root_;
  for (int i = 0; i < 300; ++i) {
    // "e" comes after the deep "d" chain, so its parent's descriptor is
    // needed again on the way back.
    fs::create_directories(dir / "e");
    dir /= "d";
    write(dir / "f", "x");
  }
  write(dir / "z.x", "x");
  auto open_fds = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = open_fds();
  Options options;
  options.sorted = true;
  const Collected c = collect(root_, options);
  EXPECT_EQ(open_fds(), before);
  EXPECT_THAT(c.errors, IsEmpty());
  EXPECT_EQ(c.stats.visited, 901u);
  EXPECT_EQ(c.stats.ignored, 1u);
  EXPECT_EQ(c.files.size(), 300u);
  std::size_t deepest = 0;
  for (const Entry& e : c.entries) deepest = std::max(deepest, e.depth);
  EXPECT_EQ(deepest, 301u);
}

}  // namespace
}  // namespace vorn::walk
