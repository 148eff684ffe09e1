// SipHash with 64-bit output: a keyed hash of a byte string. The 1-3 variant
// (one compression round per 8-byte block, three finalisation rounds) is the
// one the application uses to fingerprint texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::base {

// SipHash-1-3 of `bytes` under the key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;

// An incremental SipHash-1-3: feed bytes in pieces, then finish once.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept;
  void write(std::string_view bytes) noexcept;
  std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t m) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // bytes not yet forming a whole block, little-endian
  unsigned tail_len_ = 0;      // 0 to 7
  std::uint64_t length_ = 0;   // bytes fed so far
};

}  // namespace vorn::base
