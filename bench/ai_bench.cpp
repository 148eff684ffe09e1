// The AI feed on a large file: one acknowledgement (lock, load, change, atomic
// replace with its flushes), and its parts on their own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/gen.hpp"
#include "core/agents/ai.hpp"

namespace {

using namespace vorn;

// A feed of `count` records as agents write them: titles, replies, changed
// files, every fifth record asking for a digest confirmation.
ai::AiFile make_feed(std::size_t count) {
  ai::AiFile file;
  file.sessions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ai::AiRecord r;
    // Source, workspace and state each cycle with their own period (3, 40 and 6), so record 7 gets
    // codex, project-07 and state 1.
    r.source = i % 3 == 0 ? "claude-code" : (i % 3 == 1 ? "codex" : "aider");
    r.session_id = fmt::format("session-{:06}", i);
    r.workspace = fmt::format("/home/dev/projects/project-{:02}", i % 40);
    r.state = static_cast<ai::AiState>(i % 6);
    // Even indices also have even state values, so an outcome appears only with states 0, 2 and 4.
    if (i % 2 == 0) r.outcome = ai::AiOutcome::Completed;
    r.title = fmt::format("Refactor module {} and update its tests", i);
    r.reply = std::string(240, 'r');
    r.changed_files = {"src/main.cpp", fmt::format("src/module_{}.cpp", i), "tests/module_test.cpp"};
    r.changed_file_count = 3;
    r.open_url = fmt::format("https://agents.example/sessions/{}", i);
    r.event_at = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000;
    r.received_at = r.event_at + 20;
    if (i % 5 == 0) {
      r.action = "apply-patch";
      r.params = R"({"files":["src/main.cpp"],"mode":"overwrite"})";
      // The product wraps modulo 2^64, so the digest stays within 16 hex digits; record 0 gets
      // sixteen zeros.
      r.params_digest = fmt::format("{:016x}", i * 0x9e3779b97f4a7c15ULL);
    }
    file.sessions.push_back(std::move(r));
  }
  return file;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
  std::fclose(f);
}

// The count passed by Arg must keep count / 2 a multiple of 5, because the digest is dereferenced
// unchecked: 5000 gives record 2500, while 5002 would give 2501, which has none. The in-memory
// feed stays alive throughout because target refers into it.
void BM_AckWithDigest(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const ai::AiFile file = make_feed(count);
  const bench::TempDir folder;
  const std::filesystem::path path = folder / "sessions.json";
  const std::string text = ai::write_feed(file);
  write_text(path, text);
  const ai::AiRecord& target = file.sessions[count / 2];  // a multiple of 5: has a digest
  const ai::AiStore store(path);
  for (auto _ : state) {
    auto acked = store.ack(target.source, target.session_id, *target.params_digest);
    // SkipWithError does not leave the function: the rest of this pass still runs, and the loop
    // ends afterwards.
    if (!acked) state.SkipWithError(acked.error().display().c_str());
    benchmark::DoNotOptimize(acked);
  }
  // This is the size as first written, before any acknowledgement changed the file.
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
// Wall-clock time is used because waiting for the disk to flush takes hardly any CPU time, which
// is what the library would otherwise go by.
BENCHMARK(BM_AckWithDigest)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadFeed(benchmark::State& state) {
  const bench::TempDir folder;
  const std::filesystem::path path = folder / "sessions.json";
  // Generating and writing the feed happens before the loop, so only the load is timed.
  write_text(path, ai::write_feed(make_feed(static_cast<std::size_t>(state.range(0)))));
  for (auto _ : state) {
    auto loaded = ai::load_feed(path);
    if (!loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadFeed)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_WriteFeed(benchmark::State& state) {
  const ai::AiFile file = make_feed(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The string is built and destroyed inside the loop, so its allocation and release count too.
    std::string text = ai::write_feed(file);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteFeed)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ListWorkspace(benchmark::State& state) {
  const bench::TempDir folder;
  const std::filesystem::path path = folder / "sessions.json";
  write_text(path, ai::write_feed(make_feed(static_cast<std::size_t>(state.range(0)))));
  const ai::AiStore store(path);
  ai::AiListFilter filter;
  // Workspaces repeat every 40 records, so this one matches records 7, 47 and so on up to 4967:
  // 125 of 5000.
  filter.workspace = "/home/dev/projects/project-07";
  for (auto _ : state) {
    auto listed = store.list(filter);
    if (!listed) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListWorkspace)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
