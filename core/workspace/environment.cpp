/*
 * Builds a description of a project from well-known files directly in its root folder, and turns
 * that description into JSON and back. scan_environment resolves the root once, looks at each file
 * through a RootEntry and hands the text to a scan function that appends to one shared
 * ObservedEnvironment. The order of the steps matters, because a package manager found early bars
 * the later sources of one. Missing, unreadable or malformed files are passed over without an
 * error, so such a scan returns less rather than failing. write_observed and parse_observed must
 * agree on their keys, since one reads what the other writes.
 */
#include "core/workspace/environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/fd.hpp"
#include "base/fsio.hpp"
#include "base/text.hpp"
#include "platform/json.hpp"
#include "platform/yaml.hpp"

namespace vorn::profile {
namespace fs = std::filesystem;

namespace {

// Limit for each dependency group, counted in ascending byte order of the names. A name that sorts
// 51st or later in its group is not seen by the runtime check.
constexpr std::size_t kDependencyNames = 50;

// The root folder as the operating system resolves it; nothing when it cannot.
std::optional<std::string> real_path(const fs::path& path) {
  // With a null buffer realpath allocates the result itself, so it is copied and then released
  // with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Tests for a path strictly below the root, and both paths must already be resolved. For root
// "/proj", "/proj/a" passes, while "/project" fails on the separator test and "/proj" itself fails
// on the length test. Root "/" needs its own case because it already ends in the separator: in
// "/etc" the byte at index 1 is 'e', not '/'.
bool inside(std::string_view root, std::string_view resolved) {
  if (root == "/") return !resolved.empty() && resolved.front() == '/';
  return resolved.size() > root.size() && resolved.starts_with(root) && resolved[root.size()] == '/';
}

// One entry directly in the project's root folder. Every look at it goes
// through the path it resolves to, and only while that stays in the folder:
// a link pointing out of the project counts as absent.
class RootEntry {
 public:
  // Every early return leaves resolved_ empty, which the other methods treat as an absent entry.
  // lstat is used so that a link is seen as a link and not as its target.
  RootEntry(const std::optional<std::string>& root, const fs::path& root_path, std::string_view name) {
    if (!root) return;
    const fs::path joined = root_path / name;
    struct stat link {};
    if (::lstat(joined.c_str(), &link) != 0) return;
    // An entry that is no link needs no further resolving: the root is already resolved and the
    // name adds a single component to it.
    if (!S_ISLNK(link.st_mode)) {
      resolved_ = fs::path(*root) / name;
      return;
    }
    // realpath follows the whole chain of links, so the test applies to the final target. A
    // dangling link does not resolve and stays absent.
    auto target = real_path(joined);
    if (target && inside(*root, *target)) resolved_ = fs::path(*target);
  }

  // Reading the entry's metadata (links followed) succeeds.
  bool exists() const {
    struct stat meta {};
    return resolved_ && ::stat(resolved_->c_str(), &meta) == 0;
  }
  std::optional<std::string> read() const {
    if (!resolved_) return std::nullopt;
    return read_small_file(*resolved_);
  }

 private:
  // Empty when the root or the entry could not be resolved or a link leads outside the root.
  std::optional<fs::path> resolved_;
};

// The lines of a text: split at line feeds, a carriage return before the line
// feed removed; a final line feed ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\n\nb" gives "a", "" and
  // "b", and an empty text gives no lines.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A carriage return at the end of an unterminated last line is kept, as no line feed follows
    // it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string_view trim_start(std::string_view s) { return s.substr(text::skip_white_space(s, 0, s.size())); }

// Keeps the order of first appearance.
void push_unique(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

// An object's members by key in ascending byte order; a repeated key keeps
// its last value, as a map would.
std::map<std::string, const json::Value*> sorted_members(const json::Value& object) {
  // The mapped pointers refer into the parsed object, so the map must not outlive it.
  std::map<std::string, const json::Value*> out;
  if (const json::Object* members = object.as_object()) {
    for (const json::Member& m : *members) out[m.key] = &m.value;
  }
  return out;
}

void scan_package_json(const std::string& text, ObservedEnvironment& env) {
  // Recorded before parsing, so a file that was read but holds malformed JSON still counts as a
  // source.
  env.source_files.emplace_back("package.json");
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return;
  const auto top = sorted_members(*doc);
  auto member = [&top](std::string_view key) -> const json::Value* {
    auto it = top.find(std::string(key));
    return it == top.end() ? nullptr : it->second;
  };
  if (const json::Value* scripts = member("scripts"); scripts != nullptr && scripts->is_object()) {
    for (const auto& [name, value] : sorted_members(*scripts)) env.commands.push_back({name, "package.json"});
  }
  if (const json::Value* manager = member("packageManager"); manager != nullptr && manager->is_string()) {
    const std::string& s = *manager->as_string();
    // "name@version" gives "name". Without an '@' find returns npos and the whole string is kept.
    env.package_manager = s.substr(0, s.find('@'));
  }
  std::vector<std::string> dependencies;
  for (std::string_view group : {"dependencies", "devDependencies"}) {
    const json::Value* deps = member(group);
    if (deps == nullptr || !deps->is_object()) continue;
    // The count restarts for each group, so up to 50 names come from dependencies and another 50
    // from devDependencies.
    std::size_t taken = 0;
    for (const auto& entry : sorted_members(*deps)) {
      if (taken++ == kDependencyNames) break;
      dependencies.push_back(entry.first);
    }
  }
  // Runtimes are added in the order of this list, not of the file. The match is on the full name,
  // so "react-dom" alone does not add "react".
  for (std::string_view runtime : {"typescript", "vite", "react", "electron", "tauri"}) {
    if (std::find(dependencies.begin(), dependencies.end(), runtime) != dependencies.end())
      push_unique(env.runtimes, runtime);
  }
}

// Picks out targets line by line without evaluating the makefile. "build: main.o" gives "build",
// while "a b: c" and ".PHONY: build" give nothing.
void scan_makefile(const std::string& text, ObservedEnvironment& env) {
  env.source_files.emplace_back("Makefile");
  for (std::string_view line : lines_of(text)) {
    // A leading tab marks a recipe line, whose text may contain colons that name no target.
    if (line.empty() || line.front() == '\t' || line.front() == '#') continue;
    // Drops assignments such as "CC := gcc", which would otherwise pass for a target because of
    // the colon. A rule line with '=' anywhere in it is dropped as well.
    if (line.find('=') != std::string_view::npos) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view target = text::trim_white_space(line.substr(0, colon));
    if (target.empty() || target.find(' ') != std::string_view::npos || target.front() == '.') continue;
    env.commands.push_back({std::string(target), "Makefile"});
  }
}

// Takes the keys of the top-level "services" mapping. If the text does not parse or the shape
// differs, the list stays as it was, and keys that are not strings are skipped.
void scan_compose_services(const std::string& text, ObservedEnvironment& env) {
  auto doc = yaml::parse(text);
  if (!doc) return;
  const yaml::Value& top = doc->untagged();
  if (top.as_mapping() == nullptr) return;
  const yaml::Value* services = top.get("services");
  if (services == nullptr) return;
  const yaml::Mapping* entries = services->untagged().as_mapping();
  if (entries == nullptr) return;
  for (const auto& [key, value] : *entries) {
    if (const std::string* name = key.untagged().as_string()) env.services.push_back(*name);
  }
}

// Works on lines instead of the YAML tree, so it also yields ports when the parse for the services
// fails. An indented "ports:" line opens a list, a following '- "8080:80"' adds 8080:80, and a
// next key such as "image: x" closes it.
void scan_compose_ports(const std::string& text, ObservedEnvironment& env) {
  bool in_ports = false;
  for (std::string_view line : lines_of(text)) {
    const std::string_view rest = trim_start(line);
    if (line.starts_with("  ") && rest.starts_with("ports:")) {
      in_ports = true;
      continue;
    }
    if (!in_ports) continue;
    // Must come before the test that closes the list, since an item like "- 8080:80" contains a
    // colon itself.
    if (rest.starts_with("- ")) {
      std::string_view port = text::trim_white_space(rest.substr(2));
      while (!port.empty() && port.front() == '"') port.remove_prefix(1);
      while (!port.empty() && port.back() == '"') port.remove_suffix(1);
      env.ports.emplace_back(port);
      continue;
    }
    // An empty line, a line that does not start with a space, or a line with a colon that is no
    // list item ends the list.
    if (line.empty() || line.front() != ' ' ||
        (line.find(':') != std::string_view::npos && !rest.starts_with('-')))
      in_ports = false;
  }
}

void scan_env_example(const std::string& text, ObservedEnvironment& env) {
  for (std::string_view raw : lines_of(text)) {
    const std::string_view line = text::trim_white_space(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The name ends at the first '=', so "A=b=c" gives "A" and the rest is never stored.
    const std::string_view name = text::trim_white_space(line.substr(0, eq));
    if (name.empty()) continue;
    // The list is shared by all example files, so a name found in several of them appears once.
    push_unique(env.env_var_names, name);
  }
}

}  // namespace

// Returns nothing for a file that cannot be opened or read, is not regular, is over the limit or
// is not valid UTF-8. Callers cannot tell these cases apart.
std::optional<std::string> read_small_file(const fs::path& path) {
  // Non-blocking, so that a FIFO in place of the file cannot stall the scan.
  fsio::Fd fd(fsio::open_retry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat meta {};
  // Type and size are taken from the open descriptor, so they describe the file being read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &meta) != 0 || !S_ISREG(meta.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(meta.st_size) > kSmallFileLimit) return std::nullopt;
  // One byte more than the limit is requested so that a file that grew after fstat shows up as too
  // long instead of being cut off unnoticed.
  auto bytes = fsio::read_at_most(fd.get(), kSmallFileLimit + 1);
  if (!bytes || bytes->size() > kSmallFileLimit || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// If the root does not resolve, every entry counts as absent and the result is empty.
ObservedEnvironment scan_environment(const fs::path& root_path) {
  ObservedEnvironment env;
  const std::optional<std::string> root = real_path(root_path);
  auto entry = [&](std::string_view name) { return RootEntry(root, root_path, name); };

  // 1. package.json.
  const RootEntry package_json = entry("package.json");
  if (auto text = package_json.read()) scan_package_json(*text, env);

  // 2. Lock files, the first present deciding.
  if (!env.package_manager) {
    // The array order is the priority. With both package-lock.json and yarn.lock present the
    // manager is npm, and only package-lock.json becomes a source file.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLocks{{
        {"pnpm-lock.yaml", "pnpm"}, {"package-lock.json", "npm"}, {"yarn.lock", "yarn"}, {"bun.lockb", "bun"}}};
    for (const auto& [file, manager] : kLocks) {
      if (!entry(file).exists()) continue;
      env.package_manager = std::string(manager);
      env.source_files.emplace_back(file);
      break;
    }
  }

  // 3-7. Runtimes known by their files' presence alone.
  if (package_json.exists()) push_unique(env.runtimes, "node");
  if (entry("Cargo.toml").exists()) {
    env.runtimes.emplace_back("rust");
    env.source_files.emplace_back("Cargo.toml");
  }
  // Comes after the JavaScript sources, so cargo is named only when none of them gave a manager.
  // Cargo.lock itself is not listed as a source file.
  if (entry("Cargo.lock").exists() && !env.package_manager) env.package_manager = "cargo";
  if (entry("pyproject.toml").exists()) {
    env.runtimes.emplace_back("python");
    env.source_files.emplace_back("pyproject.toml");
  } else if (entry("requirements.txt").exists()) {
    env.runtimes.emplace_back("python");
    env.source_files.emplace_back("requirements.txt");
  }
  if (entry("go.mod").exists()) {
    env.runtimes.emplace_back("go");
    env.source_files.emplace_back("go.mod");
  }

  // 8. Makefile targets.
  if (auto text = entry("Makefile").read()) scan_makefile(*text, env);

  // 9. Compose files: every one present.
  for (std::string_view file : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"}) {
    const RootEntry compose = entry(file);
    if (!compose.exists()) continue;
    // Listed on presence alone, before reading, so a compose file over the size limit still
    // appears as a source. The Makefile is listed only once it has been read.
    env.source_files.emplace_back(file);
    auto text = compose.read();
    if (!text) continue;
    scan_compose_services(*text, env);
    scan_compose_ports(*text, env);
  }

  // 10. Example environment files: names only, never values.
  for (std::string_view file : {".env.example", ".env.sample", ".env.template"}) {
    const RootEntry example = entry(file);
    if (!example.exists()) continue;
    env.source_files.emplace_back(file);
    if (auto text = example.read()) scan_env_example(*text, env);
  }
  return env;
}

// ---- JSON ---------------------------------------------------------------------------------

namespace {

void write_strings(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key).begin_array();
  for (const std::string& s : items) w.string(s);
  w.end_array();
}

using ReadResult = std::expected<ObservedCommand, json::Error>;

// Accepts two forms of a command: the array ["build", "Makefile"], with the name first, and an
// object with the keys "name" and "source".
ReadResult read_command(const json::Value& v, const json::ReadOptions& o) {
  if (v.is_array()) {
    json::ArrayReader items(v, o);
    auto name = items.next<std::string>("tuple struct ObservedCommand with 2 elements");
    if (!name) return std::unexpected(name.error());
    auto source = items.next<std::string>("tuple struct ObservedCommand with 2 elements");
    if (!source) return std::unexpected(source.error());
    if (auto done = items.finish(); !done) return std::unexpected(done.error());
    return ObservedCommand{std::move(*name), std::move(*source)};
  }
  auto rec = json::ObjectReader::open(v, "struct ObservedCommand", o);
  if (!rec) return std::unexpected(rec.error());
  ObservedCommand c;
  c.name = rec->required<std::string>("name");
  c.source = rec->required<std::string>("source");
  // The fields above are filled without a check of their own. The object form reports failure
  // here, so c must not be used before this.
  if (auto done = rec->finish(); !done) return std::unexpected(done.error());
  return c;
}

}  // namespace

void write_observed(json::Writer& w, const ObservedEnvironment& o) {
  w.begin_object().key("package_manager");
  // The key is written even without a manager, with null as its value.
  if (o.package_manager) {
    w.string(*o.package_manager);
  } else {
    w.null();
  }
  write_strings(w, "runtimes", o.runtimes);
  w.key("commands").begin_array();
  // Commands are written in the object form, though read_command takes the array form too.
  for (const ObservedCommand& c : o.commands) w.begin_object().field("name", c.name).field("source", c.source).end_object();
  w.end_array();
  write_strings(w, "services", o.services);
  write_strings(w, "ports", o.ports);
  write_strings(w, "env_var_names", o.env_var_names);
  write_strings(w, "source_files", o.source_files);
  w.end_object();
}

std::string observed_json(const ObservedEnvironment& observed) {
  std::string out;
  json::Writer w(out);
  write_observed(w, observed);
  return out;
}

// All or nothing: any failure gives nullopt, never a partly filled environment.
std::optional<ObservedEnvironment> parse_observed(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  auto rec = json::ObjectReader::open(*doc, "struct ObservedEnvironment");
  if (!rec) return std::nullopt;
  // The nested readers below use the options of the outer record, so one set of options governs
  // the whole read.
  const json::ReadOptions o = rec->options();
  auto strings = [&o](const json::Value& v) { return json::read_array<std::string>(v, o); };
  ObservedEnvironment env;
  env.package_manager = rec->optional<std::string>("package_manager");
  env.runtimes = rec->required_with("runtimes", strings);
  env.commands = rec->required_with("commands", [&o](const json::Value& v) -> std::expected<std::vector<ObservedCommand>, json::Error> {
    const json::Array* items = v.as_array();
    if (items == nullptr) return std::unexpected(json::invalid_type(v, "a sequence", o));
    std::vector<ObservedCommand> out;
    for (const json::Value& item : *items) {
      auto c = read_command(item, o);
      // One bad command rejects the whole list, and with it the whole text.
      if (!c) return std::unexpected(c.error());
      out.push_back(std::move(*c));
    }
    return out;
  });
  env.services = rec->required_with("services", strings);
  env.ports = rec->required_with("ports", strings);
  env.env_var_names = rec->required_with("env_var_names", strings);
  env.source_files = rec->required_with("source_files", strings);
  // Failures of the field reads above surface here, so env may be returned only after this check.
  if (!rec->finish()) return std::nullopt;
  return env;
}

}  // namespace vorn::profile
