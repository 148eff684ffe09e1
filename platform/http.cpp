/*
 * Sends HTTP and HTTPS requests through libcurl, either whole with redirects followed one hop at a
 * time, or as a stream read line by line. Client::create must come first, because it initialises
 * libcurl and builds the Impl whose share keeps connections, DNS answers and TLS sessions between
 * requests. For each hop, EasySetup configures a fresh easy handle and the libcurl callbacks
 * record headers, body and refusals in a Hop, from which the result or error is made. The address
 * guard works in two places: open_socket judges the peer about to be connected to, and
 * check_proxied judges the target when a proxy would hide it.
 */
#include "platform/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace vorn::http {

namespace {

// Compares ASCII letters without regard to case and independently of the locale, which is what
// header names and host names need. Bytes outside A-Z are compared as they are.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return l(x) == l(y);
         });
}

// A function-local static is built on first use, so the mutex and the value below are ready even
// for code that runs during static initialisation.
std::mutex& test_network_mutex() {
  static std::mutex m;
  return m;
}
TestNetwork& test_network_value() {
  static TestNetwork value;
  return value;
}

// Takes the address in host byte order, so callers convert with ntohl first.
bool blocked_v4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) ||    // 0.0.0.0/8, "this network" and unspecified
         in(0x0A000000, 8) ||    // 10/8
         in(0x7F000000, 8) ||    // loopback
         in(0xA9FE0000, 16) ||   // link-local
         in(0xAC100000, 12) ||   // 172.16/12
         in(0xC0A80000, 16) ||   // 192.168/16
         in(0x64400000, 10) ||   // shared address space
         in(0xC6120000, 15) ||   // 198.18/15, benchmarking
         in(0xE0000000, 4) ||    // multicast
         in(0xF0000000, 4);      // 240/4, reserved, and the broadcast address
}

bool loopback_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ||
           (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127);
  }
  return false;
}

// The same address and port.
bool same_endpoint(const sockaddr* a, const sockaddr* b) {
  // Ports and addresses stay in network byte order on both sides, so they can be compared without
  // conversion.
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
  }
  if (a->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0 && x->sin6_port == y->sin6_port;
  }
  return false;
}

bool refused_peer(const sockaddr* address, bool allow_loopback) {
  return is_blocked_address(address) && !(allow_loopback && loopback_address(address));
}

// An IPv4 or IPv6 address written as text (IPv6 with or without brackets).
std::optional<sockaddr_storage> numeric_address(std::string_view text) {
  // URL hosts carry IPv6 addresses in brackets, which inet_pton does not accept.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string copy(text);
  // The port is left at zero, so the result suits address checks such as refused_peer but not
  // same_endpoint, which compares ports as well.
  sockaddr_storage s{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
  // inet_pton takes only the full dotted form, so a short form such as "127.1" is not read as an
  // address here.
  if (inet_pton(AF_INET, copy.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return s;
  }
  if (inet_pton(AF_INET6, copy.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return s;
  }
  return std::nullopt;
}

// The proxy libcurl will take from the environment for a scheme, if any.
std::optional<std::string> environment_proxy(std::string_view scheme) {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as unset, so the search goes on to the next name.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  std::optional<std::string> found;
  if (scheme == "https") found = get("https_proxy") ? get("https_proxy") : get("HTTPS_PROXY");
  // Only the lower-case name is read for http, as libcurl does: in a CGI environment HTTP_PROXY
  // can be filled from a request's "Proxy" header.
  if (scheme == "http") found = get("http_proxy");
  if (!found) found = get("all_proxy") ? get("all_proxy") : get("ALL_PROXY");
  return found;
}

// The addresses and port of a proxy, resolved as libcurl will resolve them
// (without a port in its address libcurl uses 1080, 443 for an https proxy).
std::vector<sockaddr_storage> proxy_addresses(const std::string& proxy) {
  std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto parsed = url::parse(text);
  std::vector<sockaddr_storage> out;
  // An unreadable proxy address gives an empty list, as does a failed look-up below. Nothing is
  // exempted then, so a proxy on a private address is refused by the guard.
  if (!parsed || !parsed->has_host()) return out;
  std::string host = parsed->host();
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::uint16_t port = parsed->port() ? *parsed->port() : parsed->scheme() == "https" ? 443 : 1080;
  const std::string service = std::to_string(port);
  addrinfo hints{};
  // Without a socket type, getaddrinfo would return the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage s{};
    // The copy is bounded by the size of sockaddr_storage, and the zeroed rest keeps unused bytes
    // defined.
    std::memcpy(&s, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof s));
    out.push_back(s);
  }
  freeaddrinfo(list);
  return out;
}

// Owns a curl_slist. libcurl stores the pointer to the list and not a copy, so the owner must
// outlive the transfer that uses it; copying is disabled because two owners would free the same
// list twice.
struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& s) {
    // curl_slist_append returns null on failure and leaves the old list intact, so the old head is
    // kept and can still be freed.
    if (curl_slist* next = curl_slist_append(list, s.c_str())) list = next;
  }
};

