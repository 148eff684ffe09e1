/*
 * Runs an HTTP server on its own thread and answers from in-memory state that a test changes
 * through the public methods. Requests to the article, link, image and stream routes first pass
 * one shared admission step, which logs them, applies a matching fault and checks the token where
 * one is needed. Test threads and server workers meet at one mutex in Impl, and a condition
 * variable wakes stream workers when lines are queued or streams must end. A link that is posted
 * joins the same list the article routes read.
 */
#include "tests/support/sync_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/json.hpp"

namespace vorn::testing {

namespace {

// A status ends the request early, with body as its text. A body without a status is handed to the
// route as an override.
struct Fault {
  std::optional<int> status;
  std::chrono::milliseconds delay{0};
  std::optional<std::string> body;
};

// One open stream connection: lines waiting to go out.
struct Connection {
  std::deque<std::string> lines;
  bool closing = false;
};

}  // namespace

// The mutex guards the data members declared after it and the contents of each Connection; server
// and thread are used without it.
struct SyncServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<reading::ReadingArticleDetail> articles;
  std::map<std::string, std::string> images;  // "{id}/{file}" -> bytes
  std::map<std::string, Fault> faults;       // route prefix -> fault
  std::vector<std::shared_ptr<Connection>> streams;
  std::size_t stream_total = 0;
  std::vector<Pushed> pushed;
  std::vector<Seen> seen;
  std::size_t next_pushed = 1;

  // The fault of the longest route that prefixes `path`.
  std::optional<Fault> fault_for(const std::string& path) const {
    std::optional<Fault> found;
    std::size_t best = 0;
    for (const auto& [route, fault] : faults) {
      // With "/articles" and "/articles/" both set, "/articles/s0" matches both and takes the
      // longer. That fault is used whole: a delay on the shorter route is not added. The >= lets
      // an empty route match as a fallback.
      if (path.starts_with(route) && route.size() >= best) {
        best = route.size();
        found = fault;
      }
    }
    return found;
  }
};

