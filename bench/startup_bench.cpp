// Start-up time of the desktop application beside the floor any WebKitGTK
// program pays: from the moment the process is started to
//   - orlix: "desktop://ready" sent (and, as a counter, the main page loaded);
//   - bench_webkit_floor: its one window's blank page loaded (and, as a
//     counter, the first idle of its loop).
// Both programs print CLOCK_MONOTONIC readings (orlix under
// VORN_TEST_EXIT_AFTER_READY), so the time is measured from just before the
// child is spawned on the same clock. Target: orlix ready within 1.3x of the
// floor. Needs a display; run it under a private one:
//   scripts/gui-test-env build-release/bench/bench_startup
// Each program runs warm: one unmeasured run first, then every run with the
// same private home folder (web caches kept, as for a person starting it again).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/gen.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

fs::path program(const char* env, const char* name) {
  if (const char* given = std::getenv(env); given != nullptr && *given != '\0') return given;
  return build_dir() / "desktop" / name;
}

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A private home with the XDG folders, kept for every run of one program.
class Home {
 public:
  Home() {
    for (const char* sub : {"home", "data", "cache", "config"}) fs::create_directories(root_ / sub);
  }

  process::Options options() const {
    process::Options o;
    o.cwd = root_.path();
    o.timeout = std::chrono::minutes(2);
    o.err = process::Sink::Discard;
    o.env_remove = {"VORN_AI_STORE", "VORN_READING_STORE", "VORN_WORKSPACE_STORE", "VORN_TEST_READY_REPORT",
                    "VORN_TEST_SCREENSHOT"};
    o.env_set = {{"HOME", (root_ / "home").string()},
                 {"XDG_DATA_HOME", (root_ / "data").string()},
                 {"XDG_CACHE_HOME", (root_ / "cache").string()},
                 {"XDG_CONFIG_HOME", (root_ / "config").string()},
                 {"VORN_TEST_EXIT_AFTER_READY", "1"}};
    return o;
  }

 private:
  bench::TempDir root_;
};

struct Times {
  double primary_ms = 0;    // orlix: ready; floor: page loaded
  double secondary_ms = 0;  // orlix: main page loaded; floor: first idle
};

// Runs the program once; the two keys name its monotonic readings.
std::optional<Times> run_once(const fs::path& exe, const Home& home, std::string_view primary,
                              std::string_view secondary, std::string* error) {
  const std::int64_t spawned = monotonic_ns();
  auto ran = process::run({exe.string()}, home.options());
  if (!ran) {
    *error = ran.error().message();
    return std::nullopt;
  }
  std::string_view out = ran->out;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string_view::npos) end = out.size();
    auto line = json::parse(out.substr(at, end - at));
    at = end + 1;
    if (!line || !line->is_object()) continue;
    const json::Value* p = line->find(primary);
    const json::Value* s = line->find(secondary);
    if (p == nullptr || s == nullptr || !p->as_i64() || !s->as_i64()) continue;
    return Times{static_cast<double>(*p->as_i64() - spawned) / 1e6, static_cast<double>(*s->as_i64() - spawned) / 1e6};
  }
  *error = fmt::format("{} printed no report (status {})", exe.string(), ran->status.value);
  return std::nullopt;
}

std::vector<double> orlix_ready, floor_loaded;

void measure(benchmark::State& state, const fs::path& exe, std::string_view primary, std::string_view secondary,
             const char* secondary_name, std::vector<double>* samples) {
  if (const char* d = std::getenv("DISPLAY"); d == nullptr || *d == '\0') {
    state.SkipWithError("no display: run under scripts/gui-test-env");
    return;
  }
  Home home;
  std::string error;
  if (!run_once(exe, home, primary, secondary, &error)) {  // warm-up
    state.SkipWithError(error.c_str());
    return;
  }
  double secondary_total = 0;
  for (auto _ : state) {
    auto t = run_once(exe, home, primary, secondary, &error);
    if (!t) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(t->primary_ms / 1e3);
    samples->push_back(t->primary_ms);
    secondary_total += t->secondary_ms;
  }
  state.counters[secondary_name] = secondary_total / static_cast<double>(state.iterations());
}

void BM_OrlixToReady(benchmark::State& state) {
  measure(state, program("VORN_ORLIX_BINARY", "orlix"), "ready_at_ns", "loaded_at_ns", "main_loaded_ms",
          &orlix_ready);
}
void BM_WebKitFloorToBlankPage(benchmark::State& state) {
  measure(state, program("VORN_WEBKIT_FLOOR", "bench_webkit_floor"), "loaded_at_ns", "idle_at_ns",
          "first_idle_ms", &floor_loaded);
}

BENCHMARK(BM_WebKitFloorToBlankPage)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrlixToReady)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!orlix_ready.empty() && !floor_loaded.empty()) {
    double o = median(orlix_ready);
    double f = median(floor_loaded);
    std::printf("median: orlix to ready %.1f ms, floor to blank page %.1f ms, ratio %.2f (target <= 1.30)\n", o, f,
                o / f);
  }
  return 0;
}