struct EasyCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop collects while libcurl runs.
struct Hop {
  // Guard.
  bool guard = true;
  bool allow_loopback = false;
  // Endpoints the guard lets through although their address is blocked; EasySetup fills it with
  // the proxy's addresses.
  std::vector<sockaddr_storage> exempt;
  // Set by open_socket so that EasySetup::failure can tell a refusal by the guard from an ordinary
  // connection failure, which libcurl reports with the same code.
  bool refused = false;
  // Head.
  Headers headers;
  // Body.
  CURL* easy = nullptr;
  std::string body;
  std::size_t max_body = 0;
  // Points into the caller's Request and is not owned; null, or an empty function, means the body
  // is wanted.
  const std::function<bool(int)>* want_body = nullptr;
  // Ensures that want_body is asked once for a response and not for each chunk.
  bool asked = false;
  bool skip_body = false;
  bool too_large = false;
  // Abort.
  const std::function<bool()>* abort = nullptr;
  bool aborted = false;
};

// libcurl calls this regularly during a transfer, also while no data flows. A non-zero return ends
// the transfer, and the flag lets failure() report it as stopped and not as a network error.
int on_progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(clientp);
  if (hop->abort != nullptr && *hop->abort && (*hop->abort)()) {
    hop->aborted = true;
    return 1;
  }
  return 0;
}

// libcurl calls this after resolving the name and just before connecting, so the address judged is
// the one that will be used and a name cannot resolve to something else between check and
// connection. For a proxied request the peer seen here is the proxy, which is why check_proxied
// exists.
curl_socket_t open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(clientp);
  const sockaddr* peer = &address->addr;
  if (hop->guard && refused_peer(peer, hop->allow_loopback)) {
    const bool exempt = std::any_of(hop->exempt.begin(), hop->exempt.end(), [peer](const sockaddr_storage& s) {
      return same_endpoint(reinterpret_cast<const sockaddr*>(&s), peer);
    });
    if (!exempt) {
      hop->refused = true;
      // libcurl treats this as a failed connection and may go on to another address of the same
      // name. `refused` stays set in that case, but it is read only when the whole transfer fails.
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called once for each complete header line. Returning anything other than the byte count would
// make libcurl abort the transfer, so lines that are not headers are skipped by returning the full
// count.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    hop->headers.clear();  // a new response head (after 1xx or a proxy's CONNECT answer)
    return size * n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto colon = line.find(':');
  // The blank line that ends the head has no colon and leaves here.
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  hop->headers.push_back({std::string(name), std::string(value)});
  return size * n;
}

// Appends body bytes up to max_body. want_body is consulted on the first chunk, when the status is
// already known; a response without body bytes never asks it.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  const std::size_t bytes = size * n;
  if (!hop->asked) {
    hop->asked = true;
    if (hop->want_body != nullptr && *hop->want_body) {
      long status = 0;
      curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
      hop->skip_body = !(*hop->want_body)(static_cast<int>(status));
    }
  }
  // Stops the download instead of reading and discarding the rest. perform recognises skip_body
  // and turns the resulting write error back into a success.
  if (hop->skip_body) return CURL_WRITEFUNC_ERROR;
  // The body never exceeds max_body, so the subtraction cannot wrap, whereas adding `bytes` to the
  // size could overflow. With max_body 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3 is
  // too large.
  if (bytes > hop->max_body - hop->body.size()) {
    hop->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  hop->body.append(data, bytes);
  return bytes;
}

// Groups name resolution, connection and TLS failures as Connect. Other codes not listed, such as
// a connection lost while reading the body, become Other.
Error::Kind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Error::Kind::Connect;
    default:
      return Error::Kind::Other;
  }
}

Error refused_error(std::string_view address) {
  return Error{Error::Kind::Connect,
               fmt::format("error sending request for url ({}): connection to a local or private network address refused",
                           url::redact_userinfo(address))};
}

