// The URL parser on arbitrary bytes, alone and against a fixed base: it never
// crashes, and a parsed URL's serialisation parses back to the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url.hpp"

namespace {

void check_round_trip(const vorn::url::Url& url) {
  const std::string href = url.serialize();
  auto again = vorn::url::parse(href);
  if (!again || again->serialize() != href) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = vorn::url::parse(input)) check_round_trip(*url);
  static const auto base = vorn::url::parse("https://user:pw@example.org:8080/a/b/c?q#f");
  if (auto url = vorn::url::parse(input, &*base)) check_round_trip(*url);
  static const auto file_base = vorn::url::parse("file:///C:/dir/file");
  if (auto url = vorn::url::parse(input, &*file_base)) check_round_trip(*url);
  return 0;
}
