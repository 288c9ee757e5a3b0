#pragma once
// Sentences of the desktop layer. Templates use `{}` in the order their comments give.

#include <string_view>

namespace zdz::desktop::messages {

// The command bridge.
inline constexpr std::string_view kCommandNotFound = "Command {} not found";             // command
inline constexpr std::string_view kCommandNotAllowed = "Command {} not allowed by ACL";  // command
inline constexpr std::string_view kNotWindowWebview = "current webview is not a WebviewWindow";
// Argument reading: the reason follows the key and the command.
inline constexpr std::string_view kInvalidArgs =
    "invalid args `{}` for command `{}`: {}";                                          // key, command, reason
inline constexpr std::string_view kMissingKey = "command {} missing required key {}";  // command, key
inline constexpr std::string_view kBytesPayload =
    "command {} expected a value for key {} but the IPC call used a bytes payload";    // command, key
inline constexpr std::string_view kNoReply = "The command {} ended without a reply.";  // command
inline constexpr std::string_view kCommandPanickedWithMessage =
    "command {} panicked with message \"{}\"";                               // command, message
inline constexpr std::string_view kCommandPanicked = "command {} panicked";  // command
inline constexpr std::string_view kStateNotRegistered =
    "The service state {} is not registered.";                                     // type name
inline constexpr std::string_view kNoWebview = "No webview labelled {} is open.";  // label
inline constexpr std::string_view kNoWebviewInWindow =
    "No window labelled {} holds the webview {}.";  // window, webview

// Windows.
inline constexpr std::string_view kWindowNotOpen = "The window {} is not open.";                // label
inline constexpr std::string_view kWindowLabelTaken = "A window labelled {} is already open.";  // label
inline constexpr std::string_view kInvalidWindowLabel =
    "Window label {} is not valid: use letters, digits, \"-\", \"/\", \":\" and \"_\".";  // label
inline constexpr std::string_view kOwnerNotOpen = "The owner window {} is not open.";     // label
inline constexpr std::string_view kLoopStopped = "The desktop event loop has stopped.";

// Events.
inline constexpr std::string_view kInvalidEventName =
    "Event name {} is not valid: use letters, digits, \"-\", \"/\", \":\" and \"_\".";  // name

// Dialogs, opener, asset scope.
inline constexpr std::string_view kDialogOnMainThread = "A dialog cannot be waited for on the main thread.";
inline constexpr std::string_view kDialogAbandoned = "The dialog was closed because the program is ending.";
inline constexpr std::string_view kNoDialogService = "The dialog service is not registered.";
inline constexpr std::string_view kNoOpenerService = "The opener service is not registered.";
inline constexpr std::string_view kNoAssetScope = "The asset protocol is not set up in this build.";

// Single instance.
inline constexpr std::string_view kSingleInstanceNoFolder =
    "No folder for the single-instance socket: {}";  // reason
inline constexpr std::string_view kSingleInstancePathTooLong =
    "The single-instance socket path {} is too long for this system.";                               // path
inline constexpr std::string_view kSingleInstanceFailed = "The single-instance service failed: {}";  // reason

// Start-up.
inline constexpr std::string_view kSetupFailed =
    "Failed to setup app: error encountered during setup hook: {}";  // sentence

}  // namespace zdz::desktop::messages
