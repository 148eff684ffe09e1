/*
 * Decides where the reading store lies and which image-proxy profile a copy of it carries.
 * ReadingState hands out copies, so a profile set on one leaves the held store as it was. A store
 * that could not be located stays an empty optional until working_copy turns it into the text
 * commands answer with.
 */
#include "desktop/reading/state.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"
#include "core/auth/state.hpp"

namespace vorn::reading {

std::optional<ReadingStore> runtime_reading_store() {
  if (const char* dir = std::getenv("VORN_READING_STORE"); dir != nullptr && *dir != '\0') {
    return ReadingStore(std::filesystem::path(dir));
  }
  auto global = ReadingStore::global();
  if (!global) {
    fmt::print(stderr, "reading store unavailable: {}\n", global.error().display());
    return std::nullopt;
  }
  return std::move(*global);
}

std::expected<ReadingStore, std::string> ReadingState::working_copy() const {
  if (!store_) return std::unexpected(std::string(kReadingUnavailable));
  return *store_;
}

std::expected<ReadingStore, std::string> ReadingState::store_with_proxy(const std::optional<std::string>& base,
                                                                        const std::optional<std::string>& token,
                                                                        const auth::AuthState* signed_in) const {
  auto copy = working_copy();
  if (!copy) return copy;
  // A base of blanks only falls through to the account's profile, and a token passed with it is
  // ignored. An account base that is blank too leaves the copy's profile alone.
  if (base && !text::trim_white_space(*base).empty()) {
    copy->set_image_proxy(ImageProxy{*base, token.value_or(std::string()), std::nullopt, false});
    return copy;
  }
  if (auto account = signed_in_proxy(signed_in); account && !text::trim_white_space(account->base).empty()) {
    copy->set_image_proxy(std::move(*account));
  }
  return copy;
}

std::optional<ImageProxy> signed_in_proxy(const auth::AuthState* signed_in) {
  // The sign-in state's profile (base, token, device signer, signed headers),
  // asked anew on every call.
  if (signed_in == nullptr) return std::nullopt;
  return signed_in->proxy_config();
}

}  // namespace vorn::reading
