#pragma once
// A server on 127.0.0.1 that answers every request with a 200 of a large declared
// length and then sends one byte per interval: a stalled download that never quite
// times out. Serves one connection at a time on its own thread; bounded to `max_bytes`
// bytes per connection and stopped when the object goes. Header only.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "support/loopback_server.hpp"

namespace zdz::test_support {

class TrickleServer {
 public:
  explicit TrickleServer(std::chrono::milliseconds interval = std::chrono::seconds(1), int max_bytes = 600)
      : interval_(interval),
        max_bytes_(max_bytes),
        server_([this](LoopbackServer::Connection& connection, const std::string&) { trickle(connection); }) {
  }
  TrickleServer(const TrickleServer&) = delete;
  TrickleServer& operator=(const TrickleServer&) = delete;

  std::uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path) const { return server_.url(path); }
  // Body bytes sent so far, over all connections.
  int sent() const { return sent_.load(); }

 private:
  void trickle(LoopbackServer::Connection& connection) {
    if (!connection.send_all("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n"))
      return;
    for (int i = 0; i < max_bytes_ && !connection.stopping(); ++i) {
      if (!connection.send_all("x")) return;
      ++sent_;
      // Wakes at once when the peer goes or the server stops.
      const auto next = std::chrono::steady_clock::now() + interval_;
      while (!connection.stopping() && std::chrono::steady_clock::now() < next) {
        if (connection.readable_within(20)) {
          char sink[256];
          if (::recv(connection.fd(), sink, sizeof sink, 0) <= 0) return;
        }
      }
    }
  }

  std::chrono::milliseconds interval_;
  int max_bytes_;
  std::atomic<int> sent_{0};
  // Last, so that its thread stops before the members above go.
  LoopbackServer server_;
};

}  // namespace zdz::test_support
