#include "desktop/reading/state.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"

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
  const bool own_base = base && !text::trim_white_space(*base).empty();
  if (own_base) {
    (void)token;
    return copy;
  }
  // The signed-in account's profile: asked anew on every call, so a sign-in,
  // a refresh or a sign-out counts from the next command on. Until the
  // sign-in state is part of the application it has none to give.
  (void)signed_in;
  return copy;
}

}  // namespace vorn::reading
