// The device key in a real desktop keyring: a private D-Bus session with an
// unlocked gnome-keyring. The same item survives a new run, is removed by
// clear, and a locked collection is "cannot reach the store", never "no key".
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "core/auth/device_key.hpp"
#include "platform/secret.hpp"
#include "tests/support/keyring.hpp"

namespace vorn::auth {
namespace {

using testing::KeyringSession;

class Keyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new KeyringSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(session_->ready()) << session_->failure(); }

  static KeyringSession* session_;
};
KeyringSession* Keyring::session_ = nullptr;

TEST_F(Keyring, DeviceKeyLivesInTheKeyringUntilCleared) {
  auto store = std::make_shared<KeyringSecretStore>(std::string(kKeyService), std::string(kKeyAccount));
  DeviceKeyring first_run(store);
  EXPECT_EQ(load_device_key(first_run).value(), std::nullopt);
  auto made = ensure_device_key(first_run);
  ASSERT_TRUE(made.has_value()) << made.error();

  // The item holds the 184-character text; the front end's secrets share the
  // schema but not the item.
  auto text = secret::load(kKeyService, kKeyAccount);
  ASSERT_TRUE(text.has_value() && text->has_value());
  EXPECT_EQ((*text)->size(), 184u);
  EXPECT_EQ(secret::load("com.pemtor.orlix", kKeyAccount).value(), std::nullopt);

  DeviceKeyring next_run(store);
  auto loaded = load_device_key(next_run);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << (loaded ? "" : loaded.error());
  EXPECT_EQ(public_key_base64(**loaded).value(), *made);

  store->clear();
  DeviceKeyring after_unbind(store);
  EXPECT_EQ(load_device_key(after_unbind).value(), std::nullopt);
  store->clear();  // a missing item is no failure
}

// Last in the file: it leaves the collection locked.
TEST_F(Keyring, ALockedCollectionCannotBeReachedAndNoKeyIsMade) {
  auto store = std::make_shared<KeyringSecretStore>(std::string(kKeyService), std::string(kKeyAccount));
  {
    DeviceKeyring keyring(store);
    ASSERT_TRUE(ensure_device_key(keyring).has_value());
  }
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  GList* objects = g_list_append(nullptr, collection);
  ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);

  DeviceKeyring keyring(store);
  auto loaded = load_device_key(keyring);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("无法调用钥匙串：")) << loaded.error();
  auto made = ensure_device_key(keyring);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().starts_with("无法调用钥匙串：")) << made.error();
}

}  // namespace
}  // namespace vorn::auth
