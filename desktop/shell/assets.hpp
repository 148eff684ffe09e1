// The front-end files a build embeds, looked up by request path.
//
// The table keeps each file as a shared GBytes: embedded files are referenced
// where they lie in the executable (no copy), files added at run time (tests,
// development) are copied once. A response hands out another reference, so a
// file stays alive while the web view still reads it.
#pragma once

#include <glib.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/gobject.hpp"

namespace vorn::shell {

// One file as the generated source lists it: "/index.html" and its bytes.
struct EmbeddedFile {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

class AssetTable {
 public:
  AssetTable() = default;
  // Refers to files with static storage (the generated embedded table).
  static AssetTable from_embedded(std::span<const EmbeddedFile> files);

  AssetTable(const AssetTable& other);
  AssetTable& operator=(const AssetTable& other);
  AssetTable(AssetTable&&) noexcept = default;
  AssetTable& operator=(AssetTable&&) noexcept = default;
  ~AssetTable() = default;

  // Adds (or replaces) a file whose bytes are copied. `path` begins with "/".
  void add(std::string path, std::string_view bytes);
  // Adds (or replaces) a file with static bytes (not copied).
  void add_static(std::string path, std::string_view bytes);

  // The file at `path` ("/index.html"), a new reference; nullptr when absent.
  GBytes* find(std::string_view path) const;
  bool contains(std::string_view path) const { return index_of(path).has_value(); }
  std::size_t size() const noexcept { return entries_.size(); }
  std::vector<std::string> paths() const;

 private:
  struct Entry {
    std::string path;
    GBytesPtr bytes;
  };
  std::optional<std::size_t> index_of(std::string_view path) const;
  void put(std::string path, GBytes* bytes);
  std::vector<Entry> entries_;
};

// The content type a file is served with, by its extension ("text/html;
// charset=utf-8", "text/javascript; charset=utf-8", "text/css; charset=utf-8",
// "image/png", ...); "application/octet-stream" when the extension is unknown.
std::string_view mime_type_for(std::string_view path);

}  // namespace vorn::shell
