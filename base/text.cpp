/*
 * Converts, checks and splits UTF-8 text without ever failing on malformed input. The two decoders
 * are the base: the white-space functions step over characters through them, forwards or
 * backwards, with a shortcut for ASCII. Bytes that do not decode count as non-space, so trimming
 * stops at them and words keep them. Positions and lengths are in bytes throughout.
 */
#include "base/text.hpp"

#include <cstring>

namespace vorn::text {

std::string hex16(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the last digit back, so leading zeros remain: 0xAB gives fourteen zeros and then
  // "ab".
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[value & 0xF];
    value >>= 4;
  }
  return out;
}

std::optional<Decoded> decode_utf8(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms. `min` is the smallest
  // code point that needs this length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 80 would give 0, below its minimum of 0x800, and F4 90 80 80 would give 0x110000, so
  // both are refused here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

std::optional<Decoded> decode_utf8_before(std::string_view s, std::size_t end) noexcept {
  if (end == 0 || end > s.size()) return std::nullopt;
  std::size_t start = end - 1;
  // Steps back over at most three continuation bytes, as no character is longer than four.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  auto d = decode_utf8(s, start);
  // The character must end exactly at `end`. For "A" followed by a stray 0x80, the scan lands on
  // "A", whose length of 1 falls short of 2, so nothing is returned.
  if (!d || start + d->length != end) return std::nullopt;
  return d;
}

bool is_valid_utf8(std::string_view s) noexcept {
  // The same verdict as decoding character by character (no overlong forms,
  // no surrogates, nothing past U+10FFFF), checked on the bytes directly.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  auto continuation = [p](std::size_t at) { return (p[at] & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs go eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t block;
      std::memcpy(&block, p + i, 8);
      // A set high bit marks a non-ASCII byte somewhere in the block; the code below then moves on
      // one character before blocks are tried again.
      if ((block & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c < 0xC2) {
      return false;  // a continuation byte, or the lead of an overlong form
    } else if (c < 0xE0) {
      if (i + 1 >= n || !continuation(i + 1)) return false;
      i += 2;
    } else if (c < 0xF0) {
      if (i + 2 >= n || !continuation(i + 1) || !continuation(i + 2)) return false;
      if (c == 0xE0 && p[i + 1] < 0xA0) return false;   // overlong
      if (c == 0xED && p[i + 1] >= 0xA0) return false;  // a surrogate
      i += 3;
    } else if (c < 0xF5) {
      if (i + 3 >= n || !continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      if (c == 0xF0 && p[i + 1] < 0x90) return false;   // overlong
      if (c == 0xF4 && p[i + 1] >= 0x90) return false;  // past U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto d = decode_utf8(s, i)) {
      out.append(s.substr(i, d->length));
      i += d->length;
      continue;
    }
    // Skip the maximal prefix of a valid sequence (at least one byte), as the
    // WHATWG and Unicode "substitution of maximal subparts" practice does.
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    std::size_t skip = 1;
    std::size_t need = 0;
    // The range allowed for the second byte, narrowed below for the leads that could otherwise
    // begin an overlong form, a surrogate or a value past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    for (std::size_t k = 0; k < need && i + skip < s.size(); ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + skip]);
      // E2 82 41 skips two bytes and gives one U+FFFD before "A". In ED A0 80 the A0 is out of
      // range, so each of the three bytes gets its own.
      if (k == 0 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
      ++skip;
    }
    out.append("\xEF\xBF\xBD");
    i += skip;
  }
  return out;
}

// `end` must not exceed the length of `s`, because bytes below it are read unchecked.
std::size_t skip_white_space(std::string_view s, std::size_t pos, std::size_t end) noexcept {
  while (pos < end) {
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {  // ASCII: no decoding needed
      if (!is_white_space(c)) break;
      ++pos;
      continue;
    }
    auto d = decode_utf8(s, pos);
    // Decoding sees all of `s`, so a character that runs past `end` has to be refused separately.
    if (!d || pos + d->length > end || !is_white_space(d->code_point)) break;
    pos += d->length;
  }
  return pos;
}

std::size_t trim_white_space_end(std::string_view s, std::size_t begin, std::size_t end) noexcept {
  while (end > begin) {
    const unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {  // ASCII: no decoding needed
      if (!is_white_space(c)) break;
      --end;
      continue;
    }
    auto d = decode_utf8_before(s, end);
    if (!d || end - d->length < begin || !is_white_space(d->code_point)) break;
    end -= d->length;
  }
  return end;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  const std::size_t b = skip_white_space(s, 0, s.size());
  // Starting from `b` keeps e >= b: for text that is all white space both equal the length, and
  // the result is empty.
  const std::size_t e = trim_white_space_end(s, b, s.size());
  return s.substr(b, e - b);
}

bool contains_white_space(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (is_white_space(c)) return true;
      ++i;
      continue;
    }
    auto d = decode_utf8(s, i);
    if (!d) {
      // One byte at a time, so a valid character right after a malformed byte is still examined.
      ++i;
      continue;
    }
    if (is_white_space(d->code_point)) return true;
    i += d->length;
  }
  return false;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    i = skip_white_space(s, i, s.size());
    const std::size_t start = i;
    while (i < s.size()) {
      const auto d = decode_utf8(s, i);
      if (d && is_white_space(d->code_point)) break;
      i += d ? d->length : 1;
    }
    // Trailing white space leaves an empty word here. As the space is added only before a further
    // word, " a \t b " becomes "a b".
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(s, start, i - start);
    }
  }
  return out;
}

std::vector<std::string_view> ascii_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_white_space(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_ascii_white_space(static_cast<unsigned char>(s[i]))) ++i;
    // The pieces are views into `s`, so they are valid only while its bytes are. A vertical tab
    // does not split here, though the Unicode functions above treat it as white space.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace vorn::text
