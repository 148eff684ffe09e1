/*
 * Checks the route from raw page HTML to a readable article by passing literal pages in and
 * comparing the strings that come out. Small text and markup helpers are tested first, then
 * extract_article on ordinary pages, X posts, public-account pages and very large inputs, and last
 * standardize_article. Pages are built in memory, so the tests need no server, share no state and
 * can run in any order. The extraction tests pass a page with its own address, sometimes empty,
 * and then the requested URL, which still supplies the host when the first is empty.
 */
#include "core/reading/extract.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/reading/hosts.hpp"
#include "core/reading/readability.hpp"

namespace vorn::reading {
namespace {

// Built from the shared constant, so these tests keep using the public-account host if that
// constant changes.
std::string wechat_url() { return "https://" + std::string(kWechatArticleHost) + "/s/abc"; }

// A page whose article (several long paragraphs) sits beside navigation,
// a comment box and a footer.
std::string news_page(const std::string& extra_head = "") {
  // Each paragraph is 29 words and 165 characters long. The tests rely on both figures: the six
  // together pass the 100-word check, and one alone is longer than the 160-character excerpt.
  std::string paragraphs;
  for (int i = 0; i < 6; ++i) {
    paragraphs += "<p>Paragraph " + std::to_string(i) +
                  " of the story, with enough words, commas, and clauses to read as prose, which the scorer "
                  "rewards, since real articles are made of sentences like this one.</p>";
  }
  // Navigation, comments and footer each carry wording found nowhere else on the page, so a test
  // can tell which block leaked into the article. The title has a site suffix for the extractor to
  // cut off.
  return "<html><head><title>The Long Story Of Our Town - Daily Site</title>" + extra_head +
         "</head><body><nav class=\"menu\"><a href=\"/\">Home</a> <a href=\"/a\">About</a></nav>"
         "<div class=\"article-body\"><h1>The Story</h1>" +
         paragraphs +
         "</div><div class=\"comments\"><p>First comment, which is not part of the article at all.</p></div>"
         "<footer>Copyright footer text</footer></body></html>";
}

TEST(Repairs, LazyImagesGetTheirSource) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The promoted source goes right after the tag name and keeps the quote style of data-src, while
  // the old src is removed whether quoted or bare. An image without data-src comes back unchanged.
  const Case cases[] = {
      {R"(<img class="x" src="blank.gif" data-src="a.jpg">)", R"(<img src="a.jpg" class="x" data-src="a.jpg">)"},
      {R"(<img data-src='a.jpg' src=blank.gif>)", R"(<img src='a.jpg' data-src='a.jpg'>)"},
      {R"(<IMG data-src="a.jpg" src="b.gif">)", R"(<IMG data-src="a.jpg">)"},
      {R"(<img src="b.gif" alt="">)", R"(<img src="b.gif" alt="">)"},
  };
  for (const auto& c : cases) EXPECT_EQ(promote_lazy_images(c.in), c.out) << c.in;
}

TEST(Repairs, HidingDeclarationsGoAndTheirEndStays) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The semicolon or quote that ends a declaration is kept, so the attribute around it stays well
  // formed. Zeros followed by a dot do not match, which is why 0.5, 0.05 and 0.0 stay whole, while
  // 00 at the end of the text is removed.
  const Case cases[] = {
      {R"(<p style="visibility: hidden; color: red">)", R"(<p style="; color: red">)"},
      {R"(<p style="opacity:0">)", R"(<p style="">)"},
      {R"(<p style="opacity: 0.5">)", R"(<p style="opacity: 0.5">)"},
      {R"(<p style="opacity:0.05">)", R"(<p style="opacity:0.05">)"},
      {"a{opacity:0.0}", "a{opacity:0.0}"},
      {"opacity:00", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_hidden_styles(c.in), c.out) << c.in;
}

TEST(TextHelpers, TruncateAndCollapse) {
  // The limit counts characters, not bytes: three characters (nine bytes) cut to 2 leave two
  // characters, and the ellipsis comes on top of the limit. Text that fits exactly gets no
  // ellipsis.
  EXPECT_EQ(truncate_chars("中文字", 2), "中文…");
  EXPECT_EQ(truncate_chars("中文", 2), "中文");
  EXPECT_EQ(truncate_chars("", 0), "");
  // The ideographic and no-break spaces count as whitespace too. Inner runs shrink to one space
  // and the ends are trimmed, so blank text becomes empty.
  EXPECT_EQ(collapse_whitespace("\u3000 a \n\t b\u00a0"), "a b");
  EXPECT_EQ(collapse_whitespace(" \n "), "");
}

TEST(ExtractArticle, FindsTheArticleOfAnOrdinaryPage) {
  auto a = extract_article({news_page(R"(<meta property="og:site_name" content="Daily"><meta property="og:image" content="c.jpg">)"),
                            "https://news.example/story"},
                           "https://news.example/story");
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(a->title, "The Long Story Of Our Town");
  EXPECT_EQ(a->site_name, "Daily");
  // The cover stays as the page wrote it, still relative; extraction does not resolve it against
  // the page address.
  EXPECT_EQ(a->cover_url, "c.jpg");
  EXPECT_NE(a->content_html.find("Paragraph 5 of the story"), std::string::npos);
  // One phrase from each block around the article: comments, footer and navigation.
  EXPECT_EQ(a->content_html.find("First comment"), std::string::npos);
  EXPECT_EQ(a->content_html.find("Copyright footer"), std::string::npos);
  EXPECT_EQ(a->content_html.find("About"), std::string::npos);
  EXPECT_TRUE(a->excerpt.starts_with("Paragraph 0 of the story")) << a->excerpt;
  // The first paragraph has 165 characters and the excerpt holds 160, so it must end in an
  // ellipsis.
  EXPECT_TRUE(a->excerpt.ends_with("…"));
  ASSERT_TRUE(a->markdown.has_value());
  EXPECT_NE(a->markdown->find("Paragraph 2 of the story"), std::string::npos);
  EXPECT_GT(a->word_count, 100u);
  EXPECT_EQ(a->byline, std::nullopt);
}

TEST(ExtractArticle, XPostDocumentIsReadDirectly) {
  const std::string doc =
      R"(<html><head><meta property="og:image" content="p.jpg"></head><body><article id="x-tweet" data-author="Ann" data-handle="ann">)"
      "<p>" + std::string(70, 'w') + "</p><p>second line</p></article></body></html>";
  auto a = extract_article({doc, "https://x.com/ann/status/1"}, "https://x.com/ann/status/1");
  ASSERT_TRUE(a.has_value());
  // The article has no data-title, so the title comes from its text: 70 letters cut to 60 plus the
  // ellipsis.
  EXPECT_EQ(a->title, std::string(60, 'w') + "…");
  EXPECT_EQ(a->site_name, "Ann");
  EXPECT_EQ(a->byline, "@ann");
  EXPECT_EQ(a->cover_url, "p.jpg");
  EXPECT_EQ(a->markdown, std::nullopt);
  // The inside of the article element is passed on unchanged, and this direct route yields no
  // Markdown.
  EXPECT_EQ(a->content_html, "<p>" + std::string(70, 'w') + "</p><p>second line</p>");

  // A blank body falls through to the extractor.
  auto blank = extract_article({R"(<html><head><meta property="og:title" content="T"></head><body><article id="x-tweet" data-title="X">  </article></body></html>)", ""},
                               "https://x.com/ann/status/1");
  ASSERT_TRUE(blank.has_value());
  // Three bytes leave room for just an opening p tag, so the placeholder text is the first thing
  // the reader sees.
  EXPECT_EQ(blank->content_html.find("这篇内容没有可提取的正文"), 3u);
}

TEST(ExtractArticle, PlaceholderAndNoContent) {
  // A title alone is enough for a result: the body becomes the placeholder, and the site name
  // falls back to the host of the requested URL.
  auto only_title = extract_article({R"(<html><head><meta property="og:title" content="Video"></head><body></body></html>)", ""},
                                    "https://v.example/1");
  ASSERT_TRUE(only_title.has_value());
  EXPECT_EQ(only_title->content_html, std::string(kPlaceholderBody));
  EXPECT_EQ(only_title->title, "Video");
  EXPECT_EQ(only_title->site_name, "v.example");

  // The description is added after the placeholder with its entities still escaped, so its b stays
  // text and does not become a tag.
  auto described = extract_article(
      {R"(<meta property="og:title" content="V"><meta property="og:description" content="a &lt;b&gt;">)", ""}, "https://v.example/1");
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(described->content_html, std::string(kPlaceholderBody) + "<p>a &lt;b&gt;</p>");

  // With neither title nor text the result is an error. The host could still serve as a title, but
  // it does not count as something to show.
  auto none = extract_article({"<html><body></body></html>", ""}, "https://v.example/1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "无法提取正文: 没有找到可阅读的正文");
}

TEST(ExtractArticle, TitleFallsBackToTheHostAndExcerptToTheFirstSentence) {
  auto a = extract_article({"<html><body><div><p>第一句话。第二句话。</p></div></body></html>", "https://cn.example/p"},
                           "https://cn.example/p");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->title, "cn.example");
  EXPECT_EQ(a->excerpt, "第一句话。第二句话。");  // the extractor's excerpt: the first paragraph
  // A pre block offers no paragraph and no sentence end, so the excerpt is cut at 160 of the 200
  // characters.
  auto long_text = extract_article({"<html><body><div><pre>" + std::string(200, 'x') + "</pre></div></body></html>", ""},
                                   "https://cn.example/p");
  ASSERT_TRUE(long_text.has_value());
  EXPECT_EQ(long_text->excerpt, std::string(160, 'x') + "…");
}

TEST(ExtractArticle, PublicAccountPages) {
  // Long enough to count as a real body; the one-character container further down is the opposite
  // case.
  const std::string body = "<p>正文第一段，足够长的文字内容，超过二十个字符。</p>";
  const std::string page =
      R"(<html><head><title>标题</title><script>var nickname = "某公众号"; var author = '作者'; var createTime = '2024-01-01';</script></head>)"
      R"(<body><div class="rich_media"><div class="rich_media_content" id="js_content" style="visibility: hidden;">)" + body +
      R"(<p style="color: red" align="center">居中</p></div></div></body></html>)";
  auto a = extract_article({page, wechat_url()}, wechat_url());
  ASSERT_TRUE(a.has_value()) << a.error().display();
  // Account name and author come from script variables, one in double quotes and one in single
  // quotes, so both styles must be read.
  EXPECT_EQ(a->site_name, "某公众号");
  EXPECT_EQ(a->byline, "作者");
  // The body is wrapped in a styled div of its own, while inline styles inside it, such as the red
  // paragraph, are kept.
  EXPECT_TRUE(a->content_html.starts_with(R"(<div style="margin: 0 8px 20px;)")) << a->content_html;
  EXPECT_NE(a->content_html.find("正文第一段"), std::string::npos);
  EXPECT_NE(a->content_html.find("color: red"), std::string::npos);
  EXPECT_EQ(a->markdown, std::nullopt);

  // The service's error page is recognised by its title block and reported as a failed fetch, not
  // as a page without text.
  auto error_page = extract_article({R"(<div class="weui-msg__title warn">参数错误</div>)", wechat_url()}, wechat_url());
  ASSERT_FALSE(error_page.has_value());
  EXPECT_EQ(error_page.error().display(), "抓取失败: 微信返回了参数错误页，请在微信或浏览器中打开后使用“保存到阅读”");

  // A container with too little text falls back to the extractor; on the
  // public-account host its byline becomes the site name.
  const std::string thin = R"(<html><body><div id="js_content"><p>短</p></div><div class="byline">By Someone</div>)" +
                           news_page().substr(news_page().find("<div class=\"article-body\">"));
  // The borrowed part of news_page starts at its article block, so the story comes along without
  // navigation or title. The offset from one call fits the text of the other because both calls
  // build the same string.
  auto fallback = extract_article({thin, wechat_url()}, wechat_url());
  ASSERT_TRUE(fallback.has_value());
  EXPECT_NE(fallback->content_html.find("Paragraph 3"), std::string::npos);
  EXPECT_EQ(fallback->site_name, "By Someone");
  EXPECT_EQ(fallback->byline, "By Someone");
}

TEST(ExtractArticle, ServiceTextIsEscapedAndScriptsNeverSurvive) {
  // The second literal needs its own delimiter: the onclick value contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const std::string page = R"(<html><head><title>T</title></head><body><div class="content"><p>)" + std::string(600, 'a') +
                           R"X(</p><p onclick="x()">b<script>alert(1)</script><a href="javascript:alert(1)">j</a></p></div></body></html>)X";
  auto a = extract_article({page, "https://s.example/"}, "https://s.example/");
  ASSERT_TRUE(a.has_value());
  // The bare word also covers the javascript: address, which contains it. Markdown is a separate
  // output, so it gets its own check below.
  EXPECT_EQ(a->content_html.find("script"), std::string::npos);
  EXPECT_EQ(a->content_html.find("onclick"), std::string::npos);
  EXPECT_EQ(a->content_html.find("javascript:"), std::string::npos);
  ASSERT_TRUE(a->markdown.has_value());
  EXPECT_EQ(a->markdown->find("javascript:"), std::string::npos);
}

// Pathological pages from the size limits: every step stays linear, so these
// finish (the benchmark watches the time; here they must simply come back).
TEST(ExtractArticle, PathologicalPagesComeBack) {
  // The sections are never closed, so they nest 100,000 deep. Code that recursed once per level
  // would need as many stack frames.
  std::string deep = "<html><body>";
  for (int i = 0; i < 100000; ++i) deep += "<section>";
  deep += "<p>" + std::string(600, 'd') + "</p>";
  EXPECT_TRUE(extract_article({deep, ""}, "https://p.example/").has_value());

  // The opposite shape: 100,000 siblings under one parent, where comparing each with all the
  // others would take billions of steps. At 11 words each they hold 1.1 million words, so the
  // count shows that much of the text was kept.
  std::string wide = "<html><body><div>";
  for (int i = 0; i < 100000; ++i) wide += "<p>sibling text, long enough to be scored as a paragraph here</p>";
  wide += "</div></body></html>";
  auto w = extract_article({wide, ""}, "https://p.example/");
  ASSERT_TRUE(w.has_value());
  EXPECT_GT(w->word_count, 100000u);

  // A single text run of 10 MiB, which punishes any step that rescans or copies the text for each
  // character.
  std::string one_text = "<html><body><p>" + std::string(10 * 1024 * 1024, 't') + "</p></body></html>";
  EXPECT_TRUE(extract_article({one_text, ""}, "https://p.example/").has_value());

  // 200,000 line breaks in one div, with loose text between the pairs and no paragraph elements at
  // all.
  std::string brs = "<html><body><div>";
  for (int i = 0; i < 100000; ++i) brs += "line<br><br>";
  brs += "</div></body></html>";
  EXPECT_TRUE(extract_article({brs, ""}, "https://p.example/").has_value());
}

TEST(Standardize, NormalisesCodeHeadingsImagesFootnotesAndMath) {
  // The heading that repeats the title is dropped, and any other h1 moves down to h2.
  EXPECT_EQ(standardize_article("<h1>Title</h1><h1>Part</h1>", "Title"), "<h2>Part</h2>");
  // The language moves from the pre to a new code element, under the language- prefix. The next
  // case shows that another prefix is mapped the same way and that the name is lowercased.
  EXPECT_EQ(standardize_article(R"(<pre class="lang-cpp">int x;</pre>)", std::nullopt),
            R"(<pre><code class="language-cpp">int x;</code></pre>)");
  EXPECT_EQ(standardize_article(R"(<pre><code class="highlight-source-Go">x</code></pre>)", std::nullopt),
            R"(<pre><code class="language-go">x</code></pre>)");
  // Here the source is added at the end of the tag, unlike in promote_lazy_images. From a srcset
  // the first candidate is taken, not the largest, and an image with no source at all is removed.
  EXPECT_EQ(standardize_article(R"(<img data-src="a.jpg"><img srcset="b.jpg 1x, c.jpg 2x"><img alt="none">)", std::nullopt),
            R"(<img data-src="a.jpg" src="a.jpg"><img srcset="b.jpg 1x, c.jpg 2x" src="b.jpg">)");
  EXPECT_EQ(standardize_article(R"(<p>note<a href="#ref-1">↩</a></p>)", std::nullopt), "<p>note</p>");
  // A math script carries content, so it becomes a code block where other scripts would be
  // dropped.
  EXPECT_EQ(standardize_article(R"(<script type="math/tex; mode=display">x^2</script>)", std::nullopt),
            "<pre><code>x^2</code></pre>");
}

}  // namespace
}  // namespace vorn::reading
