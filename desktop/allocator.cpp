#include "desktop/allocator.hpp"

#include <malloc.h>

namespace vorn::desktop {

void tune_allocator() noexcept {
  // Either setting failing only leaves glibc's default in place.
  ::mallopt(M_MMAP_THRESHOLD, mmap_threshold);
  ::mallopt(M_TRIM_THRESHOLD, trim_threshold);
}

}  // namespace vorn::desktop
