// A blocking HTTP client over libcurl with the system trust store.
//
// - One time-out covers the whole request: every redirect hop, the head and
//   the body.
// - Redirects are followed by our own loop, never by libcurl: before each hop
//   the client's policy sees the addresses requested so far and the next one
//   and says follow or stop. A stopped redirect is not an error; the 3xx
//   response is the final one. On a hop to another origin the Authorization,
//   Cookie and X-Orlix-* headers are dropped.
// - Bodies are streamed into memory with a byte cap checked while reading.
// - Failures come in classes (time-out; connection, which takes in name
//   resolution and TLS set-up; a body over the cap; other) with the client's
//   own text.
// - The address guard: unless the client is built without it, every
//   connection (every hop) to a peer address that is loopback, private,
//   link-local, shared (100.64/10), benchmarking (198.18/15), reserved
//   (240/4), unspecified, multicast, broadcast, or an IPv4-mapped,
//   -compatible, NAT64 (64:ff9b::/96) or 6to4 (2002::/16) form of these is
//   refused when the socket is opened, whatever name led there. The proxy
//   taken from the environment (http_proxy, https_proxy, ALL_PROXY) is exempt
//   by its own address and port. Since the socket then only ever meets the
//   proxy, a hop bound for a proxy is first checked itself: an address
//   written as its host, a localhost name, or a name the local resolver
//   gives any refused address (waited for at most 3 s, remembered for the
//   client's life) is refused; a name that does not resolve locally goes to
//   the proxy, whose network decides.
// - Each client has its own connection cache, shared by its requests (a
//   client may be used from several threads at once).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.hpp"

namespace vorn::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The first header of that name (ASCII case ignored), or nothing.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Error {
  enum class Kind : std::uint8_t {
    Build,         // the client could not be set up
    Timeout,       // the whole-request time-out expired
    Connect,       // name resolution, refused or guarded connection, TLS set-up
    BodyTooLarge,  // the body went over the request's cap
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;
};

struct Response {
  int status = 0;
  std::string url;  // the final address, in the URL parser's form
  Headers headers;  // of the final response
  std::string body;
  // Every address requested, the first included.
  std::vector<std::string> chain;
};

enum class RedirectAction : std::uint8_t { Follow, Stop };

struct RedirectAttempt {
  const std::vector<std::string>& previous;  // the addresses requested so far, the first included
  const url::Url& next;
  int status;
};
using RedirectPolicy = std::function<RedirectAction(const RedirectAttempt&)>;

struct ClientOptions {
  std::chrono::milliseconds timeout{30'000};
  // Sent with every request unless the request has a header of the same name.
  Headers default_headers;
  // No policy: redirects are never followed.
  RedirectPolicy redirect_policy;
  // False only for services the user chose (their own sync server, the account
  // service), which may well live on their own network.
  bool guard_addresses = true;
  // With guard_addresses false: a hop whose origin is not the first address's
  // (a redirect away from the chosen service) is guarded all the same.
  bool guard_other_origins = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
  // Asked once, with the status of the response whose body is about to be
  // read; false: the body is not read (the response comes back without it).
  std::function<bool(int status)> want_body;
  // Asked about once a second (and as data moves) while the request runs;
  // true ends it at once with a failure of kind Other ("request stopped").
  std::function<bool()> abort;
};

// How a stream waits. The waits are checked between reads, so `stop` is asked
// at least every `poll_interval`.
struct StreamOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // From the start of the request to the end of the response head.
  std::chrono::milliseconds head_timeout{30'000};
  // The longest wait for more body bytes.
  std::chrono::milliseconds idle_timeout{30'000};
  // The longest line (without its "\n"); a longer one ends the stream.
  std::size_t max_line = std::size_t{1} << 20;
  std::chrono::milliseconds poll_interval{250};
};

class Stream;

class Client {
 public:
  static std::expected<Client, Error> create(ClientOptions options);

  std::expected<Response, Error> send(const Request& request) const;
  std::expected<Response, Error> get(std::string_view url, Headers headers = {}) const;

  // Opens a long-lived response whose body is read line by line as it
  // arrives (below). Redirects are not followed: a 3xx is the response. The
  // client's own time-out does not apply; the stream's options do. `stop` is
  // asked while waiting for the head: true ends the attempt ("request stopped").
  std::expected<Stream, Error> stream(const Request& request, const StreamOptions& options = {},
                                      const std::function<bool()>& stop = {}) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A response body read line by line with libcurl's multi interface: nothing
// is read while the owner does other work (the bytes wait in the
// connection), and no caller code runs inside a libcurl callback.
//
//   auto stream = client.stream(request, options, stop);
//   std::string line;
//   while (auto got = stream->next_line(line, stop)) {
//     if (*got != Stream::Read::Line) break;   // End or Stopped
//     ...
//   }                                         // an error: time-out, line too long, read failure
class Stream {
 public:
  enum class Read : std::uint8_t { Line, End, Stopped };

  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();  // closes the connection

  int status() const noexcept;
  const Headers& headers() const noexcept;

  // The next line, without its "\n" and a "\r" before that. End: the body
  // ended (an unfinished last line is dropped). Stopped: `stop` said true
  // while waiting. Fails when no byte arrived for the idle time-out, a line
  // is longer than the options allow (kind BodyTooLarge), or the transfer
  // broke off.
  std::expected<Read, Error> next_line(std::string& line, const std::function<bool()>& stop = {});

  struct State;

 private:
  friend class Client;
  explicit Stream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The standard reason phrase ("Not Found"), or "" for an unknown status.
std::string_view reason_phrase(int status);
// "404 Not Found"; just the number when the status has no phrase.
std::string status_text(int status);

// The connect-time guard's test on one peer address.
bool is_blocked_address(const sockaddr* address);

// Test-only network settings, for tests and the test transport (the
// application never sets them): names resolved to given addresses, in
// libcurl's "host:port:address" form, and an allowance that lets the guard
// pass loopback peers.
struct TestNetwork {
  std::vector<std::string> resolve;
  bool allow_loopback = false;
  // The guard's own look-up of a name bound for a proxy finds only the names
  // above: any other name does not resolve (the system resolver is not asked).
  bool mapped_names_only = false;
};
void set_test_network(TestNetwork network);
TestNetwork test_network();

}  // namespace vorn::http
