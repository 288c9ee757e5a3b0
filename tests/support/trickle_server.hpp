#pragma once
// A server on 127.0.0.1 that answers every request with a 200 of a large declared
// length and then sends one byte per interval: a stalled download that never quite
// times out. Serves one connection at a time on its own thread; bounded to `max_bytes`
// bytes per connection and stopped when the object goes. Header only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/loopback_listener.hpp"

namespace zdz::test_support {

class TrickleServer {
 public:
  explicit TrickleServer(std::chrono::milliseconds interval = std::chrono::seconds(1), int max_bytes = 600)
      : interval_(interval), max_bytes_(max_bytes) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~TrickleServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  TrickleServer(const TrickleServer&) = delete;
  TrickleServer& operator=(const TrickleServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Body bytes sent so far, over all connections.
  int sent() const { return sent_.load(); }

 private:
  bool wait_for(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }

  void run() {
    while (!stop_) {
      if (!wait_for(listener_, POLLIN, 50)) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stop_) {
      if (std::chrono::steady_clock::now() > deadline) return;
      if (!wait_for(fd, POLLIN, 50)) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n";
    if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
    for (int i = 0; i < max_bytes_ && !stop_; ++i) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
      ++sent_;
      // Wakes at once when the peer goes or the server stops.
      const auto next = std::chrono::steady_clock::now() + interval_;
      while (!stop_ && std::chrono::steady_clock::now() < next) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char sink[256];
          if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
        }
      }
    }
  }

  std::chrono::milliseconds interval_;
  int max_bytes_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

}  // namespace zdz::test_support
