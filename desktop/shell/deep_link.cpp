/*
 * Builds a desktop entry that names the program as handler of the configured URL schemes and
 * installs it in an applications folder. attach settles the folder and executable,
 * install_desktop_entry gets the text from desktop_entry, and the file is written only when that
 * text differs from what is on disk. Errors travel up as Result values until attach, which prints
 * them and still reports success.
 */
#include "desktop/shell/deep_link.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/atomic_write.hpp"
#include "base/os_error.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/gobject.hpp"
#include "desktop/shell/opener.hpp"

namespace vorn::shell {
namespace {

// One Exec argument: quoted, with ", `, $ and \ escaped inside the quotes; then
// the value's own escapes (\ doubled) and field codes (% doubled).
std::string exec_argument(std::string_view arg) {
  // Quoting has to come first, because the second pass must also double the backslashes it adds.
  // For /a$b/50% the first pass gives "/a\$b/50%" and the second "/a\\$b/50%%"; one backslash in
  // the path ends up as four.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '%') {
      out.append("%%");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A failed read gives an empty path, which desktop_entry rejects, so no entry with a blank
  // command is written.
  return ec ? std::string() : p.string();
}

std::filesystem::path default_applications_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, since it would make the target depend on the working
  // directory; HOME is tried next, then GLib's own data folder.
  if (data != nullptr && data[0] == '/') return std::filesystem::path(data) / "applications";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".local/share/applications";
  return std::filesystem::path(g_get_user_data_dir()) / "applications";
}

}  // namespace

Result<std::string> desktop_entry(const shell::AppConfig& config, std::string_view exec_path) {
  if (exec_path.empty()) return fail("the executable's path is unknown");
  for (unsigned char c : exec_path) {
    // A line break in the path would end the Exec line and let the rest be read as further keys.
    if (c < 0x20 || c == 0x7f) return fail("the executable's path holds a control character");
  }
  std::string mime;
  // Each scheme carries its own closing semicolon: "foo" and "bar" give
  // "x-scheme-handler/foo;x-scheme-handler/bar;".
  for (std::string_view scheme : config.deep_link_schemes) mime += fmt::format("x-scheme-handler/{};", scheme);
  // The %u stands outside exec_argument, so its percent sign stays single and the launcher puts
  // the URL there.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType={}\n",
      config.product_name, exec_argument(exec_path), mime);
}

Result<std::filesystem::path> install_desktop_entry(const shell::AppConfig& config,
                                                    const std::filesystem::path& applications_dir,
                                                    std::string_view exec_path) {
  auto text = desktop_entry(config, exec_path);
  if (!text) return std::unexpected(text.error());
  std::filesystem::path target = applications_dir / fmt::format("{}.desktop", config.identifier);
  {
    // An identical file ends the work here, with no write and no MIME refresh. A file that cannot
    // be opened counts as different. The inner scope closes the stream before the target is
    // replaced.
    std::ifstream in(target, std::ios::binary);
    if (in) {
      std::ostringstream current;
      current << in.rdbuf();
      if (current.str() == *text) return target;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(applications_dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", applications_dir.string(), ec.message()));
  if (auto written = base::atomic_write(target, *text, target.filename().native()); !written) {
    const base::PathFailure& failure = written.error();
    return fail(fmt::format("cannot write {}: I/O error for {}: {}", target.string(),
                            base::display_path(failure.path), base::os_error_text(failure.os_code)));
  }
  GCharPtr tool(g_find_program_in_path("update-desktop-database"));
  // The refresh is best effort: its result is dropped, and the entry counts as installed even when
  // the tool cannot be started.
  if (tool) (void)spawn_detached({tool.get(), "-q", applications_dir.string()});
  return target;
}

Result<void> DeepLinkPlugin::attach(App& app) {
  std::filesystem::path dir = dir_.value_or(default_applications_dir());
  std::string exec = exec_.value_or(executable_path());
  auto installed = install_desktop_entry(app.config(), dir, exec);
  if (!installed) {
    std::fprintf(stderr, "deep-link registration failed: %s\n", installed.error().message.c_str());
    return {};
  }
  // Set only on success, so entry_path reports a file that was written or already had the right
  // content.
  written_ = std::move(*installed);
  return {};
}

}  // namespace vorn::shell
