#pragma once
// Sentences of the GTK backend. Templates use `{}` in the order their comments give.

#include <string_view>

namespace zdz::desktop::gtk::messages {

inline constexpr std::string_view kNoDisplay =
    "No display is available: set DISPLAY or WAYLAND_DISPLAY, or run with ZIDERUDUZU_DESKTOP=headless.";
inline constexpr std::string_view kDisplayOpenFailed = "The display {} cannot be opened.";  // display name
inline constexpr std::string_view kWebContextFailed =
    "The browser data folder {} cannot be used: {}";  // folder, reason

// Page calls the bridge cannot read; the page's call fails with the sentence.
inline constexpr std::string_view kUnreadableCall =
    "The desktop layer cannot read the page's call: {}";  // reason
inline constexpr std::string_view kCallWithoutName = "the call names no command";
inline constexpr std::string_view kCallBadBody = "the raw body is not valid base64";
inline constexpr std::string_view kCallBadHeaders = "the headers of a raw body must be strings";
inline constexpr std::string_view kCallBadArgs = "the arguments must be a JSON object";

// Schemes.
inline constexpr std::string_view kSchemeNotServed = "Nothing serves {}";  // address

// The opener.
inline constexpr std::string_view kOpenFailed = "{} cannot be opened: {}";                 // target, reason
inline constexpr std::string_view kRevealFailed = "The folder of {} cannot be shown: {}";  // path, reason

// Restart.
inline constexpr std::string_view kRestartFailed = "The program cannot start again: {}";  // reason

}  // namespace zdz::desktop::gtk::messages
