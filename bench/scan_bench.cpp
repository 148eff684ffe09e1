// The repository scan beside `git grep --threads=1 -n -E` looking for the
// scan's own tags in the same tree (run as a child process, as a user would):
// once over this project's own source tree, once over a generated repository
// of 50,000 files made at start from a fixed seed (sources in every scanned
// language with tagged comments now and then, Markdown notes with loose
// checkboxes, some data files, an ignored build folder and a few large logs).
// The generated repository is committed, so git grep searches all of it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/gen.hpp"
#include "core/board/scan.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

constexpr std::uint64_t kSeed = 27;
constexpr int kTop = 50;
constexpr int kDirs = 20;
constexpr int kFiles = 50;  // 50 x 20 x 50 = 50,000 files
const char* const kTagPattern = "VORN|FIXME|HACK|XXX";

void write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Runs a command with its output counted in lines; -1 when it did not run.
long run_lines(const std::vector<std::string>& argv) {
  process::Options options;
  options.err = process::Sink::Discard;
  auto ran = process::run(argv, options);
  if (!ran || !ran->status.code()) return -1;
  return static_cast<long>(std::count(ran->out.begin(), ran->out.end(), '\n'));
}

// xorshift64*: the same tree for the same seed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

struct Language {
  const char* extension;
  const char* comment;
};
constexpr std::array<Language, 10> kLanguages{{{"rs", "//"},
                                               {"ts", "//"},
                                               {"py", "#"},
                                               {"go", "//"},
                                               {"cpp", "//"},
                                               {"java", "//"},
                                               {"sh", "#"},
                                               {"sql", "--"},
                                               {"c", "/*"},
                                               {"lua", "--"}}};
constexpr std::array<const char*, 12> kWords{"parser", "index", "cache", "retry", "token",  "buffer",
                                             "column", "board", "note",  "queue", "socket", "render"};

std::string source_file(Random& r, const Language& lang) {
  std::string out;
  const std::size_t lines = 20 + r.below(60);
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t kind = r.below(100);
    if (kind < 2) {
      static constexpr std::array<const char*, 5> kTags{"VORN", "FIXME", "HACK", "XXX", "vorn"};
      out += std::string(lang.comment) + " " + kTags[r.below(kTags.size())] + ": " + kWords[r.below(kWords.size())] +
             " " + kWords[r.below(kWords.size())] + " " + std::to_string(r.below(1000)) + "\n";
    } else if (kind < 12) {
      out += std::string(lang.comment) + " the " + kWords[r.below(kWords.size())] + " keeps its " +
             kWords[r.below(kWords.size())] + " warm\n";
    } else {
      out += "    let " + std::string(kWords[r.below(kWords.size())]) + "_" + std::to_string(i) + " = call(\"" +
             kWords[r.below(kWords.size())] + "\", " + std::to_string(r.below(100000)) + ");\n";
    }
  }
  return out;
}

std::string markdown_file(Random& r) {
  std::string out = "# Notes\n\n";
  const std::size_t lines = 10 + r.below(30);
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t kind = r.below(10);
    if (kind == 0) {
      out += std::string(r.below(2) == 0 ? "- [ ] " : "- [x] ") + kWords[r.below(kWords.size())] + " " +
             std::to_string(r.below(10000)) + "\n";
    } else {
      out += "Some prose about the " + std::string(kWords[r.below(kWords.size())]) + " and the " +
             kWords[r.below(kWords.size())] + ".\n";
    }
  }
  return out;
}

// The generated repository, made once per process.
class Generated {
 public:
  Generated() {
    fs::create_directories(base_ / "home");
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base_ / "home/.config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    Random r(kSeed);
    write_dirs(r);
    write(root_ / ".gitignore", "/build/\n*.tmp\n");
    fs::create_directories(root_ / "build");
    for (int i = 0; i < 200; ++i) write(root_ / "build" / ("gen-" + std::to_string(i) + ".c"), "// VORN: generated\n");
    write(root_ / "VORN.md", "---\nvorn-spec: 1\n---\n\n- [ ] parser cache 1 <!--t:aaaaaa-->\n");
    bench::git(root_, {"init", "-q", "-b", "main"});
    bench::git(root_, {"add", "-A"});
    bench::git(root_, {"-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-q", "-m", "tree"});
    target_ = bench::parse_or_abort(root_ / "VORN.md");
    // One untimed pass each: the first reads of fresh files also write their
    // access times, which neither side should pay in its timing.
    scan::scan(root_, root_ / "VORN.md", target_, {});
    run_lines({"git", "-C", root_.string(), "grep", "--threads=1", "-n", "-E", kTagPattern});
  }

