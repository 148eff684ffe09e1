/*
 * Runs one sync pass on the calling thread and hands the pull to worker threads. run_with_progress
 * takes the process-wide lock, reads the server's list and the store's, and matches them by
 * address. What only the store has is posted first; then the workers share one PullState and claim
 * entries through its atomic index. Failing to get either list ends the run with a text, while a
 * failure of one article is only added to the report. Stopping goes through two flags: CANCEL for
 * one run, g_shutting_down for the rest of the process.
 */
#include "core/reading/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "core/reading/fetch.hpp"
#include "core/reading/server_records.hpp"

namespace vorn::sync {

namespace {

// Set once at process exit; never cleared.
std::atomic<bool> g_shutting_down{false};

// Two flags are needed because a starting run clears CANCEL: if shut_down sets both just before
// that clearing, g_shutting_down is still set and the run stops at its next item.
bool stop_requested() { return CANCEL.load(std::memory_order_acquire) || g_shutting_down.load(); }

// A server article ID as one path segment: everything but ASCII letters,
// digits, '-', '_' and '~' percent-encoded, so an ID can never reach another
// path or a query.
std::string path_segment(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  // Unsigned, so that a byte above 127 formats as two hex digits and not as a negative number:
  // "a/b" becomes "a%2Fb" and a two-byte "é" becomes "%C3%A9".
  for (unsigned char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

http::Headers bearer(std::string_view token) { return {{"Authorization", fmt::format("Bearer {}", token)}}; }

// A request to the server; requests in flight are broken off at process exit.
http::Request server_request(std::string method, std::string url, std::string_view token) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = bearer(token);
  request.max_body = kMaxServerBody;
  // Looks only at the exit flag: CANCEL lets a request in flight finish and takes effect before
  // the next item.
  request.abort = [] { return g_shutting_down.load(); };
  return request;
}

// How a status of 400 or more is told: "HTTP status client error (401
// Unauthorized) for url (...)".
std::string status_error(int status, std::string_view url) {
  const char* kind = status >= 500 ? "server error" : "client error";
  return fmt::format("HTTP status {} ({}) for url ({})", kind, status_words(status), url::redact_userinfo(url));
}

void append_error(PullState& state, std::string text) {
  // Workers append at the same time; run_with_progress reads the list without the mutex, but only
  // after they have been joined.
  std::lock_guard lock(state.errors_mutex);
  state.errors.push_back(std::move(text));
}

std::string label_of(const reading::ReadingArticle& a) {
  return a.title.empty() ? url::redact_userinfo(a.url) : a.title;
}

template <class T>
void newest_first(std::vector<T>& items) {
  // Stable, so entries with equal added_at keep the order of the list they came from.
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.added_at > b.added_at; });
}

}  // namespace

std::string SyncProgress::serialize() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("stage", stage).field("done", done).field("total", total).field("label", label).end_object();
  return out;
}

std::string SyncReport::serialize() const {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("pulled", pulled)
      .field("pushed", pushed)
      .field("skipped", skipped)
      .field("cancelled", cancelled)
      .key("errors")
      .begin_array();
  for (const std::string& e : errors) w.string(e);
  w.end_array().end_object();
  return out;
}

std::string status_words(int status) {
  return http::reason_phrase(status).empty() ? fmt::format("{} <unknown status code>", status)
                                             : http::status_text(status);
}

