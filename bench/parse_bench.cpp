// The parse of generated task files beside the cmark-gfm parse it relies on:
// whole (a text no parse saw) and after one edit (through the memos, and as
// a write parses its edit).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "bench/gen.hpp"
#include "core/taskfile/parse.hpp"
#include "platform/markdown.hpp"

namespace {

const std::string& task_file(std::size_t tasks) {
  static std::map<std::size_t, std::string> cache;
  auto it = cache.find(tasks);
  if (it == cache.end()) it = cache.emplace(tasks, vorn::bench::generate_task_file(tasks)).first;
  return it->second;
}

// The whole parse of a text no earlier parse saw (the memos would answer a
// repeat with a copy).
void BM_ParseInner(benchmark::State& state) {
  const std::string& text = task_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto doc = vorn::parse::parse_uncached(text);
    if (!doc) state.SkipWithError(doc.error().display().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The floor: cmark-gfm with the task-list extension, parse and free, nothing else.
void BM_CmarkOnly(benchmark::State& state) {
  const std::string& text = task_file(static_cast<std::size_t>(state.range(0)));
  cmark_gfm_core_extensions_ensure_registered();
  cmark_syntax_extension* tasklist = cmark_find_syntax_extension("tasklist");
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    cmark_parser_attach_syntax_extension(parser, tasklist);
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node* root = cmark_parser_finish(parser);
    benchmark::DoNotOptimize(root);
    cmark_node_free(root);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Our adapter alone: cmark-gfm plus the event walk with byte offsets (task
// texts elided, as the parser runs it).
void BM_MarkdownScan(benchmark::State& state) {
  const std::string& text = task_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto events = vorn::markdown::scan(text);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The adapter with the whole text of every task line given to cmark-gfm.
void BM_MarkdownScanFull(benchmark::State& state) {
  const std::string& text = task_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto events = vorn::markdown::scan(text, 0, vorn::markdown::TaskText::Full);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A write's parse: the text differs from the last one in one task's box, so
// the whole-text memo has nothing for it (each iteration ticks or unticks
// another of 64 tasks).
void BM_ParseAfterOneEdit(benchmark::State& state) {
  std::string text = task_file(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::size_t> boxes = vorn::bench::open_boxes(text);
  if (boxes.empty()) state.SkipWithError("no open task");
  std::size_t i = 0;
  for (auto _ : state) {
    char& box = text[boxes[i++ % boxes.size()]];
    box = box == ' ' ? 'x' : ' ';
    // Shared, as a write's check and derive take it: no copy of the parse.
    auto doc = vorn::parse::parse_shared(text);
    if (!doc) state.SkipWithError(doc.error().display().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same edit as a write parses it: the writer knows the text it edited
// and the range it replaced, and the parse of the text before is kept, so the
// task lines the edit left alone take their tasks from that parse.
void BM_ParseEditedAfterOneEdit(benchmark::State& state) {
  std::string text = task_file(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::size_t> boxes = vorn::bench::open_boxes(text);
  if (boxes.empty()) state.SkipWithError("no open task");
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto before = vorn::parse::parse_shared(text);  // kept by the last iteration's parse
    if (!before) state.SkipWithError(before.error().display().c_str());
    const std::size_t at = boxes[i++ % boxes.size()];
    text[at] = text[at] == ' ' ? 'x' : ' ';
    const vorn::parse::Replaced replaced{{at, at + 1}, 1};
    state.ResumeTiming();
    auto checked = vorn::parse::check_edited(**before, text, {&replaced, 1});
    if (!checked) state.SkipWithError(checked.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The Markdown pass alone after one edit, through a memo that saw the text
// before it: beside BM_MarkdownScan, what the memo leaves of cmark's work.
void BM_ScanMemoAfterOneEdit(benchmark::State& state) {
  std::string text = task_file(static_cast<std::size_t>(state.range(0)));
  const std::size_t blank = text.find("\n---\n") + 5;
  const std::vector<std::size_t> boxes = vorn::bench::open_boxes(text);
  if (boxes.empty()) state.SkipWithError("no open task");
  vorn::markdown::ScanMemo memo;
  if (!memo.scan(text, blank)) state.SkipWithError("the text does not scan");
  std::size_t i = 0;
  for (auto _ : state) {
    char& box = text[boxes[i++ % boxes.size()]];
    box = box == ' ' ? 'x' : ' ';
    auto events = memo.scan(text, blank);
    benchmark::DoNotOptimize(events);
  }
  state.counters["whole_scans"] = static_cast<double>(memo.counts().whole_scans);
}

}  // namespace

BENCHMARK(BM_ScanMemoAfterOneEdit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAfterOneEdit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseEditedAfterOneEdit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseInner)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CmarkOnly)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkdownScan)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkdownScanFull)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
