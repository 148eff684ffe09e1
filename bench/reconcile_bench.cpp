// The reconciler on a 1,000-task file in a repository of 5,000 commits, built
// once with fast-import. The full run checks 200 evidence ranges (half of them
// on open tasks, which also start a diff); the structural run holds the same
// tasks without ranges, so it costs the four repository probes plus the
// in-memory checks. The plain log of the history is measured beside them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/gen.hpp"
#include "core/agents/reconcile.hpp"
#include "platform/process.hpp"

namespace {

using namespace vorn;

constexpr std::size_t kTasks = 1000;
constexpr std::size_t kCommits = 5000;

struct Fixture {
  bench::TempDir dir;                // the repository
  std::vector<std::string> commits;  // oldest first
  model::Document full;              // with evidence ranges
  model::Document structural;        // the same tasks without ranges

  Fixture() {
    // Each commit changes one of 50 files; every 100th reverts an earlier one
    // by message, as `git revert` words it.
    std::string stream;
    for (std::size_t c = 1; c <= kCommits; ++c) {
      std::string message = fmt::format("change {}\n\nBody of commit {}.\n", c, c);
      if (c % 100 == 0) message += fmt::format("\nThis reverts commit :{}.\n", c - 50);
      fmt::format_to(std::back_inserter(stream),
                     "commit refs/heads/main\nmark :{}\n"
                     "committer Bench <bench@example.com> {} +0000\ndata {}\n{}\n",
                     c, 1700000000 + c, message.size(), message);
      const std::string content = fmt::format("version {}\n", c);
      fmt::format_to(std::back_inserter(stream), "M 100644 inline src/f{}.txt\ndata {}\n{}\n", c % 50,
                     content.size(), content);
    }
    bench::import_history(dir.path(), std::move(stream));
    std::string list = bench::git(dir.path(), {"rev-list", "--reverse", "HEAD"}).out;
    for (std::size_t pos = 0; pos < list.size();) {
      std::size_t lf = list.find('\n', pos);
      commits.push_back(list.substr(pos, lf - pos));
      pos = lf + 1;
    }
    if (commits.size() != kCommits) std::abort();

    const std::string head = "---\nvorn-spec: 1\ncolumns:\n  - {id: todo, name: Todo}\n---\n\n## Todo\n";
    std::ofstream(dir / "other.md") << head << "- [ ] Target <!--t:t00001-->\n";
    std::string with_ranges = head;
    std::string without = head;
    for (std::size_t i = 0; i < kTasks; ++i) {
      const bool checked = i % 3 == 0;
      std::string line = fmt::format("- [{}] Task number {} #area{} <!--t:t{:05}-->", checked ? 'x' : ' ', i,
                                     i % 7, i);
      if (i % 10 == 9) line += fmt::format(" ⛔t{:05}", i - 5);
      if (i % 50 == 7) line += fmt::format(" →other.md#t{:05}", i % 100 == 7 ? 1 : 2);
      without += line + "\n";
      if (i % 5 == 0) {
        const std::size_t k = (i * 23) % (kCommits - 10) + 1;
        line += fmt::format(" 🔗{}..{}", commits[k], commits[k + 5]);
      }
      with_ranges += line + "\n";
    }
    full = bench::parse_or_abort(std::move(with_ranges));
    structural = bench::parse_or_abort(std::move(without));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const model::Document& document) {
  const reconcile::Reconciler reconciler{fixture().dir.path(), nullptr};
  std::size_t errors = 0;
  std::size_t warnings = 0;
  for (auto _ : state) {
    auto report = reconciler.reconcile(document, reconcile::ReconcileOptions{false});
    if (!report || !report->skipped.empty()) {
      state.SkipWithError("git check did not run");
      return;
    }
    errors = report->errors.size();
    warnings = report->warnings.size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["errors"] = static_cast<double>(errors);
  state.counters["warnings"] = static_cast<double>(warnings);
}

void BM_ReconcileFull(benchmark::State& state) { run(state, fixture().full); }
void BM_ReconcileStructural(benchmark::State& state) { run(state, fixture().structural); }

void BM_GitLogMessages(benchmark::State& state) {
  for (auto _ : state) {
    auto out = bench::git(fixture().dir.path(), {"log", "--format=%H%x00%B%x00%x1e"});
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_ReconcileFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReconcileStructural)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitLogMessages)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
