/*
 * Checks the handling of WeChat public account pages: drawing profile cards as plain HTML, telling
 * error pages from articles, cutting the article body out of its container and building a header
 * from the page's script variables. The functions take the page as a string and are tested
 * separately, with no network. Cards and headers are compared as whole strings, so a change to
 * their inline styles must be made here too.
 */
#include "core/reading/public_account.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/reading/hosts.hpp"

using namespace vorn::reading;

namespace {

// The expected card is put together from pieces that do not balance alone. This one leaves the
// outer box and the flex row open, and kNameOpen opens the text column and the name. The caller
// closes the name, and kCardFoot closes column and row, adds the footer and closes the box.
const std::string kCardHead =
    R"(<div style="margin: 0 0 8px; padding: 16px 20px; border: 1px solid #e7e7e7; border-radius: 8px; background: #fff; max-width: 100%; box-sizing: border-box"><div style="display: flex; align-items: flex-start">)";
const std::string kNameOpen =
    R"(<div style="min-width: 0; flex: 1"><div style="font-weight: 600; color: #1a1a1a; font-size: 17px; line-height: 1.4">)";
const std::string kCardFoot =
    R"(</div></div><div style="border-top: 1px solid #f0f0f0; margin-top: 14px; padding-top: 10px; color: #b2b2b2; font-size: 13px">公众号</div></div>)";
// Goes right after the name, before the name's div is closed.
const std::string kMark =
    R"(<span style="display: inline-block; margin-left: 4px; width: 15px; height: 15px; line-height: 15px; border-radius: 50%; background: #4874ff; color: #fff; font-size: 11px; text-align: center; vertical-align: 1px">✓</span>)";

// The element holds a line break and a space on purpose: white space inside still counts as empty,
// so the card is drawn.
std::string card(const std::string& attrs) {
  return render_profile_cards("<mp-common-profile " + attrs + ">\n </mp-common-profile>");
}

}  // namespace

TEST(ProfileCards, ANameAloneGivesABareCard) {
  EXPECT_EQ(card(R"(data-nickname="A<B")"), kCardHead + kNameOpen + "A&lt;B</div>" + kCardFoot);
}

TEST(ProfileCards, RendersEveryPart) {
  // The entities in the attributes come out as they went in, neither escaped twice nor left raw:
  // "&amp;" does not become "&amp;amp;". The count accepts a leading plus sign, so "+25" shows as
  // 25.
  EXPECT_EQ(card(R"(data-nickname="N" data-headimg="h.png?a=1&amp;b=&quot;" data-verify_status="2" data-signature="S &amp; T" data-origin_num="+25")"),
            kCardHead +
                R"(<img src="h.png?a=1&amp;b=&quot;" alt="" style="width: 48px; height: 48px; border-radius: 50%; margin: 2px 14px 0 0; flex: none">)" +
                kNameOpen + "N" + kMark +
                R"(</div><div style="color: #444; font-size: 14px; line-height: 1.6; margin-top: 6px">S &amp; T</div><div style="color: #b2b2b2; font-size: 13px; margin-top: 6px">25篇原创内容</div>)" +
                kCardFoot);
}

TEST(ProfileCards, VerifiedMarkAndOriginalCountRules) {
  struct Case {
    const char* attrs;
    bool mark;
    bool count;
  };
  // Status "0" gives no mark. The count must be a positive whole number with nothing around it, so
  // "12a" and " 12" are refused, as is 4294967296, one more than 32 unsigned bits can hold.
  const Case cases[] = {
      {R"(data-verify_status="0")", false, false}, {R"(data-verify_status="1")", true, false},
      {R"(data-origin_num="0")", false, false},    {R"(data-origin_num="-3")", false, false},
      {R"(data-origin_num="12a")", false, false},  {R"(data-origin_num=" 12")", false, false},
      {R"(data-origin_num="4294967296")", false, false}, {R"(data-origin_num="7")", false, true},
  };
  for (const auto& c : cases) {
    std::string out = card(std::string(R"(data-nickname="N" )") + c.attrs);
    EXPECT_EQ(out.find("✓") != std::string::npos, c.mark) << c.attrs;
    EXPECT_EQ(out.find("篇原创内容") != std::string::npos, c.count) << c.attrs;
  }
}

TEST(ProfileCards, NamelessCardsVanishAndCardsWithTextStay) {
  // Without a name the element is removed whole, even though it has a picture, and the text on
  // both sides closes up. Tag names match in either case.
  EXPECT_EQ(render_profile_cards(R"(a<MP-COMMON-PROFILE data-headimg="x"></mp-common-profile>b)"), "ab");
  const std::string with_text = R"(<mp-common-profile data-nickname="N">text</mp-common-profile>)";
  // Replacing an element that has text would lose that text, so it is returned unchanged.
  EXPECT_EQ(render_profile_cards(with_text), with_text);
}

