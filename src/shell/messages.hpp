#pragma once
// Sentences of the application shell. Templates use `{}` in the order their comments give.

#include <string_view>

namespace zdz::shell::messages {

// Commands whose subsystem is not part of this build yet.
inline constexpr std::string_view kNotAvailable = "{} is not available in this build yet.";  // command

// The local-game controls that only a Mac has.
inline constexpr std::string_view kMacLocalShowComputer =
    "Open the Local Game controls on the show computer.";
inline constexpr std::string_view kMacLocalOnAMac = "Open these Local Game controls on a Mac.";

// Process entry.
inline constexpr std::string_view kContextThreadFailed =
    "unable to create thread with 8MiB stack: {}";  // system error
inline constexpr std::string_view kContextFailed =
    "The generated application context failed during creation: {}";                              // reason
inline constexpr std::string_view kBuildFailed = "error while building Zideruduzu desktop: {}";  // reason
inline constexpr std::string_view kNoDisplay =
    "Zideruduzu found no display (DISPLAY and WAYLAND_DISPLAY are not set). Start it in a desktop session, "
    "or "
    "set ZIDERUDUZU_DESKTOP=headless to drive it through JSON lines on standard input and output "
    "(docs/headless-protocol.md).";
inline constexpr std::string_view kNoWindowBackend =
    "This build of Zideruduzu has no desktop window backend yet. Set ZIDERUDUZU_DESKTOP=headless to drive it "
    "through JSON lines on standard input and output (docs/headless-protocol.md).";
inline constexpr std::string_view kUnknownDesktop =
    "ZIDERUDUZU_DESKTOP={} is not a desktop this build knows; use ZIDERUDUZU_DESKTOP=headless, or leave it "
    "unset.";  // value
inline constexpr std::string_view kBrowserArgumentsNotSet =
    "Zideruduzu could not set WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS: {}";  // system error

// The setup step.
inline constexpr std::string_view kProfilesDiffer =
    "Native application and embedded frontend profiles differ. Rebuild the matching desktop profile.";

// The display-driver modes, on a system without the virtual display driver.
inline constexpr std::string_view kNoVirtualDisplay =
    "The virtual display driver is not available on this system.";

}  // namespace zdz::shell::messages
