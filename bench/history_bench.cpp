// The line diff on large texts and a restore point of a large task file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bench/gen.hpp"
#include "core/taskfile/history.hpp"

namespace {

using vorn::history::diff_lines;

// `lines` lines on the left; the right changes every `every`-th line and
// inserts one line after every 3 * `every`-th, so the changes spread over the
// whole text and the common head and tail are short.
std::pair<std::string, std::string> scattered(std::size_t lines, std::size_t every) {
  std::string left;
  std::string right;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string line = fmt::format("- [ ] task number {} #tag{}\n", i, i % 7);
    left += line;
    right += i % every == every / 2 ? fmt::format("- [x] task number {} edited\n", i) : line;
    if (i % (3 * every) == every) right += fmt::format("- [ ] inserted after {}\n", i);
  }
  return {left, right};
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_DiffLinesScattered(benchmark::State& state) {
  const auto [left, right] = scattered(static_cast<std::size_t>(state.range(0)), 50);
  bool refused = false;
  std::size_t hunks = 0;
  for (auto _ : state) {
    auto result = diff_lines(left, right);
    refused = !result;
    if (result) hunks = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["hunks"] = static_cast<double>(hunks);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_DiffLinesScattered)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

// One changed line in the middle: the common head and tail are set aside.
void BM_DiffLinesOneChange(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  auto [left, right] = scattered(lines, lines + 1);
  for (auto _ : state) {
    auto result = diff_lines(left, right);
    if (!result) state.SkipWithError(result.error().display().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_DiffLinesOneChange)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  const std::string text = vorn::bench::generate_task_file(static_cast<std::size_t>(state.range(0)));
  const auto dir = vorn::bench::TempDir::try_create();
  if (!dir) {
    state.SkipWithError(dir.error().c_str());
    return;
  }
  const std::filesystem::path file = *dir / "VORN.md";
  {
    FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  const vorn::history::History history{vorn::history::history_dir(file)};
  for (auto _ : state) {
    auto entry = vorn::history::snapshot(history, file, "board-edit");
    if (!entry || !*entry) state.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(entry);
  }
  state.counters["file_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Snapshot)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A restore point of a small file in a folder whose index already holds
// 5,000 lines. Arg 0: this process's writes one after another (each follows
// from the last); arg 1: another writer's line lands before each, so each
// reads the whole index again, as every restore point used to.
void BM_SnapshotLongHistory(benchmark::State& state) {
  const auto dir = vorn::bench::TempDir::try_create();
  if (!dir) {
    state.SkipWithError(dir.error().c_str());
    return;
  }
  const std::filesystem::path file = *dir / "VORN.md";
  const std::string text = vorn::bench::generate_task_file(100);
  const vorn::history::History history{vorn::history::history_dir(file)};
  std::filesystem::create_directories(history.dir);
  auto line = [](std::uint64_t version) {
    return fmt::format(R"({{"version":{},"at":"2026-01-01T00:00:00+00:00","file":"VORN.md","op":"board-edit",)"
                       R"("bytes":100,"blob":"{}"}})"
                       "\n",
                       version, vorn::history::blob_name(version));
  };
  {
    std::string index;
    for (std::uint64_t v = 1; v <= 5000; ++v) index += line(v);
    FILE* out = std::fopen(history.index_path().c_str(), "wb");
    std::fwrite(index.data(), 1, index.size(), out);
    std::fclose(out);
    out = std::fopen(file.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  const bool others = state.range(0) == 1;
  std::uint64_t next = 1'000'000;
  for (auto _ : state) {
    if (others) {
      state.PauseTiming();
      FILE* out = std::fopen(history.index_path().c_str(), "ab");
      const std::string other = line(next);
      next += 2;  // the restore point takes the number after it
      std::fwrite(other.data(), 1, other.size(), out);
      std::fclose(out);
      state.ResumeTiming();
    }
    auto entry = vorn::history::snapshot(history, file, "board-edit");
    if (!entry || !*entry) state.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_SnapshotLongHistory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
