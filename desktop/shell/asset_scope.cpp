#include "desktop/shell/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/fd.hpp"

namespace vorn::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

// realpath() of `path`: NotFound when a component is missing, Forbidden when
// it cannot be searched or resolved otherwise.
std::expected<std::string, AssetStatus> canonical(const std::string& path) {
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) {
    return std::unexpected(errno == ENOENT || errno == ENOTDIR ? AssetStatus::NotFound
                                                              : AssetStatus::Forbidden);
  }
  return std::string(resolved.get());
}

}  // namespace

std::string_view asset_status_text(AssetStatus status) {
  switch (status) {
    case AssetStatus::BadRequest: return "Bad Request";
    case AssetStatus::Forbidden: return "Forbidden";
    case AssetStatus::NotFound: return "Not Found";
  }
  return "Error";
}

std::expected<std::string, AssetStatus> decode_asset_path(std::string_view encoded) {
  if (encoded.starts_with('/')) encoded.remove_prefix(1);
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= encoded.size()) {
      return std::unexpected(AssetStatus::BadRequest);
    }
    int hi = hex_value(encoded[i + 1]);
    int lo = hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::unexpected(AssetStatus::BadRequest);
    char decoded = static_cast<char>(hi * 16 + lo);
    if (decoded == '\0') return std::unexpected(AssetStatus::BadRequest);
    out.push_back(decoded);
    i += 2;
  }
  if (!out.starts_with('/')) return std::unexpected(AssetStatus::BadRequest);
  return out;
}

std::expected<std::string, AssetStatus> resolve_asset_path(std::string_view root,
                                                           std::string_view requested) {
  if (root.empty()) return std::unexpected(AssetStatus::NotFound);
  if (!requested.starts_with('/') || requested.find('\0') != std::string_view::npos) {
    return std::unexpected(AssetStatus::BadRequest);
  }
  auto canonical_root = canonical(std::string(root));
  if (!canonical_root) return std::unexpected(AssetStatus::NotFound);
  auto file = canonical(std::string(requested));
  if (!file) return std::unexpected(file.error());
  std::string prefix = *canonical_root;
  if (!prefix.ends_with('/')) prefix.push_back('/');
  if (!file->starts_with(prefix)) return std::unexpected(AssetStatus::Forbidden);
  return std::move(*file);
}

std::expected<AssetFile, AssetStatus> read_asset(std::string_view root, std::string_view requested) {
  auto path = resolve_asset_path(root, requested);
  if (!path) return std::unexpected(path.error());
  // The canonical path has no symbolic link left; O_NOFOLLOW refuses one that
  // appeared since.
  fsio::Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    return std::unexpected(errno == ENOENT ? AssetStatus::NotFound : AssetStatus::Forbidden);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(AssetStatus::Forbidden);
  AssetFile out;
  out.path = std::move(*path);
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(AssetStatus::Forbidden);
    }
  }
  return out;
}

std::string asset_url(std::string_view asset_origin, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(asset_origin);
  out.push_back('/');
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' ||
                c == ')';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace vorn::shell
