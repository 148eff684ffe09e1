// libFuzzer target for the JSON reader and everything that reads JSON:
// - a text the reader accepts is written (compact and pretty) and read back to
//   an equal value, and the written text is a fixed point;
// - every command payload reader takes the value without crashing;
// - an accepted AI feed is written and loaded back to an equal feed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/agents/ai.hpp"
#include "desktop/payload/board_intent.hpp"
#include "desktop/payload/workspace.hpp"
#include "platform/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const vorn::json::Value& value) {
  for (bool pretty : {false, true}) {
    const std::string text = vorn::json::write(value, pretty);
    auto again = vorn::json::parse(text);
    check(again.has_value());
    check(*again == value);
    check(vorn::json::write(*again, pretty) == text);
  }
}

void payload_readers(const vorn::json::Value& value) {
  namespace payload = vorn::desktop::payload;
  for (bool positions : {true, false}) {
    vorn::json::ReadOptions options;
    options.positions = positions;
    (void)payload::read_intent(value, options);
    (void)payload::read_move_target(value, options);
    (void)payload::read_evidence_range(value, options);
    (void)payload::read_priority_scope(value, options);
    (void)payload::read_column_setup_selection(value, options);
    (void)payload::read_column_heading_selection(value, options);
    (void)payload::read_project_profile(value, options);
  }
}

// The feed is read from a file; one private file per fuzzing process.
const std::filesystem::path& feed_path() {
  static const std::filesystem::path path = [] {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("vorn-json-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / "sessions.json";
  }();
  return path;
}

void put(std::string_view text) {
  std::ofstream out(feed_path(), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  check(static_cast<bool>(out.flush()));
}

void ai_feed(std::string_view text) {
  put(text);
  auto feed = vorn::ai::load_feed(feed_path());
  if (!feed) return;
  const std::string written = vorn::ai::write_feed(*feed);
  put(written);
  auto again = vorn::ai::load_feed(feed_path());
  check(again.has_value());
  check(*again == *feed);
  check(vorn::ai::write_feed(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = vorn::json::parse(text)) {
    round_trip(*value);
    payload_readers(*value);
  }
  ai_feed(text);
  return 0;
}
