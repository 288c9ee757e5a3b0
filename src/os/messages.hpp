#pragma once
// Sentences of the platform layer.

#include <string_view>

namespace zdz::os::messages {

inline constexpr std::string_view kWindowsUnavailable =
    "Other programs' windows are not available on this system.";
inline constexpr std::string_view kThumbnailsUnavailable =
    "Live window thumbnails are not available on this system.";

}  // namespace zdz::os::messages
