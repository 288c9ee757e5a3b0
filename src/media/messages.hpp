#pragma once
// Every sentence the media library says to the user, once. Tests use the same constants.

#include <string_view>

namespace zdz::media {

// The build identity has no row in the namespace table (exactly 64 characters).
inline constexpr std::string_view kNamespaceMismatch =
    "Desktop application identity does not match its media namespace.";
inline constexpr std::string_view kUnknownMediaNamespace = "Unknown desktop media namespace.";
// "{edition} requires its dedicated media folder."
inline constexpr std::string_view kDedicatedMediaFolder = "{} requires its dedicated media folder.";
// "{edition} frontend/native/service identity mismatch."
inline constexpr std::string_view kEditionIdentityMismatch = "{} frontend/native/service identity mismatch.";

// Followed by the folder look-up's own text.
inline constexpr std::string_view kLocalDataUnavailable = "App local data folder is unavailable: ";
inline constexpr std::string_view kMediaStateNoParent = "Media state path has no parent.";

// The media index lock left poisoned by a failed holder; each user has its own wording.
inline constexpr std::string_view kMediaIndexBusy = "Media index is busy.";
inline constexpr std::string_view kMediaIndexLockUnavailable = "Media index lock unavailable.";
inline constexpr std::string_view kMediaIndexLockIsUnavailable = "Media index lock is unavailable.";

inline constexpr std::string_view kInvalidMediaSubfolder = "The media subfolder is not valid.";
inline constexpr std::string_view kMediaOutsideLibrary = "Media must be a regular file inside Zideruduzu.";
inline constexpr std::string_view kMediaEmptyOrCopying = "Media is empty or is still being copied.";
inline constexpr std::string_view kFileChangedDuringScan =
    "File changed during scanning. Wait for copying to finish and scan again.";
inline constexpr std::string_view kFileChangedAfterScan = "The file changed after scanning. Scan again.";

inline constexpr std::string_view kInvalidCloudMediaIdentity = "Invalid cloud media identity";

// No file manager can be started to show a folder.
inline constexpr std::string_view kRevealUnavailable = "The folder cannot be shown on this system.";

// Machine reasons of a MediaPathResult with `ok` false.
inline constexpr std::string_view kReasonMissingUrl = "missing_url";

}  // namespace zdz::media
