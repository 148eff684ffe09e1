// The `snapshot` command of a 10,000-task project through the in-process
// dispatcher, as the front end calls it after every change: name lookup,
// decoding, the backend lock, discovery, parse and derive (with git evidence:
// the project is a repository with one commit), and the encoding of the
// result. Beside it the parts: the derive alone, and the encoding alone of the
// same snapshot. The encoding should stay under a tenth of the whole command.
// And board writes, `project_mutate`, on the same project: one task ticked and
// unticked in turn, and each write on another task.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/gen.hpp"
#include "desktop/allocator.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands/board.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/payload/board_snapshot.hpp"
#include "desktop/shell/state.hpp"
#include "tests/support/project_json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

class Project {
 public:
  // 10,000 tasks, or VORN_BENCH_TASKS of them (to look at smaller boards).
  static inline const std::size_t kTasks = [] {
    const char* given = std::getenv("VORN_BENCH_TASKS");
    const long n = given != nullptr ? std::strtol(given, nullptr, 10) : 0;
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{10000};
  }();

  Project() {
    fs::create_directories(root_);
    fs::create_directories(base_ / "home");
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base_ / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
    std::ofstream(root_ / "VORN.md", std::ios::binary) << bench::generate_task_file(kTasks);
    run(fmt::format("cd '{}' && git init -q && git add -A && git commit -qm init", root_.string()));

    registry_.emplace<desktop::AppState>(desktop::default_project_backend(), std::nullopt, std::nullopt);
    registry_.freeze();
    env_ = desktop::CommandEnv::from_registry(registry_, desktop::AppLink());
    auto opened = desktop::ops::DesktopOps(state()).open_project(root_.string());
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
      std::abort();
    }
    if (desktop::encode_snapshot(*opened) != project::to_json(*opened)) {
      std::fprintf(stderr, "the command layer's text differs from the board's own writer\n");
      std::abort();
    }
    if (opened->tasks.size() != kTasks) {
      std::fprintf(stderr, "expected %zu tasks, got %zu\n", kTasks, opened->tasks.size());
      std::abort();
    }
    for (const auto& task : opened->tasks) {
      if (task.id && !task.completed) open_ids_.push_back(*task.id);
    }
    if (open_ids_.empty()) {
      std::fprintf(stderr, "no open task to write\n");
      std::abort();
    }
  }

  // The open tasks of the project, for the write benchmarks.
  const std::vector<std::string>& open_ids() const { return open_ids_; }

  desktop::AppState& state() { return *registry_.get<desktop::AppState>(); }
  const desktop::CommandEnv& env() const { return env_; }

 private:
  // First, so the folder outlives the state that works in it.
  bench::TempDir base_;
  fs::path root_ = base_ / "project";
  shell::StateRegistry registry_;
  desktop::CommandEnv env_;
  std::vector<std::string> open_ids_;
};

Project& project() {
  static Project p;
  return p;
}

void BM_SnapshotCommand(benchmark::State& state) {
  Project& p = project();
  std::size_t bytes = 0;
  for (auto _ : state) {
    shell::Responder responder([&bytes](bool ok, std::string text) {
      if (!ok) std::abort();
      bytes = text.size();
    });
    desktop::commands().dispatch(p.env(), "snapshot", desktop::Payload::parse("{}"), responder);
    // Deliver the answer here, as the shell's loop would.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  state.counters["result_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotCommand)->Unit(benchmark::kMillisecond);

// One board write through the dispatcher, as the front end sends it: tick or
// untick a task of the project and get the fresh board back. Returns the size
// of the answer.
std::size_t mutate(const Project& p, const std::string& id, bool completed) {
  const std::string args =
      fmt::format(R"({{"intent":{{"type":"set_completed","id":"{}","completed":{}}}}})", id, completed ? "true" : "false");
  std::size_t bytes = 0;
  shell::Responder responder([&bytes](bool ok, std::string text) {
    if (!ok) {
      std::fprintf(stderr, "project_mutate failed: %s\n", text.c_str());
      std::abort();
    }
    bytes = text.size();
  });
  desktop::commands().dispatch(p.env(), "project_mutate", desktop::Payload::parse(args), responder);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return bytes;
}

// The same task ticked and unticked in turn: the file's text alternates
// between two versions, whose parses the whole-text memo keeps.
void BM_ProjectMutateCommand(benchmark::State& state) {
  Project& p = project();
  bool completed = true;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = mutate(p, p.open_ids().front(), completed);
    completed = !completed;
  }
  state.counters["result_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProjectMutateCommand)->Unit(benchmark::kMillisecond);

// A user's writes: each ticks (or, on the way back, unticks) another task, so
// every write makes a text no parse has seen. It should cost at most one and
// a half `snapshot` commands.
void BM_ProjectMutateFreshText(benchmark::State& state) {
  Project& p = project();
  static std::size_t next = 1;
  const auto& ids = p.open_ids();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t i = next++;
    bytes = mutate(p, ids[i % ids.size()], (i / ids.size()) % 2 == 0);
  }
  state.counters["result_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProjectMutateFreshText)->Unit(benchmark::kMillisecond);

void BM_SnapshotDeriveOnly(benchmark::State& state) {
  Project& p = project();
  desktop::ops::DesktopOps ops(p.state());
  for (auto _ : state) {
    auto snapshot = ops.snapshot();
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_SnapshotDeriveOnly)->Unit(benchmark::kMillisecond);

// The board's own writer on the same snapshot, for comparison.
void BM_SnapshotEncodeCoreWriter(benchmark::State& state) {
  Project& p = project();
  auto snapshot = desktop::ops::DesktopOps(p.state()).snapshot();
  if (!snapshot) std::abort();
  for (auto _ : state) {
    std::string text = project::to_json(*snapshot);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SnapshotEncodeCoreWriter)->Unit(benchmark::kMillisecond);

void BM_SnapshotEncodeOnly(benchmark::State& state) {
  Project& p = project();
  auto snapshot = desktop::ops::DesktopOps(p.state()).snapshot();
  if (!snapshot) std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = desktop::encode_snapshot(*snapshot);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SnapshotEncodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

// The heap settings the application makes at start-up, so that the figures
// are those of the app.
int main(int argc, char** argv) {
  vorn::desktop::tune_allocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
