/*
 * Runs an HTTP server on a loopback port that plays an account service for tests: login redirect,
 * device activation, signed token refresh and unbinding. The constructor registers the handlers
 * and starts a listening thread; the handlers then share one state block with the test thread
 * under a mutex. Each POST handler first records the request and looks for an answer set by the
 * test, and falls back to its built-in logic if there is none. Activation stores the public key
 * that refresh and unbind later compare against, so it has to come first.
 */
#include "tests/support/account_service.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace vorn::testing {
namespace {

// Both inputs are base64: a DER public key and a signature over the SHA-256 digest of the message.
// Undecodable input or an unparsable key counts as a failed check, not as an error.
bool verifies(const std::string& spki_b64, const std::string& message, const std::string& sig_b64) {
  auto spki = crypto::base64_decode(spki_b64);
  auto sig = crypto::base64_decode(sig_b64);
  if (!spki || !sig) return false;
  // d2i_PUBKEY advances the pointer it is given, so it gets this separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(spki->data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki->size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// A missing key and a non-string value both come back as an empty string, which lets callers test
// for either with empty().
std::string text_of(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
}

}  // namespace

struct AccountService::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Handlers run on server threads while the test calls the accessors, so the members below are
  // read and written under this lock.
  mutable std::mutex mutex;
  std::map<std::string, Reply> replies;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::map<std::string, std::vector<std::string>> bodies;
  std::string bound_key;
  std::int64_t expires_at = 4'000'000'000;
  int verified = 0;
  int tokens = 0;

  // The replaced answer of a route, after recording the body and waiting.
  std::optional<Reply> prepare(const std::string& route, const std::string& body) {
    std::optional<Reply> replaced;
    std::chrono::milliseconds wait{0};
    {
      // The lock ends before the sleep, so a delayed route doesn't block other requests or the
      // test's accessors. The body is already stored by then and can be read while the reply is
      // still pending.
      std::lock_guard lock(mutex);
      bodies[route].push_back(body);
      if (auto it = replies.find(route); it != replies.end()) replaced = it->second;
      if (auto it = delays.find(route); it != delays.end()) wait = it->second;
    }
    // The reply's own delay wins even when it is zero: with 500 ms set for the route and 0 in the
    // reply, the answer goes out at once.
    if (replaced) wait = replaced->delay;
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    return replaced;
  }

  static void send(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
  }

  static void send(httplib::Response& res, const Reply& reply) {
    if (reply.padding == 0) return send(res, reply.status, reply.body);
    res.status = reply.status;
    // Bytes of the body and then of the spaces sent so far.
    auto sent = std::make_shared<std::size_t>(0);
    // The provider runs after the handler has returned, so it owns a copy of the body, and the
    // shared counter survives copies of the lambda. A 10-byte body with 100000 bytes of padding
    // goes out as pieces of 10, 65536 and 34464 bytes; the next call finds the total reached and
    // ends the stream.
    res.set_chunked_content_provider("application/json", [body = reply.body, total = reply.body.size() + reply.padding,
                                                          sent](std::size_t, httplib::DataSink& sink) {
      static const std::string spaces(64 * 1024, ' ');
      if (*sent == total) {
        sink.done();
        return true;
      }
      std::string_view piece = *sent < body.size() ? std::string_view(body).substr(*sent) : std::string_view(spaces);
      piece = piece.substr(0, std::min(piece.size(), total - *sent));
      *sent += piece.size();
      return sink.write(piece.data(), piece.size());
    });
  }
};

