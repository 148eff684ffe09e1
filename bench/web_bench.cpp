// The web layers against the standard tools on the same input:
// - decoding a 24 MiB GBK page with our decoder beside glibc's iconv;
// - fetching a 5 MB page from a loopback server with our HTTP client beside
//   `curl -s -o /dev/null` on the same URL.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <iconv.h>

#include <cstdint>
#include <string>
#include <thread>

#include "platform/charset.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"

namespace {

// 24 MiB of GB2312 text (two-byte characters with an ASCII space now and then),
// every character assigned, so that iconv converts it to the end.
const std::string& gbk_page() {
  static const std::string page = [] {
    std::string out;
    out.reserve(24u << 20);
    std::uint32_t state = 12345;
    while (out.size() < (24u << 20)) {
      state = state * 1103515245u + 12345u;
      if ((state >> 16) % 16 == 0) {
        out.push_back(' ');
        continue;
      }
      out.push_back(static_cast<char>(0xB0 + (state >> 8) % 0x27));  // rows 16 to 54, all assigned
      out.push_back(static_cast<char>(0xA1 + (state >> 20) % 0x5E));
    }
    out.resize(24u << 20);
    return out;
  }();
  return page;
}

void BM_DecodeGbk_Ours(benchmark::State& state) {
  const std::string& page = gbk_page();
  for (auto _ : state) {
    std::string text = vorn::charset::decode_as(page, "GBK");
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_DecodeGbk_Ours)->Unit(benchmark::kMillisecond);

void BM_DecodeGbk_Iconv(benchmark::State& state) {
  const std::string& page = gbk_page();
  for (auto _ : state) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    std::string out(page.size() * 2, '\0');
    char* in = const_cast<char*>(page.data());
    std::size_t in_left = page.size();
    char* dst = out.data();
    std::size_t out_left = out.size();
    iconv(cd, &in, &in_left, &dst, &out_left);
    if (in_left != 0) state.SkipWithError("iconv stopped before the end");
    out.resize(out.size() - out_left);
    iconv_close(cd);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_DecodeGbk_Iconv)->Unit(benchmark::kMillisecond);

struct LoopbackSite {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string page = std::string(5'000'000, 'a');
  LoopbackSite() {
    server.Get("/page", [this](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackSite() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/page"; }
};

LoopbackSite& site() {
  static LoopbackSite s;
  return s;
}

// One client per request, as the page fetch builds it.
void BM_Fetch5MB_Ours(benchmark::State& state) {
  vorn::http::set_test_network({{}, true});
  const std::string url = site().url();
  for (auto _ : state) {
    auto client = vorn::http::Client::create({});
    auto response = client->get(url);
    if (!response || response->body.size() != 5'000'000) state.SkipWithError("fetch failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 5'000'000);
}
BENCHMARK(BM_Fetch5MB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fetch5MB_CurlTool(benchmark::State& state) {
  const std::string url = site().url();
  for (auto _ : state) {
    auto run = vorn::process::run({"curl", "-s", "-o", "/dev/null", url});
    if (!run || !run->status.success()) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 5'000'000);
}
BENCHMARK(BM_Fetch5MB_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
