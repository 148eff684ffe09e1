/*
 * Keeps a list of path and GBytes pairs and picks a content type from a path's extension.
 * from_embedded, add and add_static all end in put, which keeps paths unique; lookups go through
 * index_of, a linear scan that compares whole paths byte for byte, so "index.html" does not match
 * "/index.html". The table owns one reference per file, and a copied table shares the bytes
 * instead of duplicating them.
 */
#include "desktop/shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vorn::shell {

AssetTable AssetTable::from_embedded(std::span<const EmbeddedFile> files) {
  AssetTable t;
  for (const EmbeddedFile& f : files) {
    t.put(std::string(f.path), g_bytes_new_static(f.data, f.size));
  }
  return t;
}

AssetTable::AssetTable(const AssetTable& other) {
  entries_.reserve(other.entries_.size());
  for (const Entry& e : other.entries_) {
    entries_.push_back(Entry{e.path, GBytesPtr(g_bytes_ref(e.bytes.get()))});
  }
}

AssetTable& AssetTable::operator=(const AssetTable& other) {
  if (this != &other) {
    // Copying before touching this table means an exception while copying leaves the old entries
    // intact.
    AssetTable copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void AssetTable::add(std::string path, std::string_view bytes) {
  put(std::move(path), g_bytes_new(bytes.data(), bytes.size()));
}

void AssetTable::add_static(std::string path, std::string_view bytes) {
  // GBytes keeps only the pointer here, so the memory behind `bytes` must outlive all references,
  // including those find hands out.
  put(std::move(path), g_bytes_new_static(bytes.data(), bytes.size()));
}

// Takes over the caller's reference. A known path keeps its position and drops the table's hold on
// the old bytes, which survive while a reader still has a reference; with duplicate paths the last
// one wins.
void AssetTable::put(std::string path, GBytes* bytes) {
  if (auto i = index_of(path)) {
    entries_[*i].bytes.reset(bytes);
    return;
  }
  entries_.push_back(Entry{std::move(path), GBytesPtr(bytes)});
}

std::optional<std::size_t> AssetTable::index_of(std::string_view path) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].path == path) return i;
  }
  return std::nullopt;
}

GBytes* AssetTable::find(std::string_view path) const {
  auto i = index_of(path);
  if (!i) return nullptr;
  // The caller must release this reference with g_bytes_unref; replacing the entry later does not
  // affect it.
  return g_bytes_ref(entries_[*i].bytes.get());
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.path);
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Kind, 20> kinds{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // The folder part is cut off first so that a dot in a folder name is not taken for an extension:
  // "/v1.2/README" has none, while "/a/x.min.JS" gives ".JS", lowered to ".js" below.
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const Kind& k : kinds) {
    if (k.ext == ext) return k.type;
  }
  return "application/octet-stream";
}

}  // namespace vorn::shell
