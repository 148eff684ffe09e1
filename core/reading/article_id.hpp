// Article IDs of the reading store.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::reading {

// "r" and 12 lower-case base-36 digits of `value`, least significant first
// (only value mod 36^12 shows).
std::string article_id_from(std::uint64_t value);

// A new article ID from 64 bits of the operating system's random source, or of
// the clock's nanoseconds when that source fails. Never fails.
std::string new_article_id();

}  // namespace vorn::reading
