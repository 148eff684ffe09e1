// Article extraction on the real pages of the extraction corpus: quality and
// speed in one run.
//
//   bench_extract <corpus folder> [predictions.json] [--baseline <bench/js folder>]
//
// Every page (pages/<id>.html.gz, addresses from truth.json) goes through
// extract_article once to warm up and then three times timed; the best time
// counts. The plain text of each stored body (tags stripped) is written to
// predictions.json in the shape the corpus scorer reads. With --baseline the
// same pages are then timed with Readability.js on jsdom (node
// <folder>/readability_baseline.mjs), and both totals and the slowest page of
// each are printed side by side.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/reading/extract.hpp"
#include "core/reading/html_text.hpp"
#include "platform/json.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: bench_extract <corpus folder> [predictions.json] [--baseline <bench/js folder>]\n");
    return 2;
  }
  fs::path corpus = argv[1];
  std::string predictions_path, baseline;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else {
      predictions_path = a;
    }
  }
  auto truth = json::parse(read_file(corpus / "truth.json"));
  if (!truth || !truth->as_object()) {
    fmt::print(stderr, "cannot read truth.json\n");
    return 1;
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  double total_ms = 0, worst_ms = 0;
  std::string worst_id;
  std::size_t failures = 0, pages = 0;
  for (const auto& member : *truth->as_object()) {
    const std::string& id = member.key;
    const json::Value* url_value = member.value.find("url");
    std::string address = url_value && url_value->as_string() ? *url_value->as_string() : "https://example.com/";
    std::string raw = run(fmt::format("gzip -dc '{}'", (corpus / "pages" / (id + ".html.gz")).string()));
    reading::FetchedPage page{text::utf8_lossy(raw), address};
    double best = 1e18;
    std::string body;
    for (int round = 0; round < 4; ++round) {
      auto start = std::chrono::steady_clock::now();
      auto article = reading::extract_article(page, address);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (round > 0) best = std::min(best, ms);
      if (round == 0) {
        if (article) {
          body = reading::html_to_text(article->content_html);
        } else {
          ++failures;
        }
      }
    }
    ++pages;
    total_ms += best;
    if (best > worst_ms) {
      worst_ms = best;
      worst_id = id;
    }
    w.key(id).begin_object().field("articleBody", body).end_object();
  }
  w.end_object();
  if (!predictions_path.empty()) std::ofstream(predictions_path, std::ios::binary) << out;
  fmt::print("extract_article: {} pages, {} without content, total {:.1f} ms, slowest {:.1f} ms ({})\n", pages,
             failures, total_ms, worst_ms, worst_id.substr(0, 16));
  if (!baseline.empty()) {
    std::string js = run(fmt::format("node '{}/readability_baseline.mjs' '{}'", baseline, corpus.string()));
    fmt::print("{}", js);
    double js_total = 0;
    if (auto at = js.find("total "); at != std::string::npos) js_total = std::atof(js.c_str() + at + 6);
    if (js_total > 0) fmt::print("speed-up in total: {:.1f}x\n", js_total / total_ms);
  }
  return 0;
}
