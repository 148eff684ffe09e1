// The reading store on a real database file: the library list of 10,000
// articles with its JSON reply, and opening one article that carries 200
// annotations. Each iteration opens its own connection, as every command does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench/gen.hpp"
#include "core/reading/article_id.hpp"
#include "core/reading/records.hpp"
#include "core/reading/store.hpp"

namespace {

using namespace vorn;

using bench::must;

// A library of `count` saved pages shaped like real ones: titles and
// excerpts of a few hundred bytes (Chinese and English), bylines, covers for
// most, 12 KB bodies, some progress, a few annotations spread over the first
// articles, and one article with `annotations_on_first` annotations.
void fill(const reading::ReadingStore& store, int count, int annotations_on_first) {
  auto db = must(store.connect());
  // All inserts share one transaction. In autocommit mode, SQLite would commit each of the 10,000
  // rows on its own and setup would take far longer.
  must(db.exec("BEGIN"));
  auto art = must(db.prepare(
      "INSERT INTO articles (id, url, title, site_name, excerpt, byline, cover_file, content_html, "
      "markdown, word_count, reading_minutes, added_at, progress_percent, progress_anchor) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
  // The body is 12,288 letters plus 7 bytes of tags, 12,295 bytes. It is bound to both
  // content_html and markdown, so each article stores about 24 KB of text.
  const std::string body = fmt::format("<p>{}</p>", std::string(12 * 1024, 'x'));
  const std::string excerpt =
      "这是一篇关于软件架构的文章，讨论了模块之间的边界和依赖的方向。 An article about "
      "boundaries between modules and the direction of dependencies, with \"quotes\" and "
      "a backslash \\ in it.";
  for (int i = 0; i < count; ++i) {
    // The id depends only on the index: 0 gives 1, 1 gives 7920, 2 gives 15839. The annotation
    // calls below and BM_GetWith200Annotations recompute it from the same formula, so a change
    // here must be made there too.
    const std::string id = reading::article_id_from(static_cast<std::uint64_t>(i) * 7919 + 1);
    must(art.bind_text(1, id));
    must(art.bind_text(2, fmt::format("https://blog.example.com/posts/{}/a-long-slug-{}", i, i)));
    must(art.bind_text(3, fmt::format("模块边界与依赖方向 — Notes on architecture, part {}", i)));
    must(art.bind_text(4, "Example Blog"));
    must(art.bind_text(5, excerpt));
    must(art.bind_text(6, "Ada Lovelace"));
    // Indexes 0, 4, 8 and so on get no cover, which leaves 7,500 covers in a library of 10,000.
    must(i % 4 == 0 ? art.bind_null(7) : art.bind_text(7, "cover.jpg"));
    must(art.bind_text(8, body));
    must(art.bind_text(9, body));
    must(art.bind_int(10, 2400 + i % 1000));
    must(art.bind_int(11, 11));
    // Added times lie 1,000 apart and rise with the index, so no two articles tie when ordered by
    // this column.
    must(art.bind_int(12, 1'700'000'000'000 + i * 1000LL));
    must(art.bind_int(13, i % 101));
    // The anchor does not follow the percentage above: article 0 has progress 0 and still gets an
    // anchor.
    must(i % 3 == 0 ? art.bind_text(14, "idx:12") : art.bind_null(14));
    must(art.execute());
  }
  // ?7 appears twice, so one bound value fills both created_at and updated_at.
  auto note = must(db.prepare(
      "INSERT INTO annotations (id, article_id, quote, start, end, note, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)"));
  // The article id prefixes each annotation id, which keeps ids distinct across articles. Calling
  // this twice for the same article would repeat them from "-a0".
  auto add = [&](const std::string& article, int n) {
    for (int k = 0; k < n; ++k) {
      must(note.bind_text(1, fmt::format("{}-a{}", article, k)));
      must(note.bind_text(2, article));
      must(note.bind_text(3, "模块之间的边界决定了依赖的方向，a highlighted sentence of the body."));
      // Positions run backwards against insertion order: with n = 200 the first row spans 8000 to
      // 8030 and the last 40 to 70. Ranges never overlap, and a reader wanting text order can't
      // rely on insertion order.
      must(note.bind_int(4, (n - k) * 40));
      must(note.bind_int(5, (n - k) * 40 + 30));
      must(note.bind_text(6, k % 2 == 0 ? "" : "a note on the highlight"));
      must(note.bind_int(7, 1'700'000'000'000 + k));
      must(note.execute());
    }
  };
  // Seed 1 is the id of article 0, whose index term is zero. A count of 0 adds nothing here.
  add(reading::article_id_from(1), annotations_on_first);
  // Starts at 1 because article 0 is already served. With 10,000 articles this gives 499 of them
  // two annotations each, 998 rows.
  for (int i = 1; i < count && i < 500; ++i)
    add(reading::article_id_from(static_cast<std::uint64_t>(i) * 7919 + 1), 2);
  must(db.exec("COMMIT"));
}

void BM_ListJson10000(benchmark::State& state) {
  bench::TempDir dir;
  const reading::ReadingStore store(dir / "store");
  // Filling happens before the loop, so its cost stays out of the timing.
  fill(store, 10'000, 200);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto articles = must(store.list());
    const std::string json = reading::serialize_list(articles);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListJson10000)->Unit(benchmark::kMillisecond);

void BM_ListOnly10000(benchmark::State& state) {
  bench::TempDir dir;
  const reading::ReadingStore store(dir / "store");
  fill(store, 10'000, 200);
  for (auto _ : state) benchmark::DoNotOptimize(must(store.list()).size());
}
BENCHMARK(BM_ListOnly10000)->Unit(benchmark::kMillisecond);

void BM_JsonOnly10000(benchmark::State& state) {
  bench::TempDir dir;
  const reading::ReadingStore store(dir / "store");
  fill(store, 10'000, 200);
  // The list is read once, outside the loop, so only serialization is timed.
  const auto articles = must(store.list());
  for (auto _ : state) {
    const std::string json = reading::serialize_list(articles);
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_JsonOnly10000)->Unit(benchmark::kMillisecond);

void BM_GetWith200Annotations(benchmark::State& state) {
  bench::TempDir dir;
  const reading::ReadingStore store(dir / "store");
  fill(store, 10'000, 200);
  const std::string id = reading::article_id_from(1);
  for (auto _ : state) {
    const auto detail = must(store.get(id));
    // Stops the run if the annotations were not all loaded, since the timing would then describe a
    // smaller article.
    if (detail.annotations.size() != 200) std::abort();
    const std::string json = detail.serialize();
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_GetWith200Annotations)->Unit(benchmark::kMicrosecond);

// What every operation pays before its own work: open, schema, migration
// check, foreign keys, repair selection.
void BM_Connect(benchmark::State& state) {
  bench::TempDir dir;
  const reading::ReadingStore store(dir / "store");
  // The 0 applies to the first article only; the next 499 still get their two annotations.
  fill(store, 10'000, 0);
  // The connection is a temporary that dies at the end of this statement, so closing it is timed
  // along with opening it.
  for (auto _ : state) benchmark::DoNotOptimize(must(store.connect()).raw());
}
BENCHMARK(BM_Connect)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
