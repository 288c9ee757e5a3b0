/*
 * Generates the scripts of both worlds and translates the JSON that passes between them and the
 * native side. The page script files each call's resolver under a number and sends number and text
 * to the bridge script, which posts an envelope for `read_bridge_envelope` to turn into a
 * `BridgeCall`. The answer, in the form `reply_text` writes, returns with the same number and
 * resolves the waiting promise. Both ends must use the same event and handler names, so the
 * scripts are filled from shared constants.
 */
#include "desktop/gtk/bridge.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "desktop/gtk/messages.hpp"

namespace zdz::desktop::gtk {

namespace {

Failure unreadable(std::string_view reason) { return fail(fmt::format(messages::kUnreadableCall, reason)); }

// The DOM events between the two worlds. Only the top document carries them; a
// frame's document is another node, out of reach of a foreign frame's scripts.
constexpr std::string_view kCallEvent = "__zdz_bridge_call";
constexpr std::string_view kReplyEvent = "__zdz_bridge_reply";
constexpr std::string_view kEventEvent = "__zdz_bridge_event";

}  // namespace

// The quotes are part of the result: a"b becomes "a\"b". Values spliced into a script go through
// here so that a quote or line break in them cannot end the literal.
std::string js_string(std::string_view text) { return json::write_compact(Json(std::string(text))); }

// Two layers of JSON are read: the envelope, then the page's own text held as a string in
// `message`. Every failure at either layer comes back as one sentence built by `unreadable`.
Result<BridgeCall> read_bridge_envelope(std::string_view text) {
  auto envelope = json::parse(text);
  if (!envelope) return unreadable(envelope.error());
  if (!envelope->is_object()) return unreadable("the envelope is not an object");
  auto url = envelope->find("url");
  auto top = envelope->find("top");
  auto message_text = envelope->find("message");
  if (url == envelope->end() || !url->is_string() || top == envelope->end() || !top->is_boolean() ||
      message_text == envelope->end() || !message_text->is_string()) {
    return unreadable("the envelope lacks its address, frame or message");
  }

  BridgeCall call;
  call.page_url = url->get<std::string>();
  call.top_frame = top->get<bool>();

  json::ParseOptions options;
  // Arguments keep the spelling of their numbers, so 1.0 and 1 can still be told apart after
  // parsing.
  options.keep_number_text = true;
  auto parsed = json::parse_reporting_duplicates(message_text->get_ref<const std::string&>(), options);
  if (!parsed) return unreadable(parsed.error());
  // Points into `parsed`, which therefore has to stay unmoved until the payload has been taken
  // from it.
  const Json* message = &parsed->value;
  if (!message->is_object()) return unreadable("the call is not an object");
  auto cmd = message->find("cmd");
  if (cmd == message->end() || !cmd->is_string()) return unreadable(messages::kCallWithoutName);
  call.command = cmd->get<std::string>();

  // The presence of this key alone selects a raw payload, and `args` is then ignored. A null body
  // is an error, whereas null `headers` or `args` count as absent.
  auto body = message->find("bodyBase64");
  if (body != message->end()) {
    if (!body->is_string()) return unreadable(messages::kCallBadBody);
    auto bytes = base64_decode(body->get_ref<const std::string&>());
    if (!bytes) return unreadable(messages::kCallBadBody);
    WireBody wire;
    wire.bytes.assign(bytes->begin(), bytes->end());
    auto headers = message->find("headers");
    if (headers != message->end() && !headers->is_null()) {
      if (!headers->is_object()) return unreadable(messages::kCallBadHeaders);
      for (auto it = headers->begin(); it != headers->end(); ++it) {
        if (!it.value().is_string()) return unreadable(messages::kCallBadHeaders);
        wire.headers.emplace_back(it.key(), it.value().get<std::string>());
      }
    }
    call.payload = std::move(wire);
    return call;
  }

  auto args = message->find("args");
  // Missing arguments become an empty object, so a call without a raw body carries an object in
  // every case; an array such as [1] is refused below.
  if (args == message->end() || args->is_null()) {
    call.payload = json::ParsedWithDuplicates{Json::object(), {}, {}};
  } else if (args->is_object()) {
    // Cut out of the whole parse so that its records come along, with pointers relative to the
    // arguments: /args/x becomes /x.
    call.payload = json::member_document(*parsed, "args");
  } else {
    return unreadable(messages::kCallBadArgs);
  }
  return call;
}

std::string reply_text(bool ok, const Json& value) {
  Json reply = Json::object();
  reply["ok"] = ok;
  // Just one of the two keys is written, for example {"ok":false,"error":"no"}.
  reply[ok ? "value" : "error"] = value;
  return json::write_compact(reply);
}

// The page's promise is only ever resolved, with the reply text; failures travel inside it as
// "ok":false. An entry leaves `pending` before it is resolved, so a second reply with that number
// finds nothing and is ignored.
std::string main_world_script(const PageIdentity& identity) {
  std::string labels = fmt::format("internal.windowLabel = {};\n  internal.webviewLabel = {};\n",
                                   js_string(identity.window_label), js_string(identity.webview_label));
  if (identity.asset_origin)
    labels += fmt::format("  internal.assetOrigin = {};\n", js_string(*identity.asset_origin));
  // Doubled braces come out as single ones. Labels are inserted as arguments, so braces inside
  // them are not read as format fields.
  return fmt::format(R"js((function () {{
  'use strict';
  var internal = (window.__ZDZ_INTERNAL__ = window.__ZDZ_INTERNAL__ || {{}});
  {labels}  var pending = new Map();
  var next = 1;
  document.addEventListener('{reply}', function (event) {{
    var reply;
    try {{ reply = JSON.parse(String(event.detail)); }} catch (e) {{ return; }}
    var resolve = pending.get(reply.id);
    if (!resolve) return;
    pending.delete(reply.id);
    resolve(reply.text);
  }});
  document.addEventListener('{event}', function (event) {{
    var target = window.__ZDZ_INTERNAL__;
    if (target && typeof target.deliver === 'function') target.deliver(String(event.detail));
  }});
  var handler = Object.freeze({{
    postMessage: function (text) {{
      return new Promise(function (resolve) {{
        var id = next++;
        pending.set(id, resolve);
        document.dispatchEvent(new CustomEvent('{call}', {{ detail: JSON.stringify({{ id: id, text: String(text) }}) }}));
      }});
    }}
  }});
  var webkit = window.webkit;
  if (webkit && webkit.messageHandlers) {{
    Object.defineProperty(webkit.messageHandlers, '{name}', {{ value: handler }});
  }} else {{
    Object.defineProperty(window, 'webkit', {{ value: Object.freeze({{ messageHandlers: Object.freeze({{ {name}: handler }}) }}) }});
  }}
}})();
)js",
                     fmt::arg("labels", labels), fmt::arg("reply", kReplyEvent),
                     fmt::arg("event", kEventEvent), fmt::arg("call", kCallEvent),
                     fmt::arg("name", kHandlerName));
}

