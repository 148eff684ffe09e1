// The device key: one ECDSA key pair on P-256 per installation. The private
// half lives in the desktop keyring as a PKCS#8 document (standard base64
// text) and, once loaded, in a cache of its own; the public half is bound to
// the account at activation. The device proves it holds the key by signing
// the token refresh and every request to the account's image proxy.
//
// Failures are the Chinese message texts the sign-in state shows. The private
// key never appears in an argument list, the environment, a log line, an
// error text or a plain file; every buffer that held it is zeroed before it is
// released.
//
//   DeviceKeyring keyring(std::make_shared<KeyringSecretStore>(kKeyService, kKeyAccount));
//   auto public_key = ensure_device_key(keyring);  // makes and stores a key when none is there
//   auto key = load_device_key(keyring);           // cached after the first read
//   auto proof = sign_proxy_request(**key, "GET\n/img?url=...");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/reading/images.hpp"
#include "platform/crypto.hpp"

namespace vorn::auth {

// Failures of this module and of the sign-in: one user-facing text.
template <class T>
using Outcome = std::expected<T, std::string>;

// The keyring item of the device key.
inline constexpr std::string_view kKeyService = "com.pemtor.orlix.auth";
inline constexpr std::string_view kKeyAccount = "device-key";

// Sizes of what this module writes.
inline constexpr std::size_t kPkcs8Bytes = 138;
inline constexpr std::size_t kSpkiBytes = 91;

// ---- The keyring item -------------------------------------------------------------------

// Where the device key document is kept: one text item. load gives the
// document's bytes, nothing when no key is stored (no item, or an item of
// white space only), or a message; save stores the bytes as standard base64
// text, creating or replacing the item; clear removes it and ignores every
// failure.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Outcome<std::optional<crypto::SecretBytes>> load() = 0;
  virtual Outcome<void> save(std::string_view der) = 0;
  virtual void clear() = 0;
};

// The item's text as load reads it: trimmed, then strict standard base64;
// nothing for an empty text; "钥匙串内容不是有效私钥：{}" otherwise.
Outcome<std::optional<crypto::SecretBytes>> decode_item_text(std::string_view text);

// The item in the desktop keyring (Secret Service), under service and account.
// A keyring that cannot be reached or stays locked fails load and save with
// "无法调用钥匙串：{}"; a refused write is "钥匙串写入失败（退出码 {}）".
class KeyringSecretStore final : public SecretStore {
 public:
  KeyringSecretStore(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}
  Outcome<std::optional<crypto::SecretBytes>> load() override;
  Outcome<void> save(std::string_view der) override;
  void clear() override;

 private:
  std::string service_;
  std::string account_;
};

// The double for tests: the item's text in memory, with counters and the
// keyring's failures on demand.
class MemorySecretStore final : public SecretStore {
 public:
  Outcome<std::optional<crypto::SecretBytes>> load() override;
  Outcome<void> save(std::string_view der) override;
  void clear() override;

  // The item's text as the keyring would hold it; nullopt: no item.
  void put_text(std::optional<std::string> text);
  std::optional<std::string> text() const;
  // Makes load and save fail as an unreachable keyring does (nullopt: works again).
  void set_unreachable(std::optional<std::string> reason);
  // Makes save fail with the keyring's refusal code (0: accepts again).
  void set_refusal(int code);
  int loads() const;
  int saves() const;

 private:
  mutable std::mutex mutex_;
  std::optional<crypto::SecretBytes> text_;
  std::optional<std::string> unreachable_;
  int refusal_ = 0;
  int loads_ = 0;
  int saves_ = 0;
};

// ---- The key ---------------------------------------------------------------------------------

// The private scalar and its public point. Copies share the key; the scalar is
// wiped when the last copy goes.
class DeviceKey {
 public:
  explicit DeviceKey(crypto::P256Key key) : key_(std::move(key)) {}
  const crypto::P256Key& key() const noexcept { return key_; }
  const std::string& public_point() const noexcept { return key_.public_point(); }

