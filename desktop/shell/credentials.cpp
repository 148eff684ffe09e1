#include "desktop/shell/credentials.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "desktop/shell/gobject.hpp"

namespace vorn::shell {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.pemtor.orlix.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string failure(std::string_view what, const GErrorPtr& error) {
  return fmt::format("credential store: cannot {} the secret: {}", what, error.message());
}

}  // namespace

Result<void> SecretServiceStore::store(std::string_view service, std::string_view account,
                                       std::string_view secret) {
  std::string s(service), a(account), value(secret);
  std::string label = fmt::format("{}: {} ({})", label_prefix_, s, a);
  GErrorPtr error;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                           nullptr, error.out(), "service", s.c_str(), "account", a.c_str(),
                                           nullptr);
  if (!ok || error) return fail(failure("store", error));
  return {};
}

Result<std::optional<std::string>> SecretServiceStore::load(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GErrorPtr error;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, error.out(), "service", s.c_str(), "account",
                                             a.c_str(), nullptr);
  if (error) return fail(failure("read", error));
  if (found == nullptr) return std::optional<std::string>();
  std::string out(found);
  secret_password_free(found);
  return std::optional<std::string>(std::move(out));
}

Result<bool> SecretServiceStore::remove(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GErrorPtr error;
  gboolean removed =
      secret_password_clear_sync(schema(), nullptr, error.out(), "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) return fail(failure("delete", error));
  return removed != FALSE;
}

Result<void> MemoryCredentialStore::store(std::string_view service, std::string_view account,
                                          std::string_view secret) {
  std::lock_guard lock(mutex_);
  secrets_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

Result<std::optional<std::string>> MemoryCredentialStore::load(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find({std::string(service), std::string(account)});
  if (it == secrets_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<bool> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  return secrets_.erase({std::string(service), std::string(account)}) > 0;
}

}  // namespace vorn::shell
