/*
 * Turns a fixed table of commands into replies that are always failures. Each public function is
 * one row of that table: it passes its call and a list of argument names to one shared helper,
 * which reads them left to right and answers with the first read error, or with the not-available
 * message when every read succeeds. The values that are read are dropped, so a row checks how a
 * call is made and does nothing else. No state is kept between calls, and the order of names in a
 * row decides which error a caller sees first.
 */
#include "shell/stubs.hpp"

#include <fmt/format.h>

#include "shell/messages.hpp"

namespace zdz::shell::stubs {

namespace {

// W: the calling window; "key": a required argument; "key?": an optional one.
Reply not_built_yet(CommandCall& call, std::initializer_list<std::string_view> arguments) {
  // The list order is the order of the checks, and the first failed read ends the loop, so later
  // names are not looked at. With "W", "id", "confirmed" and a call that lacks both keys, the
  // reply is about "id" and says nothing of "confirmed". An empty list skips the loop and goes
  // straight to the final message. The views point at string literals, so they stay valid for the
  // whole call.
  for (std::string_view argument : arguments) {
    // The test for the window marker must come before the key lookup, or "W" would be looked up as
    // an argument of that name. It follows that a real key spelled exactly "W" cannot be listed
    // here. The next branch looks at the last character of the name, so no entry may be an empty
    // string: back() on an empty view is undefined.
    if (argument == "W") {
      if (auto window = call.window(); !window) return call.fail(window.error());
    } else if (argument.back() == '?') {
      // The trailing question mark belongs to this table and not to the key, so it is cut off
      // before the lookup: "bounds?" has 7 characters, and substr(0, 6) gives "bounds". A key
      // whose real name ends in a question mark could not be written in a row.
      if (auto value = call.optional_arg<Json>(argument.substr(0, argument.size() - 1)); !value) {
        // Being optional does not mean being ignored: when the read itself reports an error, that
        // error becomes the reply, just as for a required key.
        return call.fail(value.error());
      }
    } else if (auto value = call.arg<Json>(argument); !value) {
      // Reading as Json leaves the type open, so this step does not tell a number from a string or
      // look inside an object. The error text comes from the call and is passed on as it is.
      return call.fail(value.error());
    }
  }
  // Reached only when every listed read has succeeded. The name is taken from the call, so one
  // message text serves every row and no row has to repeat its own name.
  return call.fail(fmt::format(messages::kNotAvailable, call.name()));
}

}  // namespace

// A typical row of required keys. If "owner" is present and "reviewed" is not, the reply reports
// "reviewed" and "keep" is never read.
Reply native_local_show_archive_all(CommandCall& call) { return not_built_yet(call, {"owner", "reviewed", "keep"}); }
Reply native_local_show_choices(CommandCall& call) { return not_built_yet(call, {"owner"}); }
Reply native_local_show_library(CommandCall& call) { return not_built_yet(call, {"owner"}); }
Reply native_local_show_manage(CommandCall& call) { return not_built_yet(call, {"owner", "selection", "operation"}); }
// This row and the rehearse row need both "id" and "observed", while the finish row needs only
// "observed", so the lists are not interchangeable.
Reply native_local_store_begin_recovery(CommandCall& call) { return not_built_yet(call, {"id", "observed"}); }
Reply native_local_store_export_rollback(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_local_store_finish_recovery(CommandCall& call) { return not_built_yet(call, {"observed"}); }
Reply native_local_store_rehearse_rollback(CommandCall& call) { return not_built_yet(call, {"id", "observed"}); }
Reply native_replica_archives(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_recovery_mode(CommandCall& call) { return not_built_yet(call, {}); }
// Here and in the restart row the window is the only thing read, so a failed window lookup is the
// only error that can replace the not-available message.
Reply native_recovery_plan(CommandCall& call) { return not_built_yet(call, {"W"}); }
Reply native_recovery_restart(CommandCall& call) { return not_built_yet(call, {"W"}); }
Reply native_recovery_target_finished(CommandCall& call) { return not_built_yet(call, {"ok"}); }
Reply native_recovery_open_target(CommandCall& call) { return not_built_yet(call, {"observed"}); }
Reply native_recovery_verify(CommandCall& call) { return not_built_yet(call, {"target", "prepare", "cleared"}); }
Reply native_apply_viewer(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_close_all_viewers(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_close_controls(CommandCall& call) { return not_built_yet(call, {"channel"}); }
Reply native_close_hopper(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_close_viewer(CommandCall& call) { return not_built_yet(call, {"label"}); }
Reply native_controls_message(CommandCall& call) { return not_built_yet(call, {"channel", "message"}); }
// Unlike the close, focus and message rows for controls, this one reads the window, and does so
// before "channel". A call with neither gets the window's error.
Reply native_drag_controls(CommandCall& call) { return not_built_yet(call, {"W", "channel"}); }
Reply native_focus_controls(CommandCall& call) { return not_built_yet(call, {"channel"}); }
Reply native_focus_producer(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_focus_viewer(CommandCall& call) { return not_built_yet(call, {"label"}); }
Reply native_list_displays(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_list_viewers(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_move_viewer(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_return_to_producer(CommandCall& call) { return not_built_yet(call, {"W"}); }
Reply native_youtube_bridge_url(CommandCall& call) { return not_built_yet(call, {}); }
Reply workshop_stage(CommandCall& call) { return not_built_yet(call, {"W", "html"}); }
Reply native_finish_producer_close(CommandCall& call) { return not_built_yet(call, {"closeViewers"}); }
// Mixes all three kinds of entry. The window and "action" must be there; "code" and "bounds" may
// be left out, and are looked up without their question marks.
Reply native_karaoke(CommandCall& call) { return not_built_yet(call, {"W", "action", "code?", "bounds?"}); }
// The three required keys come before the two optional ones, so a missing "height" is reported
// before "resizeOnly" or "kind" is read. A "width" sent as text still passes, because only its
// presence as some Json value is checked.
Reply native_open_controls(CommandCall& call) { return not_built_yet(call, {"channel", "width", "height", "resizeOnly?", "kind?"}); }
Reply native_open_hopper(CommandCall& call) { return not_built_yet(call, {"route"}); }
Reply native_open_live_preview(CommandCall& call) { return not_built_yet(call, {"route"}); }
Reply native_open_live_studio(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_open_score_editor(CommandCall& call) { return not_built_yet(call, {"route"}); }
Reply native_open_viewer(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply workshop_open_output(CommandCall& call) { return not_built_yet(call, {"W", "id"}); }
Reply workshop_release(CommandCall& call) { return not_built_yet(call, {"W", "id"}); }
Reply native_cancel_cloud_transfer(CommandCall& call) { return not_built_yet(call, {"id"}); }
Reply native_media_remove(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_playback_set(CommandCall& call) { return not_built_yet(call, {"active"}); }
Reply native_prepare_cloud_transfer(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_release_replacement_media(CommandCall& call) { return not_built_yet(call, {"ticket"}); }
// In the rows that list "request", the whole object is one argument. Fields inside it are not
// examined, so an incomplete request still ends in the not-available message.
Reply native_media_adopt_game_file(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_media_cancel_upload(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_media_describe_source(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_media_download(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_media_export_package(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_media_find_file(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_media_import(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_media_import_package(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_media_resolve(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_media_scan_game_folders(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_media_upload_cloud(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_media_write_bytes(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_media_write_chunk(CommandCall& call) { return not_built_yet(call, {"request"}); }
Reply native_pick_replacement_media(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_lan_reply(CommandCall& call) { return not_built_yet(call, {"W", "request"}); }
Reply native_lan_select_address(CommandCall& call) { return not_built_yet(call, {"W", "request"}); }
Reply native_lan_start(CommandCall& call) { return not_built_yet(call, {"W", "request"}); }
// The status row reads nothing, while the other rows of this group start with the window, so it is
// the one that cannot fail on a window lookup.
Reply native_lan_status(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_lan_stop(CommandCall& call) { return not_built_yet(call, {"W"}); }
// From here to the park-audience row every list starts with the window, so a window error comes
// before any complaint about a key.
Reply local_game_list(CommandCall& call) { return not_built_yet(call, {"W"}); }
Reply mac_local_forget_audience(CommandCall& call) { return not_built_yet(call, {"W", "gameId"}); }
Reply mac_local_select_audience(CommandCall& call) { return not_built_yet(call, {"W", "gameId", "controlId", "windowId"}); }
Reply local_game_choose(CommandCall& call) { return not_built_yet(call, {"W"}); }
Reply local_game_open(CommandCall& call) { return not_built_yet(call, {"W", "id"}); }
Reply mac_local_choose_app(CommandCall& call) { return not_built_yet(call, {"W"}); }
Reply mac_local_close(CommandCall& call) { return not_built_yet(call, {"W", "id", "confirmed"}); }
Reply mac_local_focus(CommandCall& call) { return not_built_yet(call, {"W", "id"}); }
Reply mac_local_open_app(CommandCall& call) { return not_built_yet(call, {"W", "appPath", "bundleId"}); }
Reply mac_local_request_permission(CommandCall& call) { return not_built_yet(call, {"W", "permission"}); }
Reply mac_local_windows(CommandCall& call) { return not_built_yet(call, {"W"}); }
Reply game_display_open_device_manager(CommandCall& call) { return not_built_yet(call, {"W"}); }
Reply game_display_status(CommandCall& call) { return not_built_yet(call, {"W"}); }
Reply running_game_audience(CommandCall& call) { return not_built_yet(call, {"W", "gameId", "windowId"}); }
Reply running_game_audience_display(CommandCall& call) { return not_built_yet(call, {"W", "gameId", "deviceName"}); }
Reply running_game_clear_show(CommandCall& call) { return not_built_yet(call, {"W", "sessionId"}); }
Reply running_game_connect(CommandCall& call) { return not_built_yet(call, {"W", "windowId"}); }
Reply running_game_disconnect(CommandCall& call) { return not_built_yet(call, {"W", "gameId"}); }
Reply running_game_forget(CommandCall& call) { return not_built_yet(call, {"W", "id"}); }
Reply running_game_host(CommandCall& call) { return not_built_yet(call, {"W", "gameId", "rect"}); }
Reply running_game_profiles(CommandCall& call) { return not_built_yet(call, {"W"}); }
Reply running_game_publish(CommandCall& call) { return not_built_yet(call, {"W", "gameId", "live"}); }
Reply running_game_ready(CommandCall& call) { return not_built_yet(call, {"W", "gameId", "established"}); }
Reply running_game_resume(CommandCall& call) { return not_built_yet(call, {"W", "gameId"}); }
Reply running_game_save(CommandCall& call) { return not_built_yet(call, {"W", "gameId"}); }
// A call with "gameId" and "sessionId" but no "labels" fails on "labels", since that name stands
// third and "sessionId" fourth.
Reply running_game_target(CommandCall& call) { return not_built_yet(call, {"W", "gameId", "labels", "sessionId"}); }
Reply running_game_view(CommandCall& call) { return not_built_yet(call, {"W", "gameId", "rect"}); }
// The only optional key among the running-game rows: leaving out "gameId" is accepted here, while
// elsewhere in the group a listed "gameId" is required.
Reply running_game_windows(CommandCall& call) { return not_built_yet(call, {"W", "gameId?"}); }
Reply game_display_set_enabled(CommandCall& call) { return not_built_yet(call, {"W", "enabled"}); }
Reply game_display_setup(CommandCall& call) { return not_built_yet(call, {"W"}); }
Reply running_game_launch(CommandCall& call) { return not_built_yet(call, {"W", "id"}); }
Reply running_game_output(CommandCall& call) { return not_built_yet(call, {"W"}); }
Reply running_game_park_audience(CommandCall& call) { return not_built_yet(call, {"W", "gameId", "parked"}); }
Reply native_music_catalog(CommandCall& call) { return not_built_yet(call, {"rescan"}); }
// Both keys are optional, so a call with no arguments at all gets past the reads and receives the
// not-available message.
Reply native_music_connect(CommandCall& call) { return not_built_yet(call, {"libraryId?", "expectedTracks?"}); }
Reply native_music_forget(CommandCall& call) { return not_built_yet(call, {"libraryId"}); }
Reply native_music_import(CommandCall& call) { return not_built_yet(call, {"paths"}); }
Reply native_music_repair_track(CommandCall& call) { return not_built_yet(call, {"libraryId", "relativePath", "forget"}); }
Reply native_music_resolve(CommandCall& call) { return not_built_yet(call, {"track"}); }
Reply native_music_restore_libraries(CommandCall& call) { return not_built_yet(call, {"libraries"}); }
Reply native_vdj_catalog(CommandCall& call) { return not_built_yet(call, {"rescan"}); }
Reply native_vdj_connect(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_vdj_resolve(CommandCall& call) { return not_built_yet(call, {"id"}); }
Reply native_content367_cancel(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_content367_commit(CommandCall& call) { return not_built_yet(call, {"sessionId"}); }
Reply native_content367_status(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_transfer_connect(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_transfer_disconnect(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_transfer_status(CommandCall& call) { return not_built_yet(call, {}); }
Reply native_content367_prepare(CommandCall& call) { return not_built_yet(call, {"token", "releaseId"}); }
// The four save rows share one list: window, "filename", "contents". Nothing is written to disk,
// and "filename" is not checked as a path.
Reply native_save_throngwire_transfer(CommandCall& call) { return not_built_yet(call, {"W", "filename", "contents"}); }
Reply native_save_design_recording(CommandCall& call) { return not_built_yet(call, {"W", "filename", "contents"}); }
Reply native_save_game_backup(CommandCall& call) { return not_built_yet(call, {"W", "filename", "contents"}); }
Reply native_save_performance_trace(CommandCall& call) { return not_built_yet(call, {"W", "filename", "contents"}); }
Reply native_transfer_prepare(CommandCall& call) { return not_built_yet(call, {"request"}); }

}  // namespace zdz::shell::stubs
