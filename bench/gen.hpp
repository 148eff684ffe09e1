// Synthetic task files for benchmarks: columns, nested tasks, notes and every
// kind of metadata token, generated deterministically from a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::bench {

std::string generate_task_file(std::size_t tasks, std::uint64_t seed = 42);

}  // namespace vorn::bench
