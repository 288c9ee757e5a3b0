// The video-player bridge: its once-only start, its answers and its page.

#include "windows/video_bridge.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "desktop/app.hpp"

namespace zdz::windows {

namespace {

// The page, with the API script's address as a JavaScript string literal in place of
// the marker. Messages carry the channel and the page's token and go to the parent with
// target "*" (the opener may be any of the program's origins); commands count only from
// the parent window with the same channel and token.
constexpr std::string_view kApiMarker = "__ZDZ_PLAYER_API__";
// The script makes the player only for an 11-character video id and a token that is not empty;
// otherwise it sends error code 2, and later commands are dropped because no player exists. When
// the player is ready it asks for playback and arms a 4000 ms watchdog. PLAYING or an error
// disarms it; if it fires, "blocked" is sent once until playback next begins. "paused" is held
// back until something has played. Start seconds are floored, so "12.9" gives 12 and "abc" or "-3"
// gives 0. Volume comes as 0 to 1 and is scaled: 0.25 becomes 25, 1.5 becomes 100.
constexpr std::string_view kPageTemplate = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="referrer" content="strict-origin-when-cross-origin">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Zideruduzu YouTube Player</title>
<style>
html, body, #player { margin: 0; width: 100%; height: 100%; background: #000; overflow: hidden; }
</style>
</head>
<body>
<div id="player"></div>
<script>
(function () {
  'use strict';
  var CHANNEL = 'corva-youtube';
  var API_SCRIPT = __ZDZ_PLAYER_API__;
  var WATCHDOG_MS = 4000;
  var CLOCK_MS = 250;
  var query = new URLSearchParams(window.location.search);
  var token = query.get('token') || '';
  var video = query.get('video') || '';
  var start = Math.floor(Number(query.get('start')));
  if (!isFinite(start) || start < 0) start = 0;
  var player = null;
  var started = false;
  var blocked = false;
  var watchdog = null;

  function send(type, fields) {
    var message = { channel: CHANNEL, token: token, type: type };
    if (fields) {
      for (var key in fields) message[key] = fields[key];
    }
    try { window.parent.postMessage(message, '*'); } catch (e) { /* the parent went away */ }
  }

  function disarm() {
    if (watchdog !== null) {
      clearTimeout(watchdog);
      watchdog = null;
    }
  }

  function reportBlocked() {
    if (blocked) return;
    blocked = true;
    send('blocked');
  }

  function numberOf(value) {
    if (typeof value === 'number') return value;
    if (typeof value === 'string' && value.trim() !== '') return Number(value);
    return NaN;
  }

  function state(name, fallback) {
    var YT = window.YT;
    return YT && YT.PlayerState && typeof YT.PlayerState[name] === 'number' ? YT.PlayerState[name] : fallback;
  }

  function onReady() {
    try {
      var frame = player.getIframe();
      frame.setAttribute('allow', 'autoplay; encrypted-media; picture-in-picture; fullscreen');
      frame.setAttribute('referrerpolicy', 'strict-origin-when-cross-origin');
    } catch (e) { /* a player without a frame still plays */ }
    send('ready');
    try { player.playVideo(); } catch (e) { /* the watchdog reports it */ }
    disarm();
    watchdog = setTimeout(function () {
      watchdog = null;
      reportBlocked();
    }, WATCHDOG_MS);
  }

  function onStateChange(event) {
    var value = event ? event.data : undefined;
    if (value === state('PLAYING', 1)) {
      started = true;
      blocked = false;
      disarm();
      send('playing');
    } else if (value === state('PAUSED', 2)) {
      if (started) send('paused');
    } else if (value === state('ENDED', 0)) {
      send('ended');
    }
  }

  function onError(event) {
    disarm();
    send('error', { code: event ? event.data : undefined });
  }

  window.onYouTubeIframeAPIReady = function () {
    if (player) return;
    if (!/^[A-Za-z0-9_-]{11}$/.test(video) || !token) {
      send('error', { code: 2 });
      return;
    }
    player = new window.YT.Player('player', {
      width: '100%',
      height: '100%',
      videoId: video,
      playerVars: { origin: window.location.origin, autoplay: 1, start: start, controls: 1, rel: 0, playsinline: 1 },
      events: {
        onReady: onReady,
        onStateChange: onStateChange,
        onAutoplayBlocked: reportBlocked,
        onError: onError
      }
    });
  };

  window.addEventListener('message', function (event) {
    if (window.parent === window || event.source !== window.parent) return;
    var data = event.data;
    if (!data || typeof data !== 'object' || data.channel !== CHANNEL || data.token !== token || !player) return;
    try {
      switch (data.command) {
        case 'play': player.playVideo(); break;
        case 'pause': player.pauseVideo(); break;
        case 'stop': player.stopVideo(); break;
        case 'volume': {
          var volume = numberOf(data.value);
          if (isFinite(volume)) player.setVolume(Math.min(1, Math.max(0, volume)) * 100);
          break;
        }
        case 'seek': {
          var to = numberOf(data.value);
          if (isFinite(to)) player.seekTo(Math.max(0, to), true);
          break;
        }
        default: break;
      }
    } catch (e) { /* a player not ready yet refuses; the parent asks again */ }
  });

  setInterval(function () {
    if (!player || typeof player.getCurrentTime !== 'function' || typeof player.getDuration !== 'function') return;
    try {
      send('clock', { time: Number(player.getCurrentTime()) || 0, duration: Number(player.getDuration()) || 0 });
    } catch (e) { /* not ready to tell yet */ }
  }, CLOCK_MS);

  var script = document.createElement('script');
  script.src = API_SCRIPT;
  script.async = true;
  script.onerror = function () { send('error', { code: 'bridge' }); };
  document.head.appendChild(script);
})();
</script>
</body>
</html>
)html";

// One answer serves both refusals, a wrong method and a wrong path, so a POST to the player page
// gets 404 as well.
http::Response not_found() {
  http::Response response;
  response.status = 404;
  response.headers = {{"Content-Type", "text/plain; charset=UTF-8"}};
  response.body = "Not found";
  return response;
}

}  // namespace