// The addresses a test network's "host:port:address[,address]" entries give
// a name and port; nothing when no entry names them.
std::optional<std::vector<sockaddr_storage>> mapped_addresses(const std::vector<std::string>& entries,
                                                              std::string_view name, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  for (const std::string& entry : entries) {
    std::string_view rest = entry;
    // libcurl's resolve syntax allows a leading "+", which asks for the entry to expire like a
    // normal DNS answer; it is not part of the host name.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    const auto host_end = rest.find(':');
    if (host_end == std::string_view::npos) continue;
    const auto port_end = rest.find(':', host_end + 1);
    if (port_end == std::string_view::npos) continue;
    if (!iequals(rest.substr(0, host_end), name) || rest.substr(host_end + 1, port_end - host_end - 1) != port_text) {
      continue;
    }
    std::vector<sockaddr_storage> out;
    std::string_view list = rest.substr(port_end + 1);
    while (!list.empty()) {
      const auto comma = list.find(',');
      // Pieces that are not numeric addresses are skipped. With no comma left, substr with npos
      // takes the rest of the list.
      if (auto address = numeric_address(list.substr(0, comma))) out.push_back(*address);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    // The first matching entry decides. An empty list returned here still means the name is
    // mapped, unlike the nullopt below, which sends check_proxied on to the system resolver.
    return out;
  }
  return std::nullopt;
}

// How long the guard waits for the system resolver on a name bound for a
// proxy; a name that has not resolved by then is left to the proxy.
constexpr std::chrono::milliseconds kLookupWait{3'000};

// Keeps three outcomes apart: the thread could not start, no answer was obtained, or there are
// addresses. check_proxied refuses the first, leaves the second to the proxy and tests the third.
struct Lookup {
  bool failed = false;  // the look-up could not be started
  std::optional<std::vector<sockaddr_storage>> addresses;  // nothing: did not resolve in time
};

// The system resolver on its own thread, waited for at most `wait`; a
// look-up still running then finishes on its own and is dropped.
Lookup system_lookup(const std::string& name, std::chrono::milliseconds wait) {
  // Shared by the caller and the detached thread through a shared_ptr, so whichever finishes last
  // frees it. Locals captured by reference would dangle once the caller has timed out and
  // returned.
  struct Pending {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<std::vector<sockaddr_storage>> addresses;
  };
  auto pending = std::make_shared<Pending>();
  try {
    // getaddrinfo blocks and cannot be cancelled or given a time limit, hence the separate thread.
    // The name is captured by value for the same reason as the shared state.
    std::thread([pending, name] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      std::optional<std::vector<sockaddr_storage>> found;
      if (getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0) {
        found.emplace();
        for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
          sockaddr_storage s{};
          std::memcpy(&s, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof s));
          found->push_back(s);
        }
        freeaddrinfo(list);
      }
      // The lock is taken only after the look-up, so the waiting caller is not blocked by it and
      // can time out.
      std::lock_guard lock(pending->mutex);
      pending->addresses = std::move(found);
      pending->done = true;
      pending->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws system_error when no thread can be started.
    return Lookup{true, std::nullopt};
  }
  std::unique_lock lock(pending->mutex);
  // The predicate covers both a thread that finished before the wait began and a spurious wake-up.
  // A timeout returns a default Lookup, the same result as a name that did not resolve.
  if (!pending->finished.wait_for(lock, wait, [&] { return pending->done; })) return {};
  return Lookup{false, pending->addresses};
}

// What every request sets on its easy handle: the address, the method and
// body, the headers, the address guard, the test network's names, and the
// head collected into the hop. Holds the lists libcurl points into, so it
// must live as long as the transfer.
struct EasySetup {
  std::string address;
  std::string proxy;  // "" : none
  // libcurl writes its detailed error text into this buffer during the transfer, so the object
  // must not move; that is one reason copying is deleted.
  char errors[CURL_ERROR_SIZE] = {0};
  SList header_list;
  SList resolve;
  const Hop* hop;

  // `proxy`: the environment's proxy for the target's scheme, which the
  // caller has already checked the target against; libcurl is given exactly
  // this one (it still honours no_proxy).
  EasySetup(CURL* c, CURLSH* share, bool guard, const std::optional<std::string>& proxy_in, const std::string& method,
            const url::Url& target, const Headers& headers, const std::string& body, Hop& h)
      : address(target.serialize(true)), proxy(proxy_in.value_or("")), hop(&h) {
    // One snapshot serves the whole setup, so a concurrent set_test_network cannot mix two
    // configurations within a request.
    const TestNetwork test = test_network();
    h.guard = guard;
    h.allow_loopback = test.allow_loopback;
    // A proxy is often on a private network, so its own endpoints are exempted; otherwise the
    // guard would refuse the connection to the proxy itself.
    if (h.guard && proxy_in) h.exempt = proxy_addresses(*proxy_in);
    // libcurl reads "Name:" with nothing after it as an order to remove that header. To send a
    // header with an empty value it needs the form "Name;".
    for (const Header& x : headers) header_list.add(x.value.empty() ? x.name + ";" : x.name + ": " + x.value);
    // libcurl adds "Accept: */*" and "Expect: 100-continue" of its own; neither is ours.
    if (!find_header(headers, "Accept")) header_list.add("Accept:");
    header_list.add("Expect:");
    for (const std::string& r : test.resolve) resolve.add(r);

    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    // An empty string turns proxies off. Leaving the option unset would make libcurl read the
    // environment itself and perhaps use a proxy the target was not checked for.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Client::Impl::send follows redirects itself, so that each new target passes the guard, the
    // redirect policy and the header stripping. Letting libcurl follow them would bypass these
    // steps.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which is needed when requests run on several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.list);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &h);
    // Client::stream replaces this callback and its data pointer after the setup, since it also
    // has to notice the end of the head.
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &h);
    if (resolve.list != nullptr) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.list);
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // A plain custom "HEAD" would leave libcurl waiting for a body that never comes; NOBODY
      // makes it stop after the headers. Neither GET nor HEAD sends a body, even when one is
      // given.
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      // A POST takes this branch even with an empty body, so that it is sent as a POST of length
      // 0. A PUT with a body uses the POST machinery and then has its method name replaced below;
      // a DELETE without a body only has its name set.
      if (method == "POST" || !body.empty()) {
        // The explicit size lets a body containing zero bytes go out whole. POSTFIELDS stores the
        // pointer and does not copy the data.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      }
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }
  EasySetup(const EasySetup&) = delete;
  EasySetup& operator=(const EasySetup&) = delete;

  // The failure of a transfer that ended with `code`.
  Error failure(CURLcode code) const {
    // The guard's and the abort callback's flags are tested before the libcurl code, because
    // libcurl sees just a failed connection or a callback abort and its text would hide the real
    // reason.
    if (hop->refused) return refused_error(address);
    if (hop->aborted) {
      return Error{Error::Kind::Other,
                   fmt::format("error sending request for url ({}): request stopped", url::redact_userinfo(address))};
    }
    // The buffer names details such as the host or port when libcurl filled it; the generic text
    // for the code is the fallback.
    const std::string detail = errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(code));
    return Error{classify(code),
                 fmt::format("error sending request for url ({}): {}", url::redact_userinfo(address), detail)};
  }
};

