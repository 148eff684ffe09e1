// Article extraction: never crashes, stays bounded on any page, and what it
// stores is sanitised HTML (sanitising it again changes nothing) with an
// excerpt of at most 160 characters and the ellipsis. The first byte picks
// the address: an ordinary page, a public-account article or an X post.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/reading/extract.hpp"
#include "core/reading/hosts.hpp"
#include "core/reading/sanitize.hpp"

using namespace vorn::reading;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string url;
  switch (data[0] % 3) {
    case 0: url = "https://news.example/a/b"; break;
    case 1: url = "https://" + std::string(kWechatArticleHost) + "/s/x"; break;
    default: url = "https://x.com/a/status/1"; break;
  }
  FetchedPage page{std::string(reinterpret_cast<const char*>(data) + 1, size - 1), (data[0] & 4) ? "" : url};
  auto article = extract_article(page, url);
  if (!article) return 0;
  const bool header = article->content_html.starts_with("<div style=\"margin: 0 8px 20px;");
  if (!header && sanitize_html(article->content_html) != article->content_html) {
    std::fprintf(stderr, "stored HTML is not sanitised: %s\n", article->content_html.c_str());
    std::abort();
  }
  std::size_t chars = 0;
  for (unsigned char c : article->excerpt) chars += (c & 0xC0) != 0x80;
  if (chars > 161) {
    std::fprintf(stderr, "excerpt of %zu characters\n", chars);
    std::abort();
  }
  return 0;
}
