// The device key against OpenSSL's own readers and verifier: the documents we
// write, the strict reader's refusals, the keyring item's text, the cache and
// the image-proxy proofs.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/device_key.hpp"
#include "platform/crypto.hpp"

namespace vorn::auth {
namespace {

// The pointer aims into the caller's own bytes, so the string behind `s` has to stay alive while
// OpenSSL reads from it.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL's verdict on a signature, from the SubjectPublicKeyInfo we wrote.
bool openssl_verifies(const std::string& spki, std::string_view message, const std::string& signature_b64) {
  // `d2i_PUBKEY` moves the pointer it is given past the bytes it has read, so it gets a separate
  // variable here.
  const unsigned char* p = bytes(spki);
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key) return false;
  auto sig = crypto::base64_decode(signature_b64);
  if (!sig) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // OpenSSL returns 1 for a good signature, 0 for a mismatch and may return a negative number on
  // an error. Comparing with 1 turns the last two into false. If the setup fails, `&&` skips the
  // verification, and the context is still freed below.
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md, bytes(*sig), sig->size(), bytes(message), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// A PKCS#8 document that OpenSSL writes for a fresh key on `curve`.
std::string openssl_pkcs8(int curve) {
  Pkey key(EVP_EC_gen(OBJ_nid2sn(curve)));
  EXPECT_TRUE(key);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  unsigned char* out = nullptr;
  // With `out` null, OpenSSL allocates the buffer itself and returns its length. The bytes are
  // therefore copied into `der` before `OPENSSL_free` releases them.
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(info);
  return der;
}

// The scalar is fixed, so each call yields the same key and tests can compare documents made from
// separate calls. Thirty-two bytes of 0x11 lie between 1 and the curve's order, so the scalar is
// accepted.
DeviceKey fresh_key() {
  std::string scalar(32, '\x11');
  auto key = crypto::P256Key::from_scalar(scalar);
  EXPECT_TRUE(key.has_value());
  return DeviceKey(std::move(*key));
}

TEST(DeviceKeyDocuments, HaveTheirFixedSizesAndOpenSslReadsThem) {
  DeviceKey key = fresh_key();
  crypto::SecretBytes pkcs8 = encode_pkcs8(key);
  ASSERT_EQ(pkcs8.size(), kPkcs8Bytes);
  // Base64 turns three bytes into four characters: 138 / 3 = 46 groups, 46 * 4 = 184, with no
  // padding.
  EXPECT_EQ(crypto::base64_encode(pkcs8.view()).size(), 184u);
  std::string spki = spki_der(key);
  ASSERT_EQ(spki.size(), kSpkiBytes);
  EXPECT_EQ(public_key_base64(key).value(), crypto::base64_encode(spki));
  // 124 characters are 31 groups of four, enough for a document of 91 to 93 bytes.
  EXPECT_EQ(public_key_base64(key)->size(), 124u);

  // OpenSSL reads our private document and finds the same public point.
  const unsigned char* p = bytes(pkcs8.view());
  Pkey parsed(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size())));
  ASSERT_TRUE(parsed);
  // An uncompressed P-256 point is the byte 0x04 followed by X and Y of 32 bytes each, 65 in all.
  unsigned char point[65];
  std::size_t n = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(parsed.get(), "pub", point, sizeof point, &n), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(point), n), key.public_point());

  // And our reader takes back what we wrote and what OpenSSL writes.
  EXPECT_EQ(parse_pkcs8(pkcs8.view()).value().public_point(), key.public_point());
  EXPECT_TRUE(parse_pkcs8(openssl_pkcs8(NID_X9_62_prime256v1)).has_value());
}

TEST(DeviceKeyDocuments, SignaturesVerifyWithOpenSsl) {
  DeviceKey key = fresh_key();
  const std::string text = "sub-1\nPOST\n/v1/refresh\n1700000000\nnonce";
  auto sig = device_signature(key, text);
  ASSERT_TRUE(sig.has_value());
  // A DER signature varies in length because leading zero bytes are dropped from its two integers,
  // so this is an upper bound. Each integer takes at most 2 + 33 bytes and the sequence header 2
  // more: 72 bytes, or 96 characters.
  EXPECT_LE(sig->size(), 96u);
  EXPECT_TRUE(openssl_verifies(spki_der(key), text, *sig));
  // One extra character must break the signature. Without this line a verifier that accepts
  // everything would pass the test.
  EXPECT_FALSE(openssl_verifies(spki_der(key), text + "x", *sig));
}