// call_once makes concurrent first calls wait until the initialisation is complete.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The state behind a Client, held by shared_ptr. Its address is registered with libcurl as the
// lock callbacks' user data, so it must stay at one place for as long as the share exists.
struct Client::Impl {
  ClientOptions options;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own enumeration, so that work on
  // the DNS cache does not block work on connections.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    // Runs in the destructor body, while the mutexes still exist, because the clean-up calls the
    // lock functions.
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The access argument is ignored: readers take the mutex exclusively as well, which lets unlock,
  // which is not told the access kind, use the same call.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Impl*>(userptr)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Impl*>(userptr)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // The system resolver's answers for names bound for a proxy, kept for the
  // client's life (nothing: the name did not resolve).
  mutable std::mutex lookups_mutex;
  // The outer map tells whether a name was looked up; the inner optional tells whether that gave
  // addresses. std::less<> allows look-ups by string_view without a copy.
  mutable std::map<std::string, std::optional<std::vector<sockaddr_storage>>, std::less<>> lookups;

  std::expected<Response, Error> send(const Request& request) const;
  // One request without redirects; fills `hop`.
  std::expected<int, Error> perform(const std::string& method, const url::Url& target, bool guard,
                                    const std::optional<std::string>& proxy, const Headers& headers,
                                    const std::string& body, std::chrono::milliseconds remaining,
                                    const Request& request, Hop& hop) const;
  // The guard's test on a target that is about to be handed to a proxy,
  // where the connect-time guard sees only the proxy: a refused address
  // written as the host, a localhost name, or a name any of whose local
  // addresses is refused. A name that does not resolve here is left to the
  // proxy's network.
  std::optional<Error> check_proxied(const url::Url& target, std::chrono::milliseconds wait) const;
};

