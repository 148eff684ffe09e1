// The minimal-edit writer on a large task file: one checkbox change, including the
// validation pass and the re-parse of the result.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench/gen.hpp"
#include "core/board/intent.hpp"
#include "core/taskfile/lock.hpp"
#include "core/taskfile/parse.hpp"
#include "core/taskfile/write.hpp"
#include "core/taskfile/write_file.hpp"

#include <filesystem>
#include <fstream>

namespace {

using namespace vorn;

model::Document parsed(std::size_t tasks) { return bench::parse_or_abort(bench::generate_task_file(tasks)); }

void BM_ApplySetChecked(benchmark::State& state) {
  const model::Document doc = parsed(static_cast<std::size_t>(state.range(0)));
  const std::size_t middle = doc.tasks.size() / 2;
  const std::vector<write::Change> changes = {
      write::change::SetChecked{middle, !doc.tasks[middle].checked}};
  for (auto _ : state) {
    auto out = write::apply_changes(doc, changes);
    if (!out) state.SkipWithError("apply_changes failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(doc.text.size()));
  state.counters["file_bytes"] = static_cast<double>(doc.text.size());
}
BENCHMARK(BM_ApplySetChecked)->Arg(10000)->Unit(benchmark::kMillisecond);

// The writer's own share: the edits and their validation without the re-parse.
void BM_EditsAndValidationOnly(benchmark::State& state) {
  const model::Document doc = parsed(static_cast<std::size_t>(state.range(0)));
  const std::size_t middle = doc.tasks.size() / 2;
  const write::Change change = write::change::SetChecked{middle, true};
  for (auto _ : state) {
    auto edits = write::edits_for_change(doc, change);
    if (!edits || !write::validate_edits(doc.text, *edits)) state.SkipWithError("edits failed");
    benchmark::DoNotOptimize(edits);
  }
}
BENCHMARK(BM_EditsAndValidationOnly)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Parsing alone, for comparison with the full write.
void BM_ParseOnly(benchmark::State& state) {
  const std::string text = bench::generate_task_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto doc = parse::parse_inner(text, std::nullopt);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ParseOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

// A whole locked write of one checkbox on disk: lock, parse_file, validate, apply,
// atomic replace (with its two flushes) and the re-read.
void BM_OptimisticLockWrite(benchmark::State& state) {
  const bench::TempDir dir;
  const auto path = dir / "VORN.md";
  {
    std::ofstream out(path, std::ios::binary);
    out << bench::generate_task_file(static_cast<std::size_t>(state.range(0)));
  }
  for (auto _ : state) {
    auto guard = lock::LockedWriter(path, std::chrono::seconds(2)).lock();
    auto doc = parse::parse_file(path);
    if (!guard || !doc) {
      state.SkipWithError("lock or parse failed");
      break;
    }
    const std::size_t middle = doc->tasks.size() / 2;
    auto written = write::OptimisticLock(*doc).write(
        {write::change::SetChecked{middle, !doc->tasks[middle].checked}});
    if (!written) state.SkipWithError(written.error().display().c_str());
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_OptimisticLockWrite)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The board's write cycle of one intent on disk, as a board write runs it:
// lock, read, changes, dry run, check, restore point (its blob, the history
// folder and the index flushed), the replace (the temporary file and the
// folder flushed) and the read back; no board is derived. Real time, as the
// flushes wait on the disk; compare the CPU time for what is the program's own.
void BM_BoardWriteCycle(benchmark::State& state) {
  const bench::TempDir dir;
  const auto path = dir / "VORN.md";
  {
    std::ofstream out(path, std::ios::binary);
    out << bench::generate_task_file(static_cast<std::size_t>(state.range(0)));
  }
  desktop::DesktopBackend backend =
      desktop::DesktopBackend::with_clock(std::chrono::seconds(2), std::make_shared<desktop::SystemClock>());
  backend.path = path;
  auto first = parse::parse_file(path);
  if (!first) {
    state.SkipWithError(first.error().display().c_str());
    return;
  }
  std::optional<std::string> id;
  for (const model::Task& task : first->tasks) {
    if (task.id && !task.checked) {
      id = task.id;
      break;
    }
  }
  if (!id) {
    state.SkipWithError("no open task");
    return;
  }
  bool checked = true;
  for (auto _ : state) {
    auto applied = backend.apply_intent(
        desktop::DesktopIntent{desktop::DesktopIntent::SetCompleted{*id, checked, std::nullopt, std::nullopt}});
    checked = !checked;
    if (!applied) {
      state.SkipWithError(applied.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(applied);
  }
}
BENCHMARK(BM_BoardWriteCycle)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
