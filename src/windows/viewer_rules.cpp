// The viewer label rule, the internal route rule, the controls channel rule and the
// page scripts of viewer windows. Strings reach scripts only as JSON string literals.

#include <fmt/format.h>

#include "core/text.hpp"
#include "windows/internal.hpp"
#include "windows/messages.hpp"
#include "windows/viewer_scripts.hpp"

namespace zdz::windows {

namespace {

// Counted in bytes after trimming: a label of exactly 80 passes, one of 81 does not.
constexpr std::size_t kMaxViewerLabelBytes = 80;
constexpr std::size_t kChannelBytes = 36;

// The ranges are spelled out so that the answer does not depend on the locale. Bytes of non-ASCII
// UTF-8 text fall outside them and are refused.
bool label_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

bool channel_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

// The prefix is tested first, so a label with a wrong prefix and bad characters gets the prefix
// message. Callers must go on with the returned text, since it is trimmed and the input may not
// be.
Result<std::string> validate_viewer_label(std::string_view label) {
  std::string_view trimmed = text::trim_white_space(label);
  if (!detail::is_viewer_label(trimmed)) return fail(std::string(messages::kViewerLabelPrefix));
  if (trimmed.size() > kMaxViewerLabelBytes) return fail(std::string(messages::kViewerLabelCharacters));
  for (char c : trimmed) {
    if (!label_character(c)) return fail(std::string(messages::kViewerLabelCharacters));
  }
  return std::string(trimmed);
}

Result<std::string> validate_viewer_route(std::string_view route) {
  std::string_view trimmed = text::trim_white_space(route);
  // The empty test must precede front(). "/viewer?x=1" passes. "//host/x" is refused because a
  // browser reads it as another host, and a backslash because browsers treat it like a slash.
  // "://" is refused anywhere, even inside a query.
  bool internal = !trimmed.empty() && trimmed.front() == '/' && !detail::starts_with(trimmed, "//") &&
                  trimmed.find("://") == std::string_view::npos &&
                  trimmed.find_first_of("\\\r\n") == std::string_view::npos;
  if (!internal) return fail(std::string(messages::kViewerRoute));
  return std::string(trimmed);
}

Result<std::string> controls_channel_label(std::string_view channel) {
  // Nothing is trimmed here, so a channel with a space around it fails on length.
  if (channel.size() != kChannelBytes) return fail(std::string(messages::kInvalidControlsChannel));
  for (char c : channel) {
    if (!channel_character(c)) return fail(std::string(messages::kInvalidControlsChannel));
  }
  return std::string(kControlsPrefix) + std::string(channel);
}

// The page's own __castNavigate hook wins. Without it the address is replaced in place, adding no
// history entry, and a popstate event is sent by hand because replaceState fires none. A route
// already shown does nothing on that path.
std::string viewer_navigate_script(std::string_view route) {
  return "(function(){try{var r=" + detail::js_string(route) +
         ";if(typeof window.__castNavigate===\"function\"){window.__castNavigate(r);}"
         "else if(location.pathname+location.search!==r){history.replaceState(history.state,\"\",r);"
         "window.dispatchEvent(new PopStateEvent(\"popstate\",{state:history.state}));}}catch(e){}})();";
}

namespace detail {

// The key listener is registered for the capture phase, so it sees Escape before handlers deeper
// in the page. The call starts inside a promise, so a synchronous throw also ends in the console
// warning.
std::string viewer_init_script(std::string_view route, std::string_view label, bool audio,
                               std::string_view connection) {
  const char* flag = audio ? "true" : "false";
  return "(function(){if(window.top!==window.self)return;window.name=\"castviewer\";"
         "window.__CVT_NATIVE_OUTPUT__={label:" +
         js_string(label) + ",audioEnabled:" + flag +
         "};window.__CVT_VIEWER_CONNECTION_NAME__=" + js_string(connection) +
         ";window.addEventListener(\"keydown\",function(e){"
         "if(e.key!==\"Escape\"||e.isComposing||e.repeat||e.altKey||e.ctrlKey||e.metaKey||e.shiftKey)return;"
         "var api=window.__ZDZ__;if(!api||typeof api.invoke!==\"function\")return;"
         "e.preventDefault();e.stopImmediatePropagation();"
         "Promise.resolve().then(function(){return api.invoke(\"native_return_to_producer\",{});})"
         ".catch(function(err){console.warn(\"Could not return to Producer\",err);});},true);"
         "try{var r=" +
         js_string(route) +
         ";if(location.pathname+location.search!==r)history.replaceState(history.state,\"\",r);}catch(e){}})("
         ");";
}

// An existing output object is changed in place, which keeps the label the init script put there.
// The event goes out last, so its listeners already see the new flag and connection name.
std::string viewer_audio_script(bool audio, std::string_view connection) {
  const char* flag = audio ? "true" : "false";
  return std::string("(function(){var f=") + flag +
         ";var o=window.__CVT_NATIVE_OUTPUT__;if(!o||typeof "
         "o!==\"object\"){o={};window.__CVT_NATIVE_OUTPUT__=o;}"
         "o.audioEnabled=f;window.__CVT_VIEWER_CONNECTION_NAME__=" +
         js_string(connection) +
         ";window.dispatchEvent(new "
         "CustomEvent(\"cvt-native-output-audio-changed\",{detail:{enabled:f}}));})();";
}

}  // namespace detail

}  // namespace zdz::windows