// Decides in order of certainty: literal addresses, localhost names, the test network's mapping,
// then the system resolver. An error means the request must not be handed to the proxy; nullopt
// lets it go on.
std::optional<Error> Client::Impl::check_proxied(const url::Url& target, std::chrono::milliseconds wait) const {
  const TestNetwork test = test_network();
  auto refused_among = [&](const std::vector<sockaddr_storage>& addresses) {
    return std::any_of(addresses.begin(), addresses.end(), [&](const sockaddr_storage& a) {
      return refused_peer(reinterpret_cast<const sockaddr*>(&a), test.allow_loopback);
    });
  };
  const std::string address = target.serialize(true);
  if (target.host_kind() == url::HostKind::Ipv4 || target.host_kind() == url::HostKind::Ipv6) {
    auto literal = numeric_address(target.host());
    // A host that the URL parser calls an address but that cannot be read here is refused, since
    // it cannot be tested.
    if (!literal || refused_among({*literal})) return refused_error(address);
    return std::nullopt;
  }
  if (target.host_kind() != url::HostKind::Domain) return refused_error(address);

  // Domains come lower-cased from the parser; a final dot names the same host.
  std::string name = target.host();
  if (name.ends_with('.')) name.pop_back();
  // Names under localhost are decided by name, without asking the resolver, so the outcome does
  // not depend on local DNS settings.
  if (name == "localhost" || name.ends_with(".localhost")) {
    if (test.allow_loopback) return std::nullopt;
    return refused_error(address);
  }
  const std::uint16_t port = target.port_or_default().value_or(0);
  // The name is tried as written first and then without its final dot, so an entry for either
  // "example.test." or "example.test" is found.
  auto mapped = mapped_addresses(test.resolve, target.host(), port);
  if (!mapped) mapped = mapped_addresses(test.resolve, name, port);
  if (mapped) return refused_among(*mapped) ? std::optional(refused_error(address)) : std::nullopt;
  // With mapped_names_only, an unmapped name goes to the proxy without asking the system resolver.
  if (test.mapped_names_only) return std::nullopt;

  std::optional<std::vector<sockaddr_storage>> found;
  bool known = false;
  {
    // The lock covers only the map access and is released before the look-up, so one slow name
    // does not hold up requests for others. Two threads may then resolve the same name; emplace
    // keeps the answer stored first.
    std::lock_guard lock(lookups_mutex);
    if (auto it = lookups.find(name); it != lookups.end()) {
      found = it->second;
      known = true;
    }
  }
  if (!known) {
    // The wait is limited by both the time left to the request and the fixed ceiling: with 800 ms
    // left it waits 800 ms, with 10 s left it waits 3 s.
    Lookup lookup = system_lookup(name, std::min(wait, kLookupWait));
    if (lookup.failed) return refused_error(address);
    found = std::move(lookup.addresses);
    std::lock_guard lock(lookups_mutex);
    lookups.emplace(name, found);
  }
  // One refused address is enough, even among public ones, because the proxy's choice between them
  // is not known here.
  if (found && refused_among(*found)) return refused_error(address);
  return std::nullopt;
}

// On an error return the last reference to `impl` goes away, and its destructor frees the share if
// there is one.
std::expected<Client, Error> Client::create(ClientOptions options) {
  global_init();
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected(Error{Error::Kind::Build, "could not set up the HTTP client"});
  // The lock functions and their user data are set before any data is shared, so the share is
  // ready for several threads from the start.
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // Each hop uses a new easy handle, so without this share a connection, a DNS answer or a TLS
  // session would be lost when the handle is freed.
  if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return std::unexpected(Error{Error::Kind::Build, "could not set up the HTTP client's connection cache"});
  }
  return Client(std::move(impl));
}

std::expected<Response, Error> Client::send(const Request& request) const { return impl_->send(request); }

std::expected<Response, Error> Client::get(std::string_view url, Headers headers) const {
  Request request;
  request.url = std::string(url);
  request.headers = std::move(headers);
  return send(request);
}

// ---- Streams ----------------------------------------------------------------

struct Stream::State {
  using Clock = std::chrono::steady_clock;

  // The client that opened the stream: its connection share (and the lock
  // functions the easy handle calls) must outlive the easy handle, so it is
  // released last, after the destructor removed and freed the handle.
  std::shared_ptr<const void> client;
  StreamOptions options;
  // Drives this one transfer step by step, which lets the caller's thread check its stop function
  // between steps; curl_easy_perform would block until the end.
  CURLM* multi = nullptr;
  std::unique_ptr<CURL, EasyCloser> easy;
  Hop hop;
  // Optional because it can be built only once the easy handle exists. libcurl holds pointers into
  // it and into `hop`; State lives on the heap, so these stay valid when the Stream is moved.
  std::optional<EasySetup> setup;
  int status = 0;
  bool head_done = false;
  bool finished = false;
  // Meaningful only once `finished` is set.
  CURLcode result = CURLE_OK;
  // Bytes received and not yet handed out; `scanned` of them hold no "\n".
  std::string buffer;
  std::size_t scanned = 0;
  // Length of the unfinished line at the end of the buffer.
  std::size_t open_line = 0;
  // Kept apart from `result` so that next_line can report the length limit and not libcurl's
  // generic write error.
  bool line_too_long = false;
  Clock::time_point last_bytes = Clock::now();

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // libcurl requires this order: detach the easy handle, free it, then free the multi handle.
    // The members it points into, such as `setup`, are destroyed after this body and so still
    // exist.
    if (multi != nullptr && easy) curl_multi_remove_handle(multi, easy.get());
    easy.reset();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Lets on_header store the line and then looks for the blank line that ends a head. An interim
  // response such as 103 also ends with one, so only a status of 200 or more marks the head as
  // done.
  static std::size_t on_head(char* data, std::size_t size, std::size_t n, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    const std::size_t bytes = on_header(data, size, n, &self->hop);
    const std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->status = static_cast<int>(code);
        self->head_done = true;
      }
    }
    return bytes;
  }

  // Tracks the length of the unfinished line across chunks. After "ab\ncd" the last break is at 2,
  // so open_line is 5 - 2 - 1 = 2; a following "ef" has no break and raises it to 4. Checking
  // before the append keeps an endless line out of the buffer. Lines that are completed within a
  // chunk are measured in next_line.
  static std::size_t on_data(char* data, std::size_t size, std::size_t n, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    const std::size_t bytes = size * n;
    const std::string_view chunk(data, bytes);
    const auto last_break = chunk.rfind('\n');
    self->open_line = last_break == std::string_view::npos ? self->open_line + bytes : bytes - last_break - 1;
    if (self->open_line > self->options.max_line) {
      self->line_too_long = true;
      return CURL_WRITEFUNC_ERROR;
    }
    self->buffer.append(chunk);
    self->last_bytes = Clock::now();
    return bytes;
  }

  // Lets libcurl move data, waiting at most `wait` for the socket.
  void pump(std::chrono::milliseconds wait) {
    // Performs once to use data that is already there, then waits and performs again, so a call
    // returns soon after data arrives.
    int running = 0;
    curl_multi_perform(multi, &running);
    if (running > 0) {
      // At least 1 ms is passed, since a poll of 0 would return at once and make the calling loop
      // spin.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(1, wait.count())), nullptr);
      curl_multi_perform(multi, &running);
    }
    if (running == 0 && !finished) {
      int left = 0;
      // libcurl gives each completion message once, so the result is stored here for later calls.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      finished = true;
    }
  }

  Error too_long() const {
    return Error{Error::Kind::BodyTooLarge,
                 fmt::format("a line of the response from {} is longer than {} bytes",
                             url::redact_userinfo(setup->address), options.max_line)};
  }
  Error timed_out(std::string_view what) const {
    return Error{Error::Kind::Timeout,
                 fmt::format("error reading the response from {}: {}", url::redact_userinfo(setup->address), what)};
  }
};

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
// The destructor and the moves are defined after State, because unique_ptr needs the complete type
// to delete it.
Stream::~Stream() = default;

