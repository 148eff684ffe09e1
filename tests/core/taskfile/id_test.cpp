/*
 * Checks how task IDs are made from random bytes, by handing the generator a scripted byte source
 * or, in the last test, its default one. The scripted source sits behind a shared pointer, so a
 * test can queue bytes before the call and afterwards read how many buffers were drawn. The
 * scripts depend on a 32-byte buffer and on six characters for the first candidate.
 */
#include "core/taskfile/id.hpp"

#include <deque>

#include <gtest/gtest.h>

namespace {

using namespace vorn;

// Serves scripted bytes, then zeros; counts how many buffers were asked for.
struct ScriptedSource {
  std::deque<std::uint8_t> bytes;
  int calls = 0;
  std::expected<void, std::string> operator()(std::span<std::uint8_t> out) {
    ++calls;
    for (auto& b : out) {
      if (bytes.empty()) {
        b = 0;
      } else {
        b = bytes.front();
        bytes.pop_front();
      }
    }
    return {};
  }
};

// Bytes from 252 up are skipped because 252 is 7 * 36: the values below it fall evenly on 36
// characters. The rest map by remainder, so 36 gives '0' again and 251, which leaves 35, gives
// 'z'.
TEST(GenerateTaskId, MapsBytesAndSkipsTheTopFour) {
  auto src = std::make_shared<ScriptedSource>();
  src->bytes = {252, 253, 254, 255, 0, 9, 10, 35, 36, 251};
  auto id = id::generate_task_id({}, [src](std::span<std::uint8_t> b) { return (*src)(b); });
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, "09az0z");
  EXPECT_EQ(src->calls, 1);
}

TEST(GenerateTaskId, RefillsWhenTheBufferRunsOut) {
  auto src = std::make_shared<ScriptedSource>();
  for (int i = 0; i < 30; ++i) src->bytes.push_back(255);  // skipped
  for (int i = 0; i < 2; ++i) src->bytes.push_back(11);    // "bb" from the first buffer
  for (int i = 0; i < 4; ++i) src->bytes.push_back(12);    // "cccc" from the second
  auto id = id::generate_task_id({}, [src](std::span<std::uint8_t> b) { return (*src)(b); });
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "bbcccc");
  EXPECT_EQ(src->calls, 2);
}

TEST(GenerateTaskId, AClashMakesTheNextCandidateLonger) {
  auto src = std::make_shared<ScriptedSource>();
  // First candidate "000000" clashes; leftover bytes of that buffer are dropped and
  // the next candidate comes from a fresh buffer.
  for (int i = 0; i < 32; ++i) src->bytes.push_back(0);
  // A clash adds one character, so the second candidate takes seven bytes instead of six.
  for (int i = 0; i < 7; ++i) src->bytes.push_back(1);
  auto id = id::generate_task_id({"000000"}, [src](std::span<std::uint8_t> b) { return (*src)(b); });
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "1111111");
}

TEST(GenerateTaskId, FailingSourceIsAnError) {
  auto id = id::generate_task_id({}, [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("OS Error: 5"));
  });
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), error::Kind::RandomSource);
  EXPECT_EQ(id.error().display(), "operating system random source failed: OS Error: 5");
}

TEST(GenerateTaskId, OsSourceGivesSixBase36Characters) {
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = id::generate_task_id(seen);
    ASSERT_TRUE(id);
    // Holds only while no draw clashes, as a clash would give seven characters; with 36^6 possible
    // IDs, 200 draws practically never do.
    EXPECT_EQ(id->size(), 6u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_FALSE(seen.contains(*id));
    seen.insert(*id);
  }
}

}  // namespace