TEST(DeviceKeyDocuments, StrictReaderRefusesEverythingElse) {
  const std::string good(encode_pkcs8(fresh_key()).view());
  // The patch overwrites as many bytes as it brings, so the document's length and its inner DER
  // lengths still agree. A patched case thus fails on the changed value and not on a broken
  // structure.
  auto patched = [&](std::size_t at, std::string_view with) {
    std::string d = good;
    d.replace(at, with.size(), with);
    return d;
  };
  // Offsets in the 138-byte document: the algorithm OIDs at 9 and 18, the
  // scalar at 36, the public point (0x04, X, Y) at 73.
  std::string n_order("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                      "\xBC\xE6\xFA\xAD\xA7\x17\x9E\x84\xF3\xB9\xCA\xC2\xFC\x63\x25\x51",
                      32);
  struct Case {
    std::string name;
    std::string der;
    std::string message;
  };
  // A private scalar must lie in 1 to n-1, so zero and n are the nearest values outside on either
  // side. Offset 80 falls inside X, which leaves a well-formed document whose two halves belong to
  // different keys.
  const Case cases[] = {
      {"another curve", openssl_pkcs8(NID_secp384r1), "the key is not on the P-256 curve"},
      {"another algorithm", patched(15, "\x03"), "the key is not an elliptic-curve key"},
      {"another curve identifier", patched(26, "\x08"), "the key is not on the P-256 curve"},
      {"scalar zero", patched(36, std::string(32, '\0')), "the private scalar is out of range"},
      {"scalar n", patched(36, n_order), "the private scalar is out of range"},
      {"mismatched public point", patched(80, "\x5A"), "the public key does not match the private key"},
      {"trailing bytes", good + std::string(1, '\0'), "trailing bytes after the key document"},
      {"cut short", good.substr(0, 100), "the PrivateKeyInfo is cut short"},
      {"empty", "", "the PrivateKeyInfo is missing"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_pkcs8(c.der);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), c.message) << c.name;
  }
}

// `decode_item_text` has three outcomes: an error for bad text, an empty optional for an item that
// is only white space, and the decoded bytes. That is why the tests look through two layers.
TEST(KeyringItemText, OnlyStrictStandardBase64Loads) {
  const std::string good = crypto::base64_encode(encode_pkcs8(fresh_key()).view());
  // What the keyring tool prints around the text is allowed.
  for (const std::string& text : {good, "  " + good + "\n"}) {
    auto decoded = decode_item_text(text);
    ASSERT_TRUE(decoded.has_value() && decoded->has_value()) << text;
    EXPECT_EQ((*decoded)->size(), kPkcs8Bytes);
  }
  EXPECT_EQ(decode_item_text(" \n\t").value(), std::nullopt);
  // Each text breaks a single rule. The space replaces one character, so the length stays at 184
  // and only the space can be the reason. "QR==" has a valid length, but R is 17, binary 010001,
  // and its last four bits are not part of the decoded byte; the canonical spelling is "QQ==".
  const std::string refused[] = {
      "abc",                                       // a length padded base64 never has
      good.substr(0, 40) + " " + good.substr(41),  // white space inside
      "QR==",                                      // stray bits in the last symbol
      "QQ",                                        // padding left out
      "-_-_",                                      // the URL-safe alphabet
      "QQ=A",                                      // "=" that is not closing padding
  };
  for (const std::string& text : refused) {
    auto decoded = decode_item_text(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_TRUE(decoded.error().starts_with("钥匙串内容不是有效私钥：")) << decoded.error();
  }
}

class DeviceKeyStore : public ::testing::Test {
 protected:
  // The store is shared so that several keyrings can look at one item, as successive runs would,
  // while the test still reads its text and its counters.
  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
};

TEST_F(DeviceKeyStore, FirstKeyIsMadeStoredAndCachedSoTheKeyringIsReadOnce) {
  DeviceKeyring keyring(store_);
  auto first = ensure_device_key(keyring);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->size(), 124u);
  ASSERT_TRUE(store_->text().has_value());
  EXPECT_EQ(store_->text()->size(), 184u);
  // Making the first key costs one read, which finds nothing, and one write.
  EXPECT_EQ(store_->loads(), 1);
  EXPECT_EQ(store_->saves(), 1);

  EXPECT_EQ(ensure_device_key(keyring).value(), *first);
  EXPECT_EQ(store_->loads(), 1) << "the second call is served from the cache";

  // A new run with the item present: one read, then the cache.
  DeviceKeyring next_run(store_);
  // `next_run` starts with an empty cache over the same store, so its first load has to read the
  // item. The total becomes 1 + 1 = 2 and stays there for the second load.
  auto loaded = load_device_key(next_run);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(public_key_base64(**loaded).value(), *first);
  ASSERT_TRUE(load_device_key(next_run).has_value());
  EXPECT_EQ(store_->loads(), 2);
  EXPECT_EQ(store_->saves(), 1);
}