std::string trim_base(std::string_view base) {
  // White space goes first, so that slashes with a blank after them are still found at the end:
  // "/api// " becomes "/api".
  std::string_view t = text::trim_white_space(base);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

json::Value context_json(const reading::ReadingContext& context) {
  json::Value out = json::Value::object();
  out.push_member("focus_questions", json::Value::string(context.focus_questions));
  out.push_member("personal_notes", json::Value::string(context.personal_notes));
  out.push_member("revisit_condition", json::Value::string(context.revisit_condition));
  out.push_member("revisit_type", json::Value::string(context.revisit_type));
  out.push_member("saved_reason", json::Value::string(context.saved_reason));
  return out;
}

std::expected<http::Client, http::Error> sync_client() {
  http::ClientOptions options;
  options.timeout = kRequestTimeout;
  // The user's own server may be on this machine or the LAN; a redirect that
  // leaves its origin is guarded like any other request.
  options.guard_addresses = false;
  options.guard_other_origins = true;
  options.redirect_policy = [](const http::RedirectAttempt& attempt) {
    if (attempt.previous.size() > 10) return http::RedirectAction::Stop;
    // The next hop is compared with the first address, not the last one, so a chain that has left
    // the server's origin is still judged as foreign on later hops. A first address that does not
    // parse counts as foreign too.
    auto first = url::parse(attempt.previous.front());
    const bool same_origin = first && first->origin() == attempt.next.origin();
    if (!same_origin && reading::is_private_host(attempt.next)) return http::RedirectAction::Stop;
    return http::RedirectAction::Follow;
  };
  return http::Client::create(std::move(options));
}

void pull_worker(PullState& state) {
  const std::size_t n = state.list.size();
  for (;;) {
    // Checked before an index is claimed, so a claimed entry is carried through to a stored
    // article or an error.
    if (stop_requested()) {
      state.cancelled = true;
      return;
    }
    // Hands each index to exactly one worker. The counter may run past n, once for each worker
    // that finds the list used up: 3 entries and 3 workers can leave it at 6.
    const std::size_t i = state.next.fetch_add(1);
    if (i >= n) return;
    const reading::ReadingArticle& entry = state.list[i];
    // done counts stored articles only, so a failed entry does not move it.
    if (state.progress) state.progress(SyncProgress{"pull", state.done.load(), n, label_of(entry)});
    const std::string shown = url::redact_userinfo(entry.url);

    auto response = state.client.send(server_request(
        "GET", fmt::format("{}/articles/{}", state.base, path_segment(entry.id)), state.token));
    if (!response) {
      append_error(state, fmt::format("下行 {}：{}", shown, response.error().message));
    } else if (response->status < 200 || response->status > 299) {
      append_error(state, fmt::format("下行 {}：{}", shown, status_words(response->status)));
    } else if (auto detail = reading::read_server_article(response->body); !detail) {
      append_error(state, fmt::format("下行 {}：{}", shown, detail.error().display()));
    } else if (auto saved = state.store.save_pulled(*detail, state.base); !saved) {
      append_error(state, fmt::format("入库 {}：{}", shown, saved.error().display()));
    } else {
      state.pulled.fetch_add(1);
      state.done.fetch_add(1);
    }
  }
}

std::expected<SyncReport, std::string> run_with_progress(const reading::ReadingStore& store, std::string_view base_in,
                                                         std::string_view token_in, const ProgressSink& progress) {
  // A caller that finds a run under way, or the process ending, is not queued and gets no error,
  // only a report with skipped set. The lock is released on every return path.
  std::unique_lock lock(SYNC_LOCK, std::try_to_lock);
  if (!lock.owns_lock() || g_shutting_down.load()) return SyncReport{0, 0, true, false, {}};
  // Cleared only under the lock, so a refused caller cannot wipe out a cancel meant for the
  // running one.
  CANCEL.store(false, std::memory_order_release);
  const std::string base = trim_base(base_in);
  // base and token are owned strings because PullState keeps references to them; they must outlive
  // the workers.
  const std::string token(token_in);
  auto emit = [&](SyncProgress p) {
    if (progress) progress(p);
  };

  auto client = sync_client();
  if (!client) return std::unexpected(client.error().message);
  emit({"reconcile", 0, 0, std::string(kReconcileLabel)});

  // The server's list, indexed by address (a later entry wins).
  const std::string list_url = fmt::format("{}/articles", base);
  auto listed = client->send(server_request("GET", list_url, token));
  if (!listed) return std::unexpected(fmt::format("连接服务器失败：{}", listed.error().message));
  if (listed->status >= 400) {
    return std::unexpected(fmt::format("服务器拒绝访问（检查 token）：{}", status_error(listed->status, list_url)));
  }
  auto server = reading::read_server_list(listed->body);
  if (!server) return std::unexpected(server.error().display());
  std::unordered_map<std::string_view, std::size_t> server_by_url;
  // Keys are views into the strings of server, so that vector must not change while the map is in
  // use. Assigning through [] leaves a repeated address at its last index.
  for (std::size_t i = 0; i < server->size(); ++i) server_by_url[(*server)[i].url] = i;

  auto local = store.list();
  if (!local) return std::unexpected(local.error().display());
  std::unordered_map<std::string_view, const reading::ReadingArticle*> local_by_url;
  for (const reading::ReadingArticle& a : *local) local_by_url.emplace(a.url, &a);

  SyncReport report;

  // Push, on this thread, newest first.
  std::vector<reading::ReadingArticle> to_push;
  for (const reading::ReadingArticle& a : *local) {
    if (!server_by_url.contains(a.url)) to_push.push_back(a);
  }
  newest_first(to_push);
  bool push_cancelled = false;
  for (std::size_t i = 0; i < to_push.size(); ++i) {
    const reading::ReadingArticle& a = to_push[i];
    if (stop_requested()) {
      push_cancelled = true;
      break;
    }
    const std::string shown = url::redact_userinfo(a.url);
    emit({"push", i, to_push.size(), shown});
    // The context to send comes from here. A failure costs only this article, and the loop goes
    // on.
    auto detail = store.get(a.id);
    if (!detail) {
      report.errors.push_back(fmt::format("读取本地 {}：{}", shown, detail.error().display()));
      continue;
    }
    json::Value body = json::Value::object();
    body.push_member("url", json::Value::string(a.url));
    body.push_member("context", context_json(detail->context));
    http::Request post = server_request("POST", fmt::format("{}/links", base), token);
    post.headers.push_back({"Content-Type", "application/json"});
    post.body = json::write(body);
    // Only the status is used below, so the answer's body is declined whatever the status.
    post.want_body = [](int) { return false; };
    auto sent = client->send(post);
    if (!sent) {
      report.errors.push_back(fmt::format("上行 {}：{}", shown, sent.error().message));
    } else if (sent->status < 200 || sent->status > 299) {
      report.errors.push_back(fmt::format("上行 {}：{}", shown, status_words(sent->status)));
    } else {
      ++report.pushed;
    }
  }

  // Pull: missing locally, or parsed on the server while the local copy is empty.
  std::vector<reading::ReadingArticle> to_pull;
  for (std::size_t i = 0; i < server->size(); ++i) {
    const reading::ReadingArticle& s = (*server)[i];
    // Only the index that won in server_by_url goes on: if entries 0 and 3 share an address, 0 is
    // passed over and the article is pulled once.
    if (server_by_url.at(s.url) != i) continue;
    auto mine = local_by_url.find(s.url);
    // A local word_count of 0 marks an empty copy. It is fetched again only when the server's
    // count is not 0; otherwise each run would pull the same empty article anew.
    if (mine == local_by_url.end() || (mine->second->word_count == 0 && s.word_count != 0)) to_pull.push_back(s);
  }
  newest_first(to_pull);
  PullState pull{to_pull, *client, base, token, store, progress};
  {
    // The inner scope ends the workers: destroying a jthread joins it, so after the closing brace
    // the errors can be moved out with no other thread writing.
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(to_pull.size(), kPullWorkers);
    workers.reserve(count);
    for (std::size_t w = 0; w < count; ++w) workers.emplace_back([&pull] { pull_worker(pull); });
  }

  report.pulled = pull.pulled.load();
  report.cancelled = push_cancelled || pull.cancelled.load();
  report.errors.insert(report.errors.end(), std::make_move_iterator(pull.errors.begin()),
                       std::make_move_iterator(pull.errors.end()));
  if (!report.cancelled) emit({"done", to_pull.size(), to_pull.size(), ""});
  if (report.errors.size() > kMaxReportedErrors) {
    // Eight errors become the first five plus the marker, six in all; exactly five stay as they
    // are. Push errors were added first, so pull errors are cut before them.
    report.errors.resize(kMaxReportedErrors);
    report.errors.emplace_back(kErrorsOmitted);
  }
  return report;
}

bool shut_down(std::chrono::milliseconds wait) {
  // Set before the lock is tried: a run that takes the lock afterwards sees the flag and returns a
  // skipped report. It stays set when the wait runs out, so later runs are refused then too.
  g_shutting_down.store(true);
  CANCEL.store(true, std::memory_order_release);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Taken and kept: no run starts after this.
    if (SYNC_LOCK.try_lock()) return true;
    // Checked after the attempt, so a wait of zero still tries the lock once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vorn::sync
