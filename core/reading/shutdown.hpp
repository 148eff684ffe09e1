// Process exit for the reading library's network work. The application's exit
// path calls `stop_for_exit` once its event loop has ended: from then on every
// request of the library breaks off (one in flight within about a second),
// none starts any more, and a save that was under way writes no row and
// removes the pictures it had fetched. Never undone.
#pragma once

#include <string_view>

namespace vorn::reading {

// The text of the failure a stopped save or fetch gives (nobody sees it: the
// application is going away).
inline constexpr std::string_view kStoppedForExit = "应用正在退出";

void stop_for_exit() noexcept;
bool stopping_for_exit() noexcept;

}  // namespace vorn::reading
