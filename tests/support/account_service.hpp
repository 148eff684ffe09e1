// A loopback stand-in for the account service (cpp-httplib on 127.0.0.1):
//   GET  /auth/login?client=loopback&port=P&state=S
//        302 to http://127.0.0.1:P/auth?ticket=T&state=S (a browser follows it)
//   POST /v1/activate  {deviceName, publicKey, ticket}: binds the public key
//        to the account "user-1" and answers a token
//   POST /v1/refresh   {nonce, publicKey, signature, sub, timestamp}: checks the
//        ECDSA signature of the five-line message with OpenSSL against the
//        activated public key; 401 not_signed_in when it does not verify
//   POST /v1/unbind    {publicKey, sub}: forgets the binding (404 when unknown)
// Each route's answer can be replaced (a status and body, a slow answer, or
// one padded beyond any real size).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorn::testing {

class AccountService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    // This many spaces after the body, sent in chunks with no length given
    // (an answer larger than any the service gives).
    std::size_t padding = 0;
  };

  AccountService();
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // "http://127.0.0.1:{port}".
  std::string base() const;

  // Replaces a route's answer ("/v1/activate", "/v1/refresh", "/v1/unbind").
  void answer(const std::string& route, Reply reply);
  // Back to the behaviour above.
  void reset(const std::string& route);
  // Only delays the normal answer of a route.
  void delay(const std::string& route, std::chrono::milliseconds wait);

  // The expiry the service gives its tokens, in Unix seconds.
  void set_expires_at(std::int64_t expires_at);
  // The public key bound by the last activation ("" when none).
  std::string bound_key() const;
  // Bodies received per route, in order.
  std::vector<std::string> bodies(const std::string& route) const;
  // Refresh requests whose signature verified.
  int verified_refreshes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::testing
