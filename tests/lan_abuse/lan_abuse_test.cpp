// A crowd of broken and hostile peers on loopback (malformed request lines, oversized
// heads and bodies, short bodies, pipelined garbage, slowloris heads and bodies, and
// idle connections by the thousand) while a phone keeps loading a page and waking on
// the feed: the phone is answered within a second throughout, and once the server
// stops no thread or descriptor of it is left.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core_http/http_fixture.hpp"
#include "lan/lan_server.hpp"
#include "support/wait.hpp"

namespace zdz::lan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

std::size_t threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// A plain socket, so the crowd costs no thread of ours either.
class Peer {
 public:
  explicit Peer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    timeval limit{8, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool connected() const { return connected_; }
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything up to the server's close; false when the server neither answered nor
  // closed within the receive limit.
  bool drain(std::string* got = nullptr) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      if (got) got->append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(LanServerAbuse, BrokenPeersNeverStallAPhone) {
  const std::size_t descriptors_before = open_descriptors();
  const std::size_t threads_before = threads();

  LanServerOptions options;
  options.port = 0;
  options.listen_address = "127.0.0.1";
  options.body_deadline = 1500ms;
  auto started = lan_http_start(std::move(options));
  ASSERT_TRUE(started) << started.error();
  auto server = std::move(*started);
  const std::uint16_t port = server->port();
  const std::string host = fmt::format("127.0.0.1:{}", port);

  // The idle crowd, opened first and held to the end, goes well past the connection
  // cap: at the cap each newcomer takes the place of the oldest idle peer, so the
  // phone still gets in without waiting for idle ones to time out.
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 3000; ++i) {
    idle.push_back(std::make_unique<Peer>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }

  std::atomic<int> unanswered{0};
  const auto abuse_until = Clock::now() + 4s;

  // One-shot abusers, each on a connection of its own, over and over.
  const std::vector<std::string> shots = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/7.1\r\nHost: " + host + "\r\n\r\n",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
      fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nX-Big: {}\r\n\r\n", host, std::string(64 * 1024, 'a')),
      fmt::format("POST /api/mobile HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                  "Content-Length: 10485760\r\n\r\n{{",
                  host),
      fmt::format("POST /api/mobile HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                  "Transfer-Encoding: chunked\r\n\r\nffffff\r\n",
                  host),
      fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n\x01\x02 NOT HTTP \x7f\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
                  host),
  };
  std::vector<std::thread> crowd;
  for (std::size_t k = 0; k < shots.size(); ++k) {
    crowd.emplace_back([&, k] {
      for (int round = 0; round < 200 && Clock::now() < abuse_until; ++round) {
        Peer peer(port);
        peer.send(shots[k]);
        if (!peer.drain()) ++unanswered;
      }
    });
  }
  // A short body: the head promises more than ever comes, then the peer leaves.
  crowd.emplace_back([&] {
    for (int round = 0; round < 200 && Clock::now() < abuse_until; ++round) {
      Peer peer(port);
      peer.send(
          fmt::format("POST /api/host HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                      "Content-Length: 100\r\n\r\n{{\"a\":",
                      host));
    }
  });
  // Slowloris, heads and bodies: one byte a second on each of 40 connections.
  crowd.emplace_back([&] {
    std::vector<std::unique_ptr<Peer>> slow;
    const std::string head = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nX-Slow: ", host);
    for (int i = 0; i < 20; ++i) slow.push_back(std::make_unique<Peer>(port));
    for (int i = 0; i < 20; ++i) {
      slow.push_back(std::make_unique<Peer>(port));
      slow.back()->send(
          fmt::format("POST /api/mobile HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                      "Content-Length: 50\r\n\r\n",
                      host));
    }
    for (std::size_t at = 0; Clock::now() < abuse_until && at < head.size(); ++at) {
      for (int i = 0; i < 20; ++i) slow[i]->send(head.substr(at, 1));
      for (int i = 20; i < 40; ++i) slow[i]->send("{");
      std::this_thread::sleep_for(1s);  // the pace of the attack, not a wait for the server
    }
  });

  // The phone: a page and a wake, each within a second, until the crowd is done.
  std::vector<Clock::duration> page_times, wake_times;
  std::string phone_failure;
  while (Clock::now() < abuse_until && phone_failure.empty()) {
    auto began = Clock::now();
    {
      http::testing::RawConnection phone(port);
      phone.send(fmt::format("GET /host HTTP/1.1\r\nHost: {}\r\n\r\n", host));
      if (phone.read_response().result_int() != 200) phone_failure = "the page was refused";
    }
    page_times.push_back(Clock::now() - began);

    const std::uint64_t revision = server->revision();
    auto waiting = std::async(std::launch::async, [&] {
      http::testing::RawConnection phone(port);
      phone.send(fmt::format("GET /events?after={} HTTP/1.1\r\nHost: {}\r\n\r\n", revision, host));
      return phone.read_response().body();
    });
    test_support::wait_until([&] { return server->waiting() != 0; }, 2s, 1ms);
    began = Clock::now();
    server->bump_revision();
    if (waiting.wait_for(5s) != std::future_status::ready) {
      phone_failure = "the wake never came";
      break;
    }
    if (waiting.get() != fmt::format("{{\"revision\":{}}}", revision + 1)) phone_failure = "a wrong wake";
    wake_times.push_back(Clock::now() - began);
  }
  for (auto& t : crowd) t.join();

  EXPECT_EQ(phone_failure, "");
  ASSERT_FALSE(page_times.empty());
  EXPECT_LT(*std::max_element(page_times.begin(), page_times.end()), 1s);
  EXPECT_LT(*std::max_element(wake_times.begin(), wake_times.end()), 1s);
  EXPECT_EQ(unanswered.load(), 0);

  // The server goes, and everything of it with it.
  lan_server_stop(*server);
  server.reset();
  idle.clear();
  test_support::wait_until(
      [&] { return open_descriptors() <= descriptors_before && threads() <= threads_before; }, 10s, 10ms);
  EXPECT_LE(open_descriptors(), descriptors_before) << [] {
    std::string list;
    char target[256];
    for (int fd = 0; fd < 4096; ++fd) {
      const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), target, sizeof(target) - 1);
      if (n > 0) list += fmt::format("{}={} ", fd, std::string(target, static_cast<std::size_t>(n)));
    }
    return list;
  }();
  EXPECT_LE(threads(), threads_before);
}

}  // namespace
}  // namespace zdz::lan
