// A forward proxy stand-in on 127.0.0.1 that records every request head it
// receives ("GET http://host/path HTTP/1.1", "CONNECT host:443 HTTP/1.1") and
// answers from a handler instead of forwarding anything: nothing it is asked
// for is ever contacted. Point http_proxy / https_proxy at url().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/env_var.hpp"

namespace vorn::testing {

struct ProxiedRequest {
  std::string method;
  std::string target;  // absolute-form for GET, "host:port" for CONNECT
};

class ProxyDouble {
 public:
  // Given the request, the whole raw response; empty: 404. CONNECT is
  // always answered 403 (no tunnel is ever opened).
  using Handler = std::function<std::string(const ProxiedRequest&)>;

  ProxyDouble();
  ~ProxyDouble();
  ProxyDouble(const ProxyDouble&) = delete;
  ProxyDouble& operator=(const ProxyDouble&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:{port}".
  std::string url() const;
  void answer(Handler handler);
  std::vector<ProxiedRequest> requests() const;

  // A raw 200 response with that body and content type; a raw redirect.
  static std::string ok(const std::string& body, const std::string& content_type = "text/html");
  static std::string redirect(const std::string& location);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// For one scope: http_proxy and https_proxy name `proxy_url`; the other
// proxy variables and no_proxy are removed.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy_url)
      : http_("http_proxy", proxy_url.c_str()), https_("https_proxy", proxy_url.c_str()) {}

 private:
  EnvVar http_;
  EnvVar https_;
  EnvVar https_upper_{"HTTPS_PROXY", nullptr};
  EnvVar all_{"all_proxy", nullptr};
  EnvVar all_upper_{"ALL_PROXY", nullptr};
  EnvVar no_{"no_proxy", nullptr};
  EnvVar no_upper_{"NO_PROXY", nullptr};
};

}  // namespace vorn::testing
