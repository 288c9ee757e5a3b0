#pragma once
// The loopback file server of folder games, and the resolution of a path inside a game
// folder that the server and the descriptor reader share.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.hpp"
#include "core/result.hpp"

namespace zdz::local_games {

namespace fs = std::filesystem;

// An inclusive range of byte offsets, first <= last < the file's length.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The path's parts without empty ones, so "a/b/" and "a/b" have the same.
std::vector<std::string> path_components(const fs::path& path);

// The canonical path of the file that `path` (relative, "/" between parts) names
// inside `folder` (itself canonical), or the sentence refusing it. Backslashes, colons
// and NUL are refused as a Windows path would refuse them, so that a file named
// "a\b.js" here is never reached.
Result<fs::path> resolve_game_file(const fs::path& folder, std::string_view path);

// The Content-Type of a served file, by its extension.
std::string_view game_file_mime_type(const fs::path& file);

// The one range a Range header value asks of a file of `length` bytes; none when the
// value is unusable (several ranges, another unit, out of the file).
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t length);

// The Content-Security-Policy sent with every served file.
const std::string& game_file_security_policy();

// The answer to one request for a game folder served on `port` (what the server's
// handler does; here so that it can be exercised without sockets too).
http::Response answer_game_file_request(const fs::path& folder, std::uint16_t port,
                                        const http::Request& request);

// A running file server. Stopping it (or letting it go) stops accepting, cuts open
// streams within a second and returns once its threads have ended.
class GameFileServer {
 public:
  // Binds 127.0.0.1:`port`, nine attempts 20 ms apart, then fails with the port
  // sentence carrying the system's text.
  static Result<std::unique_ptr<GameFileServer>> start(fs::path folder, std::uint16_t port);

  GameFileServer(const GameFileServer&) = delete;
  GameFileServer& operator=(const GameFileServer&) = delete;
  ~GameFileServer();

  std::uint16_t port() const { return port_; }
  const fs::path& folder() const { return folder_; }
  void stop();

 private:
  GameFileServer(fs::path folder, std::uint16_t port, http::Server server)
      : folder_(std::move(folder)), port_(port), server_(std::move(server)) {}
  fs::path folder_;
  std::uint16_t port_;
  http::Server server_;
};

}  // namespace zdz::local_games
