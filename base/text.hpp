// Small text helpers shared by every layer: the FNV-1a text hash, the Unicode
// White_Space set and UTF-8 decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::text {

inline constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

// 64-bit FNV-1a over the bytes (XOR, then multiply, wrapping).
constexpr std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = fnv_offset_basis;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= fnv_prime;
  }
  return h;
}

// A hash written as 16 lowercase hexadecimal digits.
std::string hex16(std::uint64_t value);
inline std::string fnv1a64_hex(std::string_view bytes) { return hex16(fnv1a64(bytes)); }

// The Unicode White_Space property (25 code points).
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// ASCII whitespace as the task-file format counts it: space, tab, LF, form feed, CR.
constexpr bool is_ascii_white_space(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

constexpr bool is_blank(unsigned char c) noexcept { return c == ' ' || c == '\t'; }

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed, 1 to 4
};

// Decodes one UTF-8 character at `pos`; nothing when the bytes there are not a
// well-formed UTF-8 sequence (overlong forms and surrogates included).
std::optional<Decoded> decode_utf8(std::string_view s, std::size_t pos) noexcept;

// Decodes the character that ends at `end` (exclusive), scanning backwards.
std::optional<Decoded> decode_utf8_before(std::string_view s, std::size_t end) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

// True when `pos` is 0, the length, or the start of a character (not a continuation byte).
constexpr bool is_char_boundary(std::string_view s, std::size_t pos) noexcept {
  if (pos == 0 || pos == s.size()) return true;
  if (pos > s.size()) return false;
  return (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// Decodes UTF-8, replacing every maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view s);

// The words of `s` (split at Unicode White_Space) joined by single spaces:
// runs of white space become one space, none at either end.
std::string collapse_white_space(std::string_view s);
// Skips Unicode White_Space characters from `pos` up to `end`; returns the new position.
std::size_t skip_white_space(std::string_view s, std::size_t pos, std::size_t end) noexcept;
// Moves `end` back over Unicode White_Space characters, not before `begin`.
std::size_t trim_white_space_end(std::string_view s, std::size_t begin, std::size_t end) noexcept;
// Removes Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view s) noexcept;
bool contains_white_space(std::string_view s) noexcept;
// The pieces of `s` between runs of ASCII white space, empty pieces left out.
std::vector<std::string_view> ascii_words(std::string_view s);

}  // namespace vorn::text
