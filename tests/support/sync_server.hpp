// A reading sync server for tests: a cpp-httplib server on 127.0.0.1 that
// answers the routes the reading sync uses, from articles the test gives it.
//
//   GET  /articles                the list {"articles":[summaries]}
//   GET  /articles/{id}           one article in full
//   POST /links                   {url, context}: recorded, and listed from then on
//                                 as an unparsed article of that address
//   GET  /images/{id}/{file}      picture bytes
//   GET  /stream                  a long-lived text/event-stream; lines go out
//                                 when the test sends them
//   GET  /_test/pushed            what /links received: [{url, context}]
//
// Every route but /images wants "Authorization: Bearer {token}" and answers
// 401 Unauthorized otherwise. A test can make a route slow, give it another
// status, or replace a body with malformed text.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/reading/records.hpp"

namespace vorn::testing {

class SyncServer {
 public:
  struct Pushed {
    std::string url;
    std::string context;  // the JSON text as received
  };
  struct Seen {
    std::string method;
    std::string path;
    std::string authorization;
  };

  explicit SyncServer(std::string token = "sync-token");
  ~SyncServer();
  SyncServer(const SyncServer&) = delete;
  SyncServer& operator=(const SyncServer&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:{port}".
  std::string base() const;
  // "http://{host}:{port}", for a name mapped to 127.0.0.1.
  std::string base_at(std::string_view host) const;
  const std::string& token() const noexcept { return token_; }
  // libcurl's "host:port:127.0.0.1" mapping of a name to this server.
  std::string resolve_entry(std::string_view host) const;

  // Articles in list order; a later one with an address already held is
  // listed too (the list may repeat addresses).
  void add_article(reading::ReadingArticleDetail article);
  void add_image(std::string_view article_id, std::string_view file, std::string bytes);
  // Builds `count` articles "s{i}" at https://example.com/s/{i}, each with
  // `words` words, added_at = 1000 + i.
  void add_generated(std::size_t count, std::uint32_t words = 10);

  // Faults. `route` is a path prefix ("/articles/", "/links", "/stream", ...).
  void set_status(std::string route, int status);
  void set_delay(std::string route, std::chrono::milliseconds delay);
  void set_body(std::string route, std::string body);
  void clear_faults();

  // The stream: every open connection gets the line (a "\n" is appended).
  void send_line(std::string_view line);
  // Ends every open stream connection.
  void close_streams();
  // Stream connections accepted so far, and open now.
  std::size_t stream_connections() const;
  std::size_t open_streams() const;

  std::vector<Pushed> pushed() const;
  std::vector<Seen> requests() const;
  // Requests whose path starts with `prefix`.
  std::size_t count(std::string_view prefix) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string token_;
  int port_ = 0;
};

// A detail as the server holds it: title, HTML with one picture reference
// "images/{picture}" when `picture` is given, word count from `words`.
reading::ReadingArticleDetail server_article(std::string id, std::string url, std::string title,
                                             std::uint32_t words = 10, std::int64_t added_at = 1000,
                                             std::optional<std::string> picture = std::nullopt);

}  // namespace vorn::testing
