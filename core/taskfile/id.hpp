// Stable task IDs: random lowercase base36 strings, six characters long and one
// longer after each clash with an ID already in use.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>

#include "core/error.hpp"

namespace vorn::id {

// Fills the buffer with random bytes, or describes why it could not.
using ByteSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;

// The operating system's random source (getentropy); fails with "OS Error: {errno}".
std::expected<void, std::string> os_random_bytes(std::span<std::uint8_t> buffer);

error::Result<std::string> generate_task_id(const std::unordered_set<std::string>& taken);
error::Result<std::string> generate_task_id(const std::unordered_set<std::string>& taken,
                                            const ByteSource& source);

}  // namespace vorn::id
