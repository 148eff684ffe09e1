// The workspace registry as the workspaces view meets it: `workspace_list`
// over 500 registered projects in 20 workspaces (the store opens its file,
// reads every workspace with its members and their memberships, checks each
// folder on disk, and the result is encoded as the command answers it), and
// `environment_scan` of this repository's own tree, alone and with the
// registry write that records it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/gen.hpp"
#include "core/workspace/store.hpp"
#include "desktop/payload/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

constexpr int kProjects = 500;
constexpr int kWorkspaces = 20;

// 500 real folders, each in one workspace and every tenth in a second one,
// written in one transaction (registering them one call at a time would
// take the benchmark's setup most of a minute).
class Registry {
 public:
  Registry() : store_(dir_ / "store") {
    auto db = store_.open();
    if (!db) abort_with(db.error().display());
    auto tx = sqlite::Transaction::begin(*db);
    if (!tx) abort_with(tx.error().message);
    const std::int64_t now = workspace::now_ms();
    for (int w = 0; w < kWorkspaces; ++w) {
      exec(*db, fmt::format("INSERT INTO workspaces VALUES ('w{:011}', 'Workspace {}', '', {}, {})", w, w, now + w, now + w));
    }
    for (int p = 0; p < kProjects; ++p) {
      const fs::path folder = dir_ / "projects" / fmt::format("project-{:03}", p);
      fs::create_directories(folder);
      exec(*db, fmt::format("INSERT INTO projects VALUES ('p{:011}', '{}', '{}', 'project-{:03}', {}, {}, NULL)", p,
                            folder.string(), folder.string(), p, now + p, now + p));
      exec(*db, fmt::format("INSERT INTO workspace_projects VALUES ('w{:011}', 'p{:011}', {}, {})", p % kWorkspaces, p,
                            p / kWorkspaces, now + p));
      if (p % 10 == 0) {
        exec(*db, fmt::format("INSERT INTO workspace_projects VALUES ('w{:011}', 'p{:011}', {}, {})",
                              (p + 1) % kWorkspaces, p, 1000 + p, now + kProjects + p));
      }
    }
    if (auto done = tx->commit(); !done) abort_with(done.error().message);
  }

  const workspace::WorkspaceStore& store() const { return store_; }

 private:
  static void abort_with(const std::string& message) {
    fmt::print(stderr, "registry fixture: {}\n", message);
    std::abort();
  }
  static void exec(sqlite::Connection& db, const std::string& sql) {
    if (auto ok = db.exec(sql); !ok) abort_with(ok.error().message);
  }

  bench::TempDir dir_;
  workspace::WorkspaceStore store_;
};

void BM_WorkspaceList(benchmark::State& state) {
  static const Registry registry;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto list = registry.store().list_workspaces();
    if (!list || list->size() != kWorkspaces) std::abort();
    const std::string answer = desktop::payload::encode_workspaces(*list);
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WorkspaceList)->Unit(benchmark::kMillisecond);

const fs::path kTree = VORN_SOURCE_DIR;

void BM_ScanEnvironmentOfThisTree(benchmark::State& state) {
  for (auto _ : state) {
    const profile::ObservedEnvironment env = profile::scan_environment(kTree);
    benchmark::DoNotOptimize(env.source_files.data());
  }
}
BENCHMARK(BM_ScanEnvironmentOfThisTree)->Unit(benchmark::kMicrosecond);

void BM_EnvironmentScanCommand(benchmark::State& state) {
  bench::TempDir dir;
  const workspace::WorkspaceStore store(dir / "store");
  auto w = store.create_workspace("W", "");
  auto p = w ? store.add_project(w->id, kTree.string()) : std::unexpected(w.error());
  if (!p) std::abort();
  for (auto _ : state) {
    // What the command does: find the folder, scan it, record the result.
    auto projects = store.list_projects();
    if (!projects) std::abort();
    const profile::ObservedEnvironment env = profile::scan_environment(projects->front().root_path);
    auto recorded = store.record_environment_scan(p->project.id, env);
    if (!recorded) std::abort();
    benchmark::DoNotOptimize(recorded->status.data());
  }
}
BENCHMARK(BM_EnvironmentScanCommand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
