/*
 * Fixed error texts that the folder lookups copy into the failures they return.
 */
#pragma once
// The sentences of the application folders.

#include <string_view>

namespace zdz::folders {

inline constexpr std::string_view kHomeUnknown =
    "The home folder is unknown (HOME is not set to an absolute path).";
inline constexpr std::string_view kInvalidIdentifier =
    "The application identifier is not a valid folder name.";
// Also given for a symlink, which lstat does not follow, and for mode 0750, as 0750 & 077 leaves
// 050.
inline constexpr std::string_view kRuntimeDirUnavailable =
    "The runtime folder (XDG_RUNTIME_DIR) is not set or not a private folder of this user.";

}  // namespace zdz::folders
