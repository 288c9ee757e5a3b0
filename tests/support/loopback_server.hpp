#pragma once
// A test server on 127.0.0.1 at a free port whose answers are the test's own: each
// connection's request head is read (at most 64 KiB, within `head_wait`) and handed,
// with the connection, to the answer function. One thread, one connection at a time;
// stopped when the object goes, which also ends an answer still waiting on its peer.
// Header only.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_listener.hpp"

namespace zdz::test_support {

class LoopbackServer {
 public:
  // One accepted connection, for the answer function.
  class Connection {
   public:
    Connection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    int fd() const { return fd_; }
    // Whether the server is being stopped: an answer that takes time ends then.
    bool stopping() const { return stop_.load(); }
    // Whether the peer sent something (or left) within `ms`.
    bool readable_within(int ms) const {
      pollfd p{fd_, POLLIN, 0};
      return ::poll(&p, 1, ms) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    // Every byte, or false once the peer is gone.
    bool send_all(std::string_view bytes) const {
      while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // Keeps the connection open, reading and dropping what comes, until the peer
    // leaves or the server stops.
    void hold_until_gone() const {
      char sink[4096];
      while (!stopping()) {
        if (!readable_within(20)) continue;
        if (::recv(fd_, sink, sizeof sink, 0) <= 0) return;
      }
    }

   private:
    int fd_;
    const std::atomic<bool>& stop_;
  };

  // Gets the request head, up to and with its empty line.
  using Answer = std::function<void(Connection&, const std::string& head)>;

  explicit LoopbackServer(Answer answer, std::chrono::milliseconds head_wait = std::chrono::seconds(5))
      : answer_(std::move(answer)), head_wait_(head_wait) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  static constexpr std::size_t kMaxHeadBytes = 65536;

  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Connection connection(fd, stop_);
      std::string head;
      if (read_head(connection, head)) answer_(connection, head);
      ::close(fd);
    }
  }

  bool read_head(const Connection& connection, std::string& head) {
    const auto deadline = std::chrono::steady_clock::now() + head_wait_;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (stop_ || head.size() >= kMaxHeadBytes || std::chrono::steady_clock::now() > deadline) return false;
      if (!connection.readable_within(20)) continue;
      char buffer[4096];
      const ssize_t n = ::recv(connection.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  Answer answer_;
  std::chrono::milliseconds head_wait_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zdz::test_support
