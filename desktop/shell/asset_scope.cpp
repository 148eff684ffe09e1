#include "desktop/shell/asset_scope.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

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

namespace {

// Splits `path` at "/" and folds "." and ".." lexically (".." above the top is
// kept as ".." so the caller sees that the path climbs out).
std::vector<std::string_view> lexical_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && !out.empty() && out.back() != "..") {
      out.pop_back();
    } else {
      out.push_back(part);
    }
  }
  return out;
}

// The components of `requested` after those of `root`, when `root`'s are a prefix.
std::optional<std::vector<std::string_view>> below(const std::vector<std::string_view>& root,
                                                   const std::vector<std::string_view>& requested) {
  if (requested.size() <= root.size() || !std::equal(root.begin(), root.end(), requested.begin())) {
    return std::nullopt;
  }
  return std::vector<std::string_view>(requested.begin() + static_cast<std::ptrdiff_t>(root.size()),
                                       requested.end());
}

AssetStatus status_of_open_error(int err) {
  return err == ENOENT || err == ENOTDIR ? AssetStatus::NotFound : AssetStatus::Forbidden;
}

// openat2 beneath `dir` with no link followed; -1 with errno ENOSYS when the
// kernel (or a sandbox in front of it) does not offer the call.
int open_with_openat2(int dir, const std::string& relative) {
  struct open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EAGAIN || errno == EINTR) continue;  // a rename raced the lookup: try again
    if (errno == EPERM) errno = ENOSYS;               // refused by a seccomp filter
    return -1;
  }
}

// The same walk one component at a time: each intermediate component is
// opened with O_NOFOLLOW from the one before it (a link then opens as the link
// itself) and must turn out to be a directory; the last is opened with
// O_NOFOLLOW. Errors are those openat2 gives: ELOOP for a link, ENOTDIR for
// anything else that is not a directory.
int open_by_walk(int root, const std::vector<std::string_view>& components) {
  fsio::Fd dir;
  int at = root;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string name(components[i]);
    if (i + 1 == components.size()) {
      return ::openat(at, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    }
    fsio::Fd next(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    struct stat st{};
    if (::fstat(next.get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return -1;
    }
    dir = std::move(next);
    at = dir.get();
  }
  errno = EISDIR;
  return -1;
}

// Opens `components` beneath `root_dir` without following any link.
std::expected<fsio::Fd, AssetStatus> open_beneath(int root_dir, const std::vector<std::string_view>& components,
                                                  BeneathMethod method) {
  int fd = -1;
  bool walked = method == BeneathMethod::ComponentWalk;
  if (!walked) {
    std::string relative;
    for (auto part : components) {
      if (!relative.empty()) relative.push_back('/');
      relative.append(part);
    }
    fd = open_with_openat2(root_dir, relative);
    walked = fd < 0 && errno == ENOSYS;
  }
  if (walked) fd = open_by_walk(root_dir, components);
  if (fd < 0) return std::unexpected(status_of_open_error(errno));
  return fsio::Fd(fd);
}

}  // namespace

std::expected<AssetFile, AssetStatus> read_asset(std::string_view root, std::string_view requested,
                                                 BeneathMethod method) {
  if (root.empty()) return std::unexpected(AssetStatus::NotFound);
  if (!requested.starts_with('/') || requested.find('\0') != std::string_view::npos) {
    return std::unexpected(AssetStatus::BadRequest);
  }
  // The root itself is trusted configuration: links on the way to it (a home
  // folder on another disk) are resolved once, here.
  auto canonical_root = canonical(std::string(root));
  if (!canonical_root) return std::unexpected(AssetStatus::NotFound);
  const auto wanted = lexical_components(requested);
  auto rest = below(lexical_components(*canonical_root), wanted);
  if (!rest) rest = below(lexical_components(root), wanted);
  if (!rest) return std::unexpected(AssetStatus::Forbidden);

  fsio::Fd root_dir(::open(canonical_root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_dir) return std::unexpected(AssetStatus::NotFound);
  auto fd = open_beneath(root_dir.get(), *rest, method);
  if (!fd) return std::unexpected(fd.error());

  std::string path = *canonical_root;
  for (auto part : *rest) {
    if (!path.ends_with('/')) path.push_back('/');
    path.append(part);
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(AssetStatus::Forbidden);
  AssetFile out;
  out.path = std::move(path);
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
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