http::ServerOptions VideoBridgeOptions::default_server() {
  http::ServerOptions options;
  // VideoBridge::address writes this same host into its URL as a literal, so the two must change
  // together.
  options.address = "127.0.0.1";
  // Port 0 lets the system pick a free port. The real number is known only after the start, which
  // is why the address is built from the running server.
  options.port = 0;
  options.threads = 1;
  // The head limit is 8192 bytes and has to hold the page's query string too; the page itself is
  // fetched by GET and needs no body.
  options.max_header_bytes = 8 * 1024;
  options.max_body_bytes = 64 * 1024;
  options.idle_timeout = std::chrono::milliseconds(10'000);
  return options;
}

std::string video_player_page(std::string_view api_script) {
  std::string page(kPageTemplate);
  // Writing the address as JSON adds the quotes and escapes, so the assignment to API_SCRIPT stays
  // valid JavaScript. The template must keep the marker: without it find gives npos and replace
  // throws std::out_of_range.
  page.replace(page.find(kApiMarker), kApiMarker.size(), json::write_compact(Json(std::string(api_script))));
  return page;
}

http::Response video_bridge_response(const std::string& page, const http::Request& request) {
  // Only the first 20 characters of the target, the length of the path, are compared, so
  // "/youtube-player.html?token=a&video=b" matches. A shorter target such as "/" compares unequal
  // without reading past its end. The method test is exact, so HEAD gets 404.
  if (request.method != "GET" || request.target.compare(0, kVideoPlayerPath.size(), kVideoPlayerPath) != 0) {
    return not_found();
  }
  http::Response response;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  // The body is the same for every query; the page's script reads token, video and start from its
  // own location.
  response.body = page;
  return response;
}

Result<std::string> VideoBridge::address() {
  // Callers that arrive during the first start wait here until it ends, so the read of result_
  // below needs no lock. A failed start returns normally and uses up the once; an exception would
  // leave it unused, and the next call would try again.
  std::call_once(once_, [this] {
    // The handler shares ownership of the finished page instead of holding a pointer to this
    // bridge, so requests never touch the bridge's members.
    auto page = std::make_shared<const std::string>(video_player_page(options_.api_script));
    auto started = http::Server::start(options_.server, [page](const http::Request& request) {
      return video_bridge_response(*page, request);
    });
    if (!started) {
      result_.emplace(fail(std::move(started).error()));
      return;
    }
    // The server moves into the member before its port is read, and the member keeps it running
    // after this lambda returns.
    server_ = std::make_unique<http::Server>(*std::move(started));
    result_.emplace(fmt::format("http://127.0.0.1:{}{}", server_->port(), kVideoPlayerPath));
  });
  return *result_;
}

VideoBridge& process_video_bridge() {
  // Never destroyed: the bridge ends with the process, not with static destruction.
  static VideoBridge* bridge = new VideoBridge();
  return *bridge;
}

desktop::Reply native_youtube_bridge_url(desktop::CommandCall& call) {
  // The registered state is looked up first, so the process's bridge is neither made nor started
  // when an application supplies its own.
  if (auto own = call.app().state<VideoBridge>()) return call.reply(own->address());
  return call.reply(process_video_bridge().address());
}

}  // namespace zdz::windows
