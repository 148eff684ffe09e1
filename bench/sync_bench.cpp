// One reading sync run against the loopback sync-server double: a server list
// of 5,000 articles, a local library that already holds 4,800 of them, so the
// run reads and indexes the whole list, pushes nothing and pulls 200 articles
// (a few KB of HTML each) with its four workers into a real store. Each
// iteration starts from a fresh copy of the prepared library. A second case
// times the list alone: reading and decoding 5,000 entries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/gen.hpp"
#include "core/reading/server_records.hpp"
#include "core/reading/store.hpp"
#include "core/reading/sync.hpp"
#include "tests/support/sync_server.hpp"

namespace {

using namespace vorn;

constexpr int kListed = 5'000;
constexpr int kPulled = 200;

using bench::must;

// The double with 5,000 parsed articles of about 4 KB of HTML each.
void fill_server(testing::SyncServer& server) {
  const std::string paragraph = "<p>" + std::string(4 * 1024, 'x') + "</p>";
  for (int i = 0; i < kListed; ++i) {
    auto a = testing::server_article(fmt::format("s{}", i), fmt::format("https://blog.example.com/posts/{}", i),
                                     fmt::format("模块边界与依赖方向 — part {}", i), 700, 1'700'000'000'000 + i);
    a.content_html = paragraph;
    server.add_article(std::move(a));
  }
}

// The local library: every listed article but the last 200, with text.
void fill_local(const reading::ReadingStore& store) {
  auto db = must(store.connect());
  must(db.exec("BEGIN"));
  auto st = must(db.prepare(
      "INSERT INTO articles (id, url, title, content_html, word_count, added_at) VALUES (?1, ?2, ?3, ?4, 700, ?5)"));
  for (int i = 0; i < kListed - kPulled; ++i) {
    must(st.bind_text(1, fmt::format("l{}", i)));
    must(st.bind_text(2, fmt::format("https://blog.example.com/posts/{}", i)));
    must(st.bind_text(3, fmt::format("local {}", i)));
    must(st.bind_text(4, "<p>local</p>"));
    must(st.bind_int(5, 1'700'000'000'000 + i));
    must(st.execute());
  }
  must(db.exec("COMMIT"));
  must(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

void BM_SyncRun5000Listed200Pulled(benchmark::State& state) {
  testing::SyncServer server;
  fill_server(server);
  bench::TempDir dir;
  const std::filesystem::path prepared = dir / "prepared";
  fill_local(reading::ReadingStore(prepared));
  int round = 0;
  std::uint64_t pulled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path root = dir / fmt::format("run{}", round++);
    std::filesystem::copy(prepared, root, std::filesystem::copy_options::recursive);
    const reading::ReadingStore store(root);
    state.ResumeTiming();
    auto report = sync::run_with_progress(store, server.base(), server.token(), {});
    if (!report || report->pulled != kPulled || !report->errors.empty()) {
      state.SkipWithError(report ? "the run did not pull every article" : report.error().c_str());
      break;
    }
    pulled = report->pulled;
    state.PauseTiming();
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["listed"] = kListed;
  state.counters["pulled"] = static_cast<double>(pulled);
  state.counters["pulls_per_s"] = benchmark::Counter(static_cast<double>(pulled), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SyncRun5000Listed200Pulled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReadServerList5000(benchmark::State& state) {
  testing::SyncServer server;
  fill_server(server);
  std::string body;
  {
    auto client = sync::sync_client();
    auto response = client->get(server.base() + "/articles", {{"Authorization", "Bearer " + server.token()}});
    body = response->body;
  }
  for (auto _ : state) {
    auto list = reading::read_server_list(body);
    benchmark::DoNotOptimize(list->size());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReadServerList5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
