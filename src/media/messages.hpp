/*
 * Holds the media library's wording as compile-time views over string literals, valid for the
 * whole run of the program. The values come in several shapes: sentences for the user, underscore
 * codes for the program to compare, beginnings that end in a colon and a space and need a detail
 * appended, and patterns whose `{}` must be filled in first. Callers that return one as an error,
 * such as the chunked upload, copy it into a `std::string`.
 */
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
// A finished local upload answers this when the index lock is poisoned. The file already has its
// final name by then; only its registration is refused.
inline constexpr std::string_view kMediaIndexLockUnavailable = "Media index lock unavailable.";
// Differs from the constant above by one word, so exchanging the two changes what a caller
// reports.
inline constexpr std::string_view kMediaIndexLockIsUnavailable = "Media index lock is unavailable.";

// Chunked uploads pass this to `create_folder_inside` as the refusal text for the upload's own
// folder.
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

// Media resolution.
inline constexpr std::string_view kReasonMissing = "missing";
// The code counterpart of the sentence `kMediaOutsideLibrary`; a caller comparing reasons needs
// this one.
inline constexpr std::string_view kReasonOutsideLibrary = "media_outside_library";
// The adjacent literals join into one sentence, so the space before the closing quote has to stay.
inline constexpr std::string_view kMediaChangedDuringVerification =
    "Media changed during verification. Wait for copying or setup to finish, then retry; existing files were "
    "kept.";
// Followed by the window layer's text.
inline constexpr std::string_view kAccessNotGranted = "Local media access could not be granted: ";

// Downloads.
inline constexpr std::string_view kReasonUnsupportedUrl = "unsupported_url";
inline constexpr std::string_view kReasonBundledAssetMissing = "bundled_asset_missing";
// A code and a sentence in one value: comparing a reason with the bare part before the colon does
// not match it.
inline constexpr std::string_view kReasonLocalFileChanged =
    "local_file_changed: Scan and review this local file before syncing a replacement.";
inline constexpr std::string_view kReasonEmptyDownload = "empty_download";
inline constexpr std::string_view kReasonSizeMismatch = "size_mismatch";
// Downloads tell a wrong size from a wrong checksum, while the file lookup has one code for both,
// `kReasonSizeOrChecksumMismatch`.
inline constexpr std::string_view kReasonChecksumMismatch = "checksum_mismatch";
// Followed by the client library's text.
inline constexpr std::string_view kConnectionUnavailable = "Media connection unavailable: ";
// Ends in a colon and a space like the constant above, so the detail is appended directly.
inline constexpr std::string_view kConnectionNotInitialized = "Media connection could not initialize: ";
inline constexpr std::string_view kInvalidMediaFolder = "Invalid media folder";
inline constexpr std::string_view kInvalidMediaFilename = "Invalid media filename";

// Chunked uploads.
inline constexpr std::string_view kInvalidTransfer = "Invalid local media transfer.";
// Given when the cleaned name equals `upload.part`, because the finished file would then share its
// path with the partial one.
inline constexpr std::string_view kChooseAnotherFilename = "Choose another filename.";
// Used twice by an upload: before writing, when the partial file's size is not the chunk's offset,
// and after the last chunk, when the size is not the total. With 300 bytes stored, a repeated
// chunk for offset 200 gets this answer.
inline constexpr std::string_view kTransferOffsetChanged = "Local media transfer offset changed.";
inline constexpr std::string_view kMissingImportMetadata = "Missing import metadata.";
inline constexpr std::string_view kInvalidImportMetadata = "Invalid import metadata.";
inline constexpr std::string_view kImportRequiresBytes = "Import requires binary bytes.";
// Answers a cancel request whose upload id is no UUID; a chunk with such an id gets
// `kInvalidTransfer` instead.
inline constexpr std::string_view kInvalidImportIdentity = "Invalid import identity.";

// File lookup.
inline constexpr std::string_view kReasonSizeOrChecksumMismatch = "size_or_checksum_mismatch";
// Spelled with a double l, unlike `kUploadCanceled` and the `canceled` field of an export reply,
// so compare with the constant and not with retyped text.
inline constexpr std::string_view kReasonCancelled = "cancelled";
inline constexpr std::string_view kFindDialogTitle = "Find this show media file";
inline constexpr std::string_view kFindFilterName = "Show media";
inline constexpr std::string_view kPickerClosed = "File picker closed unexpectedly";
inline constexpr std::string_view kNameTakenBeforeCopy =
    "A different file already has this name. Keep that original and use the folder scan to select the "
    "intended "
    "file, or move the conflicting file aside first.";
inline constexpr std::string_view kNameTakenDuringCopy = "Another file now uses this name.";

// Transfer gate and registry.
inline constexpr std::string_view kCannotLocatePlayback = "Cannot locate playback mode";
inline constexpr std::string_view kGateUnavailable = "Media transfer gate unavailable";
inline constexpr std::string_view kCannotCheckPlayback = "Cannot check local playback mode";
inline constexpr std::string_view kTransfersPaused =
    "Cloud media transfers are paused for local playback testing";
// The reverse of `kTransfersPaused`: running transfers hold back the testing mode, where that one
// holds back transfers during it.
inline constexpr std::string_view kWaitForTransfers =
    "Wait for current media transfers to finish before starting local playback testing";
inline constexpr std::string_view kCannotSavePlayback = "Cannot save playback mode";
inline constexpr std::string_view kCannotResumeTransfers = "Cannot resume cloud media transfers";
inline constexpr std::string_view kTransferStateUnavailable = "Transfer state unavailable";
inline constexpr std::string_view kTooManyTransfers = "Too many active media transfers.";
inline constexpr std::string_view kUploadCanceled = "Upload canceled.";

}  // namespace zdz::media
