// Unicode character properties and case mapping through ICU, for the places
// that compare texts the way a reader would (normalised task bodies, tags
// that must not run into a following word).
#pragma once

#include <string>
#include <string_view>

namespace vorn::unicode {

// Alphabetic, or a number of any kind (decimal digit, letter number, other
// number). ASCII answers without asking ICU.
bool is_alphanumeric(char32_t c) noexcept;

// Full lower-case mapping of UTF-8 text with the root locale (a character
// may become several). ASCII text is lowered without ICU. Invalid bytes come
// back as U+FFFD.
std::string lowercase(std::string_view text);

}  // namespace vorn::unicode
