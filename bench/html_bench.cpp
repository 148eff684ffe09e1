// Sanitising and converting an article-shaped page of 1 MB and of 24 MiB.
// With VORN_HTML_BENCH_PAGES=<folder> the two pages are also written there, so
// bench/html-compare can run the JavaScript baselines on the same bytes.
//
// Every malloc of the process is counted (gumbo's allocations and ours), so
// each benchmark reports the peak of the heap one operation adds on top of
// what was live before it (peak_heap_MiB, and as a multiple of the page size,
// peak_per_page), besides the process's peak resident size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/reading/sanitize.hpp"
#include "platform/html.hpp"
#include "platform/html_markdown.hpp"

extern "C" {
// Replaces the process's allocation functions with versions that keep a running total of live heap
// bytes and its high mark, then times three HTML operations on generated pages. Each iteration
// sets the high mark back to the current total, runs one operation, and keeps the largest rise
// seen so far for the report. The replacements forward to these glibc entry points, since calling
// malloc by its usual name from inside malloc would recurse without end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

// Constant-initialised, so it is ready for allocations made before main. It sums usable block
// sizes, which can be larger than the sizes asked for; counted and uncount must measure alike or
// the total would drift.
std::atomic<std::int64_t> heap_live{0};
// The high mark since the last HeapPeak::start, not since the process began.
std::atomic<std::int64_t> heap_peak{0};

// Adds a new block to the total and hands the pointer back, so an allocation can be wrapped in one
// expression. Null passes through uncounted. fetch_add returns the total before the addition, so
// the size is added once more to get the total with this block.
void* counted(void* p) {
  if (p != nullptr) {
    std::int64_t now = heap_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                       static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = heap_peak.load(std::memory_order_relaxed);
    // A failed exchange loads the current mark into peak, so the loop ends once another thread has
    // stored a higher one. With now 120 and peak 100, if another thread stores 130 first, the
    // exchange fails, peak becomes 130 and 120 is dropped.
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  return p;
}

// Must run before the block is released, because the size is read from the block itself.
void uncount(void* p) {
  if (p != nullptr) heap_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) { return counted(__libc_malloc(n)); }
void* calloc(std::size_t n, std::size_t size) { return counted(__libc_calloc(n, size)); }
void* realloc(void* p, std::size_t n) {
  // The old size comes off first: after a successful call p may no longer be valid to measure.
  uncount(p);
  void* q = __libc_realloc(p, n);
  // Null with n of 0 means the block was freed, so only a null for a nonzero size puts the old
  // block back in the count.
  if (q == nullptr && n != 0) {
    counted(p);  // the old block is still there
    return nullptr;
  }
  return counted(q);
}
void free(void* p) {
  uncount(p);
  __libc_free(p);
}
void* memalign(std::size_t align, std::size_t n) { return counted(__libc_memalign(align, n)); }
void* aligned_alloc(std::size_t align, std::size_t n) { return counted(__libc_memalign(align, n)); }
// Failure is told by the return value, and *out is written only on success.
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  void* p = counted(__libc_memalign(align, n));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

// Paragraphs with inline markup, links, images, lists, tables, code, quotes,
// and the noise of real pages: scripts, styles, comments, event handlers,
// classes, inline SVG icons, tracking pixels.
std::string generate_page(std::size_t size, std::uint32_t seed) {
  // Raw generator values with a remainder are used instead of a standard distribution, whose
  // results may differ between libraries.
  std::mt19937 rng(seed);
  const char* words[] = {"harbour", "build",  "ferry", "storm", "cache",  "kernel", "the",  "a",
                         "of",      "and",    "with",  "under", "notice", "measured", "slow", "fast"};
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[rng() % std::size(words)];
    }
    return s;
  };
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=utf-8><title>Bench page</title>"
      "<script>var dataLayer=[];function track(){}</script><style>body{font:16px serif}</style></head><body>"
      "<nav class=top><ul><li><a href=/>Home</a></li><li><a href=/news onclick=track()>News</a></li></ul></nav><main>";
  // The switch sees the value before the increment and the text the value after it: the first
  // heading is case 0 but gets id s1.
  int block = 0;
  // Size is checked between blocks, so the page ends somewhat above the size asked for; throughput
  // is worked out from the real length.
  while (page.size() < size) {
    switch (block++ % 8) {
      case 0: page += "<h2 id=s" + std::to_string(block) + ">" + sentence(5) + "</h2>"; break;
      case 1:
      case 2:
        page += "<p class=\"para x" + std::to_string(block) + "\" style=\"color: #333; background: url(t.gif)\">" +
                sentence(12) + " <b>" + sentence(2) + "</b> <a href=\"https://example.org/" + std::to_string(rng() % 1000) +
                "?a=1&amp;b=2\" target=_blank>" + sentence(3) + "</a>, <em>" + sentence(4) + "</em> &amp; <code>x &lt; y</code> " +
                sentence(15) + ".</p>";
        break;
      case 3:
        page += "<figure><img src=\"/img/" + std::to_string(block) + " a.jpg\" alt=\"" + sentence(3) +
                "\" onerror=\"track()\" loading=lazy width=640><figcaption>" + sentence(6) + "</figcaption></figure>"
                "<svg class=icon viewBox=\"0 0 10 10\"><path d=\"M0 0L10 10\"/></svg><!-- ad slot -->"
                "<img src=\"https://t.example/p.gif?id=" + std::to_string(block) + "\" width=1 height=1>";
        break;
      case 4:
        page += "<ul><li>" + sentence(4) + "</li><li>" + sentence(6) + "<ol start=3><li>" + sentence(3) + "</li><li>" +
                sentence(3) + "</li></ol></li><li><a href=\"javascript:void(0)\">" + sentence(2) + "</a></li></ul>";
        break;
      case 5:
        page += "<table class=data><thead><tr><th>" + sentence(1) + "</th><th>" + sentence(1) + "</th></tr></thead><tbody>";
        for (int r = 0; r < 4; ++r) page += "<tr><td>" + sentence(2) + "</td><td>" + std::to_string(rng() % 100) + "</td></tr>";
        page += "</tbody></table>";
        break;
      case 6:
        // The bare "<" before a space is text to an HTML parser, and the backticks are characters
        // that Markdown gives a meaning to.
        page += "<pre><code class=language-cpp>int main() {\n  return " + std::to_string(rng() % 10) +
                " < 1 ? 0 : 1; // `x`\n}\n</code></pre>";
        break;
      case 7:
        page += "<blockquote><p>" + sentence(10) + "</p></blockquote><div class=ad><script>track(" + std::to_string(block) +
                ")</script><iframe src=\"https://ads.example/\"></iframe></div>";
        break;
    }
  }
  page += "</main><footer>" + sentence(8) + "</footer></body></html>";
  return page;
}

