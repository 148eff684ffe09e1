// The project snapshot the front end asks for after every change: discovery of
// 20 task sources of 500 tasks each in a tree of 10,000 walk items (the root,
// 99 folders, 9,900 files; a tenth of the other files Markdown notes whose heads
// are read), then the board of every source derived and merged. The tree is a
// git repository whose history holds one commit of everything, so every derive
// asks git for HEAD and the evidence of every task.
//
// Also measured: the snapshot with one source selected, the snapshot's JSON,
// the same tree outside git, and one intent through the project backend
// (source check, locked write with restore point, merged snapshot).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/gen.hpp"
#include "core/board/project.hpp"
#include "tests/support/project_json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;
using namespace std::chrono_literals;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

class Tree {
 public:
  static constexpr int sources = 20;
  static constexpr int tasks_per_source = 500;

  explicit Tree(bool committed) {
    fs::create_directories(base_ / "home");
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base_ / "home/.config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
    fs::create_directories(root_);
    bench::generate_project_tree(root_, sources, tasks_per_source);
    run(fmt::format("git init -q '{}' >/dev/null 2>&1", root_.string()));
    if (committed) {
      run(fmt::format("cd '{}' && git add -A && git commit -q -m tree >/dev/null 2>&1", root_.string()));
    }

    project_.backend = desktop::DesktopBackend::with_clock(2s, std::make_shared<desktop::SystemClock>());
    project_.root = root_;
  }

  const project::ProjectBackend& project() const { return project_; }

 private:
  // First, so the folder outlives the backend that works in it.
  bench::TempDir base_;
  fs::path root_ = base_ / "project";
  project::ProjectBackend project_;
};

const Tree& committed_tree() {
  static Tree t(true);
  return t;
}

const Tree& uncommitted_tree() {
  static Tree t(false);
  return t;
}

void snapshot_loop(benchmark::State& state, const Tree& tree, const std::optional<std::string>& selected,
                   std::size_t expected_tasks) {
  std::size_t tasks = 0;
  for (auto _ : state) {
    auto snapshot = tree.project().snapshot(selected, {});
    if (!snapshot) {
      state.SkipWithError(snapshot.error().display().c_str());
      return;
    }
    tasks = snapshot->tasks.size();
    benchmark::DoNotOptimize(snapshot);
  }
  if (tasks != expected_tasks) state.SkipWithError("unexpected task count");
  state.counters["tasks"] = static_cast<double>(tasks);
}

constexpr std::size_t kAllTasks = Tree::sources * Tree::tasks_per_source;

// Discovery and the merged board of all 20 sources, in a git repository.
void BM_ProjectSnapshotMerged(benchmark::State& state) {
  snapshot_loop(state, committed_tree(), std::nullopt, kAllTasks);
}
BENCHMARK(BM_ProjectSnapshotMerged)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Discovery and the board of one selected source.
void BM_ProjectSnapshotSelected(benchmark::State& state) {
  snapshot_loop(state, committed_tree(), "d00/VORN.md", Tree::tasks_per_source);
}
BENCHMARK(BM_ProjectSnapshotSelected)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same with an evidence cache that keeps every source's history scan (the
// default keeps the 16 most recently used files, fewer than the 20 sources
// derived in turn, so each derive scans its file's history again).
void BM_ProjectSnapshotMergedLargeCache(benchmark::State& state) {
  const Tree& tree = committed_tree();
  project::ProjectBackend project = tree.project();
  project.backend.evidence_cache = std::make_shared<desktop::SharedEvidenceCache>(project::source_limit);
  std::size_t tasks = 0;
  for (auto _ : state) {
    auto snapshot = project.snapshot(std::nullopt, {});
    if (!snapshot) {
      state.SkipWithError(snapshot.error().display().c_str());
      return;
    }
    tasks = snapshot->tasks.size();
    benchmark::DoNotOptimize(snapshot);
  }
  if (tasks != kAllTasks) state.SkipWithError("unexpected task count");
}
BENCHMARK(BM_ProjectSnapshotMergedLargeCache)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The merged snapshot in a repository without commits (HEAD never resolves).
void BM_ProjectSnapshotMergedNoCommits(benchmark::State& state) {
  snapshot_loop(state, uncommitted_tree(), std::nullopt, kAllTasks);
}
BENCHMARK(BM_ProjectSnapshotMergedNoCommits)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The JSON the command layer returns for the merged snapshot.
void BM_ProjectSnapshotJson(benchmark::State& state) {
  auto snapshot = committed_tree().project().snapshot(std::nullopt, {});
  if (!snapshot) {
    state.SkipWithError(snapshot.error().display().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = project::to_json(*snapshot);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProjectSnapshotJson)->Unit(benchmark::kMillisecond);

// One board intent through the project: the source is checked (discovery and
// one derive), written under its lock with a restore point and derived, then
// the merged snapshot is built. The priority flips so every write changes text.
void BM_ProjectMutate(benchmark::State& state) {
  const Tree& tree = committed_tree();
  const std::optional<std::string> source = "d00/VORN.md";
  auto document = tree.project().managed_document(*source, true);
  if (!document || document->tasks.empty() || !document->tasks.front().id) {
    state.SkipWithError("no task to change");
    return;
  }
  const std::string id = *document->tasks.front().id;
  std::uint8_t priority = 1;
  for (auto _ : state) {
    priority = priority == 1 ? 2 : 1;
    auto snapshot = tree.project().mutate(
        source, desktop::DesktopIntent{desktop::DesktopIntent::SetPriority{id, priority, desktop::PriorityScope::Task}});
    if (!snapshot) {
      state.SkipWithError(snapshot.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_ProjectMutate)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
