/*
 * Turns a fetched HTML page into one article record: body, title, names, excerpt, cover and
 * reading counts. The page text is repaired first, and the later steps read the repaired text. A
 * post document with its own marked container is read directly and returned at once. Otherwise an
 * error page ends the run, and one body is chosen from what the general extractor and the account
 * container give. That choice steers the later steps, because counts and Markdown have to describe
 * the chosen body, while title, names, excerpt and cover have their own fall-backs.
 */
#include "core/reading/extract.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/reading/hosts.hpp"
#include "core/reading/html_readers.hpp"
#include "core/reading/html_text.hpp"
#include "core/reading/public_account.hpp"
#include "core/reading/readability.hpp"
#include "core/reading/sanitize.hpp"
#include "core/reading/store.hpp"
#include "core/reading/xpost.hpp"
#include "platform/regex.hpp"
#include "platform/url.hpp"

namespace vorn::reading {

namespace {

bool blank(std::string_view s) { return text::trim_white_space(s).empty(); }

// Everything up to and including the first sentence end; the whole text when
// there is none.
std::string first_sentence(std::string_view text) {
  // Each mark is searched for separately and the lowest position wins, so the order of the list
  // does not matter. In "Hi! Bye." the full stop is found at 7, then "!" at 2, which gives "Hi!".
  // len is kept because the full-width marks take three bytes, and the cut must fall behind the
  // whole mark.
  std::size_t best = std::string_view::npos, len = 0;
  for (std::string_view end : {".", "!", "?", "。", "！", "？"}) {
    std::size_t at = text.find(end);
    if (at != std::string_view::npos && at < best) {
      best = at;
      len = end.size();
    }
  }
  if (best == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, best + len));
}

std::string host_of(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed || !parsed->has_host()) return {};
  return parsed->host();
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < text.size()) {
    // Tested before the next character is read, so a text of exactly n characters gets no
    // ellipsis: with n = 2, "ab" comes back whole and "abc" becomes "ab…". The ellipsis is not
    // counted in n.
    if (count == n) return std::string(text.substr(0, i)) + "…";
    auto d = text::decode_utf8(text, i);
    // A byte that does not decode counts as one character, so the loop still advances.
    i += d ? d->length : 1;
    ++count;
  }
  return std::string(text);
}

std::string collapse_whitespace(std::string_view text) { return text::collapse_white_space(text); }

