// Host names of outside services that the reading library treats specially.
// They are build settings: define the macro (e.g. in CMAKE_CXX_FLAGS) to point
// one elsewhere; the defaults are the services' real public names.
#pragma once

#include <array>
#include <string_view>

#ifndef VORN_WECHAT_ARTICLE_HOST
#define VORN_WECHAT_ARTICLE_HOST "mp.weixin.qq.com"
#endif
#ifndef VORN_X_WEB_HOST
#define VORN_X_WEB_HOST "x.com"
#endif
#ifndef VORN_X_FORMER_WEB_HOST
#define VORN_X_FORMER_WEB_HOST "twitter.com"
#endif

namespace vorn::reading {

// The host on which public-account articles are published (only this exact
// host, not its subdomains).
inline constexpr std::string_view kWechatArticleHost = VORN_WECHAT_ARTICLE_HOST;

// The X service's web host, and the six hosts of a status link: the current
// and the former web domain, each bare, with "www." and with "mobile.".
inline constexpr std::string_view kXWebHost = VORN_X_WEB_HOST;
inline constexpr std::array<std::string_view, 6> kXStatusHosts = {
    VORN_X_WEB_HOST,          "www." VORN_X_WEB_HOST,          "mobile." VORN_X_WEB_HOST,
    VORN_X_FORMER_WEB_HOST,   "www." VORN_X_FORMER_WEB_HOST,   "mobile." VORN_X_FORMER_WEB_HOST,
};

}  // namespace vorn::reading
