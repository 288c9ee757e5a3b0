#pragma once
// Every sentence of content delivery, the desktop transfer and the backup saves, once.
// Tests use the same constants.

#include <string_view>

namespace zdz::content {

// ---- backup saves
inline constexpr std::string_view kSaveGameFromProducer = "Save the game from Producer.";
inline constexpr std::string_view kInvalidGameBackupName = "Invalid game backup filename.";
inline constexpr std::string_view kExportRecordingFromProducer = "Export the recording from Producer.";
inline constexpr std::string_view kInvalidDesignExport = "Invalid Design Analyzer export.";
inline constexpr std::string_view kExportPerformanceFromProducer =
    "Export performance history from Producer.";
inline constexpr std::string_view kInvalidPerformanceExport = "Invalid performance history export.";
inline constexpr std::string_view kSaveTransferFromProducer = "Save the transfer from Producer.";
inline constexpr std::string_view kInvalidThrongwireTransfer = "Invalid Throngwire transfer.";
inline constexpr std::string_view kChooseThrongwireKind = "Choose a Throngwire JSON or CSV file.";
inline constexpr std::string_view kChooseExtension = "Choose a .{} file.";  // the expected extension
// The chosen path has no folder to write in (a bare name or the file-system root).
inline constexpr std::string_view kChosenPathUnusable = "Choose a file inside a folder.";

// ---- content folders
// Followed by the folder look-up's own text.
inline constexpr std::string_view kContentFolderUnavailable = "Content folder is unavailable: ";

// ---- installed content
inline constexpr std::string_view kInstalledUnreadable = "Installed content is unreadable";
inline constexpr std::string_view kNewLocalIdentityRequired = "A new local event identity is required";
inline constexpr std::string_view kPreparationMissing = "Verified content preparation is missing";
inline constexpr std::string_view kPreparedUnreadable = "Prepared content is unreadable";
inline constexpr std::string_view kRestoredEventMissing = "Restored event was not found";
inline constexpr std::string_view kRestoredEventMismatch = "Restored event does not match the signed release";

// ---- release preparation
inline constexpr std::string_view kInstallationRunning = "Another content installation is already running";
inline constexpr std::string_view kInvalidReleaseId = "Release ID is invalid";
inline constexpr std::string_view kDeliveryNotSetUp = "Content delivery is not set up on this computer.";
inline constexpr std::string_view kServiceAnsweredHttp = "Content service answered HTTP {}";  // status
inline constexpr std::string_view kInvalidReleaseDescription =
    "Content service sent an invalid release description";
inline constexpr std::string_view kChecksumFailed =
    "Downloaded archive failed checksum verification; retry the download";
inline constexpr std::string_view kInstallationStopped = "Content installation stopped";
// The service could not be reached or the transfer broke off.
inline constexpr std::string_view kServiceUnreachable =
    "Content service could not be reached; retry the download";
inline constexpr std::string_view kMediaPackageRunning = "Another media package is already running";

// ---- desktop transfer
inline constexpr std::string_view kTransferBusy = "Transfer busy";
inline constexpr std::string_view kTransferIsBusy = "Transfer is busy";
inline constexpr std::string_view kScanBeforeConnecting = "Scan content before connecting";
inline constexpr std::string_view kTooManyFiles =
    "Too many files for one transfer. Select games or saved playlists to narrow the scope.";
inline constexpr std::string_view kConnectWaiting = "Open Content Manager and enter the connection code.";
// The server could not listen; followed by the system's text.
inline constexpr std::string_view kTransferListenFailed = "Transfer could not start: ";
inline constexpr std::string_view kRemoteMediaTooLarge = "Remote media is larger than one transfer allows";
inline constexpr std::string_view kRemoteMediaFailed =
    "Remote media could not be downloaded: HTTP {}";  // status

}  // namespace zdz::content
