/*
 * Pins down how single values are read out of raw page text: quoted attributes, script variables,
 * a nickname and a meta picture address. Each reader returns an optional string, so an absent
 * value and a refused one both come back as nullopt. Character references are decoded on the way
 * out.
 */
#include "core/reading/html_readers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace vorn::reading;

TEST(HtmlReaders, AttributeValueDecodesAndKeepsAnEmptyValue) {
  EXPECT_EQ(attribute_value(R"(<div data-title="A &amp; B">)", "data-title"), "A & B");
  EXPECT_EQ(attribute_value(R"(<div data-title="">)", "data-title"), "");
  EXPECT_EQ(attribute_value(R"(<div data-title='x'>)", "data-title"), std::nullopt);  // double quotes only
  EXPECT_EQ(attribute_value(R"(<div a="1" a="2">)", "a"), "1");
}

TEST(HtmlReaders, DataAttributeRefusesBlankAndKeepsSpaces) {
  EXPECT_EQ(data_attribute(R"(<p data-nickname="   ">)", "nickname"), std::nullopt);
  EXPECT_EQ(data_attribute(R"(<p data-nickname=" x ">)", "nickname"), " x ");
  EXPECT_EQ(data_attribute(R"(<p data-nickname="&lt;b&gt;">)", "nickname"), "<b>");
  EXPECT_EQ(data_attribute(R"(<p nickname="a">)", "nickname"), std::nullopt);
}

TEST(HtmlReaders, ScriptVariablesNeedTheirSemicolon) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"var nickname = 'Tom';", "Tom"},
      {"var nickname = 'Tom'", std::nullopt},
      {"var   nickname=\"A&amp;B\"  ;", "A&B"},
      {"var nickname = '  ';", std::nullopt},
      {"var nickname = 'it\"s';", std::nullopt},  // neither quote inside the value
      {"var nicknames = 'x';", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_var(c.text, "nickname"), c.value) << c.text;
}

TEST(HtmlReaders, NicknameFallsBackToTheDecodeCall) {
  EXPECT_EQ(wechat_nickname("var nickname = 'Plain';"), "Plain");
  // The fallback path decodes first, then trims the ends and collapses the inner run of spaces, so
  // the three spaces after the ampersand become one.
  EXPECT_EQ(wechat_nickname(R"(var nickname = htmlDecode("  The &amp;   Daily ");)"), "The & Daily");
  EXPECT_EQ(wechat_nickname(R"(var nickname = htmlDecode("   ");)"), std::nullopt);
  EXPECT_EQ(wechat_nickname("no script"), std::nullopt);
}

TEST(HtmlReaders, MetaImagePrefersTheNamingFirstFormAnywhereInThePage) {
  // The og:image tag comes second in the page but names its property before its content, so it
  // beats the earlier content-first tag. Where both tags are naming-first, as with t.png and o.png
  // below, the earlier one wins.
  const std::string page = R"(<meta content="x.png" name="twitter:image"><meta property="og:image" content="y.png">)";
  EXPECT_EQ(meta_image(page), "y.png");
  EXPECT_EQ(meta_image(R"(<META CONTENT='a.png?x=1&amp;y=2' NAME='og:image'>)"), "a.png?x=1&y=2");
  EXPECT_EQ(meta_image(R"(<meta name="twitter:image" content="t.png"><meta name="og:image" content="o.png">)"), "t.png");
  EXPECT_EQ(meta_image(R"(<meta property="og:image" content="">)"), std::nullopt);
  EXPECT_EQ(meta_image("<p>no meta</p>"), std::nullopt);
}
