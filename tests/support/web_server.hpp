// Loopback web sites for tests: a cpp-httplib server on 127.0.0.1 at a free
// port, serving the routes a test gives it (pages in given character sets,
// redirect chains, slow and huge bodies) and recording every request it
// receives. Also a port with nothing listening on it.
//
// Tests reach a server by a public-looking name mapped to 127.0.0.1
// (resolve_entry, for the HTTP layer's test network settings), so that code
// that refuses local names can still be driven against it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::testing {

struct SeenRequest {
  std::string method;
  std::string path;  // with the query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (ASCII case ignored), or "" .
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Send this many body bytes of 'x' in chunks instead of `body` (huge bodies
  // without holding them twice).
  std::size_t generated_size = 0;
  // With generated_size: wait this long before every chunk after the first
  // (a body that stalls part way).
  std::chrono::milliseconds chunk_delay{0};
};

class WebServer {
 public:
  WebServer();
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:{port}{path}".
  std::string url(std::string_view path) const;
  // "http://{host}:{port}{path}", for a name mapped with resolve_entry.
  std::string url_at(std::string_view host, std::string_view path) const;
  // libcurl's "host:port:127.0.0.1" mapping of a name to this server.
  std::string resolve_entry(std::string_view host) const;

  // GET routes (exact path, query ignored).
  void on(std::string path, std::function<Reply(const SeenRequest&)> handler);
  void page(std::string path, std::string body, std::string content_type = "text/html; charset=utf-8");
  void redirect(std::string path, std::string location, int status = 302);

  std::vector<SeenRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A loopback port on which nothing listens (bound, then closed).
int closed_port();

}  // namespace vorn::testing
