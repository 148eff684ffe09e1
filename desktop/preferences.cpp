#include "desktop/preferences.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "core/taskfile/write_file.hpp"

namespace vorn::desktop {
namespace {

constexpr std::string_view kRecord = "struct DesktopPreferences";

// The components of a Unix path: the root, a "." that begins a relative
// path, then the named parts; empty parts and other "." parts are dropped.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.starts_with('/')) {
    out.emplace_back("/");
  } else if (p == "." || p.starts_with("./")) {
    out.emplace_back(".");
  }
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> preferences_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  // The folder of the legacy capture inbox (~/.vorn/inbox.md).
  std::filesystem::path inbox = std::filesystem::path(home) / ".vorn" / "inbox.md";
  if (!inbox.has_parent_path()) return std::nullopt;
  return inbox.parent_path() / "desktop.json";
}

std::expected<DesktopPreferences, json::Error> parse_preferences(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto reader = json::ObjectReader::open(*doc, kRecord);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto last = reader->optional<std::string>("last_project");
  if (auto done = reader->finish(); !done) return std::unexpected(std::move(done.error()));
  DesktopPreferences prefs;
  if (last) prefs.last_project = std::filesystem::path(*last);
  return prefs;
}

std::optional<std::string> render_preferences(const DesktopPreferences& prefs) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object().key("last_project");
  if (prefs.last_project) {
    const std::string& native = prefs.last_project->native();
    if (!text::is_valid_utf8(native)) return std::nullopt;
    w.string(native);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

DesktopPreferences load_preferences(const std::filesystem::path& path) {
  auto text = fsio::read_whole(path);  // a missing file, a folder, ...: no preferences
  if (!text) return {};
  auto prefs = parse_preferences(*text);
  if (!prefs) return {};
  return std::move(*prefs);
}

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

void save_preferences(const std::optional<std::filesystem::path>& path,
                      const std::filesystem::path& project) {
  if (!path) return;
  DesktopPreferences prefs = load_preferences(*path);
  if (prefs.last_project && same_path_components(*prefs.last_project, project)) return;
  prefs.last_project = project;
  if (path->has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return;
  }
  auto bytes = render_preferences(prefs);
  if (!bytes) return;
  // A unique temporary sibling per save: two saves at the same time must not
  // write into one temporary file and rename a mixture of both.
  (void)write::atomic_write(*path, *bytes);
}

}  // namespace vorn::desktop
