// desktop.json: the one thing the desktop side remembers across runs, the
// project opened last. Reading never fails (a bad file reads as "no last
// project"); writing is silent and replaces the file atomically.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace vorn::desktop {

struct DesktopPreferences {
  std::optional<std::filesystem::path> last_project;
  friend bool operator==(const DesktopPreferences&, const DesktopPreferences&) = default;
};

// $HOME/.vorn/desktop.json, or nothing when HOME is unset or empty.
std::optional<std::filesystem::path> preferences_path();

// Reads the record from JSON text: one object, surrounding white space allowed;
// "last_project" a string or null; other keys ignored; a repeated
// "last_project", a wrong type, malformed JSON or trailing text is an error
// (serde's messages, naming "struct DesktopPreferences").
std::expected<DesktopPreferences, json::Error> parse_preferences(std::string_view text);

// The text save_preferences writes: pretty JSON, two-space indent, no final
// line break. Nothing when the path is not valid UTF-8.
std::optional<std::string> render_preferences(const DesktopPreferences& prefs);

// Reads the file; a missing, unreadable or invalid file gives the record
// without a last project.
DesktopPreferences load_preferences(const std::filesystem::path& path);

// Remembers `project` as the last project, unless the file already names the
// same path (compared component by component). Creates the folder when
// needed. Writes through a unique temporary sibling and a rename, so
// concurrent saves never leave a mixed file: the last rename wins. Silent.
void save_preferences(const std::optional<std::filesystem::path>& path,
                      const std::filesystem::path& project);

// Path equality by components: repeated separators, a trailing separator and
// "." components (other than a leading one) do not make paths differ.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vorn::desktop
