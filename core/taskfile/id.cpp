/*
 * Builds task IDs by turning bytes from a pluggable source into digits until a candidate is absent
 * from the caller's set, which is only read, so the caller must add the new ID itself.
 */
#include "core/taskfile/id.hpp"

#include <array>
#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>

namespace vorn::id {

std::expected<void, std::string> os_random_bytes(std::span<std::uint8_t> buffer) {
  // getentropy serves at most 256 bytes per call.
  while (!buffer.empty()) {
    // A 600-byte buffer is filled in steps of 256, 256 and 88; an empty one succeeds without a
    // call.
    const std::size_t n = std::min<std::size_t>(buffer.size(), 256);
    if (::getentropy(buffer.data(), n) != 0) return std::unexpected(fmt::format("OS Error: {}", errno));
    buffer = buffer.subspan(n);
  }
  return {};
}

error::Result<std::string> generate_task_id(const std::unordered_set<std::string>& taken) {
  return generate_task_id(taken, ByteSource(os_random_bytes));
}

error::Result<std::string> generate_task_id(const std::unordered_set<std::string>& taken,
                                            const ByteSource& source) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::array<std::uint8_t, 32> buffer{};
  for (std::size_t length = 6;; ++length) {
    std::string candidate;
    candidate.reserve(length);
    // Refills the buffer when skipped bytes, or a length above 32, leave the candidate short.
    while (candidate.size() < length) {
      if (auto filled = source(buffer); !filled)
        return error::fail(error::Error::with_text(error::Kind::RandomSource, filled.error()));
      for (std::uint8_t b : buffer) {
        // Byte 251 gives 35, 'z'; 252 to 255 would favour '0' to '3'.
        if (b >= 252) continue;  // 252 = 7 * 36: keeps every digit equally likely
        candidate.push_back(digits[b % 36]);
        if (candidate.size() == length) break;
      }
    }
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace vorn::id
