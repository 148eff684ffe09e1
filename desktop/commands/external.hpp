// Opening web links in the user's default browser: the web-link check, the
// opener built on it, and the open_external command.
//
// The check refuses a text that does not begin with "http://" or "https://"
// (byte for byte, lower case), a text with spaces or ASCII control characters
// inside it (the URL parser would quietly drop tabs and line breaks, so the
// text checked and the text opened would differ), a text the URL parser
// refuses and a URL without a host. The opener then hands the unchanged text
// to the desktop's opener program as its one argument, without a shell and
// without waiting for it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace vorn::desktop {

class CommandTable;

// "只能打开 http/https 链接", "链接无效：{}" or "链接缺少主机名".
std::expected<url::Url, std::string> check_http_url(std::string_view text);

// Starts the opener with the text as its one argument; the failure is the
// operating system's error text.
using BrowserLauncher = std::function<std::expected<void, std::string>(const std::string& text)>;

// xdg-open, started detached.
BrowserLauncher default_browser_launcher();

// check_http_url, then the launcher; "无法打开浏览器：{}" when it cannot start.
std::expected<void, std::string> open_in_browser(std::string_view text, const BrowserLauncher& launcher);
std::expected<void, std::string> open_in_browser(std::string_view text);

// A state that replaces the default launcher when the command's environment
// supplies one (tests do; the application uses the default).
struct ExternalOpener {
  BrowserLauncher launch;
};

// Adds open_external.
void register_external_commands(CommandTable& table);

}  // namespace vorn::desktop
