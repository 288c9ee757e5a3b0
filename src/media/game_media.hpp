#pragma once
// Game media folders: the scan that lists, for a game module's media slots, the media
// files of the slot's kind in folders of the media library (each hashed, with its
// local URL), the adoption of one listed file under the URL the game content uses,
// and the import of a file named by its local path.
//
// Threads: blocking file work on the caller's thread; the commands run it in their
// own task. The scan takes no lock; adoption and import change the media map under
// the media index lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "desktop/command_call.hpp"
#include "media/media.hpp"

namespace zdz::media {

inline constexpr std::string_view kTooManyMediaFolders = "Too many media folders requested.";
inline constexpr std::string_view kUnknownGameMediaSlot = "Unknown game media slot.";
inline constexpr std::string_view kGameFolderOutside = "A game folder points outside Zideruduzu.";
// Followed by the relative path.
inline constexpr std::string_view kRenameGameFile =
    "Rename this file using ordinary letters, numbers and single spaces, then scan again: ";
inline constexpr std::string_view kTooManyGameFiles =
    "More than 1000 game media files found. Remove unused files and scan again.";
inline constexpr std::string_view kReasonSourceMissing = "source_missing";

inline constexpr std::size_t kMaxGameSlots = 5000;
inline constexpr std::size_t kMaxGameFiles = 1000;

struct GameMediaSlot {
  std::string module;
  std::string slot;
  std::string kind;  // "video", "image", anything else for sound
  std::vector<std::string> folders;
  std::vector<std::string> filenames;           // base names; empty: any
  std::vector<std::string> unfiltered_folders;  // entries of `folders` the names filter skips
  static Result<GameMediaSlot> read_json(const json::Source& source);
};

struct GameMediaScanRequest {
  std::vector<GameMediaSlot> slots;
  static Result<GameMediaScanRequest> read_json(const json::Source& source);
};

// {"ok": true, "files": [{module, slot, relativePath, fileName, bytes, sha256, url}]},
// sorted by relativePath bytes; any failure ends the scan with its sentence.
Result<Json> scan_game_media_folders(const MediaApp& app, const GameMediaScanRequest& request);

struct MediaImportRequest {
  std::string source_path;
  std::optional<std::string> subfolder;
  std::optional<std::string> filename;
  std::optional<bool> move_file;
  static Result<MediaImportRequest> read_json(const json::Source& source);
};

// Copies (or moves) a local file to its target in the media root, replacing what was
// there (the old file is moved aside as "<stem>.unverified-<uuid>"), and forgets the
// map entries of the target. The target's result, or the "source_missing" failure.
Result<MediaPathResult> import_local_media(const MediaApp& app, const MediaImportRequest& request);

// Asynchronous; argument `request`: GameMediaScanRequest.
desktop::Reply native_media_scan_game_folders(desktop::CommandCall& call);
// Asynchronous; argument `request`: GameMediaAdoptRequest. `adopt_scanned_media`.
desktop::Reply native_media_adopt_game_file(desktop::CommandCall& call);
// Asynchronous; argument `request`: MediaImportRequest.
desktop::Reply native_media_import(desktop::CommandCall& call);

}  // namespace zdz::media