TEST_F(DeviceKeyStore, AnUnreadableOrUnreachableKeyIsNeverReplaced) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> unreachable;
    std::string message_start;
  };
  // This text is valid base64, so it passes the text check and fails in the key reader. That gives
  // it a different message from "abc".
  std::string other_curve = crypto::base64_encode(openssl_pkcs8(NID_secp384r1));
  const Case cases[] = {
      {"abc", std::nullopt, "钥匙串内容不是有效私钥："},
      {other_curve, std::nullopt, "设备私钥格式损坏：the key is not on the P-256 curve"},
      {std::nullopt, "the keyring is locked", "无法调用钥匙串：the keyring is locked"},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<MemorySecretStore>();
    store->put_text(c.text);
    store->set_unreachable(c.unreachable);
    DeviceKeyring keyring(store);
    auto made = ensure_device_key(keyring);
    ASSERT_FALSE(made.has_value()) << c.message_start;
    EXPECT_TRUE(made.error().starts_with(c.message_start)) << made.error();
    // No write may happen after a failed read. A new key would overwrite an item that might still
    // hold the key the account is bound to.
    EXPECT_EQ(store->saves(), 0);
    EXPECT_EQ(store->text(), c.text);
    EXPECT_FALSE(*keyring.lock_cache()) << "a failed load leaves the cache as it was";
  }
}

TEST_F(DeviceKeyStore, WhiteSpaceCountsAsNoKeyAndARefusedWriteCachesNothing) {
  store_->put_text(" \n");
  store_->set_refusal(5);
  DeviceKeyring keyring(store_);
  EXPECT_EQ(ensure_device_key(keyring), std::unexpected(std::string("钥匙串写入失败（退出码 5）")));
  // A key that was not stored must not be cached either, or later calls would return a key that is
  // lost at the next run.
  EXPECT_FALSE(*keyring.lock_cache());

  store_->set_refusal(0);
  auto made = ensure_device_key(keyring);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(store_->text()->size(), 184u) << "the white space item is replaced";

  // Unbind empties item and cache: the next sign-in makes another key.
  store_->clear();
  // Item and cache have to be emptied together. With the cache left full, the load below would
  // still return the old key.
  keyring.lock_cache()->reset();
  EXPECT_EQ(load_device_key(keyring).value(), std::nullopt);
  EXPECT_NE(ensure_device_key(keyring).value(), *made);
}

TEST(ProxyProofs, SignTheirTextAndNeverRepeatANonce) {
  DeviceKey key = fresh_key();
  const std::string payload = "GET\n/img?url=example.com/a.png";
  auto a = sign_proxy_request(key, payload);
  auto b = sign_proxy_request(key, payload);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->nonce.size(), 16u);
  EXPECT_EQ(a->nonce.find_first_of("+/="), std::string::npos);
  EXPECT_NE(a->nonce, b->nonce);
  // The signed text is the payload, the timestamp and the nonce, joined by line feeds. The test
  // rebuilds it from the returned proof, so a proof whose fields differ from what was signed
  // fails.
  EXPECT_TRUE(openssl_verifies(spki_der(key), payload + "\n" + std::to_string(a->ts) + "\n" + a->nonce, a->sig));

  // Five seconds before the epoch has no unsigned timestamp. The time is clamped to 0, and the
  // signature covers that 0.
  auto before_1970 = sign_proxy_request(key, payload, std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  ASSERT_TRUE(before_1970);
  EXPECT_EQ(before_1970->ts, 0u);
  EXPECT_TRUE(openssl_verifies(spki_der(key), payload + "\n0\n" + before_1970->nonce, before_1970->sig));
}

TEST(ProxyProofs, OneSignerServesManyThreadsAtOnce) {
  DeviceKey key = fresh_key();
  reading::ProxySigner signer = proxy_signer(key);
  std::vector<std::thread> threads;
  // The vector has its full size before a thread starts, and each thread writes its own element.
  // Nothing is reallocated and no lock is needed; the joins below make the results visible here.
  std::vector<std::optional<reading::ProxyProof>> proofs(8);
  for (std::size_t i = 0; i < proofs.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { proofs[i] = signer("GET\n/p" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> nonces;
  for (std::size_t i = 0; i < proofs.size(); ++i) {
    ASSERT_TRUE(proofs[i]);
    nonces.insert(proofs[i]->nonce);
    EXPECT_TRUE(openssl_verifies(spki_der(key),
                                 "GET\n/p" + std::to_string(i) + "\n" + std::to_string(proofs[i]->ts) + "\n" +
                                     proofs[i]->nonce,
                                 proofs[i]->sig));
  }
  // A set drops duplicates, so its size equals the number of proofs just when all nonces differ.
  EXPECT_EQ(nonces.size(), proofs.size());
}

}  // namespace
}  // namespace vorn::auth
