// Our layer over OpenSSL 3 (libcrypto): ECDSA over NIST P-256 with SHA-256,
// SHA-256 itself, strict base64 and base64url, secure zeroing of secret
// buffers and the operating system's random source.
//
//   auto key = crypto::P256Key::from_scalar(scalar);   // 32 bytes, 1 <= d < n
//   auto sig = key->sign_sha256("text");               // DER ECDSA-Sig-Value
//   crypto::p256_verify_sha256(key->public_point(), "text", *sig);  // true
//
// Secrets are kept in SecretBytes, which overwrites its memory with zeros
// before releasing it (also when moved from or reassigned).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::crypto {

// ---- Secret hygiene ----------------------------------------------------------------

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void secure_zero(void* data, std::size_t size) noexcept;
inline void secure_zero(std::string& bytes) noexcept { secure_zero(bytes.data(), bytes.size()); }

// A byte string wiped before its memory goes back to the allocator.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_.swap(other.bytes_);
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::string_view view() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  // Zeroes the bytes (capacity included) and empties the string.
  void wipe() noexcept;

 private:
  std::string bytes_;
};

// ---- Random source -----------------------------------------------------------------

// Fills the buffer from getentropy, asked for at most 256 bytes at a time.
// Failure: the errno value.
std::expected<void, int> fill_random(void* data, std::size_t size) noexcept;

// ---- Hashing and base64 --------------------------------------------------------------

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// RFC 4648 section 4, padded with "=".
std::string base64_encode(std::string_view bytes);
// RFC 4648 section 5, without "=".
std::string base64url_encode(std::string_view bytes);
// Strict standard base64: the section 4 alphabet only, length a multiple of
// four, "=" only as the closing padding the length needs, no white space, and
// no stray bits in the last character. Failure: a short description.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// ---- P-256 ----------------------------------------------------------------------------

inline constexpr std::size_t kP256ScalarBytes = 32;
inline constexpr std::size_t kP256PointBytes = 65;  // 0x04, X, Y

// True when the 32 big-endian bytes are an integer in 1 to n-1 (n the order
// of the P-256 group).
bool p256_scalar_in_range(std::string_view scalar) noexcept;

// A P-256 private key: its scalar and the uncompressed public point d·G.
// Immutable once made; copies share the key, and any number of threads may
// sign with it at once. The scalar is wiped when the last copy goes.
class P256Key {
 public:
  // Failure: a short description (wrong length, out of range, library error).
  static std::expected<P256Key, std::string> from_scalar(std::string_view scalar);

  // 32 big-endian bytes. Secret: callers wipe what they derive from it.
  std::string_view scalar() const noexcept;
  // 65 bytes, 0x04 then X and Y.
  const std::string& public_point() const noexcept;
  // ECDSA with SHA-256 of the message; the DER SEQUENCE of r and s.
  std::expected<std::string, std::string> sign_sha256(std::string_view message) const;

  struct Impl;

 private:
  explicit P256Key(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Whether `signature` (DER) is a valid ECDSA signature with SHA-256 of the
// message under the public point (65 bytes, uncompressed).
bool p256_verify_sha256(std::string_view public_point, std::string_view message, std::string_view signature);

}  // namespace vorn::crypto
