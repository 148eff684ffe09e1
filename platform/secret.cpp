/*
 * Reads, writes and deletes keyring items through libsecret's blocking functions. Each public call
 * creates a Deadline, connects to the service and hands the same cancellable to its requests, so
 * connecting, unlocking and the request share one time budget. GLib errors land in a GErrorSlot,
 * and error_of turns them into the caller's Error. The Deadline is declared first in each call so
 * that it is destroyed last, after whatever may still use its cancellable.
 */
#include "platform/secret.hpp"

#include <libsecret/secret.h>

#include <string.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vorn::secret {
namespace {

// The name must stay equal to kSchemaName, and the attribute names equal to the strings that load,
// store and remove pass. With SECRET_SCHEMA_NONE the schema name takes part in matching, so
// changing it would hide items already stored. The entry with a null name ends the list.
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

// Owns the GError a library call may leave behind. GLib expects the pointer to be null when a call
// starts, so a slot serves one call and the next call gets a fresh one.
struct GErrorSlot {
  GError* error = nullptr;
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() noexcept { return &error; }
  std::string message() const { return error != nullptr && error->message != nullptr ? error->message : ""; }
  int code() const noexcept { return error != nullptr ? error->code : 0; }
};

struct ObjectUnref {
  void operator()(gpointer p) const noexcept {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

// The caller owns the list and a reference to each item in it, so both are released.
struct ListFree {
  void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
};
struct TableFree {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct ValueFree {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};

// A cancellable that a watcher thread cancels once `timeout` has passed,
// unless the call has ended first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    // Started in the constructor body, when the mutex, the condition variable and done_ already
    // exist, since the thread uses them at once. It keeps a pointer to this object, which
    // therefore must not be copied or moved.
    watcher_ = std::thread([this, timeout] {
      std::unique_lock lock(mutex_);
      // wait_for returns the predicate's value, so false means the time ran out with done_ still
      // unset. The predicate also covers spurious wake-ups and a done_ set before the wait began.
      if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_.get());
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      // Setting done_ under the mutex keeps the watcher from missing it between its check and its
      // sleep. The join must follow, because the thread uses the members and destroying a joinable
      // std::thread terminates the program.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
  }
  GCancellable* get() const noexcept { return cancellable_.get(); }
  // Within these functions only the watcher cancels, so a cancelled state means the time has
  // passed.
  bool expired() const noexcept { return g_cancellable_is_cancelled(cancellable_.get()) != FALSE; }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

Error error_of(Error::Kind kind, const GErrorSlot& slot, const Deadline& deadline) {
  // Tested first because a cancelled call reports only that it was cancelled. A store that runs
  // out of time thus becomes Unreachable rather than Refused, and so does any other failure that
  // is examined after the deadline.
  if (deadline.expired()) return Error{Error::Kind::Unreachable, "the keyring did not answer in time", slot.code()};
  return Error{kind, slot.message(), slot.code()};
}

// The session's Secret Service, brought up by D-Bus activation when needed.
Result<GObjectPtr<SecretService>> connect(const Deadline& deadline) {
  GErrorSlot slot;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), slot.out());
  if (service == nullptr || slot.error != nullptr) {
    if (service != nullptr) g_object_unref(service);
    return std::unexpected(error_of(Error::Kind::Unreachable, slot, deadline));
  }
  return GObjectPtr<SecretService>(service);
}

}  // namespace

Result<std::optional<std::string>> load(std::string_view service, std::string_view account,
                                        std::chrono::milliseconds timeout) {
  Deadline deadline(timeout);
  auto svc = connect(deadline);
  if (!svc) return std::unexpected(svc.error());
  std::string s(service), a(account);
  // Made without destroy functions, the table only borrows: its values point into `s` and `a`,
  // which must live until the search is over.
  std::unique_ptr<GHashTable, TableFree> attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"), s.data());
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"), a.data());
  GErrorSlot slot;
  std::unique_ptr<GList, ListFree> items(secret_service_search_sync(
      svc->get(), schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), deadline.get(),
      slot.out()));
  // A search that fails (a dismissed unlock prompt included) cannot tell
  // whether the item exists.
  if (slot.error != nullptr) return std::unexpected(error_of(Error::Kind::Unreachable, slot, deadline));
  // An empty GList is a null pointer. Null without an error means there is no such item, and this
  // is the only path that reports "not stored".
  if (!items) return std::optional<std::string>();
  // Without SECRET_SEARCH_ALL the search returns at most one item. The pointer is borrowed from
  // the list.
  auto* item = static_cast<SecretItem*>(items->data);
  // The search can succeed and still return an item that was not unlocked, so this is checked
  // separately.
  if (secret_item_get_locked(item)) {
    return std::unexpected(Error{Error::Kind::Unreachable, "the keyring is locked", 0});
  }
  std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(item));
  // The search was asked to load the secret too; if the item came without it, it is requested once
  // more on its own.
  if (!value) {
    GErrorSlot load_slot;
    if (!secret_item_load_secret_sync(item, deadline.get(), load_slot.out()) || load_slot.error != nullptr) {
      return std::unexpected(error_of(Error::Kind::Unreachable, load_slot, deadline));
    }
    value.reset(secret_item_get_secret(item));
    if (!value) return std::unexpected(Error{Error::Kind::Unreachable, "the keyring gave no secret", 0});
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Built from pointer and length, so the text does not depend on a terminator. A null pointer
  // gives an empty text, which still counts as a stored one.
  return std::optional<std::string>(std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0));
}

Result<void> store(std::string_view label, std::string_view service, std::string_view account,
                   std::string_view secret, std::chrono::milliseconds timeout) {
  Deadline deadline(timeout);
  auto svc = connect(deadline);
  if (!svc) return std::unexpected(svc.error());
  // libsecret takes NUL-terminated strings, which a string_view does not promise, hence the
  // copies.
  std::string l(label), s(service), a(account), value(secret);
  GErrorSlot slot;
  // Service and account identify the item, so storing the same pair again replaces its text. The
  // final nullptr ends the attribute list and must stay.
  const gboolean ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), value.c_str(), deadline.get(),
                                 slot.out(), "service", s.c_str(), "account", a.c_str(), nullptr);
  // The copy made for the call's terminating NUL held the secret.
  explicit_bzero(value.data(), value.size());
  // Examined only after the wipe, so the copy is cleared when storing fails as well.
  if (!ok || slot.error != nullptr) return std::unexpected(error_of(Error::Kind::Refused, slot, deadline));
  return {};
}

Result<bool> remove(std::string_view service, std::string_view account, std::chrono::milliseconds timeout) {
  Deadline deadline(timeout);
  auto svc = connect(deadline);
  if (!svc) return std::unexpected(svc.error());
  std::string s(service), a(account);
  GErrorSlot slot;
  const gboolean removed = secret_password_clear_sync(schema(), deadline.get(), slot.out(), "service", s.c_str(),
                                                      "account", a.c_str(), nullptr);
  // FALSE alone also means that nothing matched, so the error has to be checked first; otherwise a
  // failed call would read as "there was no item".
  if (slot.error != nullptr) return std::unexpected(error_of(Error::Kind::Refused, slot, deadline));
  return removed != FALSE;
}

}  // namespace vorn::secret