std::string promote_lazy_images(std::string_view html) {
  auto tag_re = regex::Regex::compile(R"((?is)<img\b[^>]*>)");
  auto lazy_re = regex::Regex::compile(R"((?i)\bdata-src\s*=\s*("[^"]*"|'[^']*'))");
  // The white space required before src keeps this from matching the tail of data-src.
  auto src_re = regex::Regex::compile(R"((?i)\ssrc\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))");
  if (!tag_re || !lazy_re || !src_re) return std::string(html);
  bool any = false;
  std::string out = tag_re->replace_all(html, [&](const regex::Match& m, std::string& sink) {
    std::string_view tag = m.group(0);
    auto lazy = lazy_re->find(tag);
    if (!lazy) {
      sink += tag;
      return;
    }
    any = true;
    // The captured value keeps its quotes and can be put back as it stands: data-src="a.jpg"
    // src="x.gif" becomes src="a.jpg" data-src="a.jpg".
    std::string value(lazy->group(1));
    std::string rest = src_re->replace_all_literal(tag, "");
    std::size_t at = rest.find("<img");
    if (at != std::string::npos) rest.replace(at, 4, "<img src=" + value);
    sink += rest;
  });
  if (!any) return std::string(html);
  return out;
}

std::string strip_hidden_styles(std::string_view html) {
  // Group 3 demands a separator or the end after the value, so opacity:0.5 stays while opacity:0
  // and opacity:0.00 go. The replacement puts the separator back, since it may be the quote that
  // closes the attribute.
  auto re = regex::Regex::compile(R"((?i)(visibility\s*:\s*hidden|opacity\s*:\s*0+(\.0*)?)([\s;"']|$))");
  if (!re || !re->is_match(html)) return std::string(html);
  return re->replace_all(html, [](const regex::Match& m, std::string& out) { out += m.group(3); });
}

error::Result<ExtractedArticle> extract_article(const FetchedPage& page, std::string_view url) {
  // 1-3: the repairs.
  std::string html = render_profile_cards(strip_hidden_styles(promote_lazy_images(page.html)));

  // 4: base address and public-account test.
  const std::string base = !page.url.empty() ? page.url : std::string(url);
  // One matching address is enough, so a redirect to or from that host does not change the result.
  const bool wechat_page = is_wechat_url(url) || is_wechat_url(page.url);

  // 6: the X post document.
  if (auto container = regex::Regex::compile(R"((?is)<article\s+id="x-tweet"\s+([^>]*?)>(.*?)</article>)")) {
    // A container with a blank body is passed over, and the page then goes on through the general
    // steps.
    if (auto m = container->find(html); m && !blank(m->group(2))) {
      std::string_view attrs = m->group(1), body = m->group(2);
      ExtractedArticle a;
      a.content_html = sanitize_html(bound_nesting(body));
      std::string text = collapse_whitespace(html_to_text(body));
      std::tie(a.word_count, a.reading_minutes) = reading_stats(text);
      auto title = attribute_value(attrs, "data-title");
      a.title = truncate_chars(title && !blank(*title) ? *title : title_from_text(text), 60);
      a.site_name = attribute_value(attrs, "data-author").value_or("");
      a.byline = fmt::format("@{}", attribute_value(attrs, "data-handle").value_or(""));
      a.excerpt = truncate_chars(text, 160);
      a.cover_url = meta_image(html);
      return a;
    }
  }

  // 7: the public-account error page.
  if (is_wechat_error_page(html)) return error::fail(wechat_error_page_error());

  // 5, 8: the extractor.
  ReadabilityOptions options;
  options.markdown = true;
  options.markdown_drop_unsafe_urls = true;
  options.remove_inline_style = !wechat_page;
  // May stay empty when the extractor cannot be built or finds nothing. That is no error by
  // itself, so every later use tests found first.
  std::optional<ReadableArticle> found;
  if (auto extractor = Readability::create(html, base, options)) found = extractor->parse();

  // 9, 10: the content.
  std::optional<std::string> account_body = public_account_content(html);
  std::string content;
  bool account_mode = false;
  // The container comes first only on an account page, and only then is account_mode set.
  // Elsewhere it serves when the extractor gave no content, and a page with just an og:title gets
  // the placeholder body.
  if (wechat_page && account_body) {
    content = *account_body;
    account_mode = true;
  } else if (found && found->content && !blank(*found->content)) {
    content = *found->content;
  } else if (account_body) {
    content = *account_body;
  } else if (meta_content(html, "og:title")) {
    content = std::string(kPlaceholderBody);
    if (auto description = meta_content(html, "og:description")) {
      // meta_content has already decoded the entities, so the text must be escaped again before it
      // goes into HTML.
      content += fmt::format("<p>{}</p>", escape_html_text(*description));
    }
  } else {
    return error::fail(error::Error::with_text(error::Kind::NoReadableContent, "没有找到可阅读的正文"));
  }

  ExtractedArticle a;
  // 11: the stored HTML.
  std::optional<std::string_view> found_title;
  if (found && found->title) found_title = *found->title;
  // Sanitizing runs last of the three, so it also covers whatever the standardizing step puts into
  // the body.
  a.content_html = sanitize_html(standardize_article(bound_nesting(content), found_title));
  if (account_mode) {
    if (auto header = public_account_header(html)) a.content_html = *header + a.content_html;
  }

  // 12: the counting text.
  std::string counting;
  // In account mode the body came from the container, so the extractor's text would count
  // something else.
  if (!account_mode && found && found->text && !blank(*found->text)) {
    counting = *found->text;
  } else {
    counting = html_to_text(content);
  }
  std::tie(a.word_count, a.reading_minutes) = reading_stats(counting);

  // 13-15: site name and byline.
  const std::string host = host_of(base);
  std::optional<std::string> byline;
  if (found && found->byline) {
    std::string b = collapse_whitespace(*found->byline);
    if (!b.empty()) byline = std::move(b);
  }
  // On this host the extractor's byline is used as the site name. In account mode, values found in
  // the page then replace byline and site name separately, each only when present.
  if (host == kWechatArticleHost && byline) {
    a.site_name = *byline;
  } else if (found && found->site_name && !blank(*found->site_name)) {
    a.site_name = *found->site_name;
  } else {
    a.site_name = host;
  }
  a.byline = byline;
  if (account_mode) {
    if (auto author = js_string_var(html, "author")) a.byline = *author;
    if (auto name = wechat_nickname(html)) a.site_name = *name;
  }

  // 16: the title.
  std::string title;
  if (found && found->title) title = std::string(text::trim_white_space(*found->title));
  if (title.empty()) {
    if (auto og = meta_content(html, "og:title")) {
      title = *og;
    } else if (auto re = regex::Regex::compile("(?is)<title[^>]*>(.*?)</title>")) {
      if (auto m = re->find(html)) title = collapse_whitespace(decode_html_entities(m->group(1)));
    }
  }
  if (title.empty()) title = host;
  a.title = std::move(title);

  // 17: the excerpt.
  std::string excerpt;
  if (found && found->excerpt) excerpt = collapse_whitespace(*found->excerpt);
  if (excerpt.empty()) {
    if (auto description = meta_content(html, "og:description")) {
      excerpt = *description;
    } else {
      excerpt = first_sentence(collapse_whitespace(counting));
    }
  }
  a.excerpt = truncate_chars(excerpt, 160);

  // 18, 19: cover and Markdown.
  if (found && found->lead_image) {
    a.cover_url = found->lead_image;
  } else {
    a.cover_url = meta_image(html);
  }
  // The extractor's Markdown belongs to the extractor's body, so account mode leaves the field
  // unset.
  if (!account_mode && found && found->markdown && !blank(*found->markdown)) a.markdown = found->markdown;
  return a;
}

}  // namespace vorn::reading
