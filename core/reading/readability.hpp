// The readable-article extractor: finds the body of an ordinary web page the
// way the Readability algorithm does, on our own HTML document model.
//
//   auto extractor = Readability::create(html, "https://example.com/a", {});
//   if (extractor) if (auto article = extractor->parse()) use(article->content);
//
// In outline: the page is cleaned (scripts, styles, runs of <br> turned into
// paragraphs, <font> into <span>); nodes that are hidden or whose class/id
// look like navigation, comments or ads are dropped; every paragraph-like
// element of 25 characters or more scores its five nearest ancestors (commas
// and length, divided by distance), each ancestor starting from a score by tag
// and by class/id weight; the best of the top candidates (after discounting
// link-heavy ones) is widened to a common ancestor when several strong
// candidates share one, and joined by its siblings that score well or read as
// prose; the result is cleaned (presentational attributes, forms, share
// boxes, embedded objects, link-heavy or image-only blocks). While the text is
// under the content threshold, the extraction runs again with its flags
// relaxed one by one, and the longest attempt wins.
//
// Every step is linear in the page size (plus a bounded ancestor walk):
// lengths, link text and counts are summed bottom-up once per pass instead of
// being read from each subtree again, and no step recurses on the tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorn::reading {

struct ReadabilityOptions {
  std::size_t char_threshold = 500;
  std::size_t top_candidates = 5;
  // Class names kept on elements; every other class is removed.
  std::vector<std::string> classes_to_preserve = {"page"};
  // Removal of inline `style` and `align` attributes (the other presentational
  // attributes always go).
  bool remove_inline_style = true;
  // Produce a Markdown rendering of the article.
  bool markdown = false;
  // In the Markdown, drop javascript:/vbscript: links and images and non-image
  // data: links.
  bool markdown_drop_unsafe_urls = false;
};

struct ReadableArticle {
  std::optional<std::string> title;
  std::optional<std::string> content;  // HTML
  std::optional<std::string> text;     // plain text, blocks separated by line feeds
  std::optional<std::string> excerpt;
  std::optional<std::string> byline;
  std::optional<std::string> lead_image;
  std::optional<std::string> site_name;
  std::optional<std::string> markdown;
};

class Readability {
 public:
  // Fails when the base address does not parse.
  static error::Result<Readability> create(std::string_view html, std::string_view base_url,
                                           ReadabilityOptions options);

  // The article, or nothing when the page holds no text at all.
  std::optional<ReadableArticle> parse() const;

 private:
  Readability(std::string_view html, ReadabilityOptions options) : html_(html), options_(std::move(options)) {}
  std::string_view html_;
  ReadabilityOptions options_;
};

// The markup with elements nested deeper than 256 levels unwrapped (content
// kept); what any markup taken from a page goes through before it is parsed,
// so that parsing stays linear.
std::string bound_nesting(std::string_view html);

// Normalises article HTML for storing: <pre> text in a <code> with one
// "language-x" class, h1 demoted to h2 and a leading heading that repeats the
// title dropped, images without a usable source dropped (a lazy data-src or
// the first srcset candidate promoted first), footnote back-links ("↩")
// dropped, and TeX scripts and <math> alt text turned into code.
std::string standardize_article(std::string_view html, std::optional<std::string_view> title);

}  // namespace vorn::reading
