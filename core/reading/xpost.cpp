/*
 * Fetches one X post as JSON and writes it out as a small HTML document. fetch_x_post asks the
 * post_json endpoint first and turns to the syndication endpoint when that answer fails or lacks a
 * needed member; both paths build a title, a body and an optional cover and end in
 * x_post_document. A post with a block article goes through render_x_article, which collects
 * entities and media by key and has styled_block_html write the text of the blocks. Other posts
 * become paragraphs and figures.
 */
#include "core/reading/xpost.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/reading/hosts.hpp"
#include "core/reading/html_text.hpp"
#include "core/reading/shutdown.hpp"

namespace vorn::reading {

namespace {

bool blank(std::string_view s) { return text::trim_white_space(s).empty(); }

// A member path: names, or decimal indexes into arrays.
const json::Value* at(const json::Value* v, std::initializer_list<std::string_view> path) {
  // A null start or a step that leads nowhere ends the walk with null, so callers can pass a find
  // result unchecked. The value at hand decides how a step is read: "0" is an index in an array
  // but a member name in an object.
  for (std::string_view step : path) {
    if (!v) return nullptr;
    if (const json::Array* arr = v->as_array()) {
      std::size_t index = 0;
      if (step.empty() || !std::all_of(step.begin(), step.end(), [](char c) { return c >= '0' && c <= '9'; })) return nullptr;
      for (char c : step) index = index * 10 + static_cast<std::size_t>(c - '0');
      v = index < arr->size() ? &(*arr)[index] : nullptr;
    } else if (v->is_object()) {
      v = v->find(step);
    } else {
      return nullptr;
    }
  }
  return v;
}

const std::string* str(const json::Value* v) { return v ? v->as_string() : nullptr; }

std::string compact(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

// A key: the string itself, or the compact JSON text of any other value.
std::optional<std::string> key_text(const json::Value* v) {
  if (!v) return std::nullopt;
  // Brings both sides of a lookup to one form: the number 0 in a range and the string "0" in the
  // entity list both give "0".
  if (const std::string* s = v->as_string()) return *s;
  return compact(*v);
}

std::string escape_quoted(std::string_view s) {
  // Quotes are replaced after the general escaping, so the "&" of an added "&quot;" is not escaped
  // in turn.
  std::string e = escape_html_text(s);
  std::string out;
  out.reserve(e.size());
  for (char c : e) {
    if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

std::size_t range_int(const json::Value* v) {
  // Anything but an unsigned integer counts as 0, which as a length makes the range empty. The cap
  // at half of SIZE_MAX keeps the sum of two such values from wrapping.
  if (!v || v->type() != json::Value::Type::UInt) return 0;
  auto u = v->as_u64();
  return u ? static_cast<std::size_t>(std::min<std::uint64_t>(*u, SIZE_MAX / 2)) : 0;
}

}  // namespace

std::optional<json::Value> get_json(const http::Client& client, const std::string& address) {
  http::Request request;
  request.url = address;
  request.headers = {{"Accept", "application/json"}};
  request.max_body = kMaxXAnswerBytes;
  request.abort = stopping_for_exit;
  auto response = client.send(request);
  // A failed request, a status outside 200 to 299 and unparsable JSON all look the same to the
  // caller, which then tries its other source or gives up.
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  auto value = json::parse(response->body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string title_from_text(std::string_view text) {
  std::string_view rest = text;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // "\n  Hello \nWorld" gives "Hello".
    if (!blank(line)) return std::string(text::trim_white_space(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Reached only when every line is blank; the text comes back unchanged, so an empty one gives an
  // empty title.
  return std::string(text);
}

std::string paragraphs_html(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = text::trim_white_space(rest.substr(0, nl));
    // Blank lines only separate: "a\n\nb" gives two paragraphs, not three.
    if (!line.empty()) out += fmt::format("<p>{}</p>", escape_html_text(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string figures_html(const std::vector<std::string>& urls) {
  std::string out;
  for (const auto& u : urls) out += fmt::format(R"(<figure><img src="{}"></figure>)", escape_html_text(u));
  return out;
}

std::vector<std::string> x_photo_urls(const json::Value& tweet) {
  std::vector<std::string> out;
  if (const json::Value* all = at(&tweet, {"media", "all"}); all && all->as_array()) {
    for (const auto& item : *all->as_array()) {
      if (!item.is_object()) continue;
      const std::string* type = str(item.find("type"));
      const std::string* u = str(item.find("url"));
      if (type && *type == "photo" && u) out.push_back(*u);
    }
  }
  return out;
}

std::vector<std::string> syndication_photo_urls(const json::Value& answer) {
  std::vector<std::string> out;
  if (const json::Value* details = answer.find("mediaDetails"); details && details->as_array()) {
    for (const auto& item : *details->as_array()) {
      if (!item.is_object()) continue;
      // No type is compared here: an entry of any kind that has media_url_https gives a picture.
      if (const std::string* u = str(item.find("media_url_https"))) out.push_back(*u);
    }
  }
  return out;
}

bool x_has_video(const json::Value& tweet) {
  if (const json::Value* all = at(&tweet, {"media", "all"}); all && all->as_array()) {
    for (const auto& item : *all->as_array()) {
      if (!item.is_object()) continue;
      if (const std::string* type = str(item.find("type")); type && *type == "video") return true;
    }
  }
  return false;
}

const json::Value* x_article_with_blocks(const json::Value* article) {
  if (!article) return nullptr;
  const json::Value* blocks = at(article, {"content", "blocks"});
  // An article without blocks counts as no article, so that fetch_x_post uses the post's plain
  // text instead.
  if (!blocks || !blocks->as_array() || blocks->as_array()->empty()) return nullptr;
  return article;
}

std::optional<std::string> http_link(const json::Value* value) {
  const std::string* s = str(value);
  if (!s || s->size() <= 3 || !s->starts_with("http")) return std::nullopt;
  return *s;
}

std::optional<std::string> x_media_image_url(const json::Value& data, const MediaMap& media) {
  // Only the first media item is looked at. Its id is tried in the map built from media_entities;
  // an address held in the entity itself is used when the id is missing or unknown.
  if (const std::string* id = str(at(&data, {"mediaItems", "0", "mediaId"}))) {
    if (auto it = media.find(*id); it != media.end()) return it->second;
  }
  if (const std::string* u = str(at(&data, {"media_info", "original_img_url"}))) return *u;
  return std::nullopt;
}

std::string styled_block_html(std::string_view text, const json::Value* entity_ranges, const json::Value* style_ranges,
                              const EntityMap& entities) {
  // Character boundaries of the text.
  std::vector<std::size_t> starts;
  // Ranges count decoded characters while the text is cut by bytes, so this table maps one to the
  // other: "aé<" gives 0, 1, 3 and, after the push below, 4, with n = 3. A byte that does not
  // decode counts as one character, which also keeps the loop moving.
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    auto d = text::decode_utf8(text, i);
    i += d ? d->length : 1;
  }
  const std::size_t n = starts.size();
  starts.push_back(text.size());

  enum class Kind { Strong, Em, Link };
  struct Span {
    std::size_t start, end;
    Kind kind;
    std::string href;
  };
  std::vector<Span> spans;
  auto bounds = [&](const json::Value& r) -> std::optional<std::pair<std::size_t, std::size_t>> {
    std::size_t offset = range_int(r.find("offset"));
    std::size_t length = range_int(r.find("length"));
    // Cuts the range to the text: with n = 5, offset 3 and length 10 give 3 to 5, while offset 7
    // has no room and gives nothing.
    std::size_t room = offset >= n ? 0 : n - offset;
    std::size_t end = offset + std::min(length, room);
    // An empty range has to go: the writing loop closes before it opens at each position, so its
    // element would open after its own end had passed.
    if (end <= offset) return std::nullopt;
    return std::pair{offset, end};
  };
  if (entity_ranges && entity_ranges->as_array()) {
    for (const auto& r : *entity_ranges->as_array()) {
      if (!r.is_object()) continue;
      auto b = bounds(r);
      if (!b) continue;
      auto key = key_text(r.find("key"));
      if (!key) continue;
      auto it = entities.find(*key);
      if (it == entities.end() || !it->second.is_object()) continue;
      const json::Value* data = it->second.find("data");
      if (!data || !data->is_object()) continue;
      const std::string* href = str(data->find("url"));
      if (!href) continue;
      spans.push_back({b->first, b->second, Kind::Link, *href});
    }
  }
  if (style_ranges && style_ranges->as_array()) {
    for (const auto& r : *style_ranges->as_array()) {
      if (!r.is_object()) continue;
      auto b = bounds(r);
      if (!b) continue;
      const std::string* style = str(r.find("style"));
      if (!style) continue;
      if (*style == "Bold") {
        spans.push_back({b->first, b->second, Kind::Strong, {}});
      } else if (*style == "Italic") {
        spans.push_back({b->first, b->second, Kind::Em, {}});
      }
    }
  }
  // A longer range sorts before a shorter one with the same start, so the outer element opens
  // first. Links were added before styles, and the stable sort keeps that order for equal ranges:
  // a link that is bold as a whole has the bold inside it.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });

  std::string out;
  // Points into spans, which must not grow or be reordered from here on.
  std::vector<const Span*> open;
  std::size_t next = 0;
  // Runs to n inclusive: the extra step writes no character but lets ranges that reach the end of
  // the text be closed.
  for (std::size_t i = 0; i <= n; ++i) {
    // Closing comes before opening, so when one range ends where another starts, the first is
    // closed before the second opens.
    while (!open.empty() && open.back()->end == i) {
      switch (open.back()->kind) {
        case Kind::Strong: out += "</strong>"; break;
        case Kind::Em: out += "</em>"; break;
        case Kind::Link: out += "</a>"; break;
      }
      open.pop_back();
    }
    while (next < spans.size() && spans[next].start == i) {
      const Span& s = spans[next++];
      switch (s.kind) {
        case Kind::Strong: out += "<strong>"; break;
        case Kind::Em: out += "<em>"; break;
        case Kind::Link: out += fmt::format(R"(<a href="{}">)", escape_html_attr(s.href)); break;
      }
      open.push_back(&s);
    }
    if (i < n) {
      std::string_view ch = text.substr(starts[i], starts[i + 1] - starts[i]);
      // Escaped one character at a time while the ranges are applied; escaping the whole text
      // beforehand would shift the offsets, as one "&" becomes five characters.
      if (ch == "&") {
        out += "&amp;";
      } else if (ch == "<") {
        out += "&lt;";
      } else if (ch == ">") {
        out += "&gt;";
      } else {
        out += ch;
      }
    }
  }
  return out;
}

std::string render_x_article(const json::Value& article) {
  EntityMap entities;
  if (const json::Value* list = at(&article, {"content", "entityMap"}); list && list->as_array()) {
    for (const auto& item : *list->as_array()) {
      if (!item.is_object()) continue;
      auto key = key_text(item.find("key"));
      const json::Value* value = item.find("value");
      if (!key || !value) continue;
      entities[*key] = *value;
    }
  }
  MediaMap media;
  if (const json::Value* list = article.find("media_entities"); list && list->as_array()) {
    for (const auto& item : *list->as_array()) {
      if (!item.is_object()) continue;
      // media_id may be text or a number; key_text gives it the text form that x_media_image_url
      // looks up.
      auto id = key_text(item.find("media_id"));
      const std::string* u = str(at(&item, {"media_info", "original_img_url"}));
      if (!id || !u) continue;
      media[*id] = *u;
    }
  }
  const json::Value* blocks = at(&article, {"content", "blocks"});
  if (!blocks || !blocks->as_array()) return {};

  std::string out;
  std::string_view list;  // "", "ul" or "ol"
  // Does nothing when no list is open, so it can be called before any block and after the last
  // one.
  auto close_list = [&] {
    if (!list.empty()) out += fmt::format("</{}>", list);
    list = {};
  };
  for (const auto& block : *blocks->as_array()) {
    std::string type = "unstyled";
    std::string text;
    const json::Value* entity_ranges = nullptr;
    const json::Value* style_ranges = nullptr;
    if (block.is_object()) {
      if (const std::string* t = str(block.find("type"))) type = *t;
      if (const std::string* t = str(block.find("text"))) text = *t;
      entity_ranges = block.find("entityRanges");
      style_ranges = block.find("inlineStyleRanges");
    }
    std::string inline_html = styled_block_html(text, entity_ranges, style_ranges, entities);
    if (type == "ordered-list-item" || type == "unordered-list-item") {
      std::string_view want = type == "ordered-list-item" ? "ol" : "ul";
      // Neighbouring items of one kind share a list: two unordered items and then an ordered one
      // give a list of two, its end tag and a new list of one.
      if (!list.empty() && list != want) close_list();
      if (list.empty()) {
        out += fmt::format("<{}>", want);
        list = want;
      }
      out += fmt::format("<li>{}</li>", inline_html);
      continue;
    }
    // Any other block ends the list, even an atomic one that writes nothing.
    close_list();
    if (type == "header-one") {
      out += fmt::format("<h1>{}</h1>", inline_html);
    } else if (type == "header-two") {
      out += fmt::format("<h2>{}</h2>", inline_html);
    } else if (type == "header-three") {
      out += fmt::format("<h3>{}</h3>", inline_html);
    } else if (type == "blockquote") {
      out += fmt::format("<blockquote><p>{}</p></blockquote>", inline_html);
    } else if (type == "atomic") {
      // An atomic block stands for an entity: its first entity range names it, and its own text is
      // not written. Without a known key, a type and data the block leaves nothing behind.
      auto key = key_text(at(&block, {"entityRanges", "0", "key"}));
      if (!key) continue;
      auto it = entities.find(*key);
      if (it == entities.end()) continue;
      const std::string* etype = str(it->second.find("type"));
      const json::Value* data = it->second.find("data");
      if (!etype || !data) continue;
      if (*etype == "IMAGE") {
        const json::Value* src = data->find("src");
        // Used for an absent src only; a src that is there but is not a string gives no figure.
        if (!src) src = data->find("url");
        if (const std::string* u = str(src)) out += figures_html({*u});
      } else if (*etype == "MEDIA") {
        if (auto u = x_media_image_url(*data, media)) out += figures_html({*u});
      } else if (*etype == "MARKDOWN") {
        if (const std::string* md = str(data->find("markdown"))) {
          out += fmt::format("<pre><code>{}</code></pre>", escape_html_text(text::trim_white_space(*md)));
        }
      }
    } else if (!blank(inline_html)) {
      // Block types not named above are written as plain paragraphs, so their text is kept.
      out += fmt::format("<p>{}</p>", inline_html);
    }
  }
  close_list();
  return out;
}

std::string x_post_document(std::string_view author, std::string_view handle, std::string_view title,
                            std::string_view body, const std::optional<std::string>& cover) {
  // The handle is escaped like every other service-supplied text; real
  // handles (letters, digits, "_") come out unchanged.
  const std::string safe_handle = escape_quoted(handle);
  std::string meta;
  if (cover) meta = fmt::format(R"(<meta property="og:image" content="{}">)", escape_quoted(*cover));
  // body goes in as it stands and must already be HTML, while title, handle and author are escaped
  // here. Braces inside the values change nothing, as fmt looks for placeholders only in the
  // format string.
  return fmt::format(
      R"(<html><head><title>{0} (@{1}) on X</title>{2}</head><body><article id="x-tweet" data-author="{3}" data-handle="{1}" data-title="{4}">{5}</article></body></html>)",
      escape_html_text(title), safe_handle, meta, escape_quoted(author), escape_quoted(title), body);
}

std::optional<std::string> fetch_x_post(const http::Client& client, std::string_view status_id,
                                        const XEndpoints& endpoints) {
  if (auto answer = get_json(client, fmt::format("{}/i/status/{}", endpoints.post_json, status_id))) {
    const json::Value* code = answer->find("code");
    const json::Value* tweet = answer->find("tweet");
    const std::string* name = str(at(tweet, {"author", "name"}));
    const std::string* handle = str(at(tweet, {"author", "screen_name"}));
    bool code_ok = code && code->type() == json::Value::Type::UInt && code->as_u64() == 200u;
    // name and handle are null when tweet is, since at passes null on. A failed condition leads to
    // the second source below, not to an error. An empty text is accepted here, unlike in the
    // second source.
    if (answer->is_object() && code_ok && tweet && name && handle && !blank(*name) && !blank(*handle)) {
      const std::string* text_value = str(tweet->find("text"));
      std::string text = text_value ? *text_value : std::string();
      std::string title = title_from_text(text);
      std::string body;
      std::optional<std::string> cover;
      if (const json::Value* article = x_article_with_blocks(tweet->find("article"))) {
        if (const std::string* t = str(article->find("title")); t && !blank(*t)) {
          // The article's own title replaces the one from the post's text, which stays in use when
          // the article has none.
          title = std::string(text::trim_white_space(*t));
        }
        if (const std::string* c = str(at(article, {"cover_media", "media_info", "original_img_url"}))) cover = *c;
        body += render_x_article(*article);
      } else {
        auto photos = x_photo_urls(*tweet);
        body += paragraphs_html(text);
        body += figures_html(photos);
        // The first photo serves as the cover and also stays in the body.
        if (!photos.empty()) cover = photos.front();
        if (x_has_video(*tweet)) body += kVideoNote;
      }
      if (const json::Value* quote = tweet->find("quote"); quote && quote->is_object()) {
        const std::string* qt = str(quote->find("text"));
        std::string quote_text = qt ? *qt : std::string();
        if (!blank(quote_text)) {
          const std::string* qh = str(at(quote, {"author", "screen_name"}));
          std::string quote_handle = qh ? *qh : std::string("unknown");
          body += fmt::format(R"(<blockquote><p><a href="https://{}/{}">@{}</a>: {}</p></blockquote>)", kXWebHost,
                              escape_quoted(quote_handle), escape_html_text(quote_handle), escape_html_text(quote_text));
        }
      }
      if (auto link = http_link(tweet->find("url"))) {
        body += fmt::format(R"(<p><a href="{}">查看原推</a></p>)", escape_quoted(*link));
      }
      return x_post_document(*name, *handle, title, body, cover);
    }
  }

  // Reached when the first answer could not be used. The document built from this source has no
  // quote, video note or link to the original.
  auto answer = get_json(client, fmt::format("{}/tweet-result?id={}&token={}&lang=zh", endpoints.syndication,
                                             status_id, kSyndicationToken));
  if (!answer || !answer->is_object()) return std::nullopt;
  const json::Value* user = answer->find("user");
  if (!user || !user->as_object() || user->as_object()->empty()) return std::nullopt;
  const std::string* name = str(user->find("name"));
  const std::string* handle = str(user->find("screen_name"));
  const std::string* text_value = str(answer->find("text"));
  if (!name || !handle || !text_value || blank(*text_value)) return std::nullopt;
  std::string text = *text_value;
  if (const json::Value* media = at(&*answer, {"entities", "media"}); media && media->as_array()) {
    for (const auto& item : *media->as_array()) {
      const std::string* u = item.is_object() ? str(item.find("url")) : nullptr;
      if (!u) continue;
      // find matches an empty string at once and start would never advance, so the loop below
      // would not end.
      if (!u->empty()) {
        std::string kept;
        std::size_t start = 0;
        // Cuts out every occurrence of the media link and keeps what lies between: "Hi LINK" with
        // the link "LINK" leaves "Hi ", and the resize below takes off the trailing blank.
        for (std::size_t hit = text.find(*u); hit != std::string::npos; hit = text.find(*u, start)) {
          kept.append(text, start, hit - start);
          start = hit + u->size();
        }
        kept.append(text, start, std::string::npos);
        text = std::move(kept);
      }
      text.resize(text::trim_white_space_end(text, 0, text.size()));
    }
  }
  auto photos = syndication_photo_urls(*answer);
  std::string body = paragraphs_html(text) + figures_html(photos);
  std::optional<std::string> cover;
  if (!photos.empty()) cover = photos.front();
  // The title is taken after the cutting, so a media link removed above cannot become the title.
  return x_post_document(*name, *handle, title_from_text(text), body, cover);
}

}  // namespace vorn::reading
