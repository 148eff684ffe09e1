// Saving a link without waiting for the page: quick add stores a pending
// placeholder and answers at once, a background parse fills it in later;
// retry starts a parse of one item again; resume restarts what was left
// pending and at most three failed items whose retry time has come.
//
// A failed parse becomes due again one minute after its first failure and
// five minutes after its second (the store's bookkeeping), and only a resume
// picks it up: nothing retries on a timer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/reading/records.hpp"
#include "desktop/app_state.hpp"
#include "desktop/reading/state.hpp"

namespace vorn::reading {

// At most this many failed items are retried by one resume.
inline constexpr std::int64_t kResumeRetries = 3;

// The item saved under `url` (a new pending placeholder, or the existing row
// unchanged); a parse is started when its status is exactly "pending".
std::expected<ReadingArticle, std::string> reading_quick_add(const ReadingState& state,
                                                            const auth::AuthState* signed_in,
                                                            const desktop::AppLink& app, std::string_view url,
                                                            const std::optional<std::string>& proxy_base,
                                                            const std::optional<std::string>& proxy_token);

// Resets the item to pending with no attempts counted and starts a parse.
std::expected<ReadingArticle, std::string> reading_retry_parse(const ReadingState& state,
                                                              const auth::AuthState* signed_in,
                                                              const desktop::AppLink& app, std::string_view id,
                                                              const std::optional<std::string>& proxy_base,
                                                              const std::optional<std::string>& proxy_token);

// Starts a parse for every pending item, then for at most three due failed
// ones (each first marked pending; one that cannot be marked is printed as
// "reading retry mark failed: {id}: {text}" and left out). The number started.
std::expected<std::uint32_t, std::string> reading_resume_pending(const ReadingState& state,
                                                                const desktop::AppLink& app);

}  // namespace vorn::reading