AccountService::AccountService() : impl_(std::make_unique<Impl>()) {
  Impl* d = impl_.get();
  // This route skips prepare(), so set answers, delays and recorded bodies don't apply to it. The
  // ticket holds an escaped plus sign and reads "ticket+1" once the client decodes it.
  d->server.Get("/auth/login", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(fmt::format("http://127.0.0.1:{}/auth?ticket=ticket%2B1&state={}", req.get_param_value("port"),
                                 req.get_param_value("state")));
  });
  d->server.Post("/v1/activate", [d](const httplib::Request& req, httplib::Response& res) {
    if (auto r = d->prepare("/v1/activate", req.body)) return Impl::send(res, *r);
    auto doc = json::parse(req.body);
    if (!doc || text_of(*doc, "ticket").empty()) return Impl::send(res, 400, R"({"error":"bad_ticket"})");
    // Taken only after prepare() has returned, because that locks the same non-recursive mutex.
    std::lock_guard lock(d->mutex);
    d->bound_key = text_of(*doc, "publicKey");
    // The token counter is shared with refresh: an activation giving token-1 is followed by a
    // refresh giving token-2.
    Impl::send(res, 200,
               fmt::format(R"({{"token":"token-{}","expiresAt":{},"device":{{"sub":"user-1","deviceName":"{}","boundAt":"2026-01-02T03:04:05Z"}}}})",
                           ++d->tokens, d->expires_at, text_of(*doc, "deviceName")));
  });
  d->server.Post("/v1/refresh", [d](const httplib::Request& req, httplib::Response& res) {
    if (auto r = d->prepare("/v1/refresh", req.body)) return Impl::send(res, *r);
    auto doc = json::parse(req.body);
    std::lock_guard lock(d->mutex);
    // The empty check matters because a request without publicKey yields an empty string, which
    // would otherwise equal an unbound key.
    if (!doc || d->bound_key.empty() || text_of(*doc, "publicKey") != d->bound_key) {
      return Impl::send(res, 401, R"({"error":"no_binding"})");
    }
    const json::Value* ts = doc->find("timestamp");
    // The client must sign exactly these five newline-separated fields, for example
    // "user-1\nPOST\n/v1/refresh\n1700000000\nabc". A missing or non-integer timestamp becomes -1
    // in the text.
    const std::string message = fmt::format("{}\nPOST\n/v1/refresh\n{}\n{}", text_of(*doc, "sub"),
                                            ts && ts->as_i64() ? *ts->as_i64() : -1, text_of(*doc, "nonce"));
    if (!verifies(d->bound_key, message, text_of(*doc, "signature"))) {
      return Impl::send(res, 401, R"({"error":"not_signed_in"})");
    }
    ++d->verified;
    Impl::send(res, 200, fmt::format(R"({{"token":"token-{}","expiresAt":{}}})", ++d->tokens, d->expires_at));
  });
  d->server.Post("/v1/unbind", [d](const httplib::Request& req, httplib::Response& res) {
    if (auto r = d->prepare("/v1/unbind", req.body)) return Impl::send(res, *r);
    auto doc = json::parse(req.body);
    std::lock_guard lock(d->mutex);
    if (!doc || d->bound_key.empty() || text_of(*doc, "publicKey") != d->bound_key) {
      return Impl::send(res, 404, R"({"error":"no_binding"})");
    }
    // From here refresh answers 401 and another unbind 404, until a new activation stores a key.
    d->bound_key.clear();
    Impl::send(res, 200, "{}");
  });
  // Binding before the thread starts fixes the port early, so base() can read it without the lock.
  // The constructor then waits until the server reports that it is running.
  d->port = d->server.bind_to_any_port("127.0.0.1");
  d->thread = std::thread([d] { d->server.listen_after_bind(); });
  while (!d->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AccountService::~AccountService() {
  // Stopping makes the blocking listen call return, so the join can finish. Both must happen
  // before Impl is destroyed, since the handlers hold a raw pointer to it.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string AccountService::base() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

// The reply stays in force for later requests to the route until it is replaced or reset, and the
// built-in logic, with its key and counter changes, is bypassed meanwhile.
void AccountService::answer(const std::string& route, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[route] = std::move(reply);
}

// Recorded bodies, the bound key and the counters are kept.
void AccountService::reset(const std::string& route) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies.erase(route);
  impl_->delays.erase(route);
}

void AccountService::delay(const std::string& route, std::chrono::milliseconds wait) {
  std::lock_guard lock(impl_->mutex);
  impl_->delays[route] = wait;
}

void AccountService::set_expires_at(std::int64_t expires_at) {
  std::lock_guard lock(impl_->mutex);
  impl_->expires_at = expires_at;
}

std::string AccountService::bound_key() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bound_key;
}

// Returns a copy in order of arrival, including requests that were rejected or got a set answer; a
// route with no requests gives an empty list.
std::vector<std::string> AccountService::bodies(const std::string& route) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->bodies.find(route);
  return it == impl_->bodies.end() ? std::vector<std::string>() : it->second;
}

// Refreshes answered by a set reply are not counted, as they never reach the signature check.
int AccountService::verified_refreshes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->verified;
}

}  // namespace vorn::testing
