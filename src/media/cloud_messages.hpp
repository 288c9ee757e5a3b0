#pragma once
// The sentences of media source descriptions, cloud uploads and release media, once.
// Tests use the same constants.

#include <string_view>

namespace zdz::media {

// Source descriptions and the source reader.
inline constexpr std::string_view kAssignedMediaEmpty = "Assigned media is empty or unreadable";
inline constexpr std::string_view kEarlyEof = "early eof";
inline constexpr std::string_view kMediaSourceChanged = "The media source changed. Select the file again.";
inline constexpr std::string_view kCouldNotVerifySource = "Could not verify the media source";
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

// Cloud uploads.
inline constexpr std::string_view kInvalidCloudUploadAddress = "Invalid cloud upload address";
inline constexpr std::string_view kOnlySignedR2 = "Only a signed R2 upload is supported";
inline constexpr std::string_view kCloudUploadInterrupted =
    "Cloud upload interrupted or the source changed. Check the file and retry.";
// Followed by the decimal status code.
inline constexpr std::string_view kCloudUploadHttp = "Cloud upload returned HTTP ";

// Release media.
inline constexpr std::string_view kReleaseMissingMedia = "The release contains missing media";
inline constexpr std::string_view kPrefixNotFound = "prefix not found";
inline constexpr std::string_view kMediaExtensionMissing = "Media extension is missing";
inline constexpr std::string_view kInvalidReleaseMediaFile = "Invalid release media file";

// Progress events.
inline constexpr std::string_view kTransferProgressEvent = "corva-media-transfer-progress";
inline constexpr std::string_view kReleaseProgressEvent = "corva-content367-progress";

}  // namespace zdz::media
