#pragma once
// The media library of this build: its folder under Documents (the media root), the
// media map that ties the addresses a show uses to files inside the root, the rules for
// names and relative folders, the inspection and registration of files, the request and
// reply records of the media commands, and the upkeep of the media folder.
//
// Threads: every function may be called from any thread, except the commands, which
// run where the command table says (see their comments). Whatever changes the media
// map takes the media index lock itself, and nothing here holds that lock while a file
// is hashed. File work goes through the `FileOps` seam of the `MediaApp` it is given.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
#include "desktop/services.hpp"

namespace zdz::media {

namespace fs = std::filesystem;

inline constexpr std::string_view kStandardIdentifier = "com.zideruduzu.desktop";
inline constexpr std::string_view kStandardNamespace = "Zideruduzu";

// ---------------------------------------------------------------------------------------
// What the media library needs of the running application.

// The start-up check's report, as far as registration touches it. The start-up state
// implements it; the media library never owns it.
class StartupWarnings {
 public:
  virtual ~StartupWarnings() = default;
  // Removes every warning whose path equals `path` component by component. Does
  // nothing when the report's lock is poisoned. Never fails. Called with the media
  // index lock held, so it must not take that lock.
  virtual void clear_warnings_for(const fs::path& path) = 0;

  // What the report says of a media file: unusable when its lock is poisoned or a
  // warning names `path` (component by component), usable once the check finished
  // ("ready"), else undecided (the file's own metadata decides). Takes the report's
  // lock only.
  enum class Verdict { kUnusable, kUsable, kUndecided };
  virtual Verdict media_file_verdict(const fs::path& path) = 0;
};

class MusicTrackSources;  // assigned_media.hpp
struct MediaStates;       // media_states.hpp

// One embedded front-end file.
struct BundledAsset {
  std::string bytes;
  std::string mime_type;
};
// Looks an embedded file up by its path; nothing when there is none.
using BundledAssetLookup = std::function<std::optional<BundledAsset>(std::string_view path)>;

// Shows a folder in the system's file manager without waiting for it; the error is
// the system's text.
using RevealFolder = std::function<Result<void>(const fs::path& folder)>;

// The application as the media library sees it. Cheap to copy; the pointers are not
// owned and must outlive every call that is given this value.
struct MediaApp {
  files::FileOps* file_ops = nullptr;  // never null in use
  std::string identifier;              // the application identifier
  std::optional<std::string> product_name;
  std::function<Result<fs::path>()> documents_dir;   // the user's Documents folder
  std::function<Result<fs::path>()> local_data_dir;  // local application-data folder of the identifier
  StartupWarnings* startup_warnings = nullptr;       // none before the start-up state exists
  BundledAssetLookup bundled_assets;                 // empty: nothing is embedded
  RevealFolder reveal_folder;                        // empty: revealing is not available
  // Adds one file to the asset protocol's scope; the error is the window layer's
  // text. Empty: no webview can be granted anything.
  std::function<Result<void>(const fs::path& file)> grant_asset_file;
  // The music library's track look-ups for assigned media; none before the music
  // library is wired in (its tracks then count as missing).
  MusicTrackSources* music_tracks = nullptr;
  // Runs a job on the blocking pool and waits for it; the error is the pool's failure
  // text. Empty: the job runs on the caller.
  std::function<Result<void>(std::function<void()> job)> run_blocking;
  // The application's locks, caches and transfer tables; shared by every copy of this
  // value and never null in use.
  std::shared_ptr<MediaStates> states;