// This and the other members dereference the state, so they must not be used on a Stream that has
// been moved from.
int Stream::status() const noexcept { return state_->status; }
const Headers& Stream::headers() const noexcept { return state_->hop.headers; }

std::expected<Stream, Error> Client::stream(const Request& request, const StreamOptions& options,
                                            const std::function<bool()>& stop) const {
  using State = Stream::State;
  using Clock = State::Clock;
  auto target = url::parse(request.url);
  if (!target) {
    return std::unexpected(
        Error{Error::Kind::Other,
              fmt::format("invalid URL ({}): {}", url::redact_userinfo(request.url), target.error().message)});
  }
  if (target->scheme() != "http" && target->scheme() != "https") {
    return std::unexpected(
        Error{Error::Kind::Other, fmt::format("URL scheme is not allowed: {}", url::redact_userinfo(request.url))});
  }
  Headers headers = request.headers;
  // Looks in the request's own headers and not in the growing list, so several defaults with the
  // same name are all sent unless the request overrides that name.
  for (const Header& h : impl_->options.default_headers) {
    if (!find_header(request.headers, h.name)) headers.push_back(h);
  }

  auto state = std::make_unique<State>();
  State& s = *state;
  s.client = impl_;
  s.options = options;
  s.easy.reset(curl_easy_init());
  s.multi = curl_multi_init();
  if (!s.easy || s.multi == nullptr) return std::unexpected(Error{Error::Kind::Build, "could not set up the HTTP request"});
  CURL* c = s.easy.get();
  s.hop.easy = c;
  const bool guard = impl_->options.guard_addresses;
  const auto proxy = environment_proxy(target->scheme());
  // A stream does not follow redirects, so this one check covers its only target; a 3xx answer is
  // handed to the caller as it is.
  if (guard && proxy) {
    if (auto refused = impl_->check_proxied(*target, options.head_timeout)) return std::unexpected(*refused);
  }
  // Must come after the easy handle and before the options below, two of which replace the header
  // callback and its data that the setup installed.
  s.setup.emplace(c, impl_->share, guard, proxy, request.method, *target, headers, request.body, s.hop);
  // libcurl reads 0 as its own default connection timeout, so the value is raised to at least 1.
  // No total time limit is set: the loop below bounds the wait for the head, and next_line bounds
  // silence after it.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, options.connect_timeout.count())));
  // A stream's connection is never handed to another request.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &State::on_head);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &State::on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl_multi_add_handle(s.multi, c);

  const auto deadline = Clock::now() + options.head_timeout;
  while (!s.head_done) {
    // Reached when the transfer ended before on_head saw a final head. An error after the head
    // does not appear here but in a later next_line, once the buffered lines are used up.
    if (s.finished) {
      if (s.result != CURLE_OK) return std::unexpected(s.setup->failure(s.result));
      long code = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
      s.status = static_cast<int>(code);
      break;
    }
    if (stop && stop()) {
      return std::unexpected(
          Error{Error::Kind::Other, fmt::format("error sending request for url ({}): request stopped",
                                                url::redact_userinfo(s.setup->address))});
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected(Error{Error::Kind::Timeout,
                                   fmt::format("error sending request for url ({}): operation timed out",
                                               url::redact_userinfo(s.setup->address))});
    }
    // Waiting no longer than poll_interval bounds how long a stop request can go unnoticed, and
    // `left` keeps the wait from passing the deadline.
    s.pump(std::min(left, options.poll_interval));
  }
  s.last_bytes = Clock::now();
  return Stream(std::move(state));
}

