/*
 * Turns the three requests that need a page parsed into a store write followed by a queued job.
 * Each takes its own copy of the store, works on the item's row through it and only then passes
 * that copy to spawn_parse_worker, so the row already reads as pending when a worker reaches it. A
 * store error ends the call as display text before anything is queued; the one exception is a
 * retry mark that fails during a resume.
 */
#include "desktop/reading/quick_add.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "desktop/reading/parse.hpp"

namespace vorn::reading {

std::expected<ReadingArticle, std::string> reading_quick_add(const ReadingState& state,
                                                            const auth::AuthState* signed_in,
                                                            const desktop::AppLink& app, std::string_view url,
                                                            const std::optional<std::string>& proxy_base,
                                                            const std::optional<std::string>& proxy_token) {
  auto store = state.store_with_proxy(proxy_base, proxy_token, signed_in);
  if (!store) return std::unexpected(std::move(store.error()));
  auto saved = store->add_pending(url);
  if (!saved) return std::unexpected(saved.error().display());
  // The id is copied because the record itself is moved into the answer below.
  if (saved->parse_status == "pending") spawn_parse_worker(app, *store, saved->id);
  return static_cast<ReadingArticle>(std::move(*saved));
}

std::expected<ReadingArticle, std::string> reading_retry_parse(const ReadingState& state,
                                                              const auth::AuthState* signed_in,
                                                              const desktop::AppLink& app, std::string_view id,
                                                              const std::optional<std::string>& proxy_base,
                                                              const std::optional<std::string>& proxy_token) {
  auto store = state.store_with_proxy(proxy_base, proxy_token, signed_in);
  if (!store) return std::unexpected(std::move(store.error()));
  if (auto marked = store->mark_pending(id); !marked) return std::unexpected(marked.error().display());
  // Read between the mark and the queueing, so the answer shows the pending row and not what a
  // quick worker has since written.
  auto article = store->article(id);
  if (!article) return std::unexpected(article.error().display());
  spawn_parse_worker(app, *store, std::string(id));
  return std::move(*article);
}

std::expected<std::uint32_t, std::string> reading_resume_pending(const ReadingState& state,
                                                                const desktop::AppLink& app) {
  auto store = state.working_copy();
  if (!store) return std::unexpected(std::move(store.error()));
  // Taken before the loop marks failed items; afterwards they would be listed here too and be
  // queued twice.
  auto queue = store->pending_ids();
  if (!queue) return std::unexpected(queue.error().display());
  auto due = store->due_retry_ids(kResumeRetries);
  if (!due) return std::unexpected(due.error().display());
  for (std::string& id : *due) {
    if (auto marked = store->mark_retrying(id); !marked) {
      fmt::print(stderr, "reading retry mark failed: {}: {}\n", id, marked.error().display());
      continue;
    }
    queue->push_back(std::move(id));
  }
  for (std::string& id : *queue) spawn_parse_worker(app, *store, std::move(id));
  // Moving an id out leaves its element in place, so 4 pending ids and 2 marked ones still give 6.
  return static_cast<std::uint32_t>(queue->size());
}

}  // namespace vorn::reading
