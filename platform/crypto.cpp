/*
 * Wraps OpenSSL for hashing, base64 and P-256 signatures, and takes random bytes from the system.
 * A key is built once from its private scalar: the scalar is checked, the public point computed
 * from it, and both are loaded into an OpenSSL key that signing then uses. Verification needs only
 * the public point and builds a short-lived key through the same helper. OpenSSL objects are held
 * by owning pointers, so early returns free them, and library failures come back as text or as
 * false, with the error queue emptied.
 */
#include "platform/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorn::crypto {
namespace {

// ---- Owners of OpenSSL values -------------------------------------------------------

struct BnFree {
  // The clearing variant overwrites the number before freeing it, as it may hold the private
  // scalar.
  void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;

// The library's last error, or `what` when it recorded none; the queue is cleared.
std::string library_error(std::string_view what) {
  // ERR_get_error takes the oldest queued entry. The rest are dropped so that a later failure is
  // not explained by leftovers of this one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return std::string(what) + ": " + buffer;
}

const unsigned char* bytes_of(std::string_view s) noexcept { return reinterpret_cast<const unsigned char*>(s.data()); }

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// An EC key of the named curve from OSSL parameters: the public point, and
// the private scalar when `scalar` is given.
std::expected<Pkey, std::string> make_pkey(std::string_view point, const BIGNUM* scalar) {
  // The builder keeps pointers to the point and the scalar rather than copies, so both must stay
  // alive until OSSL_PARAM_BLD_to_param has run.
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return std::unexpected(library_error("parameter builder"));
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      (scalar != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1)) {
    return std::unexpected(library_error("key parameters"));
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return std::unexpected(library_error("key parameters"));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return std::unexpected(library_error("key context"));
  EVP_PKEY* raw = nullptr;
  // The selection must match what was pushed: a key pair when there is a scalar, otherwise the
  // public half alone.
  const int selection = scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1 || raw == nullptr) {
    return std::unexpected(library_error("key import"));
  }
  return Pkey(raw);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four symbols, and the tail is handled apart. "Ma" is 4D 61, so v is 0x4D6100
// and the symbols are 19, 22 and 4: "TWE=", or "TWE" in the URL form, which carries no padding.
std::string encode(std::string_view bytes, bool url) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const char* alphabet = kB64;
  std::size_t i = 0;
  // The mask keeps the low six bits, so callers can shift without clearing the higher ones.
  auto sym = [&](unsigned v) {
    char c = alphabet[v & 63];
    if (url && c == '+') c = '-';
    if (url && c == '/') c = '_';
    out.push_back(c);
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    sym(v >> 18), sym(v >> 12), sym(v >> 6), sym(v);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    sym(v >> 18), sym(v >> 12);
    if (!url) out += "==";
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    sym(v >> 18), sym(v >> 12), sym(v >> 6);
    if (!url) out += '=';
  }
  return out;
}

// Knows the standard alphabet only. '-', '_' and '=' give -1, which is how base64_decode rejects
// URL-safe text and padding in the wrong place.
int b64_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// ---- Secret hygiene ----------------------------------------------------------------

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

// Clearing comes last: it sets the size to zero but would leave the old bytes in memory.
void SecretBytes::wipe() noexcept {
  // The whole capacity: a shorter string may have left old bytes behind it.
  if (bytes_.capacity() > 0) secure_zero(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

// ---- Random source -----------------------------------------------------------------

std::expected<void, int> fill_random(void* data, std::size_t size) noexcept {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    // getentropy refuses more than 256 bytes in one call, so 600 bytes are fetched as 256, 256 and
    // 88. After a failure the start of the buffer may already be filled.
    const std::size_t n = std::min<std::size_t>(size, 256);
    if (::getentropy(p, n) != 0) return std::unexpected(errno);
    p += n;
    size -= n;
  }
  return {};
}

// ---- Hashing and base64 --------------------------------------------------------------

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  SHA256(bytes_of(bytes), bytes.size(), out.data());
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, false); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, true); }

