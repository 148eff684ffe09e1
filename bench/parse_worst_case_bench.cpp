// The parse of task files built to hit its worst cases rather than typical
// ones, as a file no earlier parse saw (the memos would answer a repeat with
// a copy). Each should stay linear in the text's size: doubling the argument
// should about double the time.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "core/taskfile/parse.hpp"

namespace {

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto doc = vorn::parse::parse_uncached(text);
    if (!doc) state.SkipWithError(doc.error().display().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// One task line carrying N tag tokens that each end in "-->": every token asks
// whether a comment is glued to the word before it.
void BM_ParseLongTokenRun(benchmark::State& state) {
  std::string text = "---\nvorn-spec: 1\n---\n- [ ] x";
  for (std::int64_t i = 0; i < state.range(0); ++i) text += " #a-->";
  text += "\n";
  run(state, text);
}

// N column definitions and N level-2 headings, each naming a different one, with a
// task under each: column names are looked up once per heading and once per task.
void BM_ParseManyColumns(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::string text = "---\nvorn-spec: 1\ncolumns:\n";
  for (std::int64_t i = 0; i < n; ++i) text += fmt::format("  - {{id: c{0}, name: N{0}}}\n", i);
  text += "---\n";
  for (std::int64_t i = n; i-- > 0;) text += fmt::format("## N{}\n- [ ] t\n", i);
  run(state, text);
}

}  // namespace

BENCHMARK(BM_ParseLongTokenRun)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManyColumns)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
