// Recognising a link to a post on the X service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::reading {

// The status id of an X status link: the address parses, its host (ASCII
// case ignored) is one of the six X web hosts, and its path's non-empty
// segments are a user name, exactly "status" and a run of ASCII digits (more
// segments and any query are ignored). Nothing otherwise.
std::optional<std::string> x_status_id(std::string_view address);

}  // namespace vorn::reading