SyncServer::SyncServer(std::string token) : impl_(std::make_unique<Impl>()), token_(std::move(token)) {
  Impl& s = *impl_;
  // An open stream holds its worker until it ends, so the pool must be larger than the number of
  // streams a test keeps open. The server takes ownership of the pool.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(32); };

  // Records the request, applies its fault and the token check. True: the
  // route answers normally (`body_override` may replace its body).
  auto admit = [this](const httplib::Request& req, httplib::Response& res, bool needs_token,
                      std::optional<std::string>& body_override) {
    std::optional<Fault> fault;
    {
      // Logged before the token check and the fault, so refused requests also appear in
      // requests(). The fault is copied out so that the sleep runs without the lock.
      std::lock_guard lock(impl_->mutex);
      impl_->seen.push_back({req.method, req.path, req.get_header_value("Authorization")});
      fault = impl_->fault_for(req.path);
    }
    if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
    // A wrong token gets 401 even where a status fault is set, but only after the delay.
    if (needs_token && req.get_header_value("Authorization") != "Bearer " + token_) {
      res.status = 401;
      res.set_content("unauthorized", "text/plain");
      return false;
    }
    if (fault && fault->status) {
      res.status = *fault->status;
      res.set_content(fault->body.value_or(""), "text/plain");
      return false;
    }
    if (fault) body_override = fault->body;
    return true;
  };

  s.server.Get("/articles", [this, admit](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> body;
    if (!admit(req, res, true, body)) return;
    if (!body) {
      std::string out = R"({"articles":[)";
      std::lock_guard lock(impl_->mutex);
      for (std::size_t i = 0; i < impl_->articles.size(); ++i) {
        if (i > 0) out += ',';
        // The cast selects the base type's serialize(out), which appends the summary rather than
        // the full article.
        static_cast<const reading::ReadingArticle&>(impl_->articles[i]).serialize(out);
      }
      out += "]}";
      body = std::move(out);
    }
    res.set_content(*body, "application/json");
  });

  s.server.Get(R"(/articles/([^/]+))", [this, admit](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> body;
    if (!admit(req, res, true, body)) return;
    // With an override the id is not looked up, so even an unknown article gets that body instead
    // of 404.
    if (!body) {
      std::lock_guard lock(impl_->mutex);
      const std::string id = req.matches[1];
      auto it = std::find_if(impl_->articles.begin(), impl_->articles.end(),
                             [&](const reading::ReadingArticleDetail& a) { return a.id == id; });
      if (it == impl_->articles.end()) {
        res.status = 404;
        return;
      }
      body = it->serialize();
    }
    res.set_content(*body, "application/json");
  });

  s.server.Post("/links", [this, admit](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> body;
    if (!admit(req, res, true, body)) return;
    auto doc = json::parse(req.body);
    const json::Value* url = doc ? doc->find("url") : nullptr;
    const json::Value* context = doc ? doc->find("context") : nullptr;
    if (url == nullptr || !url->is_string() || context == nullptr || !context->is_object()) {
      res.status = 422;
      return;
    }
    // A 422 above leaves the state untouched. An override changes only the reply, so the link is
    // still recorded here.
    std::lock_guard lock(impl_->mutex);
    impl_->pushed.push_back({*url->as_string(), json::write(*context)});
    reading::ReadingArticleDetail a;
    // The counter moves on between id and time: the first link gets "p1" and, with next_pushed now
    // 2, added_at 5002; the second gets "p2" and 5003.
    a.id = "p" + std::to_string(impl_->next_pushed++);
    a.url = *url->as_string();
    a.added_at = 5000 + static_cast<std::int64_t>(impl_->next_pushed);
    a.parse_status = "pending";
    a.image_dir = "images/" + a.id;
    impl_->articles.push_back(std::move(a));
    res.status = 201;
    res.set_content(body.value_or(R"({"ok":true})"), "application/json");
  });

  s.server.Get(R"(/images/([^/]+)/([^/]+))", [this, admit](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> body;
    if (!admit(req, res, false, body)) return;
    std::lock_guard lock(impl_->mutex);
    // Same key form as add_image stores. The picture must exist even when a body override is set,
    // or the answer is 404.
    auto it = impl_->images.find(std::string(req.matches[1]) + "/" + std::string(req.matches[2]));
    if (it == impl_->images.end()) {
      res.status = 404;
      return;
    }
    res.set_content(body.value_or(it->second), "image/png");
  });

  s.server.Get("/stream", [this, admit](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> body;
    if (!admit(req, res, true, body)) return;
    // Shared by the streams list and both callbacks below, so it lives until the last of them lets
    // go.
    auto conn = std::make_shared<Connection>();
    {
      std::lock_guard lock(impl_->mutex);
      impl_->streams.push_back(conn);
      ++impl_->stream_total;
      // Sent exactly as given, without the "\n" that send_line adds.
      if (body) conn->lines.push_back(*body);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, conn](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(impl_->mutex);
          // The server calls this callback repeatedly until it signals done or returns false. The
          // timeout lets a quiet stream reach the comment line below.
          impl_->changed.wait_for(lock, std::chrono::milliseconds(150),
                                  [&] { return impl_->stopping || conn->closing || !conn->lines.empty(); });
          std::string out;
          while (!conn->lines.empty()) {
            out += conn->lines.front();
            conn->lines.pop_front();
          }
          // Read under the same lock as the drain, so lines queued before close_streams go out
          // ahead of the end.
          const bool end = impl_->stopping || conn->closing;
          // A write can block on a slow client; holding the lock would stall other routes and the
          // test's own calls.
          lock.unlock();
          // A comment line now and then shows when the client has gone.
          if (out.empty() && !end) out = ":\n";
          if (!out.empty() && !sink.write(out.data(), out.size())) return false;
          if (end) sink.done();
          return true;
        },
        [this, conn](bool) {
          // Runs once the response is over, finished or failed, and is what lowers open_streams().
          std::lock_guard lock(impl_->mutex);
          std::erase(impl_->streams, conn);
        });
  });

  // For tests outside the process: what was pushed, as JSON.
  s.server.Get("/_test/pushed", [this](const httplib::Request&, httplib::Response& res) {
    std::string out = "[";
    std::lock_guard lock(impl_->mutex);
    for (std::size_t i = 0; i < impl_->pushed.size(); ++i) {
      if (i > 0) out += ',';
      out += R"({"url":)";
      json::append_quoted(out, impl_->pushed[i].url);
      // The context is already JSON text and goes in as it is; only the url needs quoting.
      out += R"(,"context":)" + impl_->pushed[i].context + "}";
    }
    out += "]";
    res.set_content(out, "application/json");
  });

  // Binding first makes port_ known before the thread starts. The wait below lets a test connect
  // at once and ensures the destructor's stop() meets a running server.
  port_ = s.server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  s.thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Wakes the stream workers with stopping set, so they end without waiting out their timeout. The