 private:
  crypto::P256Key key_;
};

// The 138-byte PKCS#8 document of the key: id-ecPublicKey on prime256v1, the
// ECPrivateKey with version 1, the 32-byte scalar, no [0] parameters, and the
// [1] public key.
crypto::SecretBytes encode_pkcs8(const DeviceKey& key);

// Reads a PKCS#8 document strictly: DER only, P-256 only (both identifiers),
// version 1, a 32-byte scalar in 1 to n-1, a [0] curve (when given) that is
// P-256, a [1] public key (when given) equal to d·G, and nothing after the
// document or inside it beyond these. Failure: the parser's text (the caller
// puts it into "设备私钥格式损坏：{}").
Outcome<DeviceKey> parse_pkcs8(std::string_view der);

// The 91-byte SubjectPublicKeyInfo of the key.
std::string spki_der(const DeviceKey& key);

// The public-key text: standard base64 of the SubjectPublicKeyInfo (124
// characters), or "导出设备公钥失败：{}".
Outcome<std::string> public_key_base64(const DeviceKey& key);

// The device signature of a text: ECDSA P-256 with SHA-256 over its UTF-8
// bytes, DER, standard base64.
Outcome<std::string> device_signature(const DeviceKey& key, std::string_view text);

// n bytes of the operating system's random source; "随机数不可用：{}".
Outcome<std::string> random_bytes(std::size_t n);

// Whole seconds since 1970 of a clock reading; 0 for a clock before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

// A proof for a request to the image proxy: ts now, a 12-byte nonce, and the
// signature of "{payload}\n{ts}\n{nonce}". Nothing when the random source
// fails (or the signature cannot be made).
std::optional<reading::ProxyProof> sign_proxy_request(const DeviceKey& key, std::string_view payload);
std::optional<reading::ProxyProof> sign_proxy_request(const DeviceKey& key, std::string_view payload,
                                                      std::chrono::system_clock::time_point now);

// A thread-safe signer sharing the key.
reading::ProxySigner proxy_signer(DeviceKey key);

// ---- Store and cache ----------------------------------------------------------------------

// The keyring item and the cached key of the sign-in state. The cache has a
// mutex of its own, held only to read or write the cached value: never while
// the keyring is asked, a key is made or parsed, or the sign-in fields are
// locked.
class DeviceKeyring {
 public:
  explicit DeviceKeyring(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}
  DeviceKeyring(const DeviceKeyring&) = delete;
  DeviceKeyring& operator=(const DeviceKeyring&) = delete;

  SecretStore& store() const noexcept { return *store_; }

  // Access to the cached key while the guard lives.
  class CacheGuard {
   public:
    std::optional<DeviceKey>& operator*() const noexcept { return *value_; }
    std::optional<DeviceKey>* operator->() const noexcept { return value_; }

   private:
    friend class DeviceKeyring;
    CacheGuard(std::mutex& m, std::optional<DeviceKey>& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    std::optional<DeviceKey>* value_;
  };
  CacheGuard lock_cache() { return CacheGuard(cache_mutex_, cache_); }

 private:
  std::shared_ptr<SecretStore> store_;
  std::mutex cache_mutex_;
  std::optional<DeviceKey> cache_;
};

// The cached key, else the stored one (then cached); nothing when no key is
// stored; or the keyring's or the parser's message ("设备私钥格式损坏：{}").
Outcome<std::optional<DeviceKey>> load_device_key(DeviceKeyring& keyring);

// Makes sure a device key exists and returns its public-key text: the loaded
// key, else a new one that is stored and cached. A stored key that cannot be
// read, or a keyring that cannot be reached, fails and is never replaced.
Outcome<std::string> ensure_device_key(DeviceKeyring& keyring);

}  // namespace vorn::auth