TEST(ErrorPage, NeedsTheMarkerAndOneText) {
  EXPECT_TRUE(is_wechat_error_page(R"(<h2 class="weui-msg__title warn">链接已过期</h2>)"));
  // The text may come before the marker and outside its element; both just have to be in the page.
  // Either one alone, as in the last two pages below, is not enough, since an article may well
  // mention such a phrase.
  EXPECT_TRUE(is_wechat_error_page(R"(<p>内容不存在</p><div class="weui-msg__title warn"></div>)"));
  EXPECT_FALSE(is_wechat_error_page(R"(<h2 class="weui-msg__title warn">出错了</h2>)"));
  EXPECT_FALSE(is_wechat_error_page("<p>参数错误</p>"));
  EXPECT_EQ(wechat_error_page_error().display(),
            "抓取失败: 微信返回了参数错误页，请在微信或浏览器中打开后使用“保存到阅读”");
}

TEST(AccountContent, CutsTheContainerOut) {
  struct Case {
    std::string html;
    std::optional<std::string> body;
  };
  const std::string text20 = "一二三四五六七八九十一二三四五六七八九十";
  const std::string text19 = "一二三四五六七八九十一二三四五六七八九";
  // The body needs 20 characters of text, so 19 give nothing. An id of js_content is enough to
  // find the container, but the class also needs a hint that the page is from WeChat. In the first
  // case, counting <divider> as a div would leave the depth one too high, and the cut would run on
  // past "after".
  const Case cases[] = {
      // Found by class, nested divs balanced, <divider> not counted.
      {std::string(kWechatArticleHost) + R"(<div class="x"><div class="rich_media_content ">  <div><p>)" + text20 + R"(</p><divider></div> </div><p>after</p></div>)",
       "<div><p>" + text20 + "</p><divider></div>"},
      {"<div id='js_content'><p>" + text20 + "</p>", "<p>" + text20 + "</p>"},  // never closed: to the end
      {R"(<div id="js_content"><p>)" + text19 + "</p></div>", std::nullopt},
      {R"(<div class="rich_media_content"><p>)" + text20 + "</p></div>", std::nullopt},  // no hint in the page
      {R"(<div id="js_content"><p>)" + text20 + R"(</p><div class="a")", std::nullopt},  // a needed ">" missing
      {R"(<div id="js_content">)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(public_account_content(c.html), c.body) << c.html;
  // The host name as plain text counts as a hint.
  EXPECT_EQ(public_account_content(std::string(kWechatArticleHost) + R"(<div class="rich_media_content"><p>)" + text20 + "</p></div>"),
            "<p>" + text20 + "</p>");
}

TEST(AccountContent, ScansDeepAndUnclosedNestingInOnePass) {
  // Exactly the 20 characters a body needs, so what is tested below is the nesting and not the
  // length.
  const std::string text = "<p>一二三四五六七八九十一二三四五六七八九十</p>";
  std::string nested = R"(<div id="js_content">)";
  for (int i = 0; i < 100000; ++i) nested += "<div>";
  nested += text;
  for (int i = 0; i < 100000; ++i) nested += "</div>";
  nested += "</div><p>outside</p>";
  // Rescanning from each of the 100000 opening tags would take time that grows with the square of
  // the depth, and recursion could exhaust the stack.
  auto body = public_account_content(nested);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->find("outside"), std::string::npos);
  // The last closing tag in the body belongs to the outermost nested div; the container's own is
  // left out.
  EXPECT_TRUE(body->ends_with("</div>"));

  std::string unclosed = R"(<div id="js_content">)" + text;
  // With no closing tag at all, the body runs to the end of the page, and the scan must still
  // finish quickly.
  for (int i = 0; i < 200000; ++i) unclosed += "<div>x";
  EXPECT_TRUE(public_account_content(unclosed).has_value());
}

TEST(AccountHeader, BuildsTheItemsThatArePresent) {
  const std::string badge =
      R"(<span style="background: #f0a032; color: #fff; font-size: 12px; padding: 1px 6px; border-radius: 3px; flex: none">原创</span>)";
  const std::string open =
      R"(<div style="margin: 0 8px 20px; display: flex; align-items: center; flex-wrap: wrap; gap: 10px; font-size: 15px">)";
  // Darker #333 is for the account name, lighter #999 for the author and the time.
  auto item = [](const std::string& colour, const std::string& v) {
    return R"(<span style="color: )" + colour + R"(; overflow: hidden; text-overflow: ellipsis; white-space: nowrap">)" + v +
           "</span>";
  };
  EXPECT_EQ(public_account_header("var createTime = '2024-05-01 10:00';"), open + item("#999", "2024-05-01 10:00") + "</div>");
  // The badge only accompanies other items: with no name, author or time there is no header at
  // all.
  EXPECT_EQ(public_account_header("var copyright_stat = '1';"), std::nullopt);
  // The name is already escaped in the script and must appear escaped once, not as "A&amp;lt;B".
  EXPECT_EQ(public_account_header(R"(var nickname = "A&lt;B"; var author = 'W'; var copyright_stat = '1';)"),
            open + badge + item("#333", "A&lt;B") + item("#999", "W") + "</div>");
  EXPECT_EQ(public_account_header("var author = 'W'; var copyright_stat = '2';"), open + item("#999", "W") + "</div>");
}
