// SipHash-1-3 against fixed values: the empty key over the application's
// fingerprint input (text bytes then 0xFF), and pieces fed apart equal the whole.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "base/siphash.hpp"

namespace {

using vorn::base::siphash13;
using vorn::base::SipHasher13;

std::string fingerprint(std::string_view text) {
  SipHasher13 hasher(0, 0);
  hasher.write(text);
  hasher.write("\xFF");
  return fmt::format("{:016x}", hasher.finish());
}

TEST(SipHash13, KnownFingerprints) {
  EXPECT_EQ(fingerprint(""), "30406ea523c53def");
  EXPECT_EQ(fingerprint("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(fmt::format("{:016x}", siphash13(0, 0, "\xFF")), "30406ea523c53def");
}

// Texts past one word, where whole words are compressed as they come: values
// of an independent implementation of the algorithm.
TEST(SipHash13, LongerTextsAgainstAReference) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>((i * 131 + 7) & 0xff);
  struct Case {
    std::size_t length;
    const char* zero_key;
    const char* other_key;
  };
  const Case cases[] = {{8, "18db740a39a04e6e", "fd2849775716d35a"},   {15, "4b745244f5072014", "d3bad9b8d4c76179"},
                        {16, "65a666cde067f2af", "88a992a8430c8bff"},  {17, "c306875dc8cde134", "28382ca83b7ec43f"},
                        {64, "9ce157ab038a4c07", "547141039392a686"},  {1000, "1a5739397eddcc63", "f1a1332b9d2b28b4"}};
  for (const Case& c : cases) {
    const std::string_view part = std::string_view(text).substr(0, c.length);
    EXPECT_EQ(fmt::format("{:016x}", siphash13(0, 0, part)), c.zero_key) << c.length;
    EXPECT_EQ(fmt::format("{:016x}", siphash13(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, part)), c.other_key)
        << c.length;
  }
}

TEST(SipHash13, PiecesEqualTheWhole) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += static_cast<char>('a' + i % 26);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SipHasher13 hasher(7, 9);
    hasher.write(std::string_view(text).substr(0, cut));
    hasher.write(std::string_view(text).substr(cut));
    EXPECT_EQ(hasher.finish(), siphash13(7, 9, text)) << cut;
    // Three pieces, the middle one shorter than a word or longer than two.
    for (const std::size_t middle : {3u, 19u}) {
      if (cut + middle > text.size()) continue;
      SipHasher13 three(7, 9);
      three.write(std::string_view(text).substr(0, cut));
      three.write(std::string_view(text).substr(cut, middle));
      three.write(std::string_view(text).substr(cut + middle));
      EXPECT_EQ(three.finish(), siphash13(7, 9, text)) << cut << " " << middle;
    }
  }
  // Length enters the hash: a text and the same text with a NUL appended differ.
  EXPECT_NE(siphash13(0, 0, std::string("ab")), siphash13(0, 0, std::string("ab\0", 3)));
}

}  // namespace