// The first call builds both pages, whichever is asked for. The statics initialise in order, so
// the lambda that writes the files finds both texts ready, and it runs once. Benchmarks call this
// before their loop, keeping generation out of the timings.
const std::string& page(std::size_t size) {
  static std::string small = generate_page(1'000'000, 1);
  static std::string large = generate_page(24u << 20, 2);
  static bool written = [] {
    if (const char* dir = std::getenv("VORN_HTML_BENCH_PAGES")) {
      std::filesystem::create_directories(dir);
      std::ofstream(std::filesystem::path(dir) / "page-1mb.html", std::ios::binary) << small;
      std::ofstream(std::filesystem::path(dir) / "page-24mib.html", std::ios::binary) << large;
    }
    return true;
  }();
  (void)written;
  return size <= 1'000'000 ? small : large;
}

// The peak heap the operation added, largest over the iterations.
class HeapPeak {
 public:
  // Lowering the mark to the current total discards earlier peaks, such as the one from building
  // the pages.
  void start() {
    base_ = heap_live.load();
    heap_peak.store(base_);
  }
  // With 50 MiB live at start and a mark of 170 MiB, this iteration counts as 120 MiB; a smaller
  // later rise leaves that figure alone.
  void stop() { most_ = std::max(most_, heap_peak.load() - base_); }
  double mib() const { return static_cast<double>(most_) / (1 << 20); }

 private:
  std::int64_t base_ = 0;
  std::int64_t most_ = 0;
};

void report(benchmark::State& state, std::size_t bytes, const HeapPeak& heap) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["peak_heap_MiB"] = heap.mib();
  // A 120 MiB rise on a 24 MiB page gives 5.
  state.counters["peak_per_page"] = heap.mib() / (static_cast<double>(bytes) / (1 << 20));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It never falls during the process, so a later benchmark's figure
  // includes what earlier ones reached.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["page_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

void BM_Sanitize(benchmark::State& state) {
  const std::string& html = page(static_cast<std::size_t>(state.range(0)));
  HeapPeak heap;
  for (auto _ : state) {
    heap.start();
    benchmark::DoNotOptimize(vorn::reading::sanitize_html(html));
    heap.stop();
  }
  report(state, html.size(), heap);
}

void BM_ToMarkdown(benchmark::State& state) {
  const std::string& html = page(static_cast<std::size_t>(state.range(0)));
  HeapPeak heap;
  for (auto _ : state) {
    heap.start();
    benchmark::DoNotOptimize(vorn::html::to_markdown(html));
    heap.stop();
  }
  report(state, html.size(), heap);
}

void BM_ParseSerialize(benchmark::State& state) {
  const std::string& html = page(static_cast<std::size_t>(state.range(0)));
  HeapPeak heap;
  for (auto _ : state) {
    heap.start();
    {
      // The tree stays alive while the text is built, so the peak covers both. The inner block
      // then destroys the tree within the timed iteration.
      auto doc = vorn::html::parse_document(html);
      benchmark::DoNotOptimize(vorn::html::serialize(doc, doc.root()));
    }
    heap.stop();
  }
  report(state, html.size(), heap);
}

}  // namespace

// The second argument only has to exceed 1,000,000 for page to pick the large text; it equals the
// size that text is generated with.
BENCHMARK(BM_ParseSerialize)->Arg(1'000'000)->Arg(24 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sanitize)->Arg(1'000'000)->Arg(24 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToMarkdown)->Arg(1'000'000)->Arg(24 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