// Hands out buffered lines before it looks at errors, the end or `stop`, so lines that were
// received ahead of a failure are still delivered.
std::expected<Stream::Read, Error> Stream::next_line(std::string& line, const std::function<bool()>& stop) {
  using Clock = State::Clock;
  State& s = *state_;
  // Silence is counted from the later of the last byte and this call, so
  // time the owner spent elsewhere does not count against the server.
  const auto entered = Clock::now();
  for (;;) {
    // Starts after the bytes already searched, so a long line arriving in small chunks is not
    // scanned from its beginning each time.
    const auto end = s.buffer.find('\n', s.scanned);
    if (end != std::string::npos) {
      // Catches a long line that arrived together with its line break, which on_data does not
      // measure. The length excludes "\n" but includes a "\r".
      if (end > s.options.max_line) return std::unexpected(s.too_long());
      line.assign(s.buffer, 0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      s.buffer.erase(0, end + 1);
      // The rest of the buffer may hold further complete lines that were not searched, so the
      // search starts again from the front.
      s.scanned = 0;
      return Read::Line;
    }
    s.scanned = s.buffer.size();
    if (s.line_too_long) return std::unexpected(s.too_long());
    if (s.finished) {
      if (s.result != CURLE_OK) return std::unexpected(s.setup->failure(s.result));
      // Text after the last line break is not returned: a stream of "a\nb" gives "a" and then End.
      return Read::End;
    }
    // Nothing is changed on this path, so a later call can continue with the same stream.
    if (stop && stop()) return Read::Stopped;
    const auto quiet_since = std::max(s.last_bytes, entered);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quiet_since + s.options.idle_timeout -
                                                                            Clock::now());
    if (left.count() <= 0) return std::unexpected(s.timed_out("no data received in time"));
    s.pump(std::min(left, s.options.poll_interval));
  }
}

std::expected<int, Error> Client::Impl::perform(const std::string& method, const url::Url& target, bool guard,
                                                const std::optional<std::string>& proxy, const Headers& headers,
                                                const std::string& body, std::chrono::milliseconds remaining,
                                                const Request& request, Hop& hop) const {
  std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
  if (!easy) return std::unexpected(Error{Error::Kind::Build, "could not set up the HTTP request"});
  CURL* c = easy.get();
  hop.easy = c;
  hop.max_body = request.max_body;
  hop.want_body = &request.want_body;

  EasySetup setup(c, share, guard, proxy, method, target, headers, body, hop);
  // 0 would mean no limit to libcurl, so at least 1 ms is passed.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, remaining.count())));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  if (request.abort) {
    hop.abort = &request.abort;
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
    // libcurl leaves the progress callback uncalled by default; it has to be switched on for
    // `abort` to have an effect.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  // Read before the code is examined, because a transfer cut short by want_body still returns its
  // status.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_WRITE_ERROR && hop.too_large) {
    return std::unexpected(Error{Error::Kind::BodyTooLarge,
                                 fmt::format("the response body is larger than {} bytes", request.max_body)});
  }
  // The cut was deliberate, so the hop succeeds with its status and headers and an empty body.
  if (code == CURLE_WRITE_ERROR && hop.skip_body) return static_cast<int>(status);
  if (code != CURLE_OK) return std::unexpected(setup.failure(code));
  return static_cast<int>(status);
}

