// Collecting the local file behind an assigned media source, and the replacement
// selection registry.
//
// Lock order: the replacement registry lock is held only to look up, copy, add or
// remove one entry, never while a file is touched or another lock is taken.

#include "media/assigned_media.hpp"

#include <sys/stat.h>

#include <map>

#include "core/files_result.hpp"
#include "media/media_files.hpp"
#include "media/media_states.hpp"

namespace zdz::media {

// Turns an assigned media source into one local path. The request is parsed here, then
// collect_assigned_media picks one of four routes: a replacement, a VirtualDJ track, a registered
// music track or the media library. Each route ends in a path or a failure sentence, and a failing
// route doesn't try the next. The replacement registry is the state shared between calls; its
// functions take its lock and refuse when it is poisoned. A ticket must be registered before
// collection can find it.
Result<MediaBackupSourceRequest> MediaBackupSourceRequest::read_json(const json::Source& source) {
  MediaBackupSourceRequest r;
  json::RecordReader reader(
      source, "MediaBackupSourceRequest",
      {.form = json::Form::kObjectOrArray, .array_length = json::ArrayLength::kTrailingDefaults});
  // The order of these calls is also the order of values in the array form, so inserting a field
  // in the middle would shift the meaning of the values after it.
  reader.optional("requestId", r.request_id)
      .optional("nativeTrack", r.native_track)
      .optional("cancelId", r.cancel_id)
      .optional("assetKey", r.asset_key)
      .optional("filename", r.filename)
      .optional("fileSizeBytes", r.file_size_bytes)
      .optional("url", r.url)
      .optional("legacyPaths", r.legacy_paths)
      .optional("subfolder", r.subfolder)
      .optional("checksumSha256", r.checksum_sha256);
  return reader.finish(r);
}

// Drops the request, cancel and track fields, which play no part in the path lookup. Hints from a
// native track are not applied here; collect_library_file lays them over the result.
MediaPathRequest media_path_request_of(const MediaBackupSourceRequest& source) {
  MediaPathRequest request;
  request.subfolder = source.subfolder;
  request.url = source.url;
  request.filename = source.filename;
  request.asset_key = source.asset_key;
  request.file_size_bytes = source.file_size_bytes;
  request.checksum_sha256 = source.checksum_sha256;
  request.legacy_paths = source.legacy_paths;
  return request;
}

namespace {

// A missing key, a value of another type and an empty string all give false, so a caller moves on
// to its next case instead of failing.
bool non_empty_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Trusts a ticket only while the file still looks as it did at the pick. An unknown ticket, a file
// that can't be opened and a changed file each get their own sentence.
Result<fs::path> collect_replacement(const MediaApp& app, const std::string& ticket) {
  std::optional<ReplacementSelection> selection;
  {
    ReplacementState& replacements = app.state().replacements;
    PoisonGuard guard(replacements.mutex);
    if (guard.poisoned()) return fail(std::string(kFileSelectionUnavailable));
    auto it = replacements.selections.find(ticket);
    if (it == replacements.selections.end()) return fail(std::string(kChooseReplacementAgain));
    // Copies the entry so the file checks below run after the guard's scope ends; a release of the
    // same ticket meanwhile can't pull the data away.
    selection = it->second;
  }
  auto st = app.fs().stat(selection->path);
  if (!st) return fail(kCouldNotOpenReplacement, st.error());
  // stat follows links, so only lstat can tell that the path itself has become a symbolic link. A
  // failed lstat counts as changed.
  auto own = app.fs().lstat(selection->path);
  // Size and time must both match: a pick of 1000 bytes that now has 1001 is refused, and so is a
  // 1000-byte file with a newer time. The test for a recorded time comes before its dereference.
  const bool same = own && !S_ISLNK(own->st_mode) && S_ISREG(st->st_mode) &&
                    static_cast<std::uint64_t>(st->st_size) == selection->size && selection->modified_ns &&
                    *selection->modified_ns == mfiles::timespec_ns(st->st_mtim);
  if (!same) return fail(std::string(kReplacementChanged));
  return selection->path;
}

Result<fs::path> collect_virtualdj(const MediaApp& app, const std::string& id) {
  if (app.music_tracks == nullptr) return fail(std::string(kVirtualDjSourceMissing));
  auto found = app.music_tracks->resolve_virtualdj_track(app, id);
  if (!found) return fail(found.error());
  // The outer result carries a lookup error, the inner optional says whether a file was found;
  // hence the double dereference below.
  if (!*found) return fail(std::string(kVirtualDjSourceMissing));
  return fs::path(**found);
}

Result<fs::path> collect_library_file(const MediaApp& app, const MediaBackupSourceRequest& source) {
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  MediaPathRequest request = media_path_request_of(source);
  // Any present track, even one that is not an object, clears the source's file name and asset key
  // and sets the default subfolder. URL, size, checksum and legacy paths stay. For example,
  // {"file_name":"a.mp4","id":"7"} searches for a.mp4 with asset key 7 in "Music Videos".
  if (source.native_track) {
    const Json& track = *source.native_track;
    request.filename.reset();
    request.asset_key.reset();
    request.subfolder = std::string(kMusicVideosSubfolder);
    if (track.is_object()) {
      if (auto it = track.find("file_name"); it != track.end() && it->is_string())
        request.filename = it->get<std::string>();
      // An empty subfolder keeps the default, whereas an empty file_name or id is passed on as it
      // stands.
      if (non_empty_text(track, "offline_subfolder"))
        request.subfolder = track["offline_subfolder"].get<std::string>();
      if (auto it = track.find("id"); it != track.end() && it->is_string())
        request.asset_key = it->get<std::string>();
    }
  }
  auto found = resolve_media_candidates(app, *root, request);
  if (!found) return fail(found.error());
  if (!*found) return fail(std::string(kAssignedFileMissing));
  return **found;
}

}  // namespace

PoisonableMutex& replacement_registry_lock(const MediaApp& app) { return app.state().replacements.mutex; }

Result<void> register_replacement(const MediaApp& app, const std::string& ticket,
                                  ReplacementSelection selection) {
  ReplacementState& replacements = app.state().replacements;
  PoisonGuard guard(replacements.mutex);
  if (guard.poisoned()) return fail(std::string(kFileSelectionUnavailable));
  // Registering a ticket again replaces its earlier selection.
  replacements.selections[ticket] = std::move(selection);
  return {};
}

Result<void> release_replacement(const MediaApp& app, const std::string& ticket) {
  ReplacementState& replacements = app.state().replacements;
  PoisonGuard guard(replacements.mutex);
  if (guard.poisoned()) return fail(std::string(kFileSelectionUnavailable));
  replacements.selections.erase(ticket);
  return {};
}

// Uses the same tests as collect_assigned_media, so the two must change together. True means
// collection won't reach the media library, though a replacement URL still takes precedence over
// the track.
bool names_music_track(const std::optional<Json>& native_track) {
  return native_track && native_track->is_object() &&
         (non_empty_text(*native_track, "library_id") || non_empty_text(*native_track, "virtualdj_id"));
}

Result<std::optional<std::string>> resolve_registered_track_file(const MediaApp& app, const Json& track) {
  // No music source is a success without a file, which collect_assigned_media then reports as a
  // missing registered source.
  if (app.music_tracks == nullptr) return std::optional<std::string>();
  return app.music_tracks->resolve_registered_track_file(app, track);
}

Result<fs::path> collect_assigned_media(const MediaApp& app, const MediaBackupSourceRequest& source) {
  // Checked first, so a replacement overrides whatever the track names. The whole URL, prefix
  // included, is the registry key.
  if (source.url && source.url->starts_with(kReplacementPrefix)) return collect_replacement(app, *source.url);
  if (source.native_track && source.native_track->is_object()) {
    const Json& track = *source.native_track;
    // Comes before library_id, so a track carrying both ids is resolved through VirtualDJ.
    if (non_empty_text(track, "virtualdj_id"))
      return collect_virtualdj(app, track["virtualdj_id"].get<std::string>());
    if (non_empty_text(track, "library_id")) {
      auto found = resolve_registered_track_file(app, track);
      if (!found) return fail(found.error());
      if (!*found) return fail(std::string(kRegisteredSourceMissing));
      return fs::path(**found);
    }
  }
  return collect_library_file(app, source);
}

desktop::Reply native_pick_replacement_media(desktop::CommandCall& call) {
  const bool from_main = call.webview_label() == "main";
  return call.fail(std::string(from_main ? kUseSystemFileInput : kChooseReplacementFromProducer));
}

desktop::Reply native_release_replacement_media(desktop::CommandCall& call) {
  auto ticket = call.arg<std::string>("ticket");
  if (!ticket) return call.fail(ticket.error());
  if (auto released = release_replacement(media_app_for(call.app()), *ticket); !released)
    return call.fail(released.error());
  return call.ok(Json());
}

}  // namespace zdz::media
