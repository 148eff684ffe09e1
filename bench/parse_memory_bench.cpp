// Memory the parse allocates on 2 MiB task files built to hit the Markdown
// parser's costly inline cases, beside plain prose of the same size, as for a
// file no earlier parse saw (the memos would answer a repeat with a copy, and
// keep what they keep, within their budgets). Every
// malloc, calloc, realloc and free of the program is counted (by usable size),
// so the figures are allocation peaks over the call, not process RSS.
//
// Counters: peak_MB (the highest the live total rose above its level before
// the call), left_MB (what was still allocated after it: should be 0) and
// x_plain (peak_MB over that of plain prose: should stay at most 2).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "core/taskfile/parse.hpp"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void counted(void* p) {
  if (!p) return;
  const long long now = live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
}

void released(void* p) {
  if (p) live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

extern "C" void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  counted(p);
  return p;
}
extern "C" void* calloc(std::size_t a, std::size_t b) {
  void* p = __libc_calloc(a, b);
  counted(p);
  return p;
}
extern "C" void* realloc(void* q, std::size_t n) {
  released(q);
  void* p = __libc_realloc(q, n);
  // A failed realloc leaves the old block in place.
  counted(p ? p : q);
  return p;
}
extern "C" void free(void* p) {
  released(p);
  __libc_free(p);
}

namespace {

constexpr std::size_t size = std::size_t{2} << 20;

std::string repeat_to_size(std::string_view unit, std::string head = {}) {
  while (head.size() < size) head += unit;
  return head;
}

struct Measured {
  double peak_mb = 0;
  double left_mb = 0;
};

// One parse of the body under a frontmatter, with the peak taken over it.
Measured measure(const std::string& body) {
  const std::string text = "---\nvorn-spec: 1\n---\n" + body;
  const long long before = live.load();
  peak.store(before);
  {
    auto doc = vorn::parse::parse_uncached(text);
    benchmark::DoNotOptimize(doc);
  }
  return Measured{static_cast<double>(peak.load() - before) / 1e6, static_cast<double>(live.load() - before) / 1e6};
}

const std::string& plain() {
  static const std::string text = repeat_to_size("the quick brown fox jumps over the lazy dog again and again\n");
  return text;
}

double plain_peak() {
  static const double mb = measure(plain()).peak_mb;
  return mb;
}

void run(benchmark::State& state, const std::string& body) {
  Measured m;
  for (auto _ : state) m = measure(body);
  state.counters["peak_MB"] = m.peak_mb;
  state.counters["left_MB"] = m.left_mb;
  state.counters["x_plain"] = m.peak_mb / plain_peak();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ParseMemoryPlainProse(benchmark::State& state) { run(state, plain()); }

void BM_ParseMemoryRunOfBrackets(benchmark::State& state) { run(state, std::string(size, '[')); }

void BM_ParseMemoryLinesOfBrackets(benchmark::State& state) {
  run(state, repeat_to_size(std::string(79, '[') + "\n"));
}

void BM_ParseMemoryBracketsInTasks(benchmark::State& state) {
  run(state, repeat_to_size("- [ ] " + std::string(73, '[') + "\n"));
}

void BM_ParseMemoryRunOfStars(benchmark::State& state) { run(state, "a" + std::string(size, '*')); }

void BM_ParseMemoryAlternatingStars(benchmark::State& state) { run(state, repeat_to_size("* ", "a")); }

void BM_ParseMemoryAlternatingBackticks(benchmark::State& state) { run(state, repeat_to_size("` ", "a")); }

void BM_ParseMemoryRunOfAngles(benchmark::State& state) { run(state, "a" + std::string(size, '<')); }

void BM_ParseMemoryEntities(benchmark::State& state) { run(state, repeat_to_size("&amp;")); }

void BM_ParseMemoryBackslashes(benchmark::State& state) { run(state, repeat_to_size("\\[")); }

}  // namespace

BENCHMARK(BM_ParseMemoryPlainProse)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseMemoryRunOfBrackets)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseMemoryLinesOfBrackets)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseMemoryBracketsInTasks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseMemoryRunOfStars)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseMemoryAlternatingStars)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseMemoryAlternatingBackticks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseMemoryRunOfAngles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseMemoryEntities)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseMemoryBackslashes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
