#pragma once
// The command bridge of a WebKitGTK webview: the scripts that carry page calls to the
// native side and events back, and the reading and writing of the texts they carry.
//
// The message handler `zdz` is registered in a script world of its own, which page
// scripts cannot reach. Two scripts run at document start in the top frame only:
//  - in the page's world, `main_world_script` defines
//    `window.webkit.messageHandlers.zdz.postMessage(text)` (the page API's wire form)
//    and hands each text to the bridge world through a DOM event of the document;
//  - in the bridge world, `bridge_world_script` posts it to the handler wrapped in an
//    envelope {"url":…,"top":…,"message":text} that says which document made the call,
//    as that document's own `location` reads in a world the page cannot change.
// Frames inside a page get neither script, so a frame of any origin cannot call; a
// top-level page of a foreign origin can, and the envelope's address lets the layer
// refuse it. Events go the other way: `event_delivery_script` runs in the bridge world
// and passes the event to the page's `window.__ZDZ_INTERNAL__.deliver` only while the
// document is on the program's origin.
//
// All functions are pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zdz::desktop::gtk {

inline constexpr const char* kBridgeWorld = "zdz-bridge";
inline constexpr const char* kHandlerName = "zdz";

// A raw-bytes payload as it came off the wire.
struct WireBody {
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One page call as the bridge read it: named arguments with the repeated keys and
// number texts their parse reported (pointers relative to the arguments), or raw bytes.
struct BridgeCall {
  std::string command;
  std::variant<json::ParsedWithDuplicates, WireBody> payload =
      json::ParsedWithDuplicates{Json::object(), {}, {}};
  std::string page_url;  // the calling document's address
  bool top_frame = true;
};

// Reads an envelope posted by the bridge world. The error is the sentence the page's
// call fails with.
Result<BridgeCall> read_bridge_envelope(std::string_view text);

// The handler's reply text: {"ok":true,"value":V} or {"ok":false,"error":TEXT}.
std::string reply_text(bool ok, const Json& value);

struct PageIdentity {
  std::string window_label;
  std::string webview_label;
  // Where media files are served; none leaves the page API's default.
  std::optional<std::string> asset_origin;
};

// The page-world script; runs before every other script of the page.
std::string main_world_script(const PageIdentity& identity);
// The bridge-world script.
std::string bridge_world_script();
// Hands `event_text` ({"event","payload","id"}) to the page when the document's
// origin is `app_origin` ("zdz://localhost").
std::string event_delivery_script(std::string_view event_text, std::string_view app_origin);

// `text` as a JavaScript string literal.
std::string js_string(std::string_view text);

}  // namespace zdz::desktop::gtk
