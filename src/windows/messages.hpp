/*
 * Holds the fixed texts that window commands send back when they refuse or cannot carry out a
 * request. Each is an inline constant viewing a literal that lives for the whole program, so
 * including files share one definition and nothing needs freeing. Commands copy the text into a
 * std::string when they fail. The viewer-not-open sentence alone carries a placeholder.
 */
#pragma once
// Sentences of window management. Templates use `{}` in the order their comments give.

#include <string_view>

namespace zdz::windows::messages {

// Viewer windows.
inline constexpr std::string_view kViewerLabelPrefix = "Native Viewer labels must begin with viewer-.";
inline constexpr std::string_view kViewerLabelCharacters =
    "Native Viewer label contains unsupported characters.";
inline constexpr std::string_view kViewerRoute = "Viewer route must be an internal Zideruduzu path.";
inline constexpr std::string_view kViewerNotOpen = "Viewer {} is not open.";  // label
inline constexpr std::string_view kProducerUnavailable = "Producer window is unavailable";

// The Producer close.
inline constexpr std::string_view kOnlyProducerCloses = "Only Producer can close Producer and Viewer windows";

// Tool windows.
inline constexpr std::string_view kInvalidScoreRoute = "Invalid score editor route";
inline constexpr std::string_view kInvalidHopperRoute = "Invalid Hopper window route";
// Reached only by a route that passed validate_viewer_route but does not begin with /live-show/.
inline constexpr std::string_view kInvalidLivePreviewRoute = "Live preview route is invalid.";
// Returned by focus_producer after its search for a substitute window also finds nothing.
inline constexpr std::string_view kProducerNotAvailable = "Producer window is not available.";

// Detached controls windows.
inline constexpr std::string_view kInvalidControlsChannel = "Invalid controls channel";
inline constexpr std::string_view kOpenControlsFromProducer = "Open controls from Producer or Host";
inline constexpr std::string_view kDragControlsFromOwnWindow = "Drag controls from their own window";
inline constexpr std::string_view kControlsMessageMismatch = "Controls message mismatch";
inline constexpr std::string_view kControlsMessageTooLarge = "Controls message is too large";
inline constexpr std::string_view kControlsWindowClosed = "Controls window is closed";

}  // namespace zdz::windows::messages