// `answer` keeps the number of its own call, so replies may arrive in any order. A rejected post
// is turned into an "ok":false text, which keeps the page's promise from waiting forever.
std::string bridge_world_script() {
  return fmt::format(R"js((function () {{
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{name};
  if (!handler) return;
  document.addEventListener('{call}', function (event) {{
    var call;
    try {{ call = JSON.parse(String(event.detail)); }} catch (e) {{ return; }}
    function answer(text) {{
      document.dispatchEvent(new CustomEvent('{reply}', {{ detail: JSON.stringify({{ id: call.id, text: String(text) }}) }}));
    }}
    var envelope = JSON.stringify({{ url: String(location.href), top: window.top === window, message: String(call.text) }});
    handler.postMessage(envelope).then(answer, function (error) {{
      answer(JSON.stringify({{ ok: false, error: String(error && error.message ? error.message : error) }}));
    }});
  }});
}})();
)js",
                     fmt::arg("name", kHandlerName), fmt::arg("call", kCallEvent),
                     fmt::arg("reply", kReplyEvent));
}

std::string event_delivery_script(std::string_view event_text, std::string_view app_origin) {
  return fmt::format(R"js((function (text, origin) {{
  if (location.protocol + '//' + location.host !== origin) return;
  document.dispatchEvent(new CustomEvent('{event}', {{ detail: text }}));
}})({text}, {origin});
)js",
                     fmt::arg("event", kEventEvent), fmt::arg("text", js_string(event_text)),
                     fmt::arg("origin", js_string(app_origin)));
}

}  // namespace zdz::desktop::gtk
