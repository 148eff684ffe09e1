// Encoding and decoding a 5,000-record array of feed records: the streaming
// writer, the DOM writer (compact and pretty), the strict reader, and the
// reader followed by typed record reading.
#include "platform/json.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace json = vorn::json;

namespace {

// Builds a fixed set of records and times turning them into JSON text and back by several routes.
// encode passes each record through write_record, and its text is also the input for the
// benchmarks that parse; decode parses such text and rebuilds the records field by field. The keys
// in write_record and decode have to stay in step, or BM_DecodeRecords reports an error instead of
// a time. Input is prepared before each timed loop.
constexpr std::size_t kRecords = 5000;

// An empty optional is written as null, and changed_file_count is taken from the length of
// changed_files.
struct Record {
  std::string source;
  std::string session_id;
  std::string workspace;
  std::string state;
  std::optional<std::string> title;
  std::optional<std::string> reply;
  bool reply_truncated = false;
  std::vector<std::string> changed_files;
  std::uint32_t changed_file_count = 0;
  std::int64_t event_at = 0;
  std::int64_t received_at = 0;
  std::optional<std::int64_t> acked_at;
  bool hidden = false;
  double score = 0;
};

std::vector<Record> make_records() {
  static const char* const states[] = {"running", "waiting", "unread", "seen", "failed", "handled"};
  std::vector<Record> out;
  out.reserve(kRecords);
  // A xorshift state must not start at zero, since shifting and xoring zero gives zero for ever.
  // The fixed start makes the records the same on each call.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < kRecords; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    Record r;
    r.source = i % 3 == 0 ? "claude-code" : "codex";
    // The low 32 bits give eight hex digits, and the index after them keeps ids distinct even if
    // those digits repeat.
    r.session_id = fmt::format("sess-{:08x}-{}", s & 0xFFFFFFFF, i);
    r.workspace = fmt::format("/home/dev/projects/app-{}", i % 17);
    r.state = states[s % 6];
    // Multi-byte characters and quotes that need escaping; odd records have no title, so both the
    // string and the null path are used.
    if (i % 2 == 0) r.title = fmt::format("修复登录流程 #{} \"quoted\" part", i);
    // The newline and the tab have to be escaped in JSON.
    if (i % 3 == 0) r.reply = fmt::format("Done.\nChanged {} files;\tsee notes at /tmp/x.", i % 9);
    r.reply_truncated = i % 7 == 0;
    // Zero to four files: record 7 gets two, src/module_0/file_7.cpp and src/module_1/file_7.cpp.
    for (std::size_t k = 0; k < i % 5; ++k) r.changed_files.push_back(fmt::format("src/module_{}/file_{}.cpp", k, i));
    r.changed_file_count = static_cast<std::uint32_t>(r.changed_files.size());
    r.event_at = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000;
    r.received_at = r.event_at + 15;
    if (i % 4 == 0) r.acked_at = r.event_at + 60'000;
    r.hidden = i % 11 == 0;
    // Gives 0 to 99.999 in steps of a thousandth, so a remainder of 12345 becomes 12.345 and the
    // writer has real fractions to format.
    r.score = static_cast<double>(s % 100000) / 1000.0;
    out.push_back(std::move(r));
  }
  return out;
}

// Calls follow the order of the text: each key is followed by one value, and arrays and objects
// are closed in turn. Empty optionals are written as null rather than left out, so each object has
// the same keys.
void write_record(json::Writer& w, const Record& r) {
  w.begin_object()
      .field("source", r.source)
      .field("session_id", r.session_id)
      .field("workspace", r.workspace)
      .field("state", r.state);
  w.key("title");
  if (r.title) w.string(*r.title); else w.null();
  w.key("reply");
  if (r.reply) w.string(*r.reply); else w.null();
  w.field("reply_truncated", r.reply_truncated).key("changed_files").begin_array();
  for (const auto& f : r.changed_files) w.string(f);
  w.end_array()
      .field("changed_file_count", std::uint64_t{r.changed_file_count})
      .field("event_at", r.event_at)
      .field("received_at", r.received_at);
  w.key("acked_at");
  if (r.acked_at) w.integer(*r.acked_at); else w.null();
  w.field("hidden", r.hidden).field("score", r.score).end_object();
}

std::string encode(const std::vector<Record>& records, json::Writer::Style style) {
  std::string out;
  json::Writer w(out, style);
  w.begin_array();
  for (const Record& r : records) write_record(w, r);
  w.end_array();
  return out;
}

// Stops at the first error and returns it, dropping the records read so far. The text is expected
// to be an array at the top level, as encode produces.
std::expected<std::vector<Record>, json::Error> decode(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  const json::Array* items = doc->as_array();
  std::vector<Record> out;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    auto r = json::ObjectReader::open(item, "struct AiRecord");
    if (!r) return std::unexpected(r.error());
    Record rec;
    // The field reads below hand back plain values with no check after each one; errors are looked
    // at once, through finish, before the record is kept.
    rec.source = r->required<std::string>("source");
    rec.session_id = r->required<std::string>("session_id");
    rec.workspace = r->required<std::string>("workspace");
    rec.state = r->required<std::string>("state");
    rec.title = r->optional<std::string>("title");
    rec.reply = r->optional<std::string>("reply");
    rec.reply_truncated = r->required<bool>("reply_truncated");
    // The list is read by a callback, which passes on the record reader's own options so that the
    // elements are read under the same settings.
    rec.changed_files = r->required_with("changed_files", [&](const json::Value& v) {
      return json::read_array<std::string>(v, r->options());
    });
    rec.changed_file_count = r->required<std::uint32_t>("changed_file_count");
    rec.event_at = r->required<std::int64_t>("event_at");
    rec.received_at = r->required<std::int64_t>("received_at");
    rec.acked_at = r->optional<std::int64_t>("acked_at");
    rec.hidden = r->required<bool>("hidden");
    rec.score = r->required<double>("score");
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    out.push_back(std::move(rec));
  }
  return out;
}

void BM_EncodeStreaming(benchmark::State& state) {
  const auto records = make_records();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = encode(records, json::Writer::Style::Compact);
    // Each iteration produces the same text, so the last length stands for all of them in the
    // throughput.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeStreaming)->Unit(benchmark::kMillisecond);

// Pretty text is longer for the same records, so compare times with the compact run rather than
// bytes per second.
void BM_EncodeStreamingPretty(benchmark::State& state) {
  const auto records = make_records();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = encode(records, json::Writer::Style::Pretty);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeStreamingPretty)->Unit(benchmark::kMillisecond);

void BM_EncodeDom(benchmark::State& state) {
  // The tree comes from parsing encoded text once, outside the loop; value() throws if that parse
  // fails.
  const auto dom = json::parse(encode(make_records(), json::Writer::Style::Compact)).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::write(dom);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeDom)->Unit(benchmark::kMillisecond);

void BM_DecodeDom(benchmark::State& state) {
  const std::string text = encode(make_records(), json::Writer::Style::Compact);
  for (auto _ : state) {
    auto doc = json::parse(text);
    if (!doc) state.SkipWithError(doc.error().display().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeDom)->Unit(benchmark::kMillisecond);

// Reads the pretty text while BM_DecodeDom reads the compact one, so the gap between their times
// includes the extra whitespace as well as the typed reading.
void BM_DecodeRecords(benchmark::State& state) {
  const std::string text = encode(make_records(), json::Writer::Style::Pretty);
  for (auto _ : state) {
    auto records = decode(text);
    // The count is checked too, so a decode that loses records is not reported as a fast one.
    if (!records || records->size() != kRecords) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
