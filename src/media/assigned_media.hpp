#pragma once
// The one local file behind a show's assigned media source: a file of the media
// library (by URL, asset key or file name), a track of a registered music library, a
// track of the VirtualDJ catalog, or a replacement the producer picked. Cloud upload,
// source description and package export all collect their files here.
//
// Threads: blocking work (metadata, hashing, the media index lock, the VirtualDJ
// lock); call it off the main thread. Several calls may run at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "desktop/command_call.hpp"
#include "media/media.hpp"

namespace zdz::media {

namespace fs = std::filesystem;

inline constexpr std::string_view kReplacementPrefix = "corva-replacement:";

inline constexpr std::string_view kFileSelectionUnavailable = "File selection unavailable";
inline constexpr std::string_view kChooseReplacementAgain = "Choose the replacement file again.";
// Followed by the system's text.
inline constexpr std::string_view kCouldNotOpenReplacement = "Could not open the selected replacement: ";
inline constexpr std::string_view kReplacementChanged =
    "The selected replacement changed. Choose the file again.";
inline constexpr std::string_view kVirtualDjSourceMissing = "VirtualDJ source is missing";
inline constexpr std::string_view kInvalidRegisteredTrack = "Invalid registered music track";
inline constexpr std::string_view kRegisteredSourceMissing = "Registered music source is missing";
inline constexpr std::string_view kAssignedFileMissing =
    "Assigned local file is missing or changed. Scan it before backup.";
inline constexpr std::string_view kUseSystemFileInput = "Use the system file input on this platform.";
inline constexpr std::string_view kChooseReplacementFromProducer = "Choose the replacement from Producer.";
inline constexpr std::string_view kMusicVideosSubfolder = "Music Videos";

// One assigned media source. Every key is optional and unknown keys are skipped; the
// object, or an array of the values in this order.
struct MediaBackupSourceRequest {
  std::optional<std::string> request_id;
  std::optional<Json> native_track;  // null reads as absent
  std::optional<std::string> cancel_id;
  std::optional<std::string> asset_key;
  std::optional<std::string> filename;
  std::optional<std::uint64_t> file_size_bytes;
  std::optional<std::string> url;
  std::optional<std::vector<std::string>> legacy_paths;
  std::optional<std::string> subfolder;
  std::optional<std::string> checksum_sha256;

  static Result<MediaBackupSourceRequest> read_json(const json::Source& source);
  static Result<MediaBackupSourceRequest> read_json(const Json& value) {
    return read_json(json::Source(value));
  }
};

// The media-library fields of a source as the library lookup's request.
MediaPathRequest media_path_request_of(const MediaBackupSourceRequest& source);

// What collection needs of the music library, which builds on the media library and
// is therefore handed in (a service state of the application; see media_app_for).
class MusicTrackSources {
 public:
  virtual ~MusicTrackSources() = default;
  // Reads `track` as the music library's track record (kInvalidRegisteredTrack when
  // a value does not fit its key) and gives its canonical registered file, allowed for
  // the webviews; none when no usable file is registered; else the music library's
  // sentence ("Drive Offline / Missing", the library file's, the scope's refusal).
  virtual Result<std::optional<std::string>> resolve_registered_track_file(const MediaApp& app,
                                                                           const Json& track) = 0;
  // The playable local file of a VirtualDJ catalog track, none, or the catalog's
  // sentence. Waits for the VirtualDJ lock.
  virtual Result<std::optional<std::string>> resolve_virtualdj_track(const MediaApp& app,
                                                                     const std::string& virtualdj_id) = 0;
};

// The registered file of a music track (a `nativeTrack` object) through the app's
// music sources; none when the app has none.
Result<std::optional<std::string>> resolve_registered_track_file(const MediaApp& app, const Json& track);

// The absolute path of the local file behind `source`, or the sentence that tells the
// producer what to do. The first case that applies decides, none falls back:
//  1. `url` beginning with "corva-replacement:" (exactly): the replacement registry;
//  2. `nativeTrack` object with a non-empty `virtualdj_id`: the VirtualDJ catalog;
//  3. `nativeTrack` object with a non-empty `library_id`: the registered music track;
//  4. otherwise the media library (`resolve_media_candidates`), with the hints a
//     present `nativeTrack` carries (its `file_name`, `offline_subfolder` or "Music
//     Videos", its `id` as asset key) in place of the source's own three fields.
Result<fs::path> collect_assigned_media(const MediaApp& app, const MediaBackupSourceRequest& source);

// Whether `nativeTrack` names a music library or VirtualDJ track (an object whose
// `library_id` or `virtualdj_id` is non-empty text).
bool names_music_track(const std::optional<Json>& native_track);

// A replacement file the producer picked, as recorded at the pick.
struct ReplacementSelection {
  fs::path path;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ns;  // last-write time; none never matches
};

// The application's replacement selection registry: ticket (the whole
// "corva-replacement:..." text) to selection. Nothing on this platform adds to it.
PoisonableMutex& replacement_registry_lock(const MediaApp& app);
// Records a selection (for a platform with a picker, and for tests).
Result<void> register_replacement(const MediaApp& app, const std::string& ticket,
                                  ReplacementSelection selection);
// Forgets a ticket; an unknown one is no error. kFileSelectionUnavailable when poisoned.
Result<void> release_replacement(const MediaApp& app, const std::string& ticket);

// Asynchronous; no argument. Always refuses: kUseSystemFileInput from `main`,
// kChooseReplacementFromProducer from any other window.
desktop::Reply native_pick_replacement_media(desktop::CommandCall& call);
// Synchronous; argument `ticket`. Null, or kFileSelectionUnavailable.
desktop::Reply native_release_replacement_media(desktop::CommandCall& call);

}  // namespace zdz::media
