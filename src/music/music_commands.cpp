// The music library's commands and its view of the desktop application. Pickers are
// shown from the blocking pool, where the desktop layer waits for the user's answer.

#include "core/folders.hpp"
#include "desktop/app.hpp"
#include "media/assigned_media.hpp"
#include "media/media.hpp"
#include "music/messages.hpp"
#include "music/music.hpp"
#include "music/music_internal.hpp"

namespace zdz::music {

using desktop::CommandCall;
using desktop::Reply;

namespace {

// The caller must have returned any error already: the outer `*value` is taken without a check. An
// empty optional becomes JSON null, so the page can tell "no such file" from a failure.
Json optional_text(const Result<std::optional<std::string>>& value) {
  return *value ? Json(**value) : Json(nullptr);
}

// Starting from an explicit array makes an empty list answer `[]` rather than null.
Json libraries_json(const std::vector<Library>& libraries) {
  Json out = Json::array();
  for (const auto& library : libraries) out.push_back(library.to_json());
  return out;
}

// Runs `job` on the blocking pool with the application's view of the music library; an
// application without the music state answers its sentence instead.
template <class Job>
Reply on_music_pool(CommandCall& call, Job job) {
  // The job runs later on another thread, so it is moved into the closure and must own what it
  // uses. That is why each command captures its arguments by value.
  return call.on_blocking_pool([job = std::move(job)](desktop::App& app) {
    using Answer = decltype(job(app, std::declval<const MusicApp&>()));
    // The view is built anew for every command and lives only until the job returns; a job must
    // not keep the reference it is given.
    auto music = music_app_for(app);
    if (!music) return Answer(fail(std::move(music.error())));
    return job(app, *music);
  });
}

}  // namespace

// Order matters here: the track sources are built from `state` before the last line moves it into
// the builder. Swapped, they would be built from a moved-from value.
void manage_music_states(desktop::AppBuilder& builder) {
  auto state = new_music_state();
  builder.manage<media::MusicTrackSources>(assigned_track_sources(state));
  builder.manage(std::move(state));
}

// The callbacks put into the result run after this function has returned, so they capture
// `media_app` by value. The only failure here is an application without the music state.
Result<MusicApp> music_app_for(desktop::App& app) {
  auto state = app.require_state<MusicState>();
  if (!state) return fail(std::move(state.error()));
  const media::MediaApp media_app = media::media_app_for(app);
  MusicApp music;
  music.file_ops = media_app.file_ops;
  music.state = *std::move(state);
  music.local_data_dir = media_app.local_data_dir;
  // Worked out at each call. With a roaming folder `/a/b/app` the candidate is `/a/b/VirtualDJ`,
  // as `parent_path()` drops the last component. A base folder that cannot be found is skipped;
  // whether a candidate exists is not checked here.
  music.virtualdj_candidates = [media_app] {
    // Documents, then the bases of the roaming and the local application-data folders.
    std::vector<fs::path> out;
    if (auto documents = media_app.documents_dir()) out.push_back(*documents / "VirtualDJ");
    if (auto roaming = folders::roaming_data_dir(media_app.identifier))
      out.push_back(roaming->parent_path() / "VirtualDJ");
    if (auto local = media_app.local_data_dir()) out.push_back(local->parent_path() / "VirtualDJ");
    return out;
  };
  music.media_root = [media_app] { return media::media_root_dir(media_app); };
  // A plain pointer, not ownership: the returned MusicApp must not be used after `app` is gone.
  desktop::App* owner = &app;
  music.allow_file = [owner](const fs::path& file) { return owner->asset_scope().allow_file(file); };
  return music;
}

// Arguments are read before anything goes to the pool, so a missing or malformed one is refused
// without starting a job. The other commands with arguments do the same.
Reply native_music_catalog(CommandCall& call) {
  auto rescan = call.arg<bool>("rescan");
  if (!rescan) return call.fail(rescan.error());
  return on_music_pool(call, [rescan = *rescan](desktop::App&, const MusicApp& music) -> Result<Json> {
    auto libraries = music_catalog(music, rescan);
    if (!libraries) return fail(libraries.error());
    return libraries_json(*libraries);
  });
}

// Without a library id, `connect_music_folder` finds the library by its folder or its tracks, and
// the expected tracks are not looked at. With an id they are the sample the folder is compared
// with, in place of the saved tracks.
Reply native_music_connect(CommandCall& call) {
  auto library_id = call.optional_arg<std::string>("libraryId");
  if (!library_id) return call.fail(library_id.error());
  auto expected = call.optional_arg<std::vector<Track>>("expectedTracks");
  if (!expected) return call.fail(expected.error());
  return on_music_pool(
      call,
      [id = *library_id, expected = *expected](desktop::App& app, const MusicApp& music) -> Result<Json> {
        desktop::DialogRequest request;
        request.kind = desktop::DialogKind::PickFolder;
        request.title = std::string(kConnectTitle);
        // The user is asked before `connect_music_folder` takes the library lock, so an open
        // folder picker does not make other music commands answer busy.
        auto chosen = app.pick_folder_dialog(std::move(request));
        if (!chosen) return fail(std::string(kFolderPickerClosed));
        // Two levels of answer: a failed dialog was an error above, while an answer without a
        // folder ends the command with null and changes nothing.
        if (!*chosen) return Json(nullptr);
        auto library = connect_music_folder(music, **chosen, id, expected);
        if (!library) return fail(library.error());
        return library->to_json();
      });
}

// Only the saved entry goes; the files on the drive stay. An id that is not saved is no error:
// nothing is erased and the list is written again.
Reply native_music_forget(CommandCall& call) {
  auto library_id = call.arg<std::string>("libraryId");
  if (!library_id) return call.fail(library_id.error());
  return on_music_pool(call, [id = *library_id](desktop::App&, const MusicApp& music) {
    return forget_music_library(music, id);
  });
}

// A file that cannot be imported does not fail the command: its entry in the returned array
// carries an `error` instead. The command fails as a whole only when the target folder is not
// available.
Reply native_music_import(CommandCall& call) {
  auto paths = call.arg<std::vector<std::string>>("paths");
  if (!paths) return call.fail(paths.error());
  return on_music_pool(call, [paths = *paths](desktop::App&, const MusicApp& music) {
    return import_music_files(music, paths);
  });
}

// Answers true when the track was repaired, forgotten or found intact at its place, and false when
// the user picked no file.
Reply native_music_repair_track(CommandCall& call) {
  auto library_id = call.arg<std::string>("libraryId");
  if (!library_id) return call.fail(library_id.error());
  auto relative = call.arg<std::string>("relativePath");
  if (!relative) return call.fail(relative.error());
  auto forget = call.arg<bool>("forget");
  if (!forget) return call.fail(forget.error());
  return on_music_pool(call,
                       [id = *library_id, relative = *relative, forget = *forget](
                           desktop::App& app, const MusicApp& music) -> Result<bool> {
                         desktop::App* owner = &app;
                         // Passed as a callback because `repair_music_track` asks only after it
                         // has found the track and checked its folder and place. It does so
                         // holding the library lock, and does not call this at all when `forget`
                         // is set or the file is already right.
                         PickFile pick = [owner]() -> Result<std::optional<fs::path>> {
                           desktop::DialogRequest request;
                           request.kind = desktop::DialogKind::OpenFile;
                           request.title = std::string(kRepairTitle);
                           request.filter = desktop::FileFilter{std::string(kFilterName), media_extensions()};
                           auto chosen = owner->open_file_dialog(std::move(request));
                           if (!chosen) return fail(std::string(kFilePickerClosed));
                           return *chosen;
                         };
                         return repair_music_track(music, id, relative, forget, pick);
                       });
}

// Null means that no ready track matches or its file is not the expected one; a drive that is away
// is an error. A path is returned only after the asset scope has admitted that single file.
Reply native_music_resolve(CommandCall& call) {
  auto track = call.arg<Track>("track");
  if (!track) return call.fail(track.error());
  return on_music_pool(call, [track = *track](desktop::App&, const MusicApp& music) -> Result<Json> {
    auto path = resolve_registered_track_file(music, track);
    if (!path) return fail(path.error());
    return optional_text(path);
  });
}

// Adds to what is saved and does not overwrite it: a library whose id is already known is left
// alone, and one without an id or an absolute root is skipped.
Reply native_music_restore_libraries(CommandCall& call) {
  auto libraries = call.arg<std::vector<Library>>("libraries");
  if (!libraries) return call.fail(libraries.error());
  return on_music_pool(call, [libraries = *libraries](desktop::App&, const MusicApp& music) {
    return restore_music_libraries(music, libraries);
  });
}

Reply native_vdj_catalog(CommandCall& call) {
  auto rescan = call.arg<bool>("rescan");
  if (!rescan) return call.fail(rescan.error());
  return on_music_pool(call, [rescan = *rescan](desktop::App&, const MusicApp& music) -> Result<Json> {
    auto catalog = virtualdj_catalog(music, rescan);
    if (!catalog) return fail(catalog.error());
    return catalog->to_json();
  });
}

Reply native_vdj_connect(CommandCall& call) {
  return on_music_pool(call, [](desktop::App& app, const MusicApp& music) -> Result<Json> {
    desktop::DialogRequest request;
    request.kind = desktop::DialogKind::PickFolder;
    request.title = std::string(kVdjConnectTitle);
    request.start_folder = virtualdj_start_folder(music);
    auto chosen = app.pick_folder_dialog(std::move(request));
    if (!chosen) return fail(std::string(kFolderPickerClosed));
    // No folder chosen: null, and `connect_virtualdj_folder` is not called.
    if (!*chosen) return Json(nullptr);
    auto catalog = connect_virtualdj_folder(music, **chosen);
    if (!catalog) return fail(catalog.error());
    return catalog->to_json();
  });
}

Reply native_vdj_resolve(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return call.fail(id.error());
  return on_music_pool(call, [id = *id](desktop::App&, const MusicApp& music) -> Result<Json> {
    auto path = resolve_virtualdj_track(music, id);
    // This check must stay ahead of `optional_text`, which reads the value unconditionally.
    if (!path) return fail(path.error());
    return optional_text(path);
  });
}

}  // namespace zdz::music
