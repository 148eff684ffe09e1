// Posts on the X service, read from its two public JSON endpoints and turned
// into one small HTML document: the text as paragraphs, photos as figures, a
// note for videos, the quoted post, a link back, and for a long-form article
// its structured blocks rendered to HTML. Extraction recognises the document
// by its <article id="x-tweet"> and reads title, author and handle from it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"

#ifndef VORN_X_POST_JSON_HOST
#define VORN_X_POST_JSON_HOST "api.fxtwitter.com"
#endif
#ifndef VORN_X_SYNDICATION_HOST
#define VORN_X_SYNDICATION_HOST "cdn.syndication.twimg.com"
#endif

namespace vorn::reading {

// Where the two endpoints are asked: scheme, host and port without a trailing
// "/". Tests point them at loopback doubles.
struct XEndpoints {
  std::string post_json = "https://" VORN_X_POST_JSON_HOST;
  std::string syndication = "https://" VORN_X_SYNDICATION_HOST;
};

// Entity key -> entity value; media id -> image address.
using EntityMap = std::unordered_map<std::string, json::Value>;
using MediaMap = std::unordered_map<std::string, std::string>;

// The fixed placeholder of the syndication endpoint's `token` query key.
inline constexpr std::string_view kSyndicationToken = "a";
inline constexpr std::string_view kVideoNote = "<p>（该推文包含视频，请访问原文查看）</p>";
// The most of an endpoint's answer that is read: real answers, long-form
// articles included, stay far below it. A larger one counts as no answer.
inline constexpr std::size_t kMaxXAnswerBytes = std::size_t{8} << 20;

// The post document for a status id, or nothing when neither endpoint gives a
// usable answer.
std::optional<std::string> fetch_x_post(const http::Client& client, std::string_view status_id,
                                        const XEndpoints& endpoints = {});

// GET with Accept: application/json; the parsed value of a 2xx answer of at
// most kMaxXAnswerBytes (a longer one is not read on).
std::optional<json::Value> get_json(const http::Client& client, const std::string& address);

std::string render_x_article(const json::Value& article);
std::string styled_block_html(std::string_view text, const json::Value* entity_ranges,
                              const json::Value* style_ranges, const EntityMap& entities);
std::string x_post_document(std::string_view author, std::string_view handle, std::string_view title,
                            std::string_view body, const std::optional<std::string>& cover);

// The first line that is not blank, trimmed; the whole text when there is none.
std::string title_from_text(std::string_view text);
// Non-empty trimmed lines as escaped <p> elements.
std::string paragraphs_html(std::string_view text);
// <figure><img src="..."></figure> per address.
std::string figures_html(const std::vector<std::string>& urls);
std::vector<std::string> x_photo_urls(const json::Value& tweet);
std::vector<std::string> syndication_photo_urls(const json::Value& answer);
bool x_has_video(const json::Value& tweet);
const json::Value* x_article_with_blocks(const json::Value* article);
std::optional<std::string> http_link(const json::Value* value);
std::optional<std::string> x_media_image_url(const json::Value& data,
                                             const MediaMap& media);

}  // namespace vorn::reading
