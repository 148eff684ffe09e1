/*
 * Checks a web address, starts the desktop's opener on it and offers both as the open_external
 * command. The command picks a launcher, then open_in_browser runs check_http_url and calls the
 * launcher only if the check passed. Each step reports failure as text, which the command turns
 * into its answer.
 */
#include "desktop/commands/external.hpp"

#include <fmt/format.h>

#include <typeindex>

#include "base/os_error.hpp"
#include "desktop/commands/dispatch.hpp"
#include "platform/process.hpp"

namespace vorn::desktop {

std::expected<url::Url, std::string> check_http_url(std::string_view text) {
  if (!text.starts_with("http://") && !text.starts_with("https://")) {
    return std::unexpected(std::string("只能打开 http/https 链接"));
  }
  // The bytes are read as unsigned so that UTF-8 bytes of 0x80 and above pass. As signed chars
  // they would be negative and count as being below 0x20.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return std::unexpected(std::string("链接无效：contains a space or control character"));
  }
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(fmt::format("链接无效：{}", parsed.error().message));
  if (!parsed->has_host()) return std::unexpected(std::string("链接缺少主机名"));
  return std::move(*parsed);
}

BrowserLauncher default_browser_launcher() {
  return [](const std::string& text) -> std::expected<void, std::string> {
    auto started = process::spawn_detached({"xdg-open", text});
    // Covers only a failure to start xdg-open; since it runs detached, what it does with the
    // address afterwards is not reported.
    if (!started) return std::unexpected(base::os_error_text(started.error().os_code));
    return {};
  };
}

std::expected<void, std::string> open_in_browser(std::string_view text, const BrowserLauncher& launcher) {
  auto checked = check_http_url(text);
  if (!checked) return std::unexpected(checked.error());
  // The parsed URL serves only as proof that the text is acceptable; the launcher gets the
  // caller's own text, not a rebuilt form.
  auto launched = launcher(std::string(text));
  if (!launched) return std::unexpected(fmt::format("无法打开浏览器：{}", launched.error()));
  return {};
}

std::expected<void, std::string> open_in_browser(std::string_view text) {
  return open_in_browser(text, default_browser_launcher());
}

namespace {

Answer open_external(Call& call) {
  auto url = call.required<std::string>("url");
  if (call.failed()) return call.rejection();
  // Uses no state of its own; a placed ExternalOpener replaces the launcher.
  void* placed = call.env().find_state ? call.env().find_state(std::type_index(typeid(ExternalOpener))) : nullptr;
  const BrowserLauncher launcher =
      placed != nullptr ? static_cast<ExternalOpener*>(placed)->launch : default_browser_launcher();
  auto opened = open_in_browser(url, launcher);
  if (!opened) return failure(opened.error());
  return no_value();
}

}  // namespace

void register_external_commands(CommandTable& table) { table.add("open_external", open_external); }

}  // namespace vorn::desktop
