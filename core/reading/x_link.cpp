/*
 * Finds the post id in an X link by checking the host against a fixed list and then walking the
 * path's segments.
 */
#include "core/reading/x_link.hpp"

#include <algorithm>
#include <vector>

#include "core/reading/hosts.hpp"
#include "platform/url.hpp"

namespace vorn::reading {

std::optional<std::string> x_status_id(std::string_view address) {
  auto url = url::parse(address);
  if (!url || !url->has_host()) return std::nullopt;
  std::string host = url->host();
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (std::find(kXStatusHosts.begin(), kXStatusHosts.end(), host) == kXStatusHosts.end()) return std::nullopt;
  std::vector<std::string_view> segments;
  const std::string path = url->path();
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) segments.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // "/name/status/123/photo/1" gives "123". Doubled slashes leave no empty segment and change
  // nothing. The id stays text, so no integer type limits its length.
  if (segments.size() < 3 || segments[1] != "status" || segments[2].empty()) return std::nullopt;
  if (!std::all_of(segments[2].begin(), segments[2].end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(segments[2]);
}

}  // namespace vorn::reading
