// The deep-link plug-in: registers the application as the handler of its URL
// schemes (x-scheme-handler/<scheme>) with a desktop entry in the user's
// applications folder, written when the shell starts. Links that arrive are
// not handled by the application.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/shell/app_config.hpp"
#include "desktop/shell/plugin.hpp"

namespace vorn::shell {

// The desktop entry's text for an executable path. Fails when the path holds
// a control character, which an Exec line cannot carry.
Result<std::string> desktop_entry(const shell::AppConfig& config, std::string_view exec_path);

// Writes <applications_dir>/<identifier>.desktop when its content differs
// (atomically) and returns its path. Also asks update-desktop-database, when
// installed, to refresh the folder's MIME cache.
Result<std::filesystem::path> install_desktop_entry(const shell::AppConfig& config,
                                                    const std::filesystem::path& applications_dir,
                                                    std::string_view exec_path);

class DeepLinkPlugin final : public Plugin {
 public:
  // Defaults: $XDG_DATA_HOME/applications (or ~/.local/share/applications) and
  // the running executable.
  explicit DeepLinkPlugin(std::optional<std::filesystem::path> applications_dir = std::nullopt,
                          std::optional<std::string> exec_path = std::nullopt)
      : dir_(std::move(applications_dir)), exec_(std::move(exec_path)) {}
  std::string_view name() const override { return "deep-link"; }
  // Writes the entry; a failure is one line on standard error, never a stop.
  Result<void> attach(App& app) override;
  // Where the entry was written (empty before attach or after a failure).
  const std::filesystem::path& entry_path() const noexcept { return written_; }

 private:
  std::optional<std::filesystem::path> dir_;
  std::optional<std::string> exec_;
  std::filesystem::path written_;
};

}  // namespace vorn::shell
