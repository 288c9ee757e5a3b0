#pragma once
// Music libraries on local folders and drives, and a read-only catalog of a VirtualDJ
// library.
//
// A music library is a folder the producer connected; its tracks are the media files
// below it, each known by its path inside the folder, its size and a quick
// fingerprint, so a drive that comes back under another mount point is recognised.
// The saved libraries live in one file of the local application-data folder
// (`music-state/libraries.json`), the VirtualDJ catalog in a cache beside it.
//
// Threads: every function may be called from any thread. The library file is only
// read and written under the music library lock of the application's `MusicState`,
// which music jobs try and never wait for (a second job answers kBusy); the VirtualDJ
// catalog under its VirtualDJ lock, which callers wait for. No function holds both.
// File work goes through the `FileOps` seam of the `MusicApp` it is given.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "desktop/command_call.hpp"

namespace zdz::desktop {
class App;
class AppBuilder;
}  // namespace zdz::desktop
namespace zdz::media {
class MusicTrackSources;
}

namespace zdz::music {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Records.

// One track. Every key may be missing when read (texts empty, numbers 0); other keys
// are skipped. Written with every key, in this order; a relative path that is not
// UTF-8 is written readable (U+FFFD for what is not text) with its exact bytes in base64
// beside it, `relative_path_bytes`, which wins when read.
struct Track {
  std::string id;
  std::string title;
  std::string source;
  std::string file_name;
  std::string library_id;
  std::string relative_path;  // "/" between components
  std::uint64_t file_size = 0;
  std::uint64_t modified_ms = 0;
  std::string fingerprint;  // quick fingerprint, lower-case hex; may be empty
  std::string local_path;
  std::string availability;  // "ready", "missing", "unreadable", "drive_offline"
  // With the size and `modified_ms`, what tells a file rewritten in place whose
  // modification time was set back.
  std::uint64_t changed_ns = 0;
  std::uint64_t inode = 0;

  static Result<Track> read_json(const json::Source& source);
  static Result<Track> read_json(const Json& value) { return read_json(json::Source(value)); }
  Json to_json() const;
  bool operator==(const Track&) const = default;
};

// One saved library. `online` is what the last look at `root` found; `forgotten`
// holds the relative paths of missing tracks the producer let go. `device` and
// `mount_point` are what the last scan found of the root, so an empty mount point
// left by an unplugged drive is not taken for a library whose files all went away.
// A root that is not UTF-8 is kept like a track's relative path, in `root_bytes`.
struct Library {
  std::string id;
  std::string name;
  std::string root;
  bool online = false;
  std::vector<Track> tracks;
  std::vector<std::string> forgotten;
  std::uint64_t device = 0;
  bool mount_point = false;

  static Result<Library> read_json(const json::Source& source);
  static Result<Library> read_json(const Json& value) { return read_json(json::Source(value)); }
  Json to_json() const;
  bool operator==(const Library&) const = default;
};

inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kUnreadable = "unreadable";
inline constexpr std::string_view kDriveOffline = "drive_offline";
inline constexpr std::string_view kTrackSource = "music_library";

// ---------------------------------------------------------------------------------------
// What the music library needs of the running application. Cheap to copy; the
// pointer is not owned and must outlive every call given this value.

// The locks and parsed files of one application's music library (see music_internal.hpp).
struct MusicState;
// A state of its own, for an application being built or a caller without one.
std::shared_ptr<MusicState> new_music_state();

struct MusicApp {
  files::FileOps* file_ops = nullptr;  // never null in use
  // Shared by every value made for one application; never null in use.
  std::shared_ptr<MusicState> state;
  std::function<Result<fs::path>()> local_data_dir;  // local application-data folder
  // The "VirtualDJ" folders a picker may start in, in order of preference.
  std::function<std::vector<fs::path>()> virtualdj_candidates;
  std::function<Result<fs::path>()> media_root;  // the media library's folder
  // Lets the webviews read exactly this file; the error is the window layer's text.
  std::function<Result<void>(const fs::path&)> allow_file;

