#pragma once
// Every sentence the music library and the VirtualDJ catalog say to the user, once.
// Tests use the same constants.

#include <string_view>

namespace zdz::music {

// Followed by why: the system's text or the reader's complaint.
inline constexpr std::string_view kCouldNotRead = "Could not read the music library: ";
inline constexpr std::string_view kCouldNotSave = "Could not save the music library: ";
inline constexpr std::string_view kLocalFolderUnavailable =
    "The local application-data folder is unavailable: ";

inline constexpr std::string_view kBusy = "Music library is busy";
inline constexpr std::string_view kScanLimit = "The library exceeds the scan limit. Select a smaller folder.";
inline constexpr std::string_view kFolderPickerClosed = "Folder picker closed unexpectedly";
inline constexpr std::string_view kFilePickerClosed = "File picker closed unexpectedly";
inline constexpr std::string_view kSeveralMatch =
    "Several saved music folders match. Use Reconnect beside the folder you want to repair.";
inline constexpr std::string_view kDoesNotMatch =
    "This folder does not match the saved library. Select the original drive folder, or connect it as a new "
    "library.";
// Followed by the system's text: the library folder itself cannot be listed.
inline constexpr std::string_view kCouldNotScan = "Could not read the music folder: ";
inline constexpr std::string_view kNotAFolder = "The chosen music folder is not a folder.";

inline constexpr std::string_view kDriveOfflineMissing = "Drive Offline / Missing";

// Repair, in the order it checks.
inline constexpr std::string_view kReconnectLibrary = "Reconnect this library first";
inline constexpr std::string_view kReconnectDrive = "Reconnect the drive first";
inline constexpr std::string_view kInvalidLibraryPath = "Invalid library path";
inline constexpr std::string_view kMissingFilename = "Missing filename";
inline constexpr std::string_view kRescanFirst = "Rescan this folder first";
inline constexpr std::string_view kInvalidFolder = "Invalid folder";
inline constexpr std::string_view kOutsideLibrary = "Folder is outside the connected library";
inline constexpr std::string_view kNotRegularFile = "Destination is not a regular file";
inline constexpr std::string_view kOccupied = "A different readable file already occupies this location.";
inline constexpr std::string_view kNotOriginal =
    "This file does not match the indexed original. Choose the original file.";
inline constexpr std::string_view kChangedWhileCopying = "File changed while copying. Try again.";
// Followed by the system's text.
inline constexpr std::string_view kRepairFailed = "Could not restore the music file: ";

// Import, one per path.
inline constexpr std::string_view kUnsupportedFormat = "Unsupported audio/video format";
inline constexpr std::string_view kMissingOrUnreadable = "File is missing or unreadable";
inline constexpr std::string_view kManagedCopyFailed = "Existing managed copy failed verification";
inline constexpr std::string_view kSourceChanged = "Source changed while copying";
// Followed by the system's text: the copy could not be written.
inline constexpr std::string_view kImportFailed = "Could not copy the file: ";
// Followed by the system's text: the media root or its Music Videos folder.
inline constexpr std::string_view kMediaRootUnavailable = "The media folder is unavailable: ";

// Fingerprints. Followed by the system's text.
inline constexpr std::string_view kFingerprintFailed = "Could not read the file: ";
inline constexpr std::string_view kFileChangedWhileReading = "The file changed while it was read.";

// VirtualDJ.
inline constexpr std::string_view kVdjBusy = "VirtualDJ library is busy";
inline constexpr std::string_view kVdjCacheUnreadable =
    "VirtualDJ catalog cache is unreadable. Reconnect the VirtualDJ folder.";
inline constexpr std::string_view kVdjUnavailable =
    "VirtualDJ folder is unavailable. Reconnect the folder or drive.";
inline constexpr std::string_view kVdjNoLists = "This folder has no MyLists, Playlists or History folder.";
inline constexpr std::string_view kVdjReconnect =
    "Reconnect and refresh the VirtualDJ library on this computer.";
inline constexpr std::string_view kVdjRequiresVirtualDj =
    "This subscription or unsupported entry requires VirtualDJ.";
inline constexpr std::string_view kVdjUnsupportedFormat = "Unsupported media format.";
// Followed by the system's text.
inline constexpr std::string_view kVdjCouldNotSave = "Could not save the VirtualDJ catalog: ";

// Dialog titles and the filter.
inline constexpr std::string_view kConnectTitle = "Connect your music library folder";
inline constexpr std::string_view kRepairTitle = "Find the original music file";
inline constexpr std::string_view kFilterName = "Music and video";
inline constexpr std::string_view kVdjConnectTitle =
    "Choose your VirtualDJ folder (MyLists, Playlists and History)";

}  // namespace zdz::music
