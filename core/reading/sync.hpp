// One two-way pass between the reading store and the user's reading sync
// server: read the server's article list, send every local address the server
// lacks (with its reading context), and pull every server article that is
// missing locally or that the server has parsed while the local copy is still
// empty. Articles are matched by their address text.
//
// The server is the user's own: its base address and token come with each
// call. Requests go to "{base}/articles", "{base}/links" and
// "{base}/articles/{id}" with "Authorization: Bearer {token}"; the token is
// never sent to another origin (a redirect elsewhere drops it) and never
// appears in a text this module returns. The server may live on the user's
// own network, so the connect-time address guard does not apply to it.
//
// One run at a time in the process (a second caller gets a skipped report at
// once), cancellable between items through CANCEL. The pull runs on up to four
// worker threads inside the call; the call returns when they have ended.
//
//   auto report = sync::run_with_progress(store, base, token, [&](const SyncProgress& p) { emit(p); });
//   if (!report) show(report.error());          // reconcile failed: a plain text
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/reading/records.hpp"
#include "core/reading/store.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"

namespace vorn::sync {

// Held for the whole of one run, taken without waiting.
inline std::mutex SYNC_LOCK;
// Cleared when a run starts; set by the cancel command; polled between items.
inline std::atomic<bool> CANCEL{false};

// 64 MiB: the largest article list or article body read from the server.
inline constexpr std::size_t kMaxServerBody = std::size_t{64} << 20;
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
inline constexpr std::size_t kPullWorkers = 4;
inline constexpr std::size_t kMaxReportedErrors = 5;
inline constexpr std::string_view kErrorsOmitted = "……（其余错误已省略）";
inline constexpr std::string_view kReconcileLabel = "读取服务器清单";

// One progress step: stage "reconcile", "push", "pull" or "done".
struct SyncProgress {
  std::string stage;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string label;
  // {"stage","done","total","label"}.
  std::string serialize() const;
  friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};

struct SyncReport {
  std::uint64_t pulled = 0;
  std::uint64_t pushed = 0;
  bool skipped = false;
  bool cancelled = false;
  std::vector<std::string> errors;  // at most six
  // {"pulled","pushed","skipped","cancelled","errors"}, compact.
  std::string serialize() const;
  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

// Called from the run's thread and from the pull workers (several at once).
using ProgressSink = std::function<void(const SyncProgress&)>;

// A status as the messages write it: "404 Not Found", "599 <unknown status code>".
std::string status_words(int status);

// The base as requests use it: white space trimmed, then every trailing "/".
std::string trim_base(std::string_view base);

// The reading context sent with a pushed address: its five texts, keys in
// ascending order (focus_questions, personal_notes, revisit_condition,
// revisit_type, saved_reason).
json::Value context_json(const reading::ReadingContext& context);

// The run's HTTP client: 30 s per request, no address guard, redirects
// followed up to ten hops (to another origin only when its host is not a
// local or private name; the token stays behind).
std::expected<http::Client, http::Error> sync_client();

// One run. The failure is a plain text: the client could not be built,
// "连接服务器失败：{}", "服务器拒绝访问（检查 token）：{}", the list's decoding
// error, or the store's error text for the local list.
std::expected<SyncReport, std::string> run_with_progress(const reading::ReadingStore& store, std::string_view base,
                                                         std::string_view token, const ProgressSink& progress);

// What the pull workers of one run share.
struct PullState {
  PullState(const std::vector<reading::ReadingArticle>& list, const http::Client& client, const std::string& base,
            const std::string& token, const reading::ReadingStore& store, const ProgressSink& progress)
      : list(list), client(client), base(base), token(token), store(store), progress(progress) {}

  const std::vector<reading::ReadingArticle>& list;
  const http::Client& client;
  const std::string& base;
  const std::string& token;
  const reading::ReadingStore& store;
  const ProgressSink& progress;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> pulled{0};
  std::atomic<bool> cancelled{false};
  std::mutex errors_mutex;
  std::vector<std::string> errors;
};

// The body of one pull thread: takes the next entry until the list is used
// up or CANCEL is seen, fetches it and stores it with save_pulled.
void pull_worker(PullState& state);

// For process exit: no run starts any more, a running one stops at its next
// item and its requests in flight are broken off. Waits up to `wait` for the
// running one to end; true when none runs any more.
bool shut_down(std::chrono::milliseconds wait);

}  // namespace vorn::sync
