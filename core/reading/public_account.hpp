// Public-account (WeChat) article pages: their empty profile-card elements
// rendered from their data attributes, the service's error page, the article
// container cut out of the page, and the header line built from the page's
// script variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorn::reading {

inline constexpr std::string_view kWechatErrorMessage =
    "微信返回了参数错误页，请在微信或浏览器中打开后使用“保存到阅读”";

// Every empty <mp-common-profile> element replaced by a rendered card (or by
// nothing when it carries no nickname).
std::string render_profile_cards(std::string_view html);

// The error page marker and one of its three texts appear in the page.
bool is_wechat_error_page(std::string_view html);

// The "抓取失败: {}" error of a recognised error page.
error::Error wechat_error_page_error();

// The trimmed inner HTML of the article container (the first <div> whose
// opening tag names js_content or rich_media_content, delimited by counting
// <div and </div), when its text has at least 20 characters.
std::optional<std::string> public_account_content(std::string_view html);

// The originality badge, account, author and time line; nothing when the page
// names none of account, author and time.
std::optional<std::string> public_account_header(std::string_view html);

}  // namespace vorn::reading
