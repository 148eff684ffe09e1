/*
 * Works on a WeChat page as plain text: substring searches and regular expressions find what is
 * needed, and the results are HTML strings built with fmt. The public functions share no state, so
 * a caller may run them alone or in any order. Attribute and script-variable values are escaped
 * before they enter the markup, while the badge and mark constants go in as they are. Input that
 * does not fit is answered quietly: the page comes back unchanged, a piece is left out, or an
 * empty optional is returned.
 */
#include "core/reading/public_account.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "core/reading/hosts.hpp"
#include "core/reading/html_readers.hpp"
#include "core/reading/html_text.hpp"
#include "base/text.hpp"
#include "platform/regex.hpp"

namespace vorn::reading {

namespace {

constexpr std::string_view kVerifiedMark =
    R"(<span style="display: inline-block; margin-left: 4px; width: 15px; height: 15px; line-height: 15px; border-radius: 50%; background: #4874ff; color: #fff; font-size: 11px; text-align: center; vertical-align: 1px">✓</span>)";
constexpr std::string_view kOriginalBadge =
    R"(<span style="background: #f0a032; color: #fff; font-size: 12px; padding: 1px 6px; border-radius: 3px; flex: none">原创</span>)";

// An unsigned 32-bit decimal number: an optional "+", digits only.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // std::from_chars takes no leading plus sign, so one is removed first. A lone plus then leaves
  // an empty string, which is refused.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses trailing characters and overflow: 12a stops at the a, and 4294967296 no longer fits 32
  // bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Builds the card from optional pieces: each stays an empty string when its attribute is absent,
// so the format call simply skips it. Without a nickname the result is empty and the element
// vanishes from the page.
std::string render_card(std::string_view element) {
  auto nickname = data_attribute(element, "nickname");
  if (!nickname) return {};
  std::string avatar, verified, signature, originals;
  if (auto img = data_attribute(element, "headimg")) {
    avatar = fmt::format(
        R"(<img src="{}" alt="" style="width: 48px; height: 48px; border-radius: 50%; margin: 2px 14px 0 0; flex: none">)",
        escape_html_attr(*img));
  }
  if (auto status = data_attribute(element, "verify_status"); status && *status != "0") verified = kVerifiedMark;
  if (auto sig = data_attribute(element, "signature")) {
    signature = fmt::format(R"(<div style="color: #444; font-size: 14px; line-height: 1.6; margin-top: 6px">{}</div>)",
                            escape_html_attr(*sig));
  }
  if (auto raw = data_attribute(element, "origin_num")) {
    // A count that is 0, malformed or too large for 32 bits leaves the originals line out.
    if (auto n = parse_u32(*raw); n && *n != 0) {
      originals = fmt::format(R"(<div style="color: #b2b2b2; font-size: 13px; margin-top: 6px">{}篇原创内容</div>)", *n);
    }
  }
  return fmt::format(
      R"(<div style="margin: 0 0 8px; padding: 16px 20px; border: 1px solid #e7e7e7; border-radius: 8px; background: #fff; max-width: 100%; box-sizing: border-box"><div style="display: flex; align-items: flex-start">{}<div style="min-width: 0; flex: 1"><div style="font-weight: 600; color: #1a1a1a; font-size: 17px; line-height: 1.4">{}{}</div>{}{}</div></div><div style="border-top: 1px solid #f0f0f0; margin-top: 14px; padding-top: 10px; color: #b2b2b2; font-size: 13px">公众号</div></div>)",
      avatar, escape_html_attr(*nickname), verified, signature, originals);
}

// A "<div" or "</div" counts when the character after it ends a tag name.
bool counts(std::string_view html, std::size_t at, std::size_t len) {
  // A name cut off by the end of the page does not count, since no character shows where it ends.
  // A longer name such as divider is refused at its i.
  if (at + len >= html.size()) return false;
  char c = html[at + len];
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

}  // namespace

std::string render_profile_cards(std::string_view html) {
  auto re = regex::Regex::compile(R"((?is)<mp-common-profile\b[^>]*>\s*</mp-common-profile>)");
  // A pattern that does not compile is treated like a page without cards: the page is returned as
  // it came.
  if (!re || !re->is_match(html)) return std::string(html);
  return re->replace_all(html, [](const regex::Match& m, std::string& out) { out += render_card(m.group(0)); });
}

bool is_wechat_error_page(std::string_view html) {
  if (html.find("weui-msg__title warn") == std::string_view::npos) return false;
  for (std::string_view t : {"参数错误", "链接已过期", "内容不存在"}) {
    if (html.find(t) != std::string_view::npos) return true;
  }
  return false;
}

error::Error wechat_error_page_error() {
  return error::Error::with_text(error::Kind::FetchFailed, std::string(kWechatErrorMessage));
}

std::optional<std::string> public_account_content(std::string_view html) {
  // Cheap refusal before the scan: the page must mention the article host or carry the js_content
  // id in either quoting.
  if (html.find(kWechatArticleHost) == std::string_view::npos && html.find("id=\"js_content\"") == std::string_view::npos &&
      html.find("id='js_content'") == std::string_view::npos) {
    return std::nullopt;
  }
  // The container's opening tag.
  std::size_t pos = 0, body_start = 0;
  for (;;) {
    std::size_t open = html.find("<div", pos);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = html.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view tag = html.substr(open, close + 1 - open);
    if (tag.find("id=\"js_content\"") != std::string_view::npos || tag.find("id='js_content'") != std::string_view::npos ||
        tag.find("rich_media_content") != std::string_view::npos) {
      body_start = close + 1;
      break;
    }
    pos = close + 1;
  }
  // Its end, counting nested divs. The next "<div" and "</div" are found
  // again only once the position has passed them, so the scan is linear.
  constexpr std::size_t none = std::string_view::npos;
  // The container itself is depth 1. With one inner div the depth goes 1, 2, 1, 0, and the body
  // ends where the second closing tag starts. If the count does not reach 0, body_end keeps the
  // page's end.
  std::size_t depth = 1, at = body_start, body_end = html.size();
  std::size_t next_open = html.find("<div", at), next_close = html.find("</div", at);
  for (;;) {
    if (next_open != none && next_open < at) next_open = html.find("<div", at);
    if (next_close != none && next_close < at) next_close = html.find("</div", at);
    bool open_counts = next_open != none && counts(html, next_open, 4);
    bool close_counts = next_close != none && counts(html, next_close, 5);
    if (!open_counts && !close_counts) break;  // runs to the end of the page
    if (open_counts && (!close_counts || next_open < next_close)) {
      ++depth;
      std::size_t gt = html.find('>', next_open);
      // A counted tag with no closing bracket after it means broken markup, and no content is
      // returned.
      if (gt == none) return std::nullopt;
      at = gt + 1;
    } else {
      if (--depth == 0) {
        body_end = next_close;
        break;
      }
      std::size_t gt = html.find('>', next_close);
      if (gt == none) return std::nullopt;
      at = gt + 1;
    }
  }
  std::string_view body = html.substr(body_start, body_end - body_start);
  // Trim (Unicode white space).
  std::string trimmed(text::trim_white_space(body));
  std::string plain = html_to_text(trimmed);
  std::size_t chars = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are skipped,
  // so 20 Chinese characters in 60 bytes count as 20.
  for (unsigned char c : plain) chars += (c & 0xC0) != 0x80;
  if (chars < 20) return std::nullopt;
  return trimmed;
}

std::optional<std::string> public_account_header(std::string_view html) {
  auto account = wechat_nickname(html);
  auto author = js_string_var(html, "author");
  auto time = js_string_var(html, "createTime");
  if (!account && !author && !time) return std::nullopt;
  bool original = false;
  if (auto re = regex::Regex::compile(R"(copyright_stat[^0-9]*'(\d)')")) {
    // The digit captured from the first match decides: 1 shows the badge, another digit or no
    // match leaves it out.
    if (auto m = re->find(html)) original = m->group(1) == "1";
  }
  // An absent value gives an empty string, so its span disappears from the line. A present one is
  // escaped because it comes from the page.
  auto item = [](std::string_view colour, const std::optional<std::string>& value) {
    if (!value) return std::string();
    return fmt::format(
        R"(<span style="color: {}; overflow: hidden; text-overflow: ellipsis; white-space: nowrap">{}</span>)", colour,
        escape_html_attr(*value));
  };
  return fmt::format(
      R"(<div style="margin: 0 8px 20px; display: flex; align-items: center; flex-wrap: wrap; gap: 10px; font-size: 15px">{}{}{}{}</div>)",
      original ? std::string(kOriginalBadge) : std::string(), item("#333", account), item("#999", author),
      item("#999", time));
}

}  // namespace vorn::reading
