// The asset scheme: local files under one root folder, served to the pages as
// <asset origin>/<percent-encoded absolute path>.
//
// A request is decoded, canonicalised with realpath() and served only when the
// canonical path lies below the canonical root ("<root>/..."), names a regular
// file and can be read. Symbolic links are followed by realpath(), so a link
// inside the root that points outside is refused like the outside path itself.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vorn::shell {

enum class AssetStatus : std::uint16_t {
  BadRequest = 400,  // not decodable, not absolute, an encoded NUL
  Forbidden = 403,   // outside the root, not a regular file, a refused window
  NotFound = 404,    // no such file (or no root)
};

std::string_view asset_status_text(AssetStatus status);

// The absolute path a request names: the URL path after the host, without its
// leading "/", percent-decoded. The result must begin with "/".
std::expected<std::string, AssetStatus> decode_asset_path(std::string_view encoded_url_path);

// The canonical path of `requested` when it may be served from `root`.
std::expected<std::string, AssetStatus> resolve_asset_path(std::string_view root,
                                                           std::string_view requested);

struct AssetFile {
  std::string path;   // canonical
  std::string bytes;
};

// Resolves and reads the file (blocking: call it off the main thread).
std::expected<AssetFile, AssetStatus> read_asset(std::string_view root, std::string_view requested);

// The URL the pages use for a local file, as the bridge's convertFileSrc()
// builds it: every byte but A-Z a-z 0-9 - _ . ! ~ * ' ( ) percent-encoded.
std::string asset_url(std::string_view asset_origin, std::string_view path);

}  // namespace vorn::shell
