#pragma once
// The video-player bridge: a loopback HTTP server that serves one page, the player page
// the front end frames to play videos of the outside video service, and nothing else.
// All player logic lives in that page, which talks to its parent frame by window
// messages.
//
// The bridge starts once, inside the first call, and is never stopped; a failed start
// is the answer of every later call. Peers are untrusted: every size and wait is the
// server core's bounded one, and one bad connection only loses itself.
//
// Threads: `address` from any thread; the server's one thread answers requests one at
// a time and shares nothing but the constant page.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/result.hpp"
#include "desktop/command_call.hpp"

namespace zdz::windows {

inline constexpr std::string_view kVideoPlayerPath = "/youtube-player.html";
inline constexpr std::string_view kVideoPlayerApiScript = "https://www.youtube.com/iframe_api";

struct VideoBridgeOptions {
  http::ServerOptions server = default_server();
  // Where the page loads the outside player's API script from.
  std::string api_script = std::string(kVideoPlayerApiScript);

  static http::ServerOptions default_server();
};

// The player page, with `api_script` as the address of the API script.
std::string video_player_page(std::string_view api_script);
// The bridge's answer to one request: the page for a GET of the page's path (any query),
// 404 "Not found" for everything else.
http::Response video_bridge_response(const std::string& page, const http::Request& request);

class VideoBridge {
 public:
  explicit VideoBridge(VideoBridgeOptions options = {}) : options_(std::move(options)) {}

  // Starts the bridge on the first call; every call answers what that start gave:
  // "http://127.0.0.1:{port}/youtube-player.html" or the bind failure's text.
  Result<std::string> address();

 private:
  VideoBridgeOptions options_;
  std::once_flag once_;
  std::optional<Result<std::string>> result_;  // set inside the once
  std::unique_ptr<http::Server> server_;       // never stopped while the bridge lives
};

// The bridge of this process, made on first use.
VideoBridge& process_video_bridge();

// Uses a VideoBridge registered as a service state, else the process's.
desktop::Reply native_youtube_bridge_url(desktop::CommandCall& call);

}  // namespace zdz::windows