// join must precede member destruction, because the routes use impl_ and token_.
SyncServer::~SyncServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string SyncServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string SyncServer::base_at(std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(port_);
}

std::string SyncServer::resolve_entry(std::string_view host) const {
  return std::string(host) + ":" + std::to_string(port_) + ":127.0.0.1";
}

void SyncServer::add_article(reading::ReadingArticleDetail article) {
  std::lock_guard lock(impl_->mutex);
  impl_->articles.push_back(std::move(article));
}

void SyncServer::add_image(std::string_view article_id, std::string_view file, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->images[std::string(article_id) + "/" + std::string(file)] = std::move(bytes);
}

// Numbering restarts at "s0" on each call, so a second call repeats ids, and /articles/{id} then
// returns the first match.
void SyncServer::add_generated(std::size_t count, std::uint32_t words) {
  std::lock_guard lock(impl_->mutex);
  impl_->articles.reserve(impl_->articles.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    impl_->articles.push_back(server_article("s" + std::to_string(i), "https://example.com/s/" + std::to_string(i),
                                             "Article " + std::to_string(i), words,
                                             1000 + static_cast<std::int64_t>(i)));
  }
}

// Creates the fault if needed and keeps its other fields, so a status and a delay set on the same
// route both apply.
void SyncServer::set_status(std::string route, int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[std::move(route)].status = status;
}
void SyncServer::set_delay(std::string route, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[std::move(route)].delay = delay;
}
void SyncServer::set_body(std::string route, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[std::move(route)].body = std::move(body);
}
void SyncServer::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

// Reaches only streams open at this moment; a client that connects later does not get earlier
// lines.
void SyncServer::send_line(std::string_view line) {
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& conn : impl_->streams) conn->lines.push_back(std::string(line) + "\n");
  }
  impl_->changed.notify_all();
}

// Only marks the streams. Each worker ends its own soon after, so open_streams() may still be
// above zero on return.
void SyncServer::close_streams() {
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& conn : impl_->streams) conn->closing = true;
  }
  impl_->changed.notify_all();
}

std::size_t SyncServer::stream_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stream_total;
}
std::size_t SyncServer::open_streams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streams.size();
}

std::vector<SyncServer::Pushed> SyncServer::pushed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pushed;
}
std::vector<SyncServer::Seen> SyncServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}
// Refused requests count too, and "/articles" also counts "/articles/s0".
std::size_t SyncServer::count(std::string_view prefix) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->seen.begin(), impl_->seen.end(), [&](const Seen& s) { return s.path.starts_with(prefix); }));
}

reading::ReadingArticleDetail server_article(std::string id, std::string url, std::string title, std::uint32_t words,
                                             std::int64_t added_at, std::optional<std::string> picture) {
  reading::ReadingArticleDetail a;
  // Must come before id is moved from on the next line.
  a.image_dir = "images/" + id;
  a.id = std::move(id);
  a.url = std::move(url);
  a.title = std::move(title);
  a.site_name = "example.com";
  a.excerpt = "excerpt";
  a.word_count = words;
  a.reading_minutes = words == 0 ? 0 : 1;
  a.added_at = added_at;
  // The number is only text: 10 words gives "<p>word 10</p>", and 0 gives no paragraph.
  a.content_html = words == 0 ? std::string() : "<p>" + std::string("word ") + std::to_string(words) + "</p>";
  if (picture) a.content_html += "<p><img src=\"images/" + *picture + "\"></p>";
  a.markdown = "word";
  return a;
}

}  // namespace vorn::testing
