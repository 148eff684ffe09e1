/*
 * Computes a keyed 64-bit hash over bytes that may arrive in pieces of any size. write() gathers
 * them into little-endian 8-byte blocks and compresses each full one, while finish() mixes in the
 * leftover bytes and the length. How the input is cut into pieces does not change the result.
 */
#include "base/siphash.hpp"

#include <bit>
#include <cstring>

namespace vorn::base {
namespace {

// `b` must lie between 1 and 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

// Holds references, so a round works directly on the hasher's fields or on the local copies in
// finish().
struct State {
  std::uint64_t& v0;
  std::uint64_t& v1;
  std::uint64_t& v2;
  std::uint64_t& v3;

  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHasher13::compress(std::uint64_t m) noexcept {
  v3_ ^= m;
  State{v0_, v1_, v2_, v3_}.round();
  v0_ ^= m;
}

void SipHasher13::write(std::string_view bytes) noexcept {
  length_ += bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Bytes complete the block a previous piece began...
  while (tail_len_ != 0 && n != 0) {
    // With 3 bytes waiting, the next one lands in bits 24 to 31.
    tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_);
    --n;
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // ...then whole blocks go straight in, read little-endian...
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t block;
    // Copied because `p` need not be aligned for a 64-bit load.
    std::memcpy(&block, p, 8);
    if constexpr (std::endian::native == std::endian::big) block = std::byteswap(block);
    compress(block);
  }
  // ...and what is left waits for the next piece or the end.
  for (; n != 0; --n) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_++);
}

std::uint64_t SipHasher13::finish() const noexcept {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  State state{v0, v1, v2, v3};
  // At most 7 bytes are waiting, so the top byte is free for the length modulo 256. After 10 bytes
  // it holds 10, above the two leftover bytes.
  const std::uint64_t last = tail_ | ((length_ & 0xff) << 56);
  v3 ^= last;
  state.round();
  v0 ^= last;
  v2 ^= 0xff;
  state.round();
  state.round();
  state.round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  SipHasher13 hasher(k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace vorn::base