  files::FileOps& fs() const { return *file_ops; }
};

// The application's file seam (or the real one), its folders, the media root of its
// build, its asset scope and its registered `MusicState`. Points into `app`, which must
// outlive it. Fails with the application's sentence when no music state is registered.
Result<MusicApp> music_app_for(desktop::App& app);

// Registers a new `MusicState` and the look-ups of the media library's assigned media
// collection over it (`media::MusicTrackSources`) with the application being built.
void manage_music_states(desktop::AppBuilder& builder);

// ---------------------------------------------------------------------------------------
// Media files and fingerprints.

// The extensions of music and video files the library takes, lower case, no dot.
const std::vector<std::string>& media_extensions();
// Whether the path's extension is in the table, in any ASCII case.
bool has_media_extension(const fs::path& path);

enum class FingerprintMode { kFull, kQuick };
// Full: SHA-256 of the whole content. Quick: SHA-256 of the size (u64 little-endian),
// the first 64 KiB and, above 65,536 bytes, the last 64 KiB (overlapping below
// 131,072). Lower-case hex, or kFingerprintFailed and the system's text.
Result<std::string> file_fingerprint(files::FileOps& fs, const fs::path& path, FingerprintMode mode);

// A given track matches a registered one: the given size is 0 or equal, and the given
// fingerprint (when not empty) is equal, else the relative paths are.
bool track_matches(const Track& given, const Track& registered);

// ---------------------------------------------------------------------------------------
// The library file.

inline constexpr std::string_view kStateFolder = "music-state";
inline constexpr std::string_view kLibrariesFileName = "libraries.json";

Result<fs::path> libraries_file(const MusicApp& app);
// The saved libraries; none when the file does not exist; kCouldNotRead and why
// otherwise (the file is left as it is).
Result<std::vector<Library>> load_music_libraries(const MusicApp& app);
// Replaces the file durably; kCouldNotSave and the system's text.
Result<void> save_music_libraries(const MusicApp& app, const std::vector<Library>& libraries);

// The application's music library lock; jobs try it and answer kBusy.
PoisonableMutex& music_library_lock(const MusicApp& app);

// ---------------------------------------------------------------------------------------
// Library work. Each takes the music library lock itself (kBusy when it is held).

inline constexpr std::size_t kMaxTracks = 50'000;
inline constexpr std::size_t kMaxScanEntries = 500'000;

// Rescans `library` at its root: new tracks fingerprinted, unchanged ones (same size
// and time) keep theirs, gone ones stay "missing" unless forgotten. kScanLimit past the
// limits, with `library` unchanged.
Result<void> rescan_library(files::FileOps& fs, Library& library);

// The saved libraries with fresh availability; with `rescan` every present root is
// rescanned and the file saved.
Result<std::vector<Library>> music_catalog(const MusicApp& app, bool rescan);
// Matches the chosen folder to a saved library (or makes a new one), scans and saves.
Result<Library> connect_music_folder(const MusicApp& app, const fs::path& chosen,
                                     const std::optional<std::string>& library_id,
                                     const std::optional<std::vector<Track>>& expected_tracks);
Result<void> forget_music_library(const MusicApp& app, const std::string& library_id);
Result<void> restore_music_libraries(const MusicApp& app, const std::vector<Library>& given);

// The picker of a repair: the chosen file, none when cancelled, or the failure.
using PickFile = std::function<Result<std::optional<fs::path>>()>;
Result<bool> repair_music_track(const MusicApp& app, const std::string& library_id,
                                const std::string& relative_path, bool forget, const PickFile& pick);

// The canonical file of a registered track, allowed for the webviews; none when it
// cannot be used; kDriveOfflineMissing, the read sentence or the scope's refusal.
Result<std::optional<std::string>> resolve_registered_track_file(const MusicApp& app, const Track& given);

inline constexpr std::string_view kMusicVideosFolder = "Music Videos";
// Copies each file into the media root's "Music Videos"; one object per path. Fails
// only when the root or that folder cannot be made.
Result<Json> import_music_files(const MusicApp& app, const std::vector<std::string>& paths);

// ---------------------------------------------------------------------------------------
// VirtualDJ catalog.

struct VdjTrack {
  std::string id;            // "vdj:" + SHA-256 hex of the location text
  std::string virtualdj_id;  // the same
  std::string title;
  std::string artist;
  std::string path;    // the location as resolved (a file path or the entry's address)
  std::string source;  // "local" or "requires_virtualdj"
  static Result<VdjTrack> read_json(const json::Source& source);
  Json to_json() const;
};

struct VdjList {
  std::string name;
  std::string kind;  // "mylist", "playlist", "history"
  std::string path;
  std::vector<VdjTrack> tracks;
  static Result<VdjList> read_json(const json::Source& source);
  Json to_json() const;
};

struct VdjCatalog {
  std::optional<std::string> root;
  std::vector<VdjList> lists;
  std::vector<std::string> warnings;
  static Result<VdjCatalog> read_json(const json::Source& source);
  Json to_json() const;
};

inline constexpr std::string_view kVdjCacheFileName = "virtualdj-catalog.json";

// Reads the lists below a VirtualDJ folder; unreadable lists become warnings.
Result<VdjCatalog> scan_virtualdj_folder(files::FileOps& fs, const fs::path& chosen);
// The cached catalog (empty, root null, when there is none); kVdjCacheUnreadable.
Result<VdjCatalog> load_virtualdj_catalog(const MusicApp& app);
// The first of the app's VirtualDJ candidates that is a folder.
std::optional<fs::path> virtualdj_start_folder(const MusicApp& app);

// Each takes the VirtualDJ lock (waiting; poisoned: kVdjBusy).
Result<VdjCatalog> virtualdj_catalog(const MusicApp& app, bool rescan);
Result<VdjCatalog> connect_virtualdj_folder(const MusicApp& app, const fs::path& folder);
Result<std::optional<std::string>> resolve_virtualdj_track(const MusicApp& app, const std::string& id);

PoisonableMutex& virtualdj_lock(const MusicApp& app);

// The look-ups the media library's assigned media collection makes of registered and
// VirtualDJ tracks, over the locks and parsed files of `state`.
std::shared_ptr<media::MusicTrackSources> assigned_track_sources(std::shared_ptr<MusicState> state);

// ---------------------------------------------------------------------------------------
// Commands of the fixed command table; all asynchronous, none tests the calling window.
// Each does its work on the blocking pool; dialogs are shown from there.

desktop::Reply native_music_catalog(desktop::CommandCall& call);            // rescan
desktop::Reply native_music_connect(desktop::CommandCall& call);            // libraryId? expectedTracks?
desktop::Reply native_music_forget(desktop::CommandCall& call);             // libraryId
desktop::Reply native_music_import(desktop::CommandCall& call);             // paths
desktop::Reply native_music_repair_track(desktop::CommandCall& call);       // libraryId relativePath forget
desktop::Reply native_music_resolve(desktop::CommandCall& call);            // track
desktop::Reply native_music_restore_libraries(desktop::CommandCall& call);  // libraries
desktop::Reply native_vdj_catalog(desktop::CommandCall& call);              // rescan
desktop::Reply native_vdj_connect(desktop::CommandCall& call);
desktop::Reply native_vdj_resolve(desktop::CommandCall& call);  // id

}  // namespace zdz::music
