/*
 * Holds the fixed texts that package conversion, import and writing share, so that the same
 * condition reads the same wherever it arises. A refusal is copied into a string and returned
 * through `fail`; the texts ending in a space get a path or reference appended first. Some
 * constants are data rather than sentences: the progress event name, the stage names and the media
 * folders go into payloads and paths, so changing them changes behaviour and not just wording.
 */
#pragma once
// The sentences of media packages (format, import, export, writer), once.

#include <string_view>

namespace zdz::media {

// Manifest conversion, in the order its checks run.
inline constexpr std::string_view kUnsupportedStudioPackage = "Unsupported Content Studio package";
inline constexpr std::string_view kUnsupportedShowContent = "Unsupported Complete Show content";
inline constexpr std::string_view kSavedSetupMissing = "Saved Complete Show settings are missing";
inline constexpr std::string_view kCapabilitiesMissing = "Complete Show capabilities are missing";
inline constexpr std::string_view kUnsupportedCapability = "Unsupported Complete Show capability";
inline constexpr std::string_view kSavedChecksumMissing = "Saved Complete Show checksum is missing";
inline constexpr std::string_view kSavedChecksumInvalid = "Saved Complete Show checksum is invalid";
inline constexpr std::string_view kNoFileInventory = "Studio package has no file inventory";
inline constexpr std::string_view kNoMedia = "Studio package has no media";
inline constexpr std::string_view kStudioPathMissing = "Studio file path is missing";
inline constexpr std::string_view kStudioChecksumMissing = "Studio checksum is missing";
inline constexpr std::string_view kStudioSizeInvalid = "Studio file size is invalid";
inline constexpr std::string_view kDuplicateStudioPath = "Duplicate Studio file path";
inline constexpr std::string_view kAssignmentsMissing = "Studio assignments are missing";
inline constexpr std::string_view kNoAssignments = "Studio package has no assignments";
inline constexpr std::string_view kAssignmentPathMissing = "Studio assignment path is missing";
inline constexpr std::string_view kAssignmentChecksumMissing = "Studio assignment checksum is missing";
inline constexpr std::string_view kAssignmentNotInInventory =
    "Studio assignment is not in the media inventory";

// Package reading.
inline constexpr std::string_view kTooManyPackageFiles = "Package contains too many files";
// Given when none of the three descriptor names is in the archive, so an ordinary ZIP ends here.
inline constexpr std::string_view kNoInventory = "ZIP has no Zideruduzu media inventory";
// Covers the size in the ZIP directory and the bytes actually read, for the portable inventory and
// both manifests.
inline constexpr std::string_view kInventoryTooLarge = "Package inventory is too large";
// Stands for two conditions: a format other than `kInventoryFormat`, or a member count that
// differs from the one the descriptor leads to.
inline constexpr std::string_view kInventoryMismatch = "Package inventory does not match ZIP";
inline constexpr std::string_view kDuplicateOrLinkedMember = "Duplicate or linked ZIP member refused";
// This and the next two serve both companion files, and the text does not say which one failed.
// The unreadable case replaces the JSON parser's own complaint.
inline constexpr std::string_view kCompanionMissing = "Complete Show companion JSON is missing";
inline constexpr std::string_view kCompanionTooLarge = "Complete Show companion JSON is too large";
inline constexpr std::string_view kCompanionUnreadable = "Complete Show companion JSON is unreadable";
inline constexpr std::string_view kSetupDiffers = "Complete Show setup differs from its manifest";
inline constexpr std::string_view kShowAssignmentsMissing = "Complete Show assignments are missing";
inline constexpr std::string_view kPresetDiffers = "Complete Show preset differs from its manifest";
// The sum of the sizes does not fit in 64 bits. Too little disk space is a separate failure, from
// `ensure_free_space`.
inline constexpr std::string_view kPortableShowTooLarge = "Portable show size is too large";
// One text for a repeated path, a size of 0 or above the limit, and a digest that is not 64
// hexadecimal digits.
inline constexpr std::string_view kInvalidInventoryEntry = "Invalid package inventory entry";
inline constexpr std::string_view kReservedStudioPath = "Reserved Studio package path";
// Found before anything is unpacked, by comparing the ZIP directory with the inventory. Bytes that
// turn out wrong during or after copying give `kDamagedPackageFile`.
inline constexpr std::string_view kZipSizeMismatch = "ZIP file size does not match inventory";
inline constexpr std::string_view kMissingFileParent = "Missing file parent";
// Followed by the entry's relative path.
inline constexpr std::string_view kDamagedPackageFile = "Damaged package file: ";

// Package import.
inline constexpr std::string_view kPackageBusy = "Another media package is already running";
inline constexpr std::string_view kImportDialogTitle = "Open a portable Zideruduzu ZIP";
inline constexpr std::string_view kZipFilterName = "ZIP package";
inline constexpr std::string_view kZipExtension = "zip";
// Given when the command demands a show and the manifest has no setup. The archive has been fully
// verified by then, but nothing has been placed in the library.
inline constexpr std::string_view kMediaOnlyPackage =
    "This ZIP contains media only. Choose a file made with Save Portable Show.";
inline constexpr std::string_view kUnsupportedReference = "Unsupported package media reference";
// Followed by the reference.
inline constexpr std::string_view kTwoRecordings = "The archive assigns two recordings to ";
inline constexpr std::string_view kInvalidMediaFilenameInPackage = "Invalid media filename";
inline constexpr std::string_view kImportedMediaNoUrl = "Imported media has no local URL";
inline constexpr std::string_view kImportedMessage =
    "Media imported and checked. Open or sync the matching show to use its assignments.";
inline constexpr std::string_view kPortableMediaFolder = "Show Media/Portable";
// Import and writing send the same event with the same four keys; `stage` is what tells them
// apart.
inline constexpr std::string_view kProgressEvent = "corva-media-package-progress";
// Sent once with `done` and `total` both 0, as the number of files is unknown until the inventory
// has been read.
inline constexpr std::string_view kStageVerifying = "Verifying ZIP";
inline constexpr std::string_view kVerifyingLabel = "Checking package inventory and file hashes";
// Sent before each file, with the number already finished: three files report 0, 1 and 2 of 3, and
// the reply itself marks the end.
inline constexpr std::string_view kStageInstalling = "Installing";

// Package writer and export.
inline constexpr std::string_view kDestinationExists =
    "Choose a new ZIP filename; existing packages are kept.";
inline constexpr std::string_view kSamePortablePath = "Two package files have the same portable path";
inline constexpr std::string_view kMediaChangedWhilePacking =
    "Media changed while creating ZIP; retry after copying finishes";
// The 16 MB in the text is `kMaxDescriptorBytes` (16,777,216); the two have to change together.
inline constexpr std::string_view kInventoryLimit =
    "The show setup and file list exceed the 16 MB inventory limit.";
// Followed by the package path.
inline constexpr std::string_view kPackageFileTooLarge = "Package file is too large: ";
inline constexpr std::string_view kTooManyAssignedMedia = "Too many assigned media files";
inline constexpr std::string_view kStageCreatingZip = "Creating ZIP";
inline constexpr std::string_view kStageChecking = "Checking";
inline constexpr std::string_view kExportMediaTitle = "Save portable show media ZIP";
inline constexpr std::string_view kExportMediaName = "Zideruduzu-Show-Media.zip";
inline constexpr std::string_view kExportShowTitle = "Save portable show";
inline constexpr std::string_view kExportShowName = "Zideruduzu-Portable-Show.zip";
inline constexpr std::string_view kSourceOutsideMedia = "Package source is outside the media folder";
inline constexpr std::string_view kSharedAudioFolder = "Shared/Audio";
// "{name}: local file missing"
inline constexpr std::string_view kLocalFileMissing = "{}: local file missing";

}  // namespace zdz::media
