/*
 * Turns a P-256 private key into base64 PKCS#8 text for the keyring and back, and signs with it.
 * Saving runs encode_pkcs8, base64 and the store; loading runs decode_item_text and then
 * parse_pkcs8, which rebuilds the key from the scalar. load_device_key puts the loading path
 * behind the cache in DeviceKeyring, and ensure_device_key adds creation of a key when none is
 * stored. Errors (an unexpected value) and absence (an empty optional) stay apart through these
 * layers, because creation follows absence and would overwrite an existing key if it also followed
 * an error.
 */
#include "core/auth/device_key.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "platform/secret.hpp"

namespace vorn::auth {
namespace {

using crypto::SecretBytes;

// DER pieces of the two documents.
constexpr std::string_view kEcPublicKeyOid = "\x2A\x86\x48\xCE\x3D\x02\x01";    // 1.2.840.10045.2.1
// Both identifiers are bare contents without tag and length, because they are compared with what
// Der::take returns. kAlgorithm repeats them with their headers: 2+7 and 2+8 bytes make the 19
// (0x13) of its SEQUENCE.
constexpr std::string_view kPrime256v1Oid = "\x2A\x86\x48\xCE\x3D\x03\x01\x07";  // 1.2.840.10045.3.1.7
// SEQUENCE { OID id-ecPublicKey, OID prime256v1 }
constexpr std::string_view kAlgorithm =
    "\x30\x13\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07";

std::string unexpected_text(std::string_view what) { return std::string(what); }

// A strict DER reader over one level of contents.
class Der {
 public:
  explicit Der(std::string_view bytes) : rest_(bytes) {}
  bool at_end() const noexcept { return rest_.empty(); }
  // The next element's tag without consuming it (0 at the end).
  std::uint8_t peek() const noexcept { return rest_.empty() ? 0 : static_cast<std::uint8_t>(rest_[0]); }

  // The contents of the next element, which must carry `tag`.
  Outcome<std::string_view> take(std::uint8_t tag, std::string_view what) {
    // The reader advances only at the very end, so a failed take leaves it where it was.
    if (rest_.empty()) return std::unexpected(fmt::format("{} is missing", what));
    if (static_cast<std::uint8_t>(rest_[0]) != tag) return std::unexpected(fmt::format("{} has the wrong type", what));
    if (rest_.size() < 2) return std::unexpected(fmt::format("{} is cut short", what));
    std::size_t length = static_cast<std::uint8_t>(rest_[1]);
    std::size_t header = 2;
    // With the high bit set, the low seven bits count the length bytes that follow. For example 81
    // 87 gives count 1, length 135 and a header of 3 bytes. A count of 0 would be the indefinite
    // form, which DER forbids.
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      // Definite lengths of one or two bytes, each in its shortest form.
      if (count == 0 || count > 2 || rest_.size() < 2 + count) {
        return std::unexpected(fmt::format("{} has an invalid length", what));
      }
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<std::uint8_t>(rest_[2 + i]);
      // DER demands the shortest form: 81 7F must be written as 7F, and 82 00 FF as 81 FF.
      // Accepting both would give one key several encodings.
      if (length < 0x80 || (count == 2 && length < 0x100)) {
        return std::unexpected(fmt::format("{} has a length that is not in DER form", what));
      }
      header = 2 + count;
    }
    // Written as a subtraction from the bytes left, which cannot wrap: the checks above have made
    // sure that the whole header is present.
    if (rest_.size() - header < length) return std::unexpected(fmt::format("{} is cut short", what));
    std::string_view contents = rest_.substr(header, length);
    rest_.remove_prefix(header + length);
    return contents;
  }

 private:
  // What is still unread, borrowed from the caller. Contents returned by take point into the same
  // buffer, so it has to outlive them.
  std::string_view rest_;
};

// Unwraps a take or returns its error from the enclosing function. It expands to several
// statements and declares two names, so it needs a braced scope and a name not yet used there.
#define VORN_TRY(var, expr)                                       \
  auto var##_read = (expr);                                      \
  if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
  std::string_view var = *var##_read

// Covers lengths up to 255: below 0x80 one byte, otherwise 81 and the length. A larger value would
// be cut to its low byte. encode_pkcs8 passes 107 and 109, which both take the short form.
std::string der_length(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  return std::string{'\x81', static_cast<char>(n)};
}

}  // namespace

// ---- The keyring item -------------------------------------------------------------------

Outcome<std::optional<SecretBytes>> decode_item_text(std::string_view raw) {
  // The trimmed view below points into this copy, so the copy must live until decoding is done.
  SecretBytes text(text::utf8_lossy(raw));
  std::string_view trimmed = text::trim_white_space(text.view());
  // An empty result lets ensure_device_key write a new key over a blank item, whereas text that
  // fails to decode is an error and stops it.
  if (trimmed.empty()) return std::optional<SecretBytes>();
  auto decoded = crypto::base64_decode(trimmed);
  if (!decoded) return std::unexpected(fmt::format("钥匙串内容不是有效私钥：{}", decoded.error()));
  return std::optional<SecretBytes>(SecretBytes(std::move(*decoded)));
}

