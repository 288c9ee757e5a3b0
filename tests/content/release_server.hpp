#pragma once
// A scripted HTTP/1.1 server on loopback for the release tests: each request head is
// recorded and answered by the test's function with raw bytes, after which the
// connection is closed or left hanging (a stall) until the client leaves or the server
// stops. One thread; one connection at a time, which is all a preparation opens.

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace zdz::content::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

struct ScriptedAnswer {
  std::string bytes;
  bool hang = false;
};

inline ScriptedAnswer http_answer(int status, const std::string& body, std::vector<std::string> extra = {},
                                  std::optional<std::size_t> send_only = std::nullopt, bool hang = false) {
  std::string head =
      fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", status, body.size());
  for (const auto& line : extra) head += line + "\r\n";
  head += "\r\n";
  return {head + body.substr(0, send_only.value_or(body.size())), hang};
}

// Answers a "Range: bytes=n-" with 206 from n, else 200 with the whole body.
inline ScriptedAnswer ranged(const SeenRequest& r, const std::string& body) {
  const std::string range = r.header("range");
  if (range.starts_with("bytes=")) {
    const std::size_t from = std::stoull(range.substr(6));
    return http_answer(206, body.substr(from),
                       {fmt::format("Content-Range: bytes {}-{}/{}", from, body.size() - 1, body.size())});
  }
  return http_answer(200, body);
}

class ScriptedServer {
 public:
  using Script = std::function<ScriptedAnswer(const SeenRequest&)>;

  explicit ScriptedServer(Script script)
      : script_(std::move(script)),
        server_([this](test_support::LoopbackServer::Connection& connection,
                       const std::string& head) { answer(connection, head); },
                std::chrono::seconds(10)) {}

  std::uint16_t port() const { return server_.port(); }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<SeenRequest> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // Whether a connection is hanging now.
  bool hanging() const { return hanging_; }

 private:
  static SeenRequest parse_head(const std::string& head) {
    SeenRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    request.method = first.substr(0, first.find(' '));
    request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::size_t at = line_end + 2;
    while (true) {
      const std::size_t end = head.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      const std::string line = head.substr(at, end - at);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers[name] = value;
      at = end + 2;
    }
    return request;
  }

  void answer(test_support::LoopbackServer::Connection& connection, const std::string& head) {
    SeenRequest request = parse_head(head);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(request);
    }
    const ScriptedAnswer answer = script_(request);
    if (!connection.send_all(answer.bytes)) return;
    if (answer.hang) {
      hanging_ = true;
      connection.hold_until_gone();
      hanging_ = false;
    }
  }

  Script script_;
  std::atomic<bool> hanging_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  // Last, so that its thread stops before the members above go.
  test_support::LoopbackServer server_;
};

}  // namespace zdz::content::testing
