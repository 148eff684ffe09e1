/*
 * Checks how an X post becomes an HTML document, first with hand-written JSON and strings passed
 * straight to the block, article and document helpers, then over HTTP against a local server. The
 * endpoint tests put JSON bodies on one site that plays both the post endpoint and the syndication
 * endpoint, and run the real fetch with both base addresses pointed at it. A body has to be
 * registered before the fetch that should see it. Which endpoint answered is read from the
 * finished document or from the requests the site recorded.
 */
#include "core/reading/xpost.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/reading/fetch.hpp"
#include "core/reading/hosts.hpp"
#include "platform/json.hpp"
#include "tests/support/web_server.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn::reading {
namespace {

using vorn::testing::Reply;
using vorn::testing::SeenRequest;
using vorn::testing::WebServer;

// A failed parse is recorded as a test failure that shows the text, and the caller goes on with a
// default value, because a fatal gtest assertion cannot be used in a function that returns a
// value.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Turns three JSON texts into the arguments of styled_block_html. The map text must be an array
// whose items each hold a string "key" and a "value", since the lookups are dereferenced without a
// check.
std::string styled(const std::string& text, const std::string& entities, const std::string& styles,
                   const std::string& map = "[]") {
  json::Value e = parse(entities), s = parse(styles);
  EntityMap entity_map;
  json::Value list = parse(map);
  for (const auto& item : *list.as_array()) entity_map[*item.find("key")->as_string()] = *item.find("value");
  return styled_block_html(text, &e, &s, entity_map);
}

TEST(XBlocks, StylesAndLinksNestByStartAndLength) {
  EXPECT_EQ(styled("ab<c", "[]", R"([{"offset":0,"length":2,"style":"Bold"}])"), "<strong>ab</strong>&lt;c");
  // The range starts at 5, past the four characters, so no tag is written at all.
  EXPECT_EQ(styled("abcd", "[]", R"([{"offset":5,"length":1,"style":"Bold"}])"), "abcd");
  // Starting at 2 with length 10 would end at 12; the run is cut at the end of the text and still
  // closed.
  EXPECT_EQ(styled("abcd", "[]", R"([{"offset":2,"length":10,"style":"Italic"}])"), "ab<em>cd</em>");
  // Both runs start at 0, so the longer one (4 against 2) opens first and encloses the link. The
  // link's key is looked up in the map, and the & and the quote in its address are escaped for the
  // attribute.
  EXPECT_EQ(styled("abcd", R"([{"offset":0,"length":2,"key":"k"}])", R"([{"offset":0,"length":4,"style":"Bold"}])",
                   R"([{"key":"k","value":{"data":{"url":"https://e.com/?a=1&b=\""}}}])"),
            R"(<strong><a href="https://e.com/?a=1&amp;b=&quot;">ab</a>cd</strong>)");
  // Positions count characters, not bytes; odd ranges are dropped.
  EXPECT_EQ(styled("é中x", "[]", R"([{"offset":1,"length":1,"style":"Bold"},{"offset":-1,"length":1,"style":"Bold"},{"offset":0,"length":1.5,"style":"Italic"},{"offset":0,"length":1,"style":"Underline"}])"),
            "<strong>é</strong><strong>中</strong>x");
  // A run that ends inside a later-opened run stays open.
  EXPECT_EQ(styled("abcd", "[]", R"([{"offset":0,"length":2,"style":"Bold"},{"offset":1,"length":3,"style":"Italic"}])"),
            "<strong>a<em>bcd</em>");
}

// Covers the choices made per block: a blank paragraph vanishes while an empty header stays, and
// an item that is no object or an atomic block without ranges adds nothing. The image with a
// numeric src gives no figure, even with a url beside it. The media id m9 has no match among
// media_entities, which holds m8, so the picture comes from the entity's own media_info.
TEST(XArticle, RendersBlocksListsAndAtomicEntities) {
  json::Value article = parse(R"({
    "content": {
      "entityMap": [
        {"key": "0", "value": {"type": "IMAGE", "data": {"src": 5, "url": "u.png"}}},
        {"key": 1, "value": {"type": "MEDIA", "data": {"mediaItems": [{"mediaId": "m9"}], "media_info": {"original_img_url": "fallback.png"}}}},
        {"key": "2", "value": {"type": "MARKDOWN", "data": {"markdown": "  # <x>  "}}},
        {"key": "3", "value": {"type": "IMAGE", "data": {"url": "i.png?a&b"}}}
      ],
      "blocks": [
        {"type": "unordered-list-item", "text": "a"},
        {"type": "unordered-list-item", "text": "b"},
        {"type": "ordered-list-item", "text": "c"},
        {"type": "unstyled", "text": "p"},
        {"type": "unstyled", "text": "   "},
        {"type": "header-two", "text": ""},
        {"type": "atomic", "entityRanges": [{"key": 0}]},
        {"type": "atomic", "entityRanges": [{"key": 1}]},
        {"type": "atomic", "entityRanges": [{"key": "2"}]},
        {"type": "atomic", "entityRanges": [{"key": "3"}]},
        {"type": "atomic"},
        {"type": "blockquote", "text": "q"},
        7,
        {"type": "ordered-list-item", "text": "last"}
      ]
    },
    "media_entities": [{"media_id": "m8", "media_info": {"original_img_url": "other.png"}}]
  })");
  // Neighbouring items of one kind share a list; a change of kind or another block closes it, and
  // the list still open after the last block is closed too.
  EXPECT_EQ(render_x_article(article),
            "<ul><li>a</li><li>b</li></ul><ol><li>c</li></ol><p>p</p><h2></h2>"
            R"(<figure><img src="fallback.png"></figure><pre><code># &lt;x&gt;</code></pre><figure><img src="i.png?a&amp;b"></figure>)"
            "<blockquote><p>q</p></blockquote><ol><li>last</li></ol>");
}

TEST(XDocument, SmallHelpers) {
  EXPECT_EQ(paragraphs_html("a\n\n  b  \n"), "<p>a</p><p>b</p>");
  EXPECT_EQ(paragraphs_html(" \n\n "), "");
  // With no line that has text, the input comes back unchanged instead of an empty title.
  EXPECT_EQ(title_from_text(" \n\n "), " \n\n ");
  EXPECT_EQ(title_from_text("\n  first \nsecond"), "first");
  EXPECT_EQ(figures_html({"a.png", "b&c"}), R"(<figure><img src="a.png"></figure><figure><img src="b&amp;c"></figure>)");
  EXPECT_EQ(http_link(nullptr), std::nullopt);
  json::Value short_link = json::Value::string("htt"), other = json::Value::string("ftp://x"),
              good = json::Value::string("https://x/1");
  EXPECT_EQ(http_link(&short_link), std::nullopt);
  EXPECT_EQ(http_link(&other), std::nullopt);
  EXPECT_EQ(http_link(&good), "https://x/1");
  json::Value four = json::Value::string("http");
  EXPECT_EQ(http_link(&four), "http");
  // Double quotes stay as they are in the title element but become &quot; inside attributes, so
  // the same title appears in two spellings.
  EXPECT_EQ(x_post_document("A \"B\" <C>", "h<x>", "T & \"t\"", "<p>b</p>", "c.png?a&b"),
            R"(<html><head><title>T &amp; "t" (@h&lt;x&gt;) on X</title><meta property="og:image" content="c.png?a&amp;b"></head>)"
            R"(<body><article id="x-tweet" data-author="A &quot;B&quot; &lt;C&gt;" data-handle="h&lt;x&gt;" data-title="T &amp; &quot;t&quot;"><p>b</p></article></body></html>)");
}

// The two endpoints served by one loopback site.
class XEndpointsTest : public ::testing::Test {
 protected:
  // The site listens on loopback, so the fetch is allowed to go there for the length of one test;
  // TearDown puts the default network back so that later tests do not inherit this.
  void SetUp() override {
    http::TestNetwork network;
    network.allow_loopback = true;
    http::set_test_network(network);
  }
  void TearDown() override { http::set_test_network({}); }

  // Both base addresses are the same site; the paths /i/status/42 and /tweet-result tell the two
  // endpoints apart.
  XEndpoints endpoints() const { return {site.url(""), site.url("")}; }
  void post_json(const std::string& body) { site.page("/i/status/42", body, "application/json"); }
  void syndication(const std::string& body) { site.page("/tweet-result", body, "application/json"); }
  // The id 42 has to match the path that post_json registers.
  std::optional<std::string> fetch() {
    auto client = page_client();
    EXPECT_TRUE(client.has_value());
    return fetch_x_post(*client, "42", endpoints());
  }
  WebServer site;
};

TEST_F(XEndpointsTest, PlainPostWithPhotosVideoQuoteAndLink) {
  post_json(R"({"code":200,"tweet":{"author":{"name":"Ann <A>","screen_name":"ann_1"},
    "text":"x\n\n  y  ","url":"https://x.com/ann_1/status/42",
    "media":{"all":[{"type":"photo","url":"p1.jpg"},{"type":"video","url":"v.mp4"},{"type":"photo","url":"p2.jpg"}]},
    "quote":{"text":"q <b>","author":{}}}})");
  // The title is the first line of the text and the preview image is the first photo. The video is
  // replaced by a note, and a quote whose author has no screen name is shown as "unknown".
  EXPECT_EQ(fetch(),
            R"(<html><head><title>x (@ann_1) on X</title><meta property="og:image" content="p1.jpg"></head><body>)"
            R"(<article id="x-tweet" data-author="Ann &lt;A&gt;" data-handle="ann_1" data-title="x">)"
            R"(<p>x</p><p>y</p><figure><img src="p1.jpg"></figure><figure><img src="p2.jpg"></figure>)"
            "<p>（该推文包含视频，请访问原文查看）</p>"
            R"(<blockquote><p><a href="https://)" + std::string(kXWebHost) + R"(/unknown">@unknown</a>: q &lt;b&gt;</p></blockquote>)"
            R"(<p><a href="https://x.com/ann_1/status/42">查看原推</a></p></article></body></html>)");
  // A single request shows that a usable first answer keeps the syndication endpoint from being
  // asked.
  auto seen = site.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
}

// The article's own title (trimmed), cover and blocks win over the post's text and media, so the
// attached photo must not appear anywhere.
TEST_F(XEndpointsTest, LongFormArticleTakesItsTitleAndCover) {
  post_json(R"({"code":200,"tweet":{"author":{"name":"A","screen_name":"a"},"text":"t",
    "article":{"title":"  Long  ","cover_media":{"media_info":{"original_img_url":"cover.jpg"}},
               "content":{"blocks":[{"type":"unstyled","text":"body"}]}},
    "media":{"all":[{"type":"photo","url":"ignored.jpg"}]}}})");
  auto doc = fetch();
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(doc->find(R"(data-title="Long">)"), std::string::npos);
  EXPECT_NE(doc->find(R"(content="cover.jpg")"), std::string::npos);
  EXPECT_NE(doc->find("<p>body</p></article>"), std::string::npos);
  EXPECT_EQ(doc->find("ignored"), std::string::npos);
}

