#pragma once
// A crowd of idle loopback connections held by a child process, so that the crowd costs
// the test process no descriptor of its own, and a child process to run what a test
// cannot undo (a lowered descriptor limit). Loopback only; bounded in count and in time.
// Header-only; the crowd's child makes only system calls, so it needs nothing the fork
// may have left half-done.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace zdz::test_support {

// Runs `body` in a child process and gives what it returned: "" for success, else what
// went wrong. For what a test process cannot undo, such as lowering its own hard
// descriptor limit. The child ends without the process's exit handlers; a child that
// gives nothing within 90 seconds is killed and the answer says so.
inline std::string in_child_process(const std::function<std::string()>& body) {
  int result[2];
  if (::pipe(result) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(result[0]);
    std::string outcome;
    try {
      outcome = body();
    } catch (const std::exception& e) {
      outcome = std::string("threw: ") + e.what();
    }
    std::size_t sent = 0;
    while (sent < outcome.size()) {
      const ssize_t n = ::write(result[1], outcome.data() + sent, outcome.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(result[1]);
  std::string outcome;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{result[0], POLLIN, 0};
    if (::poll(&ready, 1, 1000) != 1) continue;
    char buffer[512];
    const ssize_t n = ::read(result[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
      break;
    }
    outcome.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(result[0]);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!ended) return "the child gave no answer within 90 seconds";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally: " + outcome;
  return outcome;
}

// Soft and hard descriptor limits of this process at `limit`, for good: only for a child
// process of `in_child_process`.
inline bool lower_descriptor_limit(rlim_t limit) {
  rlimit lowered{limit, limit};
  return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

// Forks a child that waits for a port, opens up to `count` connections to it that send
// nothing, holds them until `release` (or 60 seconds), and ends. Made before a limit is
// lowered, the child keeps the limit it was born with.
class IdleFlood {
 public:
  explicit IdleFlood(std::size_t count) : count_(count) {
    if (::pipe(to_child_) != 0 || ::pipe(from_child_) != 0) return;
    child_ = ::fork();
    if (child_ == 0) run_child();
    ::close(to_child_[0]);
    ::close(from_child_[1]);
  }
  ~IdleFlood() {
    release();
    ::close(from_child_[0]);
  }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;

  // Starts the crowd on `port` and waits (at most 60 seconds) until every connection
  // was tried; gives how many the system let connect.
  std::size_t flood(std::uint16_t port) {
    if (child_ <= 0) return 0;
    (void)::write(to_child_[1], &port, sizeof port);
    std::uint64_t connected = 0;
    pollfd ready{from_child_[0], POLLIN, 0};
    if (::poll(&ready, 1, 60'000) != 1) return 0;
    if (::read(from_child_[0], &connected, sizeof connected) != sizeof connected) return 0;
    return static_cast<std::size_t>(connected);
  }

  // Closes the crowd and waits for the child.
  void release() {
    if (child_ <= 0) return;
    ::close(to_child_[1]);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
  }

 private:
  [[noreturn]] void run_child() {
    ::close(to_child_[1]);
    ::close(from_child_[0]);
    std::uint16_t port = 0;
    pollfd ready{to_child_[0], POLLIN, 0};
    if (::poll(&ready, 1, 60'000) != 1 || ::read(to_child_[0], &port, sizeof port) != sizeof port) ::_exit(1);
    std::uint64_t connected = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        ++connected;
        continue;
      }
      pollfd done{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      if (errno == EINPROGRESS && ::poll(&done, 1, 1000) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        ++connected;
      }
    }
    (void)::write(from_child_[1], &connected, sizeof connected);
    // Held until the test lets go (its end of the pipe closes) or a minute has passed.
    char byte = 0;
    pollfd wait{to_child_[0], POLLIN, 0};
    if (::poll(&wait, 1, 60'000) == 1) (void)::read(to_child_[0], &byte, 1);
    ::_exit(0);
  }

  std::size_t count_;
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  pid_t child_ = -1;
};

}  // namespace zdz::test_support
