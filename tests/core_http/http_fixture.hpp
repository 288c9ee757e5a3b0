#pragma once
// Helpers shared by the HTTP tests: a plain socket client for exact bytes on the wire,
// and addresses of a running server. Loopback only.

// Asio's handler fences are invisible to ThreadSanitizer, which g++ 12 warns about in
// the tsan build; the scheduler's mutexes already order what the fences order.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <fmt/format.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/http.hpp"

namespace zdz::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

inline std::string url_of(const Server& server, std::string_view target) {
  return fmt::format("http://127.0.0.1:{}{}", server.port(), target);
}

// One connection that writes bytes as given and reads whole responses.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  tcp::socket& socket() { return socket_; }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

  bhttp::response<bhttp::string_body> read_response() {
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket_, buffer_, response);
    return response;
  }

  // The answer to a HEAD request: its fields only, whatever length they announce.
  bhttp::response<bhttp::string_body> read_head_response() {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(true);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }

  // True when the server has closed the connection (an orderly end or a reset).
  bool closed_by_server() {
    char byte = 0;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // True when something (bytes or the server's close) can be read within `limit`.
  bool readable_within(std::chrono::milliseconds limit) {
    pollfd entry{socket_.native_handle(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
};

// Counts arrivals and lets a test wait until a number has arrived (with a limit, so a
// fault fails the test rather than hanging it).
class Arrivals {
 public:
  int arrive() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
    return count_;
  }
  bool wait_for(int count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace zdz::http::testing