TEST_F(XEndpointsTest, RefusedAnswersFallToTheSyndicationEndpoint) {
  // The media link occurs twice in the text; both copies and the spaces around them go, which
  // leaves "hello".
  syndication(R"({"user":{"name":"S","screen_name":"s"},"text":"hello https://t.co/m https://t.co/m  ",
    "entities":{"media":[{"url":"https://t.co/m"}]},"mediaDetails":[{"media_url_https":"m.jpg"}]})");
  // In turn: a code written as a fraction, a code written as a string, a blank author name, no
  // tweet, and text that is not JSON.
  const char* refused[] = {
      R"({"code":200.0,"tweet":{"author":{"name":"A","screen_name":"a"},"text":"t"}})",
      R"({"code":"200","tweet":{"author":{"name":"A","screen_name":"a"},"text":"t"}})",
      R"({"code":200,"tweet":{"author":{"name":"  ","screen_name":"a"},"text":"t"}})",
      R"({"code":200})",
      "not json",
  };
  for (const char* answer : refused) {
    post_json(answer);
    EXPECT_EQ(fetch(),
              R"(<html><head><title>hello (@s) on X</title><meta property="og:image" content="m.jpg"></head><body>)"
              R"(<article id="x-tweet" data-author="S" data-handle="s" data-title="hello"><p>hello</p>)"
              R"(<figure><img src="m.jpg"></figure></article></body></html>)")
        << answer;
  }
  auto seen = site.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/tweet-result?id=42&token=a&lang=zh");
}

