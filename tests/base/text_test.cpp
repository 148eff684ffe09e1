/*
 * Checks text helpers against fixed answers: a 64-bit hash printed as hex, the white-space set
 * with trimming, collapsing and splitting, and UTF-8 checking, repair and boundaries. The UTF-8
 * tests build on one another: a small table fixes the verdict and the repaired text, then the
 * validator alone is tried around long ASCII runs, and at last its verdict is compared with that
 * of decode_utf8. The tests share no state and can run in any order.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vorn::text;

// An empty text mixes no byte in, so its hash is the FNV offset basis itself. hex16 keeps leading
// zeros: 0 gives sixteen digits, not one.
TEST(Fnv1a64, KnownVectors) {
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
  EXPECT_EQ(hex16(0), "0000000000000000");
}

TEST(WhiteSpace, TheUnicodeSet) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  // Zero-width characters and NUL are not white space, even where they look like or stand near
  // spaces in text.
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\u2060', U'\u0000'})
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
}

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  // The number of replacement characters follows how far a sequence could still have been valid.
  // C0 can start nothing and ED cannot be followed by A0, so each of those bytes is replaced by
  // itself, giving two and three. E4 B8 is a good beginning that merely ends early, so both bytes
  // together give one.
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"\xE4\xB8\xAD\xE6\x96\x87", true, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE4\xB8", false, "\xEF\xBF\xBD"},                       // truncated
      {"\xF0\x9F\x93\x85", true, "\xF0\x9F\x93\x85"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

// Long ASCII runs are checked several bytes at a time: a bad byte, a cut or
// a whole character at any place in or after such a run is still seen.
TEST(Utf8, ValidationAtEveryPlaceOfALongAsciiRun) {
  const std::string ascii(40, 'a');
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    const std::string head = ascii.substr(0, at);
    const std::string tail = ascii.substr(at);
    EXPECT_TRUE(is_valid_utf8(head + "\xE6\x96\x87" + tail)) << at;
    EXPECT_FALSE(is_valid_utf8(head + "\xFF" + tail)) << at;
    EXPECT_FALSE(is_valid_utf8(head + "\x80" + tail)) << at;
    // The cut character meets an 'a' where its third byte belongs; when at is 40 the tail is empty
    // and it meets the end of the text instead.
    EXPECT_FALSE(is_valid_utf8(head + "\xE6\x96" + tail)) << at;
    EXPECT_FALSE(is_valid_utf8(head + "\xE6\x96")) << at;
  }
}

// The validator checks bytes directly; its verdict must be that of decoding
// character by character, for every sequence of up to four bytes drawn from
// the boundaries of the encoding's ranges, alone and inside ASCII.
TEST(Utf8, ValidationAgreesWithDecodingEverySequence) {
  auto by_decoding = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      // Decoding must succeed at each character start; the step is the length of the character
      // just read, so bytes inside it are not taken as starts.
      const auto d = decode_utf8(s, i);
      if (!d) return false;
      i += d->length;
    }
    return true;
  };
  const unsigned char bytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::size_t checked = 0;
  auto check = [&](const std::string& s) {
    ++checked;
    const bool expected = by_decoding(s);
    if (is_valid_utf8(s) != expected) ADD_FAILURE() << "bytes of length " << s.size();
    // ASCII on either side can neither complete a cut sequence nor spoil a whole one, so the
    // verdict for the padded text must equal that for s alone.
    const std::string padded = "0123456789" + s + "abcdefghij";
    if (is_valid_utf8(padded) != expected) ADD_FAILURE() << "padded bytes of length " << s.size();
  };
  for (const unsigned char a : bytes) {
    check(std::string{static_cast<char>(a)});
    for (const unsigned char b : bytes) {
      check(std::string{static_cast<char>(a), static_cast<char>(b)});
      for (const unsigned char c : bytes) {
        check(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        for (const unsigned char d : bytes) {
          check(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
        }
      }
    }
  }
  // The 25 bytes give 25 + 625 + 15625 + 390625 = 406900 sequences. Without the four-byte level
  // only 16275 would be checked, so this bound shows that the innermost loop ran.
  EXPECT_GT(checked, 390000u);
}

TEST(Utf8, TrimAndBoundaries) {
  EXPECT_EQ(trim_white_space("\u3000 x y\u00A0\t"), "x y");
  EXPECT_EQ(trim_white_space(" \t "), "");
  // Four bytes: 'a' at 0 and one three-byte character from 1 to 3. The end of the text, 4, counts
  // as a boundary; 5 lies past it and gives false.
  const std::string s = "a\xE4\xB8\xAD";
  EXPECT_TRUE(is_char_boundary(s, 1));
  EXPECT_FALSE(is_char_boundary(s, 2));
  EXPECT_TRUE(is_char_boundary(s, 4));
  EXPECT_FALSE(is_char_boundary(s, 5));
}

}  // namespace

TEST(WhiteSpace, CollapseJoinsWordsWithSingleSpaces) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a  b\n\nc ", "a b c"},
      {"\u3000项目\u00a0任务\u2028", "项目 任务"},  // ideographic space, no-break space, line separator
      {"a\xff  b", "a\xff b"},                     // an invalid byte is a word byte, never dropped
  };
  for (const Case& c : cases) EXPECT_EQ(vorn::text::collapse_white_space(c.in), c.out) << c.in;
}

TEST(WhiteSpace, AsciiWordsSplitAtAsciiWhiteSpaceOnly) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(ascii_words(""), Words{});
  EXPECT_EQ(ascii_words(" \t\r\n\f "), Words{});
  // Two spaces in a row give no empty word, and the carriage return ending a request line goes
  // with the white space.
  EXPECT_EQ(ascii_words("GET /cb?x=1  HTTP/1.1\r"), (Words{"GET", "/cb?x=1", "HTTP/1.1"}));
  EXPECT_EQ(ascii_words("a\u00a0b \u3000c"), (Words{"a\u00a0b", "\u3000c"}));  // Unicode spaces are word bytes
}
