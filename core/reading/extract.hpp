// Turning a fetched page into the readable article the store saves: the three
// text repairs every page gets, the X post document read directly, public-
// account pages through their container, and every other page through the
// readable-article extractor, with the fall-backs for title, site name,
// byline, excerpt and cover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/reading/fetch.hpp"

namespace vorn::reading {

struct ExtractedArticle {
  std::string title;
  std::string site_name;
  std::string excerpt;
  std::string content_html;
  std::optional<std::string> byline;
  std::optional<std::string> cover_url;
  std::optional<std::string> markdown;
  std::uint32_t word_count = 0;
  std::uint32_t reading_minutes = 0;
};

inline constexpr std::string_view kPlaceholderBody =
    "<p>这篇内容没有可提取的正文（可能是视频、图片消息或分享页）。可点「原文」继续阅读。</p>";

// `page` as fetched; `url` the article address the caller stores. Fails with
// the public-account error page's error or with "无法提取正文: 没有找到可阅读的正文".
error::Result<ExtractedArticle> extract_article(const FetchedPage& page, std::string_view url);

// The first n characters (Unicode scalar values) and "…" when the text is
// longer than n; the text unchanged otherwise.
std::string truncate_chars(std::string_view text, std::size_t n);

// The white-space-separated words joined by single spaces.
std::string collapse_whitespace(std::string_view text);

// The repairs: every <img> with a quoted data-src gets it as its src (the old
// src removed), and declarations that hide content are removed.
std::string promote_lazy_images(std::string_view html);
std::string strip_hidden_styles(std::string_view html);

}  // namespace vorn::reading
