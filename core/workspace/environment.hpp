// The environment scan: a look at a fixed set of well-known files in a
// project's root folder (never below it) that tells which package manager,
// runtimes, commands, container services, ports and environment variable
// names the project uses, and which files said so. The scan never fails:
// whatever cannot be read is simply not observed. It touches no store.
//
// Files are read only when they are regular files of at most 512 KiB of valid
// UTF-8, and a symbolic link is followed only while it stays inside the
// project's folder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::json {
class Writer;
}

namespace vorn::profile {

// The most any scanned file may hold.
inline constexpr std::size_t kSmallFileLimit = 512 * 1024;

struct ObservedCommand {
  std::string name;
  std::string source;  // "package.json" or "Makefile"
  friend bool operator==(const ObservedCommand&, const ObservedCommand&) = default;
};

struct ObservedEnvironment {
  std::optional<std::string> package_manager;
  std::vector<std::string> runtimes;
  std::vector<ObservedCommand> commands;
  std::vector<std::string> services;
  std::vector<std::string> ports;
  std::vector<std::string> env_var_names;
  std::vector<std::string> source_files;
  friend bool operator==(const ObservedEnvironment&, const ObservedEnvironment&) = default;
};

// The file's text when `path`, links followed, is a regular file of at most
// kSmallFileLimit bytes of valid UTF-8; nothing otherwise.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// Scans the project folder `root`.
ObservedEnvironment scan_environment(const std::filesystem::path& root);

// The JSON form, keys in the record's order, compact.
void write_observed(json::Writer& w, const ObservedEnvironment& observed);
std::string observed_json(const ObservedEnvironment& observed);
// Reads the stored JSON form back; commands may also be [name, source] pairs.
// Nothing when the text does not read as the record.
std::optional<ObservedEnvironment> parse_observed(std::string_view text);

}  // namespace vorn::profile