// Strict: the length must be a multiple of four, and white space is an error. Empty text decodes
// to an empty string.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("invalid length"));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Only the last pad places of the last group count as padding; they shift in zeros to keep
      // the other symbols in position.
      const bool padding = last && k >= 4 - pad;
      if (padding) {
        v <<= 6;
        continue;
      }
      const int d = b64_value(c);
      if (d < 0) return std::unexpected("invalid symbol at offset " + std::to_string(i + k));
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (!last || pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (!last || pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    // The bits not output must be zero, so that each byte string has one accepted spelling. "TWE="
    // passes, but "TWF=" leaves 0x40 in the low byte and is rejected at offset 2.
    if (last && ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))) {
      return std::unexpected("invalid last symbol at offset " + std::to_string(text.size() - pad - 1));
    }
  }
  return out;
}

// ---- P-256 ----------------------------------------------------------------------------

struct P256Key::Impl {
  // The scalar is kept beside the OpenSSL key so that scalar() can return it without an export.
  SecretBytes scalar;
  std::string point;
  Pkey pkey;
};

// Accepts 1 to n - 1. With equal lengths and the highest byte first, comparing byte by byte as
// unsigned is a numeric comparison: the order itself, ending in 0x51, fails and the same bytes
// ending in 0x50 pass.
bool p256_scalar_in_range(std::string_view scalar) noexcept {
  if (scalar.size() != kP256ScalarBytes) return false;
  if (std::all_of(scalar.begin(), scalar.end(), [](char c) { return c == 0; })) return false;
  return std::lexicographical_compare(bytes_of(scalar), bytes_of(scalar) + scalar.size(), kOrder.begin(),
                                      kOrder.end());
}

std::expected<P256Key, std::string> P256Key::from_scalar(std::string_view scalar) {
  if (scalar.size() != kP256ScalarBytes) return std::unexpected(std::string("the private scalar is not 32 bytes"));
  if (!p256_scalar_in_range(scalar)) return std::unexpected(std::string("the private scalar is out of range"));
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtx ctx(BN_CTX_new());
  Bn d(BN_secure_new());
  if (!group || !ctx || !d || BN_bin2bn(bytes_of(scalar), static_cast<int>(scalar.size()), d.get()) == nullptr) {
    return std::unexpected(library_error("curve set-up"));
  }
  // Set before the multiplication, so that OpenSSL takes its constant-time paths for the secret
  // number.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  Point q(EC_POINT_new(group.get()));
  // With the last two operands null this computes d times the curve's generator, the public point.
  if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) {
    return std::unexpected(library_error("public point"));
  }
  std::string point(kP256PointBytes, '\0');
  if (EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(point.data()), point.size(),
                         ctx.get()) != kP256PointBytes) {
    return std::unexpected(library_error("public point"));
  }
  auto pkey = make_pkey(point, d.get());
  if (!pkey) return std::unexpected(pkey.error());
  // Filled only after every OpenSSL step has succeeded, so no half-built key is handed out.
  auto impl = std::make_shared<Impl>();
  impl->scalar = SecretBytes(std::string(scalar));
  impl->point = std::move(point);
  impl->pkey = std::move(*pkey);
  return P256Key(std::move(impl));
}

// The view points into the key's own storage and must not outlive it.
std::string_view P256Key::scalar() const noexcept { return impl_->scalar.view(); }
const std::string& P256Key::public_point() const noexcept { return impl_->point; }

std::expected<std::string, std::string> P256Key::sign_sha256(std::string_view message) const {
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, impl_->pkey.get()) != 1) {
    return std::unexpected(library_error("signature set-up"));
  }
  // The first call only asks for the largest possible size; the second signs and sets length to
  // the real one. DER signatures vary in length, so the string is cut to fit.
  std::size_t length = 0;
  if (EVP_DigestSign(md.get(), nullptr, &length, bytes_of(message), message.size()) != 1) {
    return std::unexpected(library_error("signature"));
  }
  std::string sig(length, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &length, bytes_of(message),
                     message.size()) != 1) {
    return std::unexpected(library_error("signature"));
  }
  sig.resize(length);
  return sig;
}

bool p256_verify_sha256(std::string_view public_point, std::string_view message, std::string_view signature) {
  // Only the length of the uncompressed form gets through, the same form that from_scalar
  // produces.
  if (public_point.size() != kP256PointBytes) return false;
  auto pkey = make_pkey(public_point, nullptr);
  if (!pkey) return false;
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey->get()) != 1) {
    ERR_clear_error();
    return false;
  }
  // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors;
  // comparing with 1 turns both into false.
  const bool ok = EVP_DigestVerify(md.get(), bytes_of(signature), signature.size(), bytes_of(message),
                                   message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace vorn::crypto
