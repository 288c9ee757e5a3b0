#pragma once
// Sentences of the application shell, then the sentences and progress lines of the
// start-up check. Templates use `{}` in the order their comments give; those of the
// start-up check name the placeholder beside each.

#include <string_view>

namespace zdz::shell::messages {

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

}  // namespace zdz::shell::messages

namespace zdz::shell {

// The report's lock was poisoned by a holder that failed.
inline constexpr std::string_view kStartupUnavailable = "Startup check is unavailable";
// The system refused to start the check thread: "Startup check could not start: {error}"
inline constexpr std::string_view kStartupThreadFailed = "Startup check could not start: {}";
// The check thread failed unexpectedly (the failure itself goes to the panic log).
inline constexpr std::string_view kStartupCheckStopped =
    "Startup check stopped unexpectedly. Retry the check.";

// The calls only a partitioned store needs, when the services were given no store service.
inline constexpr std::string_view kPartitionedStoreUnavailable =
    "The partitioned local store is not available in this build yet.";

// Progress lines (`detail`).
inline constexpr std::string_view kDetailWaiting = "Waiting to prepare this computer";
inline constexpr std::string_view kDetailCheckingLocalFiles = "Checking local files";
inline constexpr std::string_view kDetailFolderAccess =
    "Checking folder access and creating the media folders";
// "Checking saved data: {class}"
inline constexpr std::string_view kDetailCheckingSavedData = "Checking saved data: {}";
inline constexpr std::string_view kDetailPartitioned = "Verifying and preparing show-scoped local storage";
// "Reading local media: {file name}"
inline constexpr std::string_view kDetailReadingMedia = "Reading local media: {}";
inline constexpr std::string_view kDetailReady = "Local folders and files are ready";
// "Local files checked; {count} media files need attention"
inline constexpr std::string_view kDetailReadyWithWarnings =
    "Local files checked; {} media files need attention";

// Folder access. "Cannot create {folder}: {error}"
inline constexpr std::string_view kCannotCreateFolder = "Cannot create {}: {}";
// "Zideruduzu cannot save in {folder}: {error}. Allow folder access and retry."
inline constexpr std::string_view kCannotSaveIn =
    "Zideruduzu cannot save in {}: {}. Allow folder access and retry.";

// The partitioned layout.
inline constexpr std::string_view kActiveStorageDisappeared =
    "Active storage disappeared. Keep the original library intact for recovery.";
inline constexpr std::string_view kLegacyLibraryMissing = "Missing or redirected legacy library.";

// Media verification. "Cannot inspect {folder}: {error}"
inline constexpr std::string_view kCannotInspectFolder = "Cannot inspect {}: {}";
// "Cannot inspect this file: {error}"
inline constexpr std::string_view kCannotInspectFile = "Cannot inspect this file: {}";
inline constexpr std::string_view kFileEmptyOrUnavailable =
    "This file is empty or unavailable. Download it or upload a replacement before playing this cue.";
// "Cannot open this file: {error}. Check access or upload a replacement."
inline constexpr std::string_view kCannotOpenFile =
    "Cannot open this file: {}. Check access or upload a replacement.";
// "Cannot read this file: {error}. Download it or upload a replacement."
inline constexpr std::string_view kCannotReadFile =
    "Cannot read this file: {}. Download it or upload a replacement.";
inline constexpr std::string_view kFileChangedDuringCheck =
    "This file was empty or changed during its check. Let it finish syncing, then retry, or upload a "
    "replacement before playing this cue.";

}  // namespace zdz::shell
