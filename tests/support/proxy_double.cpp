/*
 * Listens on a free loopback port, where one background thread takes connections in turn: it reads
 * the request head, records it, gets the raw reply and sends it before closing. The handler and
 * the recorded requests are shared with the test's threads under one mutex. A slow handler holds
 * up the next connection and also the destructor, which joins the thread before closing the
 * listener.
 */
#include "tests/support/proxy_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorn::testing {

struct ProxyDouble::Impl {
  int listener = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mutex;
  Handler handler;
  std::vector<ProxiedRequest> seen;

  // Reads one request head (up to the blank line), at most 64 KiB, giving up
  // after two seconds of silence.
  static std::string read_head(int fd) {
    std::string head;
    char buffer[4096];
    // The whole text is searched after each read because the blank line may be split between two
    // of them.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
  }

  void serve(int fd) {
    const std::string head = read_head(fd);
    const auto line_end = head.find("\r\n");
    // A head cut short by the timeout is still served if its first line is complete. Otherwise the
    // connection closes with no answer and nothing recorded.
    if (line_end == std::string::npos) return;
    const std::string line = head.substr(0, line_end);
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return;
    ProxiedRequest request{line.substr(0, first), line.substr(first + 1, second - first - 1)};
    Handler h;
    {
      // The handler is copied here and called after the lock is released, so it may itself call
      // requests() or answer() without deadlock. Recording comes before the reply, so a client
      // that has its answer finds its request in the list.
      std::lock_guard lock(mutex);
      seen.push_back(request);
      h = handler;
    }
    std::string reply;
    if (request.method == "CONNECT") {
      reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      if (h) reply = h(request);
      if (reply.empty()) reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    std::size_t sent = 0;
    while (sent < reply.size()) {
      // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a client that has
      // gone away into an error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  void run() {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      // The 50 ms limit lets an idle thread look at the stop flag again without needing a
      // connection to wake it.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
};

ProxyDouble::ProxyDouble() : impl_(std::make_unique<Impl>()) {
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listener < 0) throw std::runtime_error("proxy double: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is zero, so bind picks a free one and getsockname writes it back. The
  // socket is closed by hand on failure because the destructor does not run when a constructor
  // throws.
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(impl_->listener);
    throw std::runtime_error("proxy double: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, once the listener is ready to be polled.
  impl_->thread = std::thread([this] { impl_->run(); });
}

ProxyDouble::~ProxyDouble() {
  impl_->stop = true;
  impl_->thread.join();
  ::close(impl_->listener);
}

std::string ProxyDouble::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ProxyDouble::answer(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // A request that has already copied the old handler still gets its answer from that one.
  impl_->handler = std::move(handler);
}

std::vector<ProxiedRequest> ProxyDouble::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::string ProxyDouble::ok(const std::string& body, const std::string& content_type) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string ProxyDouble::redirect(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace vorn::testing
