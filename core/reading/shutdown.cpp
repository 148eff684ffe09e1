/*
 * Holds one process-wide atomic flag that goes from false to true and never back.
 */
#include "core/reading/shutdown.hpp"

#include <atomic>

namespace vorn::reading {

namespace {
std::atomic<bool> g_stopping{false};
}  // namespace

void stop_for_exit() noexcept { g_stopping.store(true); }
bool stopping_for_exit() noexcept { return g_stopping.load(); }

}  // namespace vorn::reading