  files::FileOps& fs() const { return *file_ops; }
  MediaStates& state() const { return *states; }
};

// A MediaApp over the system: `real_file_ops()` and the folders of core/folders.hpp,
// with `states` when given, else states of its own.
MediaApp system_media_app(std::string identifier, std::optional<std::string> product_name,
                          std::shared_ptr<MediaStates> states);
MediaApp system_media_app(std::string identifier, std::optional<std::string> product_name);

// The media library's view of a desktop application:
//  - identity: the App's identifier and product name;
//  - folders: Documents and the local application-data folder of core/folders.hpp;
//  - file seam: the service state `files::FileOps` when one is registered, else the
//    real one;
//  - start-up report: the service state `StartupWarnings` when one is registered,
//    else none;
//  - locks, caches and transfer tables: the service state `MediaStates`; an
//    application without one (a test's) gets states of this value's own, which no
//    other call sees;
//  - embedded files: the App's asset resolver, typed by the file's extension;
//  - folders shown through the App's opener, which does not wait: the folder revealed
//    in its parent, and where that fails the folder itself opened.
// The value points into `app` and its states, which must outlive it. Any thread.
MediaApp media_app_for(desktop::App& app);

// ---------------------------------------------------------------------------------------
// Media root and namespace.

// The namespace (folder name) of a build identity: exact byte comparison of both
// texts; an unknown pair fails with kNamespaceMismatch. Pure.
Result<std::string> media_namespace_for_app(std::string_view identifier, std::string_view product_name);

// Documents joined with the build's namespace. The namespace is checked first, so an
// unknown build never looks the folder up. Never creates or checks the folder.
Result<fs::path> media_root_dir(const MediaApp& app);

// ---------------------------------------------------------------------------------------
// Media map.

inline constexpr std::string_view kMediaStateFolder = "media-state";
inline constexpr std::string_view kMediaMapFileName = ".zideruduzu-media-map.json";
inline constexpr std::string_view kMediaMapTempName = ".zideruduzu-media-map.json.tmp";

// Keys to texts; values of the address keys are relative paths with "/" between
// components. Order carries no meaning.
using MediaMap = std::map<std::string, std::string>;
using MediaMapSnapshot = std::shared_ptr<const MediaMap>;

// The identity of an open file, to tell whether it changed. The inode change time
// stands in for the creation time this platform does not report through `fstat`.
struct FileStamp {
  std::uint64_t volume_serial = 0;
  std::uint32_t file_index_high = 0;
  std::uint32_t file_index_low = 0;
  std::int64_t creation_time_ns = 0;
  std::uint64_t size = 0;
  std::int64_t last_write_time_ns = 0;
  std::optional<std::int64_t> created_ns;  // always present here
  bool operator==(const FileStamp&) const = default;
};
// Nothing when the descriptor's metadata cannot be read, or it is not a regular file,
// or it is empty.
std::optional<FileStamp> file_stamp_of(files::FileOps& fs, int fd);
// The same from metadata already read (by descriptor or by path).
std::optional<FileStamp> file_stamp_of(const struct stat& st);

// Trim, strip quotes, "&amp;" to "&", cut at "#" and "?", "http://" to "https://".
std::string normalize_media_url(std::string_view address);
std::string url_key(std::string_view address);  // "url::" + normalised
std::string asset_key(std::string_view asset);  // "asset::" + trimmed, "\" to "/"
std::string verified_alias_key(std::string_view relative_path, std::string_view normalized_address);

// "<size>:<last-write ns since 1970>" of a non-empty regular file (links followed);
// nothing otherwise, and nothing for a time before 1970.
std::optional<std::string> file_fingerprint_key(files::FileOps& fs, const fs::path& path);
// The same from metadata already read.
std::optional<std::string> file_fingerprint_key(const struct stat& st);

// `media-state/.zideruduzu-media-map.json` in the local application-data folder, or
// "App local data folder is unavailable: " and the look-up's text.
Result<fs::path> media_map_path(const MediaApp& app);

// The current map as a shared read-only snapshot: the map file when it exists, else
// (standard identity only) the legacy map in `media_root`, else empty. Never fails:
// a missing, unreadable, malformed or changing file reads as an empty map. Parses go
// through a one-entry cache keyed by path and FileStamp.
MediaMapSnapshot media_map_for_app(const MediaApp& app, const fs::path& media_root);
// The same with the map file's path already taken from `media_map_path`.
MediaMapSnapshot media_map_for_app(const MediaApp& app, const fs::path& media_root,
                                   const Result<fs::path>& map_path);
// An owned copy of that snapshot, for a caller that will change and save it.
MediaMap load_media_map(const MediaApp& app, const fs::path& media_root);

// The map file's bytes: a two-space pretty JSON object, "{}" when empty, no final line end.
std::string media_map_text(const MediaMap& map);
// Writes the map file durably: the temporary file is written and synced, renamed over
// the map and the folder synced, so a crash at any point leaves the old or the new map.
// The old map is never deleted first. Error: the step's sentence or the system's text.
// Call with the media index lock held.
Result<void> save_media_map(const MediaApp& app, const MediaMap& map);

// Maps the address as given, its url_key and (when not blank) its asset_key to `relative_path`.
void add_media_aliases(MediaMap& map, std::string_view source_address, std::optional<std::string_view> asset,
                       std::string_view relative_path);
// Drops the alias records of `relative_path`, records the verified source and, when the
// file has a fingerprint, the verified file.
void set_verified_entries(files::FileOps& fs, MediaMap& map, std::string_view relative_path,
                          std::string_view source, const fs::path& absolute_path);
// The value of the address, else of its url_key, else (not blank) of its asset_key.
std::optional<std::string> lookup_mapped_media(const MediaMap& map, std::string_view address,
                                               std::optional<std::string_view> asset);
// Removes every entry whose value is exactly `relative_path`.
void forget_media_path_entries(MediaMap& map, std::string_view relative_path);

// The application's one lock under which the map is loaded, changed and saved. Users
// wait for it; a lock poisoned by a failed holder is answered with the user's own
// sentence (kMediaIndexBusy, kMediaIndexLockUnavailable, kMediaIndexLockIsUnavailable).
PoisonableMutex& media_index_lock(const MediaApp& app);

// ---------------------------------------------------------------------------------------
// Names, relative folders, inspection and registration.

// A name safe as one path component: reserved and control characters become blanks,
// white space runs collapse to one blank and the ends are trimmed, at most 120
// characters. An empty result, ".", or ".." gives `fallback`.
std::string clean_media_name(std::string_view name, std::string_view fallback);

// A relative media path made of cleaned plain names, or kInvalidMediaSubfolder. Both
// separators count; a drive or network prefix, a leading separator, a leading ".",
// any "..", and a component that cleans to "." or ".." are refused. "" gives "".
Result<fs::path> check_media_subfolder(std::string_view input);

// A relative media path as text: "/" for the map and replies, "\" for tokens.
std::string media_map_path_text(const fs::path& relative);
std::string media_token_path_text(const fs::path& relative);

struct MediaFileInfo {
  fs::path path;       // the media root joined with the relative path, as given
  std::string sha256;  // lower-case hex of the whole content
  std::uint64_t bytes = 0;
  std::string url;  // corva-local://folder/<token>/<name>
};
// Checks and hashes one file of the library: it must be a regular file that lies
// inside the root (canonically), is no link, is not empty, and does not change while
// it is hashed. Takes no lock.
Result<MediaFileInfo> inspect_media_file(files::FileOps& fs, const fs::path& media_root,
                                         const fs::path& relative);

struct GameMediaAdoptRequest {
  std::string relative_path;
  std::string sha256;
  std::optional<std::string> original_url;
  // {relativePath, sha256, originalUrl?} as an object or an array in that order;
  // unknown keys skipped. The error is the record reader's complaint.
  static Result<GameMediaAdoptRequest> read_json(const json::Source& source);
  static Result<GameMediaAdoptRequest> read_json(const Json& value) { return read_json(json::Source(value)); }
};

// Registers a scanned file under its address; the reply {"ok":true,"url":…,"bytes":…}.
// Hashes before taking the media index lock (poisoned: kMediaIndexBusy).
Result<Json> adopt_scanned_media(const MediaApp& app, const GameMediaAdoptRequest& request);

// Removes the start-up warnings about `path`; nothing when there is no report.
void clear_startup_warnings(const MediaApp& app, const fs::path& path);

// ---------------------------------------------------------------------------------------
// Request and reply records, path rules.

struct MediaPathRequest {
  std::optional<std::string> subfolder;
  std::optional<std::string> url;
  std::optional<std::string> filename;
  std::optional<std::string> asset_key;
  std::optional<std::uint64_t> file_size_bytes;
  std::optional<std::string> checksum_sha256;
  std::optional<std::vector<std::string>> legacy_paths;
  // The object, or the array of its values in field order (trailing ones may be left
  // out); null is absent, unknown keys are skipped. The error is the record reader's
  // complaint.
  static Result<MediaPathRequest> read_json(const json::Source& source);
  static Result<MediaPathRequest> read_json(const Json& value) { return read_json(json::Source(value)); }
};

struct MediaPathResult {
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<std::string> path;
  std::optional<std::string> name;
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> bytes;
  std::optional<bool> exists;
  // All seven members in this order, absent ones as null.
  Json to_json() const;
};
// ok true; with a path: its text, its last component, whether it exists (links
// followed) and, for a regular file, its size.
MediaPathResult media_path_result(files::FileOps& fs, const std::optional<fs::path>& path);
// ok false with `reason`, exists false.
MediaPathResult media_path_failure(std::string_view reason);

// The lower-case digest an address carries as ".../sha256/<segment>/<64 hex>.<ext>".
std::optional<std::string> url_sha256_segment(std::string_view address);

struct MediaLocation {
  fs::path absolute;     // base joined with the relative path
  std::string relative;  // with "/" between components
};
// "Cloud Media/<2 hex>/<digest>.<ext>" from the expected digest, the address's digest
// or the SHA-256 of the normalised address; kInvalidCloudMediaIdentity otherwise.
Result<MediaLocation> cloud_media_cache_path(const fs::path& base, std::string_view address,
                                             std::optional<std::string_view> expected_sha256);
// The subfolder (checked; default "Game Media") and the file name from the address.
Result<MediaLocation> media_target_path(const fs::path& base, std::optional<std::string_view> subfolder,
                                        std::optional<std::string_view> file_name, std::string_view address);
std::string media_file_name_from_url(std::string_view address, std::optional<std::string_view> file_name);
std::string media_url_extension(std::string_view address);

// An embedded front-end file by path, or nothing.
std::optional<BundledAsset> read_bundled_asset(const MediaApp& app, std::string_view path);

// ---------------------------------------------------------------------------------------
// Media folder upkeep.

struct MediaInitRequest {
  std::optional<std::string> folder_name;
  std::optional<std::vector<std::string>> folders;
  // {folderName?, folders?} as an object, or an array of exactly those two values;
  // null is absent, unknown keys are skipped. The error is the record reader's complaint.
  static Result<MediaInitRequest> read_json(const json::Source& source);
  static Result<MediaInitRequest> read_json(const Json& value) { return read_json(json::Source(value)); }
};

// Creates the media root (or Documents/<cleaned folder name> where the build allows
// one), brings the map up to date (legacy migration, url:: aliases), removes duplicate
// sound-effect copies, creates the folders asked for, and describes the root with the
// library's file count and bytes.
Result<MediaPathResult> initialize_media_folders(const MediaApp& app,
                                                 std::optional<std::string_view> folder_name,
                                                 const std::optional<std::vector<std::string>>& folders);
// The same without the folder-name check and the map upkeep.
Result<MediaPathResult> media_info(const MediaApp& app);

// Deletes "name (N).ext" (N >= 2) in Shared/SFX when it is byte for byte "name.ext",
// then drops the map entries that named a deleted copy. Gives the number this call
// deleted; a copy found gone when it is deleted (another initialisation took it) is no
// failure. Another failed deletion stops it with the system's text, after the entries
// of the copies already deleted are dropped.
Result<std::uint64_t> dedupe_sfx_copies(const MediaApp& app, const fs::path& media_root);

struct MediaCount {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
// Files below `folder`, recursively, without following folder links and without the
// map files or what the program stages (`is_staged_name`). Never fails: what cannot be
// read counts nothing.
MediaCount count_media_files(files::FileOps& fs, const fs::path& folder);

// The names under which the program stages work inside the media root and removes it
// again: the staging folders of package imports and release installs
// (".portable-stage-<uuid>", ".content367-stage-<uuid>") and the temporary files of
// downloads, imports and adoptions ("<name>.<uuid>.part", "<uuid>.part"). Never a name
// kept on purpose: an upload's resumable "upload.part" or a set-aside ".unverified-" copy.
bool is_staged_name(std::string_view name);

// What a process killed mid-work left staged in the media root (see `is_staged_name`),
// removed without following links; only entries last changed before `before`, so work
// that this process began since is never touched. Failures are passed over. For the
// program's start, on the blocking pool: it walks the whole library.
void remove_staged_leftovers(const MediaApp& app, std::chrono::system_clock::time_point before);

// Lower-case hex SHA-256 of a file's content, read 64 KiB at a time; nothing when the
// file cannot be opened or read.
std::optional<std::string> hash_file_sha256(files::FileOps& fs, const fs::path& path);

// The profile an embedded front end declares for a test edition.
struct EditionFrontendProfile {
  std::string profile_key;
  std::string identifier;
  std::string product_name;
  std::string frontend_origin;
  std::string frontend_revision;  // 40 hex digits
  bool operator==(const EditionFrontendProfile&) const = default;
};
// Success only when the build is a test edition whose pinned profile equals `declared`.
Result<void> check_edition_frontend_identity(std::string_view identifier,
                                             const EditionFrontendProfile& declared);

// Deletes every file the map names (each once; values that are no valid relative path
// are skipped), saves an empty map and describes the root with the remaining count.
Result<MediaPathResult> clear_media_library(const MediaApp& app);
// Creates and reveals the root or its checked subfolder; the folder's result.
Result<MediaPathResult> open_media_folder(const MediaApp& app, const MediaPathRequest& request);

// ---------------------------------------------------------------------------------------
// Commands of the fixed command table. None tests the calling window; each replies
// with a MediaPathResult of the media root (or the opened folder) or an error sentence,
// after the argument error of the command layer where it takes an argument.

// Asynchronous; argument `request`: MediaInitRequest. `initialize_media_folders` in the
// command's own task.
desktop::Reply native_media_initialize(desktop::CommandCall& call);
// Asynchronous; no argument. `media_info` in the command's own task.
desktop::Reply native_media_info(desktop::CommandCall& call);
// Synchronous (main thread); no argument. `clear_media_library`.
desktop::Reply native_media_clear(desktop::CommandCall& call);
// Synchronous (main thread); argument `request`: MediaPathRequest (its subfolder).
// `open_media_folder`; the file manager is started without waiting for it.
desktop::Reply native_media_open(desktop::CommandCall& call);

// ---------------------------------------------------------------------------------------
// Resolution of a media reference to one verified file.

// `checksumSha256` when present and not empty (as given), else the address's digest
// segment, else none.
std::optional<std::string> expected_media_digest(const std::optional<std::string>& checksum,
                                                 const std::optional<std::string>& address);

// True for an absent or empty `expected`; false unless it is 64 hexadecimal digits;
// else whether the SHA-256 of the rest of the open file (64 KiB reads) spells it, in
// either case. A read error is false.
bool file_matches_sha256(files::FileOps& fs, int fd, std::optional<std::string_view> expected);
// The stamp of the file at `path`, opened for reading; nothing when it cannot be.
std::optional<FileStamp> file_stamp_at_path(files::FileOps& fs, const fs::path& path);
// Whether the map's verified records (or an alias record) for `relative` with the
// normalised address match the file's current fingerprint.
bool verified_records_match(files::FileOps& fs, const MediaMap& map, std::string_view relative,
                            std::string_view normalized_address, const fs::path& file);
// The same for a fingerprint already taken (none never matches).
bool verified_records_match(const MediaMap& map, std::string_view relative,
                            std::string_view normalized_address,
                            const std::optional<std::string>& fingerprint);
// Whether the start-up report and the file's own metadata let the file be served.
bool media_file_usable(const MediaApp& app, const fs::path& file);
// What the start-up report alone says of the file; none when it leaves the decision to
// the file's metadata.
std::optional<bool> usable_by_report(const MediaApp& app, const fs::path& file);
// Adds exactly that file to the asset protocol's scope.
Result<void> grant_media_access(const MediaApp& app, const fs::path& canonical);

// The absolute path of the verified library file for the request, or nothing. Creates
// the media root. Takes the media index lock itself, never while hashing.
Result<std::optional<fs::path>> resolve_media_candidates(const MediaApp& app, const fs::path& media_root,
                                                         const MediaPathRequest& request);
// The body of the resolve command: the canonical path of the verified file, granted.
Result<MediaPathResult> resolve_media_request(const MediaApp& app, const MediaPathRequest& request);

// Entries of the verified digest cache (for tests: it never holds more than 512).
std::size_t verified_digest_cache_size(const MediaApp& app);

// ---------------------------------------------------------------------------------------
// Downloads.

struct MediaDownloadRequest {
  std::string url;
  std::optional<bool> force_refresh;
  std::optional<std::string> subfolder;
  std::optional<std::string> filename;
  std::optional<std::string> asset_key;
  std::optional<std::uint64_t> file_size_bytes;
  std::optional<std::string> checksum_sha256;
  static Result<MediaDownloadRequest> read_json(const json::Source& source);
  static Result<MediaDownloadRequest> read_json(const Json& value) { return read_json(json::Source(value)); }
};

// True without an expected digest (even for a missing path); else whether the file's
// whole content spells it.
bool media_file_matches(files::FileOps& fs, const fs::path& path, std::optional<std::string_view> expected);
// Whether the map's verified-file record of `relative` equals the file's fingerprint
// (both missing counts as equal).
bool verified_file_record_matches(files::FileOps& fs, const MediaMap& map, std::string_view relative,
                                  const fs::path& file);
// Records the file's fingerprint under the alias key of (relative, address).
void record_verified_alias(files::FileOps& fs, MediaMap& map, std::string_view relative,
                           std::string_view normalized_address, const fs::path& file);
// The target of a remote download: the named target or its first free (or matching)
// `Alternate Copies/<n>` copy, else the cloud cache path.
Result<MediaLocation> download_target(files::FileOps& fs, const fs::path& media_root,
                                      const MediaDownloadRequest& request,
                                      const std::optional<std::string>& expected);
// The whole download command. `abort`, when given, wakes the network wait.
Result<MediaPathResult> download_media(const MediaApp& app, const MediaDownloadRequest& request);

// ---------------------------------------------------------------------------------------
// Chunked local uploads.

inline constexpr std::uint64_t kMaxTransferChunk = 1048576;
inline constexpr std::size_t kMaxJsonChunk = 262144;

struct MediaWriteRequest {
  std::string upload_id;
  std::string filename;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> bytes;
  static Result<MediaWriteRequest> read_json(const json::Source& source);
  static Result<MediaWriteRequest> read_json(const Json& value) { return read_json(json::Source(value)); }
};

struct MediaWriteMetadata {
  std::string upload_id;
  std::string filename;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  static Result<MediaWriteMetadata> read_json(const json::Source& source);
};

struct MediaCancelRequest {
  std::string upload_id;
  static Result<MediaCancelRequest> read_json(const json::Source& source);
  static Result<MediaCancelRequest> read_json(const Json& value) { return read_json(json::Source(value)); }
};

// The chunk's end, or kInvalidTransfer.
Result<std::uint64_t> check_transfer_chunk(std::uint64_t offset, std::uint64_t total, std::uint64_t length);
// Writes one chunk; the last one gives the file its name and registers its address.
Result<MediaPathResult> local_media_transfer(const MediaApp& app, std::string_view upload_id,
                                             std::string_view filename, std::uint64_t offset,
                                             std::uint64_t total, std::string_view bytes);
// Deletes an unfinished upload's partial file and its folder when that is then empty.
Result<MediaPathResult> cancel_local_upload(const MediaApp& app, const MediaCancelRequest& request);

// ---------------------------------------------------------------------------------------
// File lookup and removal.

// Checks the picked file against the reference, copies it to the reference's target
// (never over another file) and registers it.
Result<MediaPathResult> adopt_picked_media(const MediaApp& app, const MediaPathRequest& request,
                                           const fs::path& picked, const fs::path& media_root);
// The folder the find dialog opens in: the media root, or its checked subfolder.
Result<fs::path> find_media_folder(const fs::path& media_root, const MediaPathRequest& request);
// Creates that folder (inside the root, never through a link) with what is missing.
Result<void> create_find_folder(files::FileOps& fs, const fs::path& media_root, const fs::path& folder);
// The dialog `find_media_file` shows for a folder.
desktop::DialogRequest find_media_dialog(const fs::path& folder);
// Forgets one item: deletes its file and every map entry naming it.
Result<MediaPathResult> remove_media(const MediaApp& app, const MediaPathRequest& request);

// Asynchronous; argument `request`: MediaPathRequest. `resolve_media_request`.
desktop::Reply native_media_resolve(desktop::CommandCall& call);
// Asynchronous; argument `request`: MediaDownloadRequest. `download_media`.
desktop::Reply native_media_download(desktop::CommandCall& call);
// Asynchronous; argument `request`: MediaWriteRequest; at most 262,144 bytes.
desktop::Reply native_media_write_chunk(desktop::CommandCall& call);
// Asynchronous; raw body with the header `x-corva-upload`; on the blocking pool.
desktop::Reply native_media_write_bytes(desktop::CommandCall& call);
// Asynchronous; argument `request`: MediaCancelRequest.
desktop::Reply native_media_cancel_upload(desktop::CommandCall& call);
// Asynchronous; argument `request`: MediaPathRequest.
desktop::Reply native_media_find_file(desktop::CommandCall& call);
// Synchronous; argument `request`: MediaPathRequest.
desktop::Reply native_media_remove(desktop::CommandCall& call);
// Synchronous; argument `active`: boolean.
desktop::Reply native_playback_set(desktop::CommandCall& call);
// Synchronous; no argument.
desktop::Reply native_prepare_cloud_transfer(desktop::CommandCall& call);
// Synchronous; argument `id`.
desktop::Reply native_cancel_cloud_transfer(desktop::CommandCall& call);

}  // namespace zdz::media
