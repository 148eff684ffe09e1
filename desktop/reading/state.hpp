// The reading library's managed state: the one reading store the desktop
// side works on, located once at start-up and never changed afterwards.
//
// Commands never share the state's store: each takes a working copy (a small
// value; every store operation opens its own connection), so a copy may move
// to a worker thread and outlive the command that made it.
//
//   auto store = state.working_copy();            // or store_with_proxy(...)
//   if (!store) return failure(store.error());    // kReadingUnavailable
//   store->list();
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/reading/store.hpp"

namespace vorn::auth {
class AuthState;
}

namespace vorn::reading {

// What every reading command answers when start-up found no store.
inline constexpr std::string_view kReadingUnavailable = "阅读库不可用：无法确定用户主目录";

// The store start-up places: VORN_READING_STORE when set and not empty (the
// path as given, nothing created or checked), else ~/.vorn/reading. Without
// either: the line "reading store unavailable: {}" on standard error and none.
// Called once at start-up and afresh by the project index export.
std::optional<ReadingStore> runtime_reading_store();

// The signed-in account's image-proxy profile, from the sign-in state; none
// when nobody is signed in or the token is about to expire (and, for now,
// always: the sign-in state joins the application later). Takes the sign-in
// state's own lock inside and holds nothing afterwards.
std::optional<ImageProxy> signed_in_proxy(const auth::AuthState* signed_in);

class ReadingState {
 public:
  ReadingState() = default;
  explicit ReadingState(std::optional<ReadingStore> store) : store_(std::move(store)) {}

  // The state's own store, none when start-up found no location.
  const std::optional<ReadingStore>& store() const noexcept { return store_; }

  // A copy of the store for one command or job; kReadingUnavailable without one.
  std::expected<ReadingStore, std::string> working_copy() const;

  // A working copy fitted with the image-proxy profile for work that downloads
  // pictures (saving a link, parsing again):
  //   - `base` with a character that is not white space: that base and
  //     `token` (empty when none), both untrimmed, no signer, bearer header;
  //   - else the signed-in account's profile when `signed_in` gives one;
  //   - else the copy keeps the profile it had.
  // kReadingUnavailable without a store, before the sign-in state is asked.
  std::expected<ReadingStore, std::string> store_with_proxy(const std::optional<std::string>& base,
                                                            const std::optional<std::string>& token,
                                                            const auth::AuthState* signed_in) const;

 private:
  std::optional<ReadingStore> store_;
};

}  // namespace vorn::reading