  const fs::path& root() const { return root_; }
  const model::Document& target() const { return target_; }

 private:
  void write_dirs(Random& r) {
    for (int a = 0; a < kTop; ++a) {
      for (int b = 0; b < kDirs; ++b) {
        const fs::path dir = root_ / ("pkg-" + std::to_string(a)) / ("mod-" + std::to_string(b));
        fs::create_directories(dir);
        for (int c = 0; c < kFiles; ++c) {
          const std::size_t kind = r.below(100);
          const std::string stem = fmt::format("f{}", c);
          if (kind < 10) {
            write(dir / (stem + ".md"), markdown_file(r));
          } else if (kind < 15) {
            write(dir / (stem + ".json"), "{\"name\": \"" + std::string(kWords[r.below(kWords.size())]) + "\"}\n");
          } else if (kind == 15 && a == 0 && b < 3) {
            // A few logs over the scan's size limit.
            write(dir / (stem + ".log"), std::string(3u * 1024 * 1024, 'l'));
          } else {
            const Language& lang = kLanguages[r.below(kLanguages.size())];
            write(dir / (stem + "." + lang.extension), source_file(r, lang));
          }
        }
      }
    }
  }

  bench::TempDir base_;
  fs::path root_ = base_ / "repo";
  model::Document target_;
};

const Generated& generated() {
  static Generated g;
  return g;
}

// This project's tree (the folder above bench/).
fs::path own_root() { return fs::canonical(fs::path(__FILE__).parent_path().parent_path()); }

// A target outside the scanned tree, so nothing is left out for it.
const model::Document& empty_target() {
  static const model::Document doc = bench::parse_or_abort(std::string("---\nvorn-spec: 1\n---\n"));
  return doc;
}

// CPU time of the finished child processes so far, in milliseconds.
double children_cpu_ms() {
  struct rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// git grep's own CPU time per run (the machine may be busy: wall time alone
// says less), as the counter "git_cpu_ms".
void git_grep(benchmark::State& state, const fs::path& root) {
  long lines = 0;
  const double before = children_cpu_ms();
  for (auto _ : state) lines = run_lines({"git", "-C", root.string(), "grep", "--threads=1", "-n", "-E", kTagPattern});
  if (lines < 0) state.SkipWithError("git grep did not run");
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["git_cpu_ms"] = (children_cpu_ms() - before) / static_cast<double>(state.iterations());
}

void report(benchmark::State& state, const scan::ScanReport& r) {
  state.counters["files"] = static_cast<double>(r.stats.files_scanned);
  state.counters["skipped"] = static_cast<double>(r.stats.files_skipped);
  state.counters["findings"] = static_cast<double>(r.loose_checkboxes.size() + r.code_comments.size());
}

void BM_ScanGenerated(benchmark::State& state) {
  const Generated& g = generated();
  scan::ScanReport r;
  for (auto _ : state) r = scan::scan(g.root(), g.root() / "VORN.md", g.target(), {});
  report(state, r);
}

void BM_GitGrepGenerated(benchmark::State& state) { git_grep(state, generated().root()); }

void BM_ScanOwnTree(benchmark::State& state) {
  const fs::path root = own_root();
  scan::ScanReport r;
  for (auto _ : state) r = scan::scan(root, "/nonexistent/VORN.md", empty_target(), {});
  report(state, r);
}

void BM_GitGrepOwnTree(benchmark::State& state) { git_grep(state, own_root()); }

BENCHMARK(BM_ScanGenerated)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_GitGrepGenerated)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_ScanOwnTree)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_GitGrepOwnTree)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
