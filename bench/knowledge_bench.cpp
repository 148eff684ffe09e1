// The knowledge index over 2,000 Markdown files (this repository's own
// Markdown documents, then generated notes in Chinese and English): a cold
// scan into a fresh registry, an unchanged rescan, and a search, each beside
// ripgrep over the same files in the same run: `rg -l` with a pattern that
// matches nothing (so every file is read whole) for the scans, and `rg -c`
// with the searched term for the search. The rg rows are skipped when rg is
// not installed. Medians come from the repetitions; BM_SearchBesideRg takes
// searches and rg runs in turn and reports both medians and their ratio.
//
// BM_WriterWaitDuringFirstScan: the first scan of 2,000 notes of 200 KiB
// each while registry writes are made beside it every 50 ms, in turn a whole
// operation (a workspace created) and a transaction on a connection of the
// store, whose wait for the write lock is taken on its own. It reports the
// longest wait for the lock, the longest whole write and the writes that
// failed. With the argument 0 the scan runs alone, for its own time.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/gen.hpp"
#include "core/workspace/store.hpp"
#include "platform/process.hpp"

namespace {
namespace fs = std::filesystem;
using vorn::workspace::WorkspaceStore;

constexpr std::size_t kFiles = 2000;
constexpr std::string_view kChineseTerm = "任务";

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A paragraph of a generated note; about a third of the notes name the term.
std::string note(std::size_t i) {
  static const char* const zh[] = {"项目的进度与计划需要每周复盘。", "部署手册记录了发布的步骤和回滚方法。",
                                   "架构说明描述模块之间的依赖关系。", "这份资料整理了相关的研究和参考链接。"};
  static const char* const en[] = {"The board keeps tasks in plain Markdown files beside the code. ",
                                   "Sessions record what an agent did and what is left to do. ",
                                   "The reading library stores articles with their images. "};
  std::string out = fmt::format("# Note {}\n\n", i);
  for (std::size_t p = 0; p < 24; ++p) {
    out += zh[(i + p) % 4];
    out += en[(i * 7 + p) % 3];
    if (p == 5 && i % 3 == 0) out += fmt::format("第 {} 号任务已经完成。", i);
    out += "\n\n";
  }
  return out;
}

struct Fixture {
  vorn::bench::TempDir tmp;
  fs::path root = tmp / "project";
  std::string project_id;
  std::size_t copied = 0;