Outcome<std::optional<SecretBytes>> KeyringSecretStore::load() {
  auto found = secret::load(service_, account_);
  if (!found) return std::unexpected(fmt::format("无法调用钥匙串：{}", found.error().message));
  if (!*found) return std::optional<SecretBytes>();
  SecretBytes text(std::move(**found));
  return decode_item_text(text.view());
}

Outcome<void> KeyringSecretStore::save(std::string_view der) {
  SecretBytes text(crypto::base64_encode(der));
  auto stored = secret::store("Pemtor Orlix: device key", service_, account_, text.view());
  if (!stored) {
    // An unreachable keyring is reported with its message, any other failure with its numeric
    // code.
    if (stored.error().kind == secret::Error::Kind::Unreachable) {
      return std::unexpected(fmt::format("无法调用钥匙串：{}", stored.error().message));
    }
    return std::unexpected(fmt::format("钥匙串写入失败（退出码 {}）", stored.error().code));
  }
  return {};
}

void KeyringSecretStore::clear() { (void)secret::remove(service_, account_); }

Outcome<std::optional<SecretBytes>> MemorySecretStore::load() {
  std::optional<SecretBytes> text;
  {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so attempts that fail are included.
    ++loads_;
    if (unreachable_) return std::unexpected(fmt::format("无法调用钥匙串：{}", *unreachable_));
    // Copied out so that decoding runs without the lock.
    text = text_;
  }
  if (!text) return std::optional<SecretBytes>();
  return decode_item_text(text->view());
}

Outcome<void> MemorySecretStore::save(std::string_view der) {
  std::lock_guard lock(mutex_);
  ++saves_;
  // Unreachable wins over a refusal code when both are set. Either way the item keeps its earlier
  // text.
  if (unreachable_) return std::unexpected(fmt::format("无法调用钥匙串：{}", *unreachable_));
  if (refusal_ != 0) return std::unexpected(fmt::format("钥匙串写入失败（退出码 {}）", refusal_));
  text_ = SecretBytes(crypto::base64_encode(der));
  return {};
}

void MemorySecretStore::clear() {
  std::lock_guard lock(mutex_);
  text_.reset();
}

// Takes the item's text as it is, without encoding it, so a test can plant blank or malformed
// content that save would not produce.
void MemorySecretStore::put_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  if (text) {
    text_ = SecretBytes(std::move(*text));
  } else {
    text_.reset();
  }
}

std::optional<std::string> MemorySecretStore::text() const {
  std::lock_guard lock(mutex_);
  if (!text_) return std::nullopt;
  return std::string(text_->view());
}

void MemorySecretStore::set_unreachable(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  unreachable_ = std::move(reason);
}

void MemorySecretStore::set_refusal(int code) {
  std::lock_guard lock(mutex_);
  refusal_ = code;
}

int MemorySecretStore::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

int MemorySecretStore::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

// ---- The key ---------------------------------------------------------------------------------

SecretBytes encode_pkcs8(const DeviceKey& key) {
  const std::string& point = key.public_point();
  // ECPrivateKey ::= SEQUENCE { version 1, privateKey OCTET STRING (32), [1] BIT STRING }
  std::string ec;
  // Reserving the size of the whole document up front keeps the appends from reallocating, which
  // would leave copies of the scalar in freed memory that secure_zero cannot reach.
  ec.reserve(kPkcs8Bytes);
  ec += "\x02\x01\x01";
  ec += "\x04\x20";
  ec += key.key().scalar();
  // The fixed lengths follow from the 65-byte point: the BIT STRING holds 66 bytes (0x42) with its
  // unused-bits byte, and the [1] wrapper 68 (0x44) with the BIT STRING's header.
  ec += "\xA1\x44\x03\x42";
  // The count of unused bits, 0. It is pushed on its own because a zero byte in the literal above
  // would end the appended text there.
  ec.push_back('\0');
  ec += point;
  std::string inner;
  inner.reserve(kPkcs8Bytes);
  inner += '\x30';
  inner += der_length(ec.size());
  inner += ec;
  crypto::secure_zero(ec);
  // PrivateKeyInfo ::= SEQUENCE { version 0, algorithm, privateKey OCTET STRING }
  std::string body;
  body.reserve(kPkcs8Bytes);
  // The explicit length keeps the final zero byte, which is the version number.
  body.append("\x02\x01\x00", 3);
  body += kAlgorithm;
  body += '\x04';
  body += der_length(inner.size());
  body += inner;
  crypto::secure_zero(inner);
  std::string out;
  out.reserve(kPkcs8Bytes);
  // The body is 3 + 21 + 2 + 109 = 135 bytes, at least 0x80, so its length takes the long form 81
  // 87. With these 3 header bytes the document reaches 138.
  out += "\x30\x81";
  out.push_back(static_cast<char>(body.size()));
  out += body;
  crypto::secure_zero(body);
  return SecretBytes(std::move(out));
}