TEST_F(XEndpointsTest, AnAnswerOverTheCapIsLeftUnreadAndCountsAsNoAnswer) {
  // Valid answers followed by spaces (JSON allows them).
  const std::string post = R"({"code":200,"tweet":{"author":{"name":"P","screen_name":"p"},"text":"from post"}})";
  const std::string synd = R"({"user":{"name":"S","screen_name":"s"},"text":"from syndication"})";
  // The size must not be smaller than the body, or the unsigned subtraction wraps round.
  auto padded = [](const std::string& body, std::size_t size) { return body + std::string(size - body.size(), ' '); };
  // Reduces a document to the first letter of its author, P or S, or "none". The searched text is
  // 13 characters long, so the letter sits at at + 13.
  auto author = [](const std::optional<std::string>& doc) -> std::string {
    if (!doc) return "none";
    const std::size_t at = doc->find("data-author=\"");
    return doc->substr(at + 13, 1);
  };
  syndication(synd);
  // A body of exactly the cap is still read; one byte more makes the fetch go on to the
  // syndication endpoint, and when that is over the cap as well there is no document.
  post_json(padded(post, kMaxXAnswerBytes));
  EXPECT_EQ(author(fetch()), "P");
  post_json(padded(post, kMaxXAnswerBytes + 1));
  EXPECT_EQ(author(fetch()), "S");
  syndication(padded(synd, kMaxXAnswerBytes + 1));
  EXPECT_EQ(author(fetch()), "none");
}

// No page is registered for the post endpoint, and the syndication answer has a user without a
// name.
TEST_F(XEndpointsTest, NothingWhenBothEndpointsFail) {
  syndication(R"({"user":{},"text":"x"})");
  EXPECT_EQ(fetch(), std::nullopt);
}

// The id comes out of the address, while the page keeps the address as given, query included.
TEST_F(XEndpointsTest, FetchArticleReturnsThePostDocumentUnderTheAddressPassedIn) {
  post_json(R"({"code":200,"tweet":{"author":{"name":"A","screen_name":"a"},"text":"hi"}})");
  const std::string address = "https://x.com/a/status/42?s=20";
  auto page = fetch_article(address, endpoints());
  ASSERT_TRUE(page.has_value()) << page.error().display();
  EXPECT_EQ(page->url, address);
  EXPECT_NE(page->html.find(R"(<article id="x-tweet")"), std::string::npos);
}

}  // namespace
}  // namespace vorn::reading
