// The asset scheme: local files under one root folder, served to the pages as
// <asset origin>/<percent-encoded absolute path>.
//
// A request is decoded and normalised lexically ("." and ".." folded, repeated
// slashes dropped); it must then lie below the root, as configured or in its
// canonical form ("<root>/..."). The rest of the path is opened beneath the
// root's descriptor without following a symbolic link at any step (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one openat with O_NOFOLLOW per
// component where openat2 is missing), and the file that was opened is served
// only when it is a regular file. No link is ever followed, not even one that
// points inside the root: nothing can swap a folder for a link between a check
// and the open, because there is no separate check.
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

struct AssetFile {
  std::string path;   // the canonical root joined with the relative path
  std::string bytes;
};

// How a file beneath the root is opened.
enum class BeneathMethod : std::uint8_t {
  Best,           // openat2 where the kernel has it, else the walk
  ComponentWalk,  // one openat + O_NOFOLLOW per component (for tests)
};

// Resolves and reads the file (blocking: call it off the main thread).
std::expected<AssetFile, AssetStatus> read_asset(std::string_view root, std::string_view requested,
                                                 BeneathMethod method = BeneathMethod::Best);

// The URL the pages use for a local file, as the bridge's convertFileSrc()
// builds it: every byte but A-Z a-z 0-9 - _ . ! ~ * ' ( ) percent-encoded.
std::string asset_url(std::string_view asset_origin, std::string_view path);

}  // namespace vorn::shell
