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

TEST(SipHash13, PiecesEqualTheWhole) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += static_cast<char>('a' + i % 26);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SipHasher13 hasher(7, 9);
    hasher.write(std::string_view(text).substr(0, cut));
    hasher.write(std::string_view(text).substr(cut));
    EXPECT_EQ(hasher.finish(), siphash13(7, 9, text)) << cut;
  }
  // Length enters the hash: a text and the same text with a NUL appended differ.
  EXPECT_NE(siphash13(0, 0, std::string("ab")), siphash13(0, 0, std::string("ab\0", 3)));
}

}  // namespace