// Follows redirects until a final answer, a Stop from the policy, an unusable Location, an error
// or the deadline ends the loop. The one deadline covers all hops: with a timeout of 10 s and a
// first hop of 4 s, about 6 s remain for the rest.
std::expected<Response, Error> Client::Impl::send(const Request& request) const {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + options.timeout;
  auto current = url::parse(request.url);
  if (!current) {
    return std::unexpected(
        Error{Error::Kind::Other,
              fmt::format("invalid URL ({}): {}", url::redact_userinfo(request.url), current.error().message)});
  }
  if (current->scheme() != "http" && current->scheme() != "https") {
    return std::unexpected(
        Error{Error::Kind::Other, fmt::format("URL scheme is not allowed: {}", url::redact_userinfo(request.url))});
  }
  // The request's own headers, then the defaults it does not override.
  Headers headers = request.headers;
  for (const Header& h : options.default_headers) {
    if (!find_header(request.headers, h.name)) headers.push_back(h);
  }
  std::string method = request.method;
  std::string body = request.body;

  const std::string first_origin = current->origin();
  Response response;
  while (true) {
    response.chain.push_back(current->serialize(true));
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (remaining.count() <= 0) {
      return std::unexpected(Error{Error::Kind::Timeout,
                                   fmt::format("error sending request for url ({}): operation timed out",
                                               url::redact_userinfo(current->serialize(true)))});
    }
    // With guard_other_origins alone, the first origin may be a local address, but a redirect from
    // it to another origin is guarded. The comparison is with the first origin and not the
    // previous one, so a return to it is unguarded again.
    const bool guard =
        options.guard_addresses || (options.guard_other_origins && current->origin() != first_origin);
    const auto proxy = environment_proxy(current->scheme());
    if (guard && proxy) {
      if (auto refused = check_proxied(*current, remaining)) return std::unexpected(*refused);
    }
    // A new Hop for each request keeps headers, body and flags of a redirect answer out of the
    // next one.
    Hop hop;
    auto status = perform(method, *current, guard, proxy, headers, body, remaining, request, hop);
    if (!status) return std::unexpected(status.error());
    response.status = *status;
    response.url = current->serialize();
    response.headers = std::move(hop.headers);
    response.body = std::move(hop.body);

    // Without a policy, redirects are not followed and the 3xx response itself is returned.
    if (!is_redirect(response.status) || !options.redirect_policy) return response;
    auto location = find_header(response.headers, "Location");
    if (!location) return response;
    auto next = url::parse(*location, &*current);
    if (!next || (next->scheme() != "http" && next->scheme() != "https")) return response;
    if (options.redirect_policy(RedirectAttempt{response.chain, *next, response.status}) == RedirectAction::Stop) {
      return response;
    }
    // A POST answered with 301, 302 or 303 continues as a GET without a body. A PUT answered with
    // 302, or a POST answered with 307 or 308, is repeated with its method and body. HEAD stays
    // HEAD after a 303, since a GET would fetch a body nobody asked for.
    if ((response.status == 303 && method != "HEAD") ||
        ((response.status == 301 || response.status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
      // These headers describe the body that was just dropped.
      std::erase_if(headers, [](const Header& h) {
        return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Length");
      });
    }
    // Credentials and the prefixed headers must not reach another origin. They are erased from the
    // working list, defaults included, so a chain that later returns to the first origin does not
    // send them again.
    if (next->origin() != current->origin()) {
      std::erase_if(headers, [](const Header& h) {
        return iequals(h.name, "Authorization") || iequals(h.name, "Cookie") ||
               (h.name.size() >= 8 && iequals(std::string_view(h.name).substr(0, 8), "X-Orlix-"));
      });
    }
    current = std::move(next);
  }
}

// Returns the first match. The view points into `headers`, so it must not be used after the list
// is changed or destroyed.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool is_blocked_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return blocked_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  // An address family other than IPv4 and IPv6 cannot be judged and counts as blocked.
  if (address->sa_family != AF_INET6) return true;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  const std::uint8_t* b = a.s6_addr;
  // These two are tested before the IPv4-compatible form below, whose twelve leading zero bytes
  // they share.
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a)) return true;
  if (b[0] == 0xFF) return true;                             // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf match here and fec0 to
  // feff match the next test.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;    // fe80::/10 link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;    // fec0::/10 old site-local
  if ((b[0] & 0xFE) == 0xFC) return true;                    // fc00::/7 unique local
  auto v4_at = [b](int i) {
    return (std::uint32_t{b[i]} << 24) | (std::uint32_t{b[i + 1]} << 16) | (std::uint32_t{b[i + 2]} << 8) | b[i + 3];
  };
  const bool first_80_zero = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; });
  if (first_80_zero && b[10] == 0xFF && b[11] == 0xFF) return blocked_v4(v4_at(12));  // IPv4-mapped
  if (first_80_zero && b[10] == 0 && b[11] == 0) return blocked_v4(v4_at(12));        // IPv4-compatible
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B &&
                     std::all_of(b + 4, b + 12, [](std::uint8_t x) { return x == 0; });
  if (nat64) return blocked_v4(v4_at(12));                     // 64:ff9b::/96
  // 6to4 carries the IPv4 address right after the prefix: 2002:a00:1:: holds 0A 00 00 01 at offset
  // 2, which is 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return blocked_v4(v4_at(2));  // 2002::/16, 6to4
  return false;
}

// Replaces the configuration for the whole process. Code that already took a copy through
// test_network keeps using the old one.
void set_test_network(TestNetwork network) {
  std::lock_guard lock(test_network_mutex());
  test_network_value() = std::move(network);
}

// Returns a copy made under the lock, so the caller can read it without locking while another
// thread sets a new one.
TestNetwork test_network() {
  std::lock_guard lock(test_network_mutex());
  return test_network_value();
}

// The views refer to string literals and stay valid for the life of the program. An unknown status
// gives an empty view, which status_text relies on.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Gives "404 Not Found" for 404 and just "599" for 599, which has no phrase in the table, so no
// trailing space is left.
std::string status_text(int status) {
  const std::string_view phrase = reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

}  // namespace vorn::http
