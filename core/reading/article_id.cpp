/*
 * Writes a 64-bit value, random or else from the clock, as a fixed-length article ID.
 */
#include "core/reading/article_id.hpp"

#include <chrono>
#include <cstring>

#include <unistd.h>

namespace vorn::reading {

// For 37 the loop writes 1, 1 and then ten zeros, giving r110000000000.
std::string article_id_from(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string id(13, 'r');
  for (std::size_t j = 1; j <= 12; ++j) {
    id[j] = kDigits[value % 36];
    value /= 36;
  }
  return id;
}

std::string new_article_id() {
  std::uint64_t value = 0;
  unsigned char bytes[sizeof value];
  if (::getentropy(bytes, sizeof bytes) == 0) {
    std::memcpy(&value, bytes, sizeof value);
  } else {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before the epoch gives 0, so no negative count is cast.
    value = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
  }
  return article_id_from(value);
}

}  // namespace vorn::reading
