/*
 * Runs a loopback HTTP server whose single catch-all GET handler looks up each path in a map that
 * tests fill through on(), page() and redirect(). Each request it handles is logged before the
 * lookup, so those answered with 404 are logged too. The Reply a route returns is then turned into
 * a fixed or generated response. One mutex guards the map and the log, which server workers and
 * test threads share.
 */
#include "tests/support/web_server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorn::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

bool SeenRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

struct WebServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, std::function<Reply(const SeenRequest&)>> routes;
  std::vector<SeenRequest> seen;
};

WebServer::WebServer() : impl_(std::make_unique<Impl>()) {
  impl_->server.set_keep_alive_max_count(100);
  // Routes are looked up per request rather than registered with the library, so a test can add or
  // replace them while the server runs.
  impl_->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen;
    seen.method = req.method;
    // The target keeps the query while the lookup below uses the bare path: "/a?x=1" is logged in
    // full but served by route "/a".
    seen.path = req.target;
    for (const auto& [n, v] : req.headers) seen.headers.emplace_back(n, v);
    seen.body = req.body;
    // Copied under the lock and called after it is released, so a handler may itself call on() or
    // requests(), and a slow one does not block others.
    std::function<Reply(const SeenRequest&)> handler;
    {
      std::lock_guard lock(impl_->mutex);
      impl_->seen.push_back(seen);
      auto it = impl_->routes.find(req.path);
      if (it != impl_->routes.end()) handler = it->second;
    }
    if (!handler) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    Reply reply = handler(seen);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    std::string content_type;
    for (const auto& [n, v] : reply.headers) {
      // Held back from the other headers because it is set together with the body below; adding it
      // here as well would send it twice.
      if (iequals(n, "Content-Type")) {
        content_type = v;
      } else {
        res.set_header(n, v);
      }
    }
    // A generated size takes priority over body. The library asks again with a new offset until
    // total bytes are sent: 100000 goes out as 65536, then 34464.
    if (reply.generated_size > 0) {
      const std::size_t total = reply.generated_size;
      res.set_content_provider(total, content_type.empty() ? "application/octet-stream" : content_type,
                               [chunk_delay = reply.chunk_delay](std::size_t offset, std::size_t length,
                                                                 httplib::DataSink& sink) {
                                 static const std::string chunk(1 << 16, 'x');
                                 // Offset 0 is the first chunk, which goes out without this wait.
                                 if (offset > 0 && chunk_delay.count() > 0) std::this_thread::sleep_for(chunk_delay);
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
    } else {
      res.body = std::move(reply.body);
      if (!content_type.empty()) res.set_header("Content-Type", content_type);
    }
  });
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Joins before impl_ is destroyed, since the handler uses it; a reply still in its delay holds
// this up.
WebServer::~WebServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string WebServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string WebServer::url_at(std::string_view host, std::string_view path) const {
  return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::string WebServer::resolve_entry(std::string_view host) const {
  return std::string(host) + ":" + std::to_string(port_) + ":127.0.0.1";
}

// A second call for the same path replaces the earlier handler.
void WebServer::on(std::string path, std::function<Reply(const SeenRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = std::move(handler);
}

// The handler keeps its own copy of the body and copies it into each reply, so the page can be
// fetched repeatedly. An empty content_type adds no header.
void WebServer::page(std::string path, std::string body, std::string content_type) {
  on(std::move(path), [body = std::move(body), content_type = std::move(content_type)](const SeenRequest&) {
    Reply r;
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
    r.body = body;
    return r;
  });
}

void WebServer::redirect(std::string path, std::string location, int status) {
  on(std::move(path), [location = std::move(location), status](const SeenRequest&) {
    Reply r;
    r.status = status;
    // Sent as given, so a relative location works as well as a full address.
    r.headers.emplace_back("Location", location);
    return r;
  });
}

std::vector<SeenRequest> WebServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back. The socket never
  // listens.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace vorn::testing