// Walks the nested elements with one Der per level and checks at_end on each, so extra data is
// refused at whatever depth it sits. The views taken along the way all point into der.
Outcome<DeviceKey> parse_pkcs8(std::string_view der) {
  Der top(der);
  VORN_TRY(info, top.take(0x30, "the PrivateKeyInfo"));
  if (!top.at_end()) return std::unexpected(unexpected_text("trailing bytes after the key document"));
  Der fields(info);
  VORN_TRY(version, fields.take(0x02, "the PrivateKeyInfo version"));
  // The length of 1 is needed: a plain literal would convert to an empty view, as its first byte
  // is zero.
  if (version != std::string_view("\x00", 1)) return std::unexpected(unexpected_text("unsupported PrivateKeyInfo version"));
  VORN_TRY(algorithm, fields.take(0x30, "the key algorithm"));
  {
    Der alg(algorithm);
    VORN_TRY(oid, alg.take(0x06, "the key algorithm identifier"));
    if (oid != kEcPublicKeyOid) return std::unexpected(unexpected_text("the key is not an elliptic-curve key"));
    VORN_TRY(curve, alg.take(0x06, "the curve identifier"));
    if (curve != kPrime256v1Oid) return std::unexpected(unexpected_text("the key is not on the P-256 curve"));
    if (!alg.at_end()) return std::unexpected(unexpected_text("unexpected data in the key algorithm"));
  }
  VORN_TRY(wrapped, fields.take(0x04, "the private key"));
  // This also refuses the attributes that PKCS#8 allows after the key.
  if (!fields.at_end()) return std::unexpected(unexpected_text("unexpected data after the private key"));

  Der outer(wrapped);
  VORN_TRY(ec, outer.take(0x30, "the ECPrivateKey"));
  if (!outer.at_end()) return std::unexpected(unexpected_text("trailing bytes after the ECPrivateKey"));
  Der parts(ec);
  VORN_TRY(ec_version, parts.take(0x02, "the ECPrivateKey version"));
  if (ec_version != "\x01") return std::unexpected(unexpected_text("unsupported ECPrivateKey version"));
  VORN_TRY(scalar, parts.take(0x04, "the private scalar"));
  if (scalar.size() != crypto::kP256ScalarBytes) {
    return std::unexpected(unexpected_text("the private scalar is not 32 bytes"));
  }
  if (!crypto::p256_scalar_in_range(scalar)) {
    return std::unexpected(unexpected_text("the private scalar is out of range"));
  }
  // Optional parts are recognized by peeking at the tag. Since [0] is tried before [1], the two in
  // reverse order fail the at_end check below.
  if (parts.peek() == 0xA0) {
    VORN_TRY(params, parts.take(0xA0, "the curve parameters"));
    Der p(params);
    VORN_TRY(curve, p.take(0x06, "the curve parameters"));
    if (curve != kPrime256v1Oid || !p.at_end()) {
      return std::unexpected(unexpected_text("the key is not on the P-256 curve"));
    }
  }
  std::optional<std::string_view> embedded;
  if (parts.peek() == 0xA1) {
    VORN_TRY(tagged, parts.take(0xA1, "the public key"));
    Der p(tagged);
    VORN_TRY(bits, p.take(0x03, "the public key"));
    // 66 bytes are expected: a zero count of unused bits and the 65-byte point. The point's own
    // bytes are judged later, by comparison with the derived one.
    if (!p.at_end() || bits.size() != 1 + crypto::kP256PointBytes || bits[0] != '\0') {
      return std::unexpected(unexpected_text("the public key is not an uncompressed P-256 point"));
    }
    embedded = bits.substr(1);
  }
  if (!parts.at_end()) return std::unexpected(unexpected_text("unexpected data in the ECPrivateKey"));

  auto key = crypto::P256Key::from_scalar(scalar);
  if (!key) return std::unexpected(key.error());
  // The embedded point is compared but not used; the key's public half comes from the scalar.
  if (embedded && *embedded != key->public_point()) {
    return std::unexpected(unexpected_text("the public key does not match the private key"));
  }
  return DeviceKey(std::move(*key));
}

std::string spki_der(const DeviceKey& key) {
  // The outer length 0x59 is 89: 21 bytes of algorithm, a 2-byte BIT STRING header and its 66
  // bytes.
  std::string out = "\x30\x59";
  out += kAlgorithm;
  out += "\x03\x42";
  out.push_back('\0');
  out += key.public_point();
  return out;
}

