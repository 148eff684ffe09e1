/*
 * Checks the way from a charset label to UTF-8 text. lookup() turns a label into an encoding name,
 * and decode_as() converts bytes from a named encoding, writing U+FFFD where they are malformed.
 * decode() looks for a byte order mark first, lets it win over the given encoding, and returns the
 * text together with the encoding it used.
 */
#include "platform/charset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::charset {
namespace {

TEST(CharsetLabels, FollowTheStandardsTable) {
  // Labels are matched without regard to case or surrounding whitespace. Several map to a larger
  // relative of what they name: gb2312 gives GBK, and latin1 and us-ascii give windows-1252.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"utf-8", "UTF-8"},          {" UTF8\t", "UTF-8"},         {"gb2312", "GBK"},
      {"GBK", "GBK"},              {"x-gbk", "GBK"},             {"gb18030", "gb18030"},
      {"latin1", "windows-1252"},  {"iso-8859-1", "windows-1252"}, {"us-ascii", "windows-1252"},
      {"sjis", "Shift_JIS"},       {"windows-31j", "Shift_JIS"}, {"euc-kr", "EUC-KR"},
      {"ks_c_5601-1987", "EUC-KR"}, {"big5-hkscs", "Big5"},      {"utf-16", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"}, {"iso-2022-kr", "replacement"}, {"x-user-defined", "x-user-defined"},
      {"iso-8859-16", "ISO-8859-16"}, {"koi8-ru", "KOI8-U"},     {"logical", "ISO-8859-8-I"},
  };
  for (const auto& [label, encoding] : cases) {
    auto found = lookup(label);
    ASSERT_TRUE(found.has_value()) << label;
    EXPECT_EQ(*found, encoding) << label;
  }
  // Only ASCII whitespace at the ends is trimmed, so the no-break space in the last entry and the
  // space inside "utf 8" make the label unknown.
  for (const char* unknown : {"", "utf-7", "gbk2", "x-unknown", "utf 8", "\xC2\xA0utf-8"}) {
    EXPECT_FALSE(lookup(unknown).has_value()) << unknown;
  }
}

TEST(CharsetDecode, DecodesTheCommonPageEncodings) {
  struct Case {
    std::string encoding;
    std::string bytes;
    std::string text;
  };
  // The UTF-16 rows give their length because they contain zero bytes, which would end a plain C
  // string. In the big-endian row D83D and DE00 are a surrogate pair: 0x10000 + 0x3D * 0x400 +
  // 0x200 is U+1F600. The replacement encoding gives one U+FFFD for any input but an empty one.
  const std::vector<Case> cases = {
      {"GBK", "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7", "你好，世界"},
      {"gb18030", "\x81\x30\x81\x30", "\xC2\x80"},  // a four-byte sequence (U+0080)
      {"Shift_JIS", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD", "こんにちは"},
      {"Shift_JIS", "a\\b~", "a\\b~"},  // ASCII stays ASCII
      {"EUC-KR", "\xC7\xD1\xB1\xB9\xBE\xEE", "한국어"},
      {"EUC-JP", "\xC6\xFC\xCB\xDC", "日本"},
      {"Big5", "\xA4\xA4\xA4\xE5", "中文"},
      {"windows-1252", "\x80 caf\xE9", "€ café"},
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {"ISO-8859-2", "\xB1", "ą"},
      {"ISO-8859-16", "\xA4", "€"},
      {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
      {"ISO-2022-JP", "\x1B$B$3$s\x1B(B!", "こん!"},
      {"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
      {"replacement", "anything", "\xEF\xBF\xBD"},
      {"replacement", "", ""},
      {"UTF-16LE", std::string("h\0i\0", 4), "hi"},
      {"UTF-16BE", std::string("\0h\xD8\x3D\xDE\x00", 6), "h😀"},
      {"UTF-8", "caf\xC3\xA9", "café"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_as(c.bytes, c.encoding), c.text) << c.encoding << " " << c.text;
}

TEST(CharsetDecode, WritesUPlusFffdForEveryMalformedSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  // ICU's own substitution for Shift_JIS would be U+001A.
  EXPECT_EQ(decode_as("a\xA0z", "Shift_JIS"), "a" + fffd + "z");
  // A lead byte at the end of the input has no partner and still has to give a mark instead of
  // vanishing.
  EXPECT_EQ(decode_as("\x82", "Shift_JIS"), fffd);
  // The literal is split because `b` is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(decode_as("a\xFF" "b", "GBK"), "a" + fffd + "b");
  EXPECT_EQ(decode_as("\xC7", "EUC-KR"), fffd);
  // GBK: an ASCII byte after a lead is read again; another byte goes with it.
  EXPECT_EQ(decode_as("\xC4!\xC4\xFF" "b\xC4", "GBK"), fffd + "!" + fffd + "b" + fffd);
  // 0x80 alone is the euro sign. The sequence 81 30 81 ends before its fourth byte, so only the
  // first 81 is replaced, 30 is read again as "0", and the last 81 gives its own mark.
  EXPECT_EQ(decode_as("\x80\x81\x30\x81", "gb18030"), "€" + fffd + "0" + fffd);
  EXPECT_EQ(decode_as("a\xC3(", "UTF-8"), "a" + fffd + "(");
  // Three bytes of a four-byte sequence give one mark, not three.
  EXPECT_EQ(decode_as("\xF0\x9F\x98", "UTF-8"), fffd);
  EXPECT_EQ(decode_as(std::string("\x00\xD8", 2), "UTF-16LE"), fffd);           // lone lead surrogate
  EXPECT_EQ(decode_as(std::string("\x00\xDC" "a\x00", 4), "UTF-16LE"), fffd + "a");  // lone trail
  // The bytes 61 62 form the unit U+6261, which is E6 89 A1 in UTF-8, and the third byte is half a
  // unit.
  EXPECT_EQ(decode_as("abc", "UTF-16LE"), "\xE6\x89\xA1" + fffd);              // odd byte at the end
  // An unknown name decodes as UTF-8.
  EXPECT_EQ(decode_as("caf\xC3\xA9", "no-such"), "café");
}

TEST(CharsetDecode, AByteOrderMarkOverridesTheLabel) {
  // The mark is removed from the text. Read as windows-1252, the last two bytes would have become
  // two separate characters.
  EXPECT_EQ(decode("\xEF\xBB\xBF" "caf\xC3\xA9", "windows-1252").text, "café");
  auto le = decode(std::string("\xFF\xFEh\0i\0", 6), "GBK");
  EXPECT_EQ(le.text, "hi");
  EXPECT_EQ(le.encoding, "UTF-16LE");
  auto be = decode(std::string("\xFE\xFF\0h", 4), "UTF-8");
  EXPECT_EQ(be.text, "h");
  EXPECT_EQ(be.encoding, "UTF-16BE");
  // Without a mark the given encoding is used and reported back.
  auto none = decode("\xC4\xE3", "GBK");
  EXPECT_EQ(none.text, "你");
  EXPECT_EQ(none.encoding, "GBK");
}

}  // namespace
}  // namespace vorn::charset