  Fixture() {
    // This repository's Markdown documents first.
    const fs::path repo = fs::path(__FILE__).parent_path().parent_path();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(repo, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && copied < kFiles; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_directory() && (name.starts_with(".") || name.starts_with("build") || name == "node_modules")) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || it->path().extension() != ".md" || it->file_size() > 524288) continue;
      const fs::path to = root / "repo" / fs::relative(it->path(), repo);
      fs::create_directories(to.parent_path());
      fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
      if (!ec) ++copied;
    }
    for (std::size_t i = copied; i < kFiles; ++i) write(root / fmt::format("notes/{:02}/{:04}.md", i % 40, i), note(i));
  }

  WorkspaceStore registry(std::string_view name) {
    WorkspaceStore store(tmp / name);
    auto w = store.create_workspace("bench", "");
    auto r = store.add_project(w->id, root.string());
    if (!r) std::abort();
    project_id = r->project.id;
    return store;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool have_rg() {
  auto r = vorn::process::run({"rg", "--version"}, {});
  return r && r->status.success();
}

void run_rg(benchmark::State& state, std::vector<std::string> argv) {
  if (!have_rg()) {
    state.SkipWithError("rg is not installed");
    return;
  }
  for (auto _ : state) {
    auto r = vorn::process::run(argv, {});
    benchmark::DoNotOptimize(r);
  }
}

void BM_ScanCold(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = fmt::format("cold-{}", n++);
    WorkspaceStore store = f.registry(name);
    state.ResumeTiming();
    auto report = store.knowledge_scan(f.project_id);
    if (!report || report->scanned != kFiles) state.SkipWithError("scan failed");
    state.PauseTiming();
    fs::remove_all(f.tmp / name);
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(kFiles);
  state.counters["repo_docs"] = static_cast<double>(f.copied);
}
BENCHMARK(BM_ScanCold)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_ScanUnchanged(benchmark::State& state) {
  Fixture& f = fixture();
  static WorkspaceStore store = f.registry("warm");
  static const std::string project = f.project_id;
  (void)store.knowledge_scan(project);
  for (auto _ : state) {
    auto report = store.knowledge_scan(project);
    if (!report || report->unchanged != kFiles) state.SkipWithError("rescan failed");
  }
}
BENCHMARK(BM_ScanUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RgListSameFiles(benchmark::State& state) {
  run_rg(state, {"rg", "-l", "--no-ignore", "--hidden", "-g", "*.md", "zq9xv7_no_such_text", fixture().root.string()});
}
BENCHMARK(BM_RgListSameFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

// The registry the search benchmarks share, scanned once.
struct SearchStore {
  WorkspaceStore store;
  std::string project;
  bool scanned = false;
};

SearchStore& search_store() {
  static SearchStore s = [] {
    Fixture& f = fixture();
    SearchStore out{f.registry("search"), "", false};
    out.project = f.project_id;
    out.scanned = out.store.knowledge_scan(out.project).has_value();
    return out;
  }();
  return s;
}

std::string search_term(const benchmark::State& state) {
  return state.range(0) == 0 ? std::string(kChineseTerm) : std::string("agent");
}

std::vector<std::string> rg_count_argv(const std::string& term) {
  return {"rg", "-c", "--no-ignore", "--hidden", "-g", "*.md", term, fixture().root.string()};
}

void BM_Search(benchmark::State& state) {
  SearchStore& s = search_store();
  if (!s.scanned) state.SkipWithError("scan failed");
  const std::string term = search_term(state);
  for (auto _ : state) {
    auto hits = s.store.knowledge_search(s.project, term);
    if (!hits || hits->empty()) state.SkipWithError("no hits");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(9)->ReportAggregatesOnly(true);

// The search target read directly: searches and rg -c runs taken in turn in
// short runs of each, so that both see the same load on the machine, and
// the medians of each with their ratio as counters (rg_p50_ms /
// search_p50_ms). The first search of each run, which follows rg's threads
// reading every file, is also reported on its own (search_after_rg_p50_ms
// and its ratio): a search in a process that did nothing else for a while
// pays for caches that someone else has filled.
void BM_SearchBesideRg(benchmark::State& state) {
  if (!have_rg()) {
    state.SkipWithError("rg is not installed");
    return;
  }
  SearchStore& s = search_store();
  if (!s.scanned) state.SkipWithError("scan failed");
  const std::string term = search_term(state);
  const auto argv = rg_count_argv(term);
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  constexpr int kRuns = 9;
  constexpr int kEach = 9;
  std::vector<double> ours;
  std::vector<double> after_rg;
  std::vector<double> rg;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      for (int i = 0; i < kEach; ++i) {
        const auto a = Clock::now();
        auto hits = s.store.knowledge_search(s.project, term);
        const double took = ms_since(a);
        ours.push_back(took);
        if (i == 0 && run > 0) after_rg.push_back(took);
        if (!hits || hits->empty()) state.SkipWithError("no hits");
      }
      for (int i = 0; i < kEach; ++i) {
        const auto b = Clock::now();
        auto r = vorn::process::run(argv, {});
        rg.push_back(ms_since(b));
        benchmark::DoNotOptimize(r);
      }
    }
  }
  const double ours_p50 = median(ours);
  const double after_rg_p50 = median(after_rg);
  const double rg_p50 = median(rg);
  state.counters["search_p50_ms"] = ours_p50;
  state.counters["rg_p50_ms"] = rg_p50;
  state.counters["ratio"] = rg_p50 / ours_p50;
  state.counters["search_after_rg_p50_ms"] = after_rg_p50;
  state.counters["ratio_after_rg"] = rg_p50 / after_rg_p50;
}
BENCHMARK(BM_SearchBesideRg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RgCountSameTerm(benchmark::State& state) { run_rg(state, rg_count_argv(search_term(state))); }
BENCHMARK(BM_RgCountSameTerm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(9)->ReportAggregatesOnly(true);

// 2,000 notes of 200 KiB, written once.
struct LargeNotes {
  vorn::bench::TempDir tmp;
  fs::path root = tmp / "project";
  LargeNotes() {
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::string text = note(i);
      while (text.size() < 200 * 1024) text += note(i * 31 + text.size());
      write(root / fmt::format("notes/{:02}/{:04}.md", i % 40, i), text);
    }
  }
};

void BM_WriterWaitDuringFirstScan(benchmark::State& state) {
  static LargeNotes notes;
  using Clock = std::chrono::steady_clock;
  double longest_wait_ms = 0;
  double longest_write_ms = 0;
  double scan_s = 0;
  double scan_cpu_s = 0;
  std::size_t writes = 0;
  std::size_t failed = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    const fs::path dir = notes.tmp / fmt::format("registry-{}", round++);
    WorkspaceStore store(dir);
    auto w = store.create_workspace("bench", "");
    if (!w) {
      state.SkipWithError("no workspace");
      return;
    }
    auto r = store.add_project(w->id, notes.root.string());
    if (!r) {
      state.SkipWithError("no project");
      return;
    }
    std::atomic<bool> done{false};
    bool scanned = false;
    const auto start = Clock::now();
    std::thread scan([&] {
      auto report = store.knowledge_scan(r->project.id);
      scanned = report && report->scanned == kFiles;
      timespec cpu{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      scan_cpu_s = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
      done.store(true);
    });
    auto ms_since = [](Clock::time_point from) {
      return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    };
    const bool beside = state.range(0) != 0;
    while (!beside && !done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (std::size_t i = 0; !done.load(); ++i) {
      const auto before = Clock::now();
      bool ok = false;
      if (i % 2 == 0) {
        ok = store.create_workspace(fmt::format("beside-{}", i), "").has_value();
        longest_write_ms = std::max(longest_write_ms, ms_since(before));
      } else if (auto db = store.open()) {
        const auto asked = Clock::now();
        const bool begun = db->exec("BEGIN IMMEDIATE").has_value();
        longest_wait_ms = std::max(longest_wait_ms, ms_since(asked));
        ok = begun && db->exec("UPDATE workspaces SET updated_at = updated_at + 1 WHERE name = 'bench'") &&
             db->exec("COMMIT");
      }
      ++writes;
      if (!ok) ++failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    scan.join();
    scan_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!scanned) state.SkipWithError("scan failed");
    fs::remove_all(dir);
  }
  state.counters["longest_wait_ms"] = longest_wait_ms;
  state.counters["longest_write_ms"] = longest_write_ms;
  state.counters["writes"] = static_cast<double>(writes);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["scan_s"] = scan_s;
  state.counters["scan_cpu_s"] = scan_cpu_s;
}
BENCHMARK(BM_WriterWaitDuringFirstScan)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
