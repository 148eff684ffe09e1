// Board derive of a 10k-task file in a repository whose history touches the
// file in 2,000 commits: warm (evidence cache current: one rev-parse plus the
// projection) and cold (first full history scan), beside what it is built on:
// the parser alone, the projection alone, a rev-parse alone and a plain
// `git log -p` of the file; and the derive of a write that ticked one task.
// The parser and the projection use the same file without the repository,
// which is only built for the benchmarks that need it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/gen.hpp"
#include "core/board/board.hpp"
#include "core/taskfile/parse.hpp"
#include "core/taskfile/projection.hpp"
#include "platform/process.hpp"

namespace {

using namespace vorn;

constexpr std::size_t kTasks = 10000;
constexpr std::size_t kCommits = 2000;

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t cut = text.find('\n');
    const std::size_t take = cut == std::string_view::npos ? text.size() : cut + 1;
    lines.emplace_back(text.substr(0, take));
    text.remove_prefix(take);
  }
  return lines;
}

// A fast-import stream whose 2,000 commits grow VORN.md to `text`, a few lines
// per commit.
std::string history_stream(const std::string& text) {
  const std::vector<std::string> lines = split_lines(text);
  std::string stream;
  stream.reserve(text.size() * 4);
  std::string content;
  std::size_t taken = 0;
  for (std::size_t c = 1; c <= kCommits; ++c) {
    const std::size_t upto = lines.size() * c / kCommits;
    while (taken < upto) content += lines[taken++];
    fmt::format_to(std::back_inserter(stream),
                   "commit refs/heads/main\ncommitter Bench <bench@example.com> {} +0000\n"
                   "data <<EOM\ncommit {}\nEOM\n",
                   1700000000 + c, c);
    fmt::format_to(std::back_inserter(stream), "M 100644 inline VORN.md\ndata {}\n{}\n",
                   content.size(), content);
  }
  return stream;
}

// The generated task file in a private folder, parsed once. Without history
// the file is simply written (enough for the parser and the projection); with
// history the folder is a repository whose commits grow the file to its final
// content, built once with fast-import, and the file is its checkout.
struct Fixture {
  enum class History { None, Commits };

  bench::TempDir dir;  // first: outlives everything that points into it
  std::string text = bench::generate_task_file(kTasks);
  std::filesystem::path file = dir / "VORN.md";
  model::Document document;

  explicit Fixture(History history) {
    if (history == History::Commits) {
      bench::import_history(dir.path(), history_stream(text));
    } else {
      std::ofstream(file, std::ios::binary) << text;
    }
    document = bench::parse_or_abort(file);
  }
};

Fixture& file_fixture() {
  static Fixture f(Fixture::History::None);
  return f;
}

Fixture& fixture() {
  static Fixture f(Fixture::History::Commits);
  return f;
}

desktop::DesktopBackend new_backend() {
  auto b = desktop::DesktopBackend::with_clock(std::chrono::seconds(2),
                                               std::make_shared<desktop::SystemClock>());
  b.path = fixture().file;
  return b;
}

void check(benchmark::State& state, const error::Result<desktop::DesktopSnapshot>& s) {
  if (!s) {
    state.SkipWithError(s.error().display().c_str());
    return;
  }
  if (s->tasks.size() != kTasks || !s->tasks.front().evidence_availability.is_available()) {
    state.SkipWithError("unexpected snapshot");
  }
}

void BM_ParseInner(benchmark::State& state) {
  const std::string& text = file_fixture().text;
  for (auto _ : state) {
    auto doc = parse::parse_inner(text);
    if (!doc) state.SkipWithError(doc.error().display().c_str());
    benchmark::DoNotOptimize(doc);
  }
}

void BM_ProjectDocument(benchmark::State& state) {
  Fixture& f = file_fixture();
  for (auto _ : state) {
    auto rows = projection::project_document(f.file, f.document);
    if (!rows) state.SkipWithError(rows.error().display().c_str());
    benchmark::DoNotOptimize(rows);
  }
}

void BM_GitRevParse(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto head = desktop::resolve_head(f.dir.path());
    if (!head) state.SkipWithError(head.error().c_str());
    benchmark::DoNotOptimize(head);
  }
}

void BM_DeriveWarm(benchmark::State& state) {
  Fixture& f = fixture();
  const desktop::DesktopBackend backend = new_backend();
  check(state, backend.derive(f.document));  // fills the evidence cache
  for (auto _ : state) {
    auto s = backend.derive(f.document);
    check(state, s);
    benchmark::DoNotOptimize(s);
  }
}

void BM_GitLogPatch(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = bench::git(f.dir.path(), {"log", "-p", "--", "VORN.md"});
    bytes = out.out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["log_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_DeriveCold(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const desktop::DesktopBackend backend = new_backend();  // empty evidence cache
    auto s = backend.derive(f.document);
    check(state, s);
    benchmark::DoNotOptimize(s);
  }
}

// The board of the file after a write that ticks (or unticks) one task, each
// time another, as a write derives it: from the shared parse of the new text,
// with the file's earlier board (same day, HEAD and evidence) to take the
// unchanged tasks from. The parse itself is left out of the timing.
void BM_DeriveAfterOneEdit(benchmark::State& state) {
  Fixture& f = fixture();
  const desktop::DesktopBackend backend = new_backend();
  std::string text = f.text;
  const std::vector<std::size_t> boxes = vorn::bench::open_boxes(text);
  auto first = parse::parse_shared(text);
  if (!first || boxes.empty() || !backend.derive_shared(*first)) state.SkipWithError("no board to start from");
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    char& box = text[boxes[i++ % boxes.size()]];
    box = box == ' ' ? 'x' : ' ';
    auto document = parse::parse_shared(text);
    if (!document) state.SkipWithError(document.error().display().c_str());
    state.ResumeTiming();
    auto board = backend.derive_shared(*document);
    if (!board || (*board)->tasks.size() != kTasks) state.SkipWithError("unexpected board");
    benchmark::DoNotOptimize(board);
  }
}

}  // namespace

BENCHMARK(BM_DeriveAfterOneEdit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseInner)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitRevParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitLogPatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveCold)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