Outcome<std::string> public_key_base64(const DeviceKey& key) {
  // spki_der writes fixed lengths that hold for a 65-byte point only, so the size is checked
  // before calling it.
  if (key.public_point().size() != crypto::kP256PointBytes) {
    return std::unexpected(std::string("导出设备公钥失败：the public point is not 65 bytes"));
  }
  return crypto::base64_encode(spki_der(key));
}

Outcome<std::string> device_signature(const DeviceKey& key, std::string_view text) {
  auto sig = key.key().sign_sha256(text);
  if (!sig) return std::unexpected(fmt::format("签名失败：{}", sig.error()));
  return crypto::base64_encode(*sig);
}

Outcome<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (auto filled = crypto::fill_random(out.data(), out.size()); !filled) {
    return std::unexpected(fmt::format("随机数不可用：{}", base::os_error_text(filled.error())));
  }
  return out;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A negative count would turn into a huge unsigned number, so it becomes 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<reading::ProxyProof> sign_proxy_request(const DeviceKey& key, std::string_view payload,
                                                      std::chrono::system_clock::time_point now) {
  const std::uint64_t ts = unix_seconds(now);
  auto nonce_bytes = random_bytes(12);
  if (!nonce_bytes) return std::nullopt;
  // 12 bytes divide evenly into groups of three and give 16 characters, with no padding needed.
  std::string nonce = crypto::base64url_encode(*nonce_bytes);
  auto sig = device_signature(key, fmt::format("{}\n{}\n{}", payload, ts, nonce));
  if (!sig) return std::nullopt;
  // Carries the same nonce and time that were signed, so the receiver can rebuild the signed text
  // from the payload.
  return reading::ProxyProof{std::move(nonce), std::move(*sig), ts};
}

std::optional<reading::ProxyProof> sign_proxy_request(const DeviceKey& key, std::string_view payload) {
  return sign_proxy_request(key, payload, std::chrono::system_clock::now());
}

reading::ProxySigner proxy_signer(DeviceKey key) {
  // The closure owns its copy of the key, so it stays usable after the caller's is gone or the
  // cache changes. Each call reads the clock and draws a nonce anew.
  return [key = std::move(key)](std::string_view payload) { return sign_proxy_request(key, payload); };
}

// ---- Store and cache ----------------------------------------------------------------------

Outcome<std::optional<DeviceKey>> load_device_key(DeviceKeyring& keyring) {
  {
    auto cache = keyring.lock_cache();
    // Returns a copy, and leaving the block releases the lock before the store is asked.
    if (*cache) return std::optional<DeviceKey>(**cache);
  }
  auto stored = keyring.store().load();
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Absence is not cached, so the next call asks the store again and can find a key saved in
  // between.
  if (!*stored) return std::optional<DeviceKey>();
  auto key = parse_pkcs8((*stored)->view());
  if (!key) return std::unexpected(fmt::format("设备私钥格式损坏：{}", key.error()));
  {
    auto cache = keyring.lock_cache();
    // A key another thread cached meanwhile is replaced (and wiped once unshared).
    *cache = *key;
  }
  return std::optional<DeviceKey>(std::move(*key));
}

Outcome<std::string> ensure_device_key(DeviceKeyring& keyring) {
  auto loaded = load_device_key(keyring);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded) return public_key_base64(**loaded);

  std::optional<DeviceKey> made;
  while (!made) {
    auto drawn = random_bytes(crypto::kP256ScalarBytes);
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    SecretBytes scalar(std::move(*drawn));
    // Draws again when the number is 0 or not below the curve order. Reducing it into range
    // instead would make some keys likelier than others.
    if (!crypto::p256_scalar_in_range(scalar.view())) continue;
    auto key = crypto::P256Key::from_scalar(scalar.view());
    if (!key) return std::unexpected(fmt::format("导出设备私钥失败：{}", key.error()));
    made.emplace(std::move(*key));
  }
  SecretBytes document = encode_pkcs8(*made);
  if (document.size() != kPkcs8Bytes) {
    return std::unexpected(std::string("导出设备私钥失败：the key document has an unexpected size"));
  }
  // Saving comes before caching: if it fails, no key is left in the cache that would be lost when
  // the process ends.
  if (auto saved = keyring.store().save(document.view()); !saved) return std::unexpected(std::move(saved.error()));
  document.wipe();
  // Has to come before the key is moved into the cache below.
  auto text = public_key_base64(*made);
  if (!text) return std::unexpected(std::move(text.error()));
  {
    auto cache = keyring.lock_cache();
    *cache = std::move(*made);
  }
  return std::move(*text);
}

}  // namespace vorn::auth
