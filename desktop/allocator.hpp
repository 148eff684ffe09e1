// The process's heap settings, made once at start-up before any thread runs.
#pragma once

namespace vorn::desktop {

// A board write of a large project frees and allocates several megabytes of
// small strings and one result text of the snapshot's size. With glibc's
// defaults the heap's top is handed back to the system after each such burst
// and the next result buffer is mapped afresh, so every write paid for
// faulting its pages in again. The heap keeps up to `trim_threshold` bytes of
// free memory at its top, and blocks below `mmap_threshold` come from the
// heap instead of mappings of their own.
inline constexpr int mmap_threshold = 32 * 1024 * 1024;
inline constexpr int trim_threshold = 64 * 1024 * 1024;
void tune_allocator() noexcept;

}  // namespace vorn::desktop
