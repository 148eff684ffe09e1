// Source discovery on a generated project: 20 task files of 500 tasks each in a
// git repository of 10,000 walk items (the root, 99 folders, 9,900 files, a
// tenth of the other files Markdown notes whose heads are read), exactly the
// traversal limit. Also the pieces one source costs: adoption parse, loose
// rewrite and the write-metadata check over a long history; and the adoption
// of large sources, preview and apply.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/gen.hpp"
#include "core/board/project.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class Tree {
 public:
  static constexpr int sources = 20;
  static constexpr int tasks_per_source = 500;

  Tree() {
    fs::create_directories(base_ / "home");
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base_ / "home/.config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    fs::create_directories(root_);
    const std::string init = fmt::format("git init -q '{}' >/dev/null 2>&1", root_.string());
    if (std::system(init.c_str()) != 0) std::abort();
    bench::generate_project_tree(root_, sources, tasks_per_source);
  }

  const fs::path& root() const { return root_; }
  const fs::path& base() const { return base_.path(); }

 private:
  bench::TempDir base_;
  fs::path root_ = base_ / "project";
};

const Tree& tree() {
  static Tree t;
  return t;
}

void BM_DiscoverProject(benchmark::State& state) {
  const Tree& t = tree();
  std::size_t sources = 0;
  std::size_t tasks = 0;
  std::size_t warnings = 0;
  for (auto _ : state) {
    auto found = project::discover_sources(t.root(), std::nullopt);
    if (!found) {
      state.SkipWithError(found.error().display().c_str());
      return;
    }
    sources = found->sources.size();
    tasks = 0;
    for (const project::Source& s : found->sources) tasks += s.task_count;
    warnings = found->warnings.size();
    benchmark::DoNotOptimize(found);
  }
  if (sources != Tree::sources || tasks != Tree::sources * Tree::tasks_per_source || warnings != 0) {
    state.SkipWithError("unexpected discovery result");
  }
  state.counters["sources"] = static_cast<double>(sources);
  state.counters["tasks"] = static_cast<double>(tasks);
}
BENCHMARK(BM_DiscoverProject)->Unit(benchmark::kMillisecond);

void BM_DiscoverPinned(benchmark::State& state) {
  const Tree& t = tree();
  const std::optional<std::string> pinned = "VORN.md";
  for (auto _ : state) {
    auto found = project::discover_sources(t.root() / "d00", pinned);
    if (!found || found->sources.size() != 1 || found->sources[0].status != project::SourceStatus::Managed) {
      state.SkipWithError("pinned discovery failed");
      return;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_DiscoverPinned)->Unit(benchmark::kMillisecond);

void BM_AdoptText(benchmark::State& state) {
  const std::string text = bench::generate_task_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto adopted = project::adopt_text(text);
    if (!adopted) {
      state.SkipWithError(adopted.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(adopted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AdoptText)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_Loosen(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < state.range(0); ++i) text += fmt::format("- item {}\n  * nested {}\n", i, i);
  for (auto _ : state) benchmark::DoNotOptimize(project::loosen(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Loosen)->Arg(5000)->Unit(benchmark::kMicrosecond);

// Preview and apply of an adoption, the file put back between rounds:
// 0, a managed file of 2,100 tasks with one task line added by hand (one
// line of the diff changes); 1, an unmanaged list of 2,100 task lines (every
// line changes, a diff table of 2,101 by 2,104 cells).
void BM_AdoptLargeSource(benchmark::State& state) {
  const bench::TempDir base;
  const fs::path dir = base / "adopt";
  std::string text;
  if (state.range(0) == 0) {
    text = "---\nvorn-spec: 1\n---\n";
    for (int i = 0; i < 2100; ++i) text += fmt::format("- [ ] task {} <!--t:t{:05}-->\n", i, i);
    text += "- [ ] added by hand\n";
  } else {
    for (int i = 0; i < 2100; ++i) text += fmt::format("- [ ] task {}\n", i);
  }
  project::ProjectBackend project = project::ProjectBackend::from_backend(
      desktop::DesktopBackend::with_clock(std::chrono::seconds(2), std::make_shared<desktop::SystemClock>()));
  fs::create_directories(dir);
  project.root = fs::canonical(dir);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir / ".vorn");
    write(dir / "VORN.md", text);
    state.ResumeTiming();
    auto preview = project.preview_adopt_with("VORN.md", false);
    if (!preview) {
      state.SkipWithError(preview.error().display().c_str());
      return;
    }
    auto board = project.apply_adopt_with("VORN.md", preview->base_hash, false);
    if (!board || board->tasks.size() < 2100) {
      state.SkipWithError(board ? "unexpected board" : board.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(board);
  }
}
BENCHMARK(BM_AdoptLargeSource)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A folder written to 20,000 times: its history blobs are checked for links
// but not counted against the limit.
void BM_CheckWriteMetadataLongHistory(benchmark::State& state) {
  const Tree& t = tree();
  const fs::path dir = t.base() / "history-project";
  const fs::path history = dir / ".vorn" / "history";
  if (!fs::exists(history)) {
    fs::create_directories(history);
    write(dir / "VORN.md", "");
    write(dir / ".vorn" / ".gitignore", "*\n");
    write(history / "index.jsonl", "");
    for (int i = 1; i <= 20000; ++i) write(history / fmt::format("v{:06}.snap", i), "x");
  }
  for (auto _ : state) {
    if (!project::check_write_metadata(dir / "VORN.md")) {
      state.SkipWithError("check failed");
      return;
    }
  }
}
BENCHMARK(BM_CheckWriteMetadataLongHistory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
