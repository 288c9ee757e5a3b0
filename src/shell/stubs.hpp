/*
 * Declares one handler per command, all with the same shape: it takes the running call by
 * reference and gives back a reply. That shared signature lets handlers be used interchangeably
 * wherever a function from CommandCall to Reply is wanted. Which arguments a command reads cannot
 * be seen here, because the lists live beside the definitions, so changing a list leaves this
 * header untouched. The two using-declarations bring the desktop types into this namespace for the
 * declarations below and for the definitions.
 */
#pragma once
// Stand-ins for the commands whose subsystems are not part of this build yet. Each
// reads its arguments in the command's order (the calling window first where the
// command takes it, then its keys, as any value), so a call with a missing key fails
// the way the real command will, then answers "<name> is not available in this build
// yet." A subsystem that builds a command deletes its stub here and in stubs.cpp.

#include "desktop/command_call.hpp"

namespace zdz::shell::stubs {

using desktop::CommandCall;
using desktop::Reply;

// The declarations run in the same order as the definitions, which makes the two lists easy to
// compare. A name left only here fails at link time once something refers to it, and a name left
// only in the source file cannot be called through this header.
Reply native_local_show_archive_all(CommandCall& call);
Reply native_local_show_choices(CommandCall& call);
Reply native_local_show_library(CommandCall& call);
Reply native_local_show_manage(CommandCall& call);
Reply native_local_store_begin_recovery(CommandCall& call);
Reply native_local_store_export_rollback(CommandCall& call);
Reply native_local_store_finish_recovery(CommandCall& call);
Reply native_local_store_rehearse_rollback(CommandCall& call);
Reply native_replica_archives(CommandCall& call);
// Of the recovery commands, this one reads no arguments, so its reply is the same for every call
// made under the same name.
Reply native_recovery_mode(CommandCall& call);
Reply native_recovery_plan(CommandCall& call);
Reply native_recovery_restart(CommandCall& call);
Reply native_recovery_target_finished(CommandCall& call);
Reply native_recovery_open_target(CommandCall& call);
Reply native_recovery_verify(CommandCall& call);
// Viewer commands identify their subject in different ways: apply, move and open take a "request",
// close and focus take a "label", and the list and close-all commands take nothing.
Reply native_apply_viewer(CommandCall& call);
Reply native_close_all_viewers(CommandCall& call);
Reply native_close_controls(CommandCall& call);
Reply native_close_hopper(CommandCall& call);
Reply native_close_viewer(CommandCall& call);
Reply native_controls_message(CommandCall& call);
Reply native_drag_controls(CommandCall& call);
Reply native_focus_controls(CommandCall& call);
Reply native_focus_producer(CommandCall& call);
Reply native_focus_viewer(CommandCall& call);
Reply native_list_displays(CommandCall& call);
Reply native_list_viewers(CommandCall& call);
Reply native_move_viewer(CommandCall& call);
Reply native_return_to_producer(CommandCall& call);
Reply native_youtube_bridge_url(CommandCall& call);
Reply workshop_stage(CommandCall& call);
Reply native_finish_producer_close(CommandCall& call);
// One of the four commands here with optional keys; the others are native_open_controls,
// running_game_windows and native_music_connect.
Reply native_karaoke(CommandCall& call);
Reply native_open_controls(CommandCall& call);
Reply native_open_hopper(CommandCall& call);
Reply native_open_live_preview(CommandCall& call);
Reply native_open_live_studio(CommandCall& call);
Reply native_open_score_editor(CommandCall& call);
Reply native_open_viewer(CommandCall& call);
Reply workshop_open_output(CommandCall& call);
Reply workshop_release(CommandCall& call);
Reply native_cancel_cloud_transfer(CommandCall& call);
Reply native_media_remove(CommandCall& call);
Reply native_playback_set(CommandCall& call);
Reply native_prepare_cloud_transfer(CommandCall& call);
Reply native_release_replacement_media(CommandCall& call);
Reply native_media_adopt_game_file(CommandCall& call);
Reply native_media_cancel_upload(CommandCall& call);
Reply native_media_describe_source(CommandCall& call);
Reply native_media_download(CommandCall& call);
Reply native_media_export_package(CommandCall& call);
Reply native_media_find_file(CommandCall& call);
Reply native_media_import(CommandCall& call);
Reply native_media_import_package(CommandCall& call);
Reply native_media_resolve(CommandCall& call);
Reply native_media_scan_game_folders(CommandCall& call);
Reply native_media_upload_cloud(CommandCall& call);
// Reads no named argument, unlike the chunk command after it, which requires "request". A caller
// cannot learn from this reply whether its data was well formed.
Reply native_media_write_bytes(CommandCall& call);
Reply native_media_write_chunk(CommandCall& call);
Reply native_pick_replacement_media(CommandCall& call);
Reply native_lan_reply(CommandCall& call);
Reply native_lan_select_address(CommandCall& call);
Reply native_lan_start(CommandCall& call);
Reply native_lan_status(CommandCall& call);
Reply native_lan_stop(CommandCall& call);
// The local-game, Mac, game-display and running-game commands down to running_game_park_audience
// all need a calling window, so a call that cannot supply one fails before its keys are read.
Reply local_game_list(CommandCall& call);
Reply mac_local_forget_audience(CommandCall& call);
Reply mac_local_select_audience(CommandCall& call);
Reply local_game_choose(CommandCall& call);
Reply local_game_open(CommandCall& call);
Reply mac_local_choose_app(CommandCall& call);
Reply mac_local_close(CommandCall& call);
Reply mac_local_focus(CommandCall& call);
Reply mac_local_open_app(CommandCall& call);
Reply mac_local_request_permission(CommandCall& call);
Reply mac_local_windows(CommandCall& call);
Reply game_display_open_device_manager(CommandCall& call);
Reply game_display_status(CommandCall& call);
Reply running_game_audience(CommandCall& call);
Reply running_game_audience_display(CommandCall& call);
Reply running_game_clear_show(CommandCall& call);
Reply running_game_connect(CommandCall& call);
Reply running_game_disconnect(CommandCall& call);
Reply running_game_forget(CommandCall& call);
Reply running_game_host(CommandCall& call);
Reply running_game_profiles(CommandCall& call);
Reply running_game_publish(CommandCall& call);
Reply running_game_ready(CommandCall& call);
Reply running_game_resume(CommandCall& call);
Reply running_game_save(CommandCall& call);
Reply running_game_target(CommandCall& call);
Reply running_game_view(CommandCall& call);
Reply running_game_windows(CommandCall& call);
Reply game_display_set_enabled(CommandCall& call);
Reply game_display_setup(CommandCall& call);
Reply running_game_launch(CommandCall& call);
Reply running_game_output(CommandCall& call);
Reply running_game_park_audience(CommandCall& call);
// The music and vdj catalog commands both require "rescan", even when the caller wants no rescan;
// leaving it out is an error and not a default.
Reply native_music_catalog(CommandCall& call);
Reply native_music_connect(CommandCall& call);
Reply native_music_forget(CommandCall& call);
Reply native_music_import(CommandCall& call);
Reply native_music_repair_track(CommandCall& call);
Reply native_music_resolve(CommandCall& call);
Reply native_music_restore_libraries(CommandCall& call);
Reply native_vdj_catalog(CommandCall& call);
Reply native_vdj_connect(CommandCall& call);
Reply native_vdj_resolve(CommandCall& call);
Reply native_content367_cancel(CommandCall& call);
Reply native_content367_commit(CommandCall& call);
Reply native_content367_status(CommandCall& call);
Reply native_transfer_connect(CommandCall& call);
Reply native_transfer_disconnect(CommandCall& call);
Reply native_transfer_status(CommandCall& call);
// Needs "token" and "releaseId", while the commit command needs "sessionId" and the cancel and
// status commands need nothing.
Reply native_content367_prepare(CommandCall& call);
Reply native_save_throngwire_transfer(CommandCall& call);
Reply native_save_design_recording(CommandCall& call);
Reply native_save_game_backup(CommandCall& call);
Reply native_save_performance_trace(CommandCall& call);
// The one transfer command of this group that requires an argument; connect, disconnect and status
// go straight to the not-available message.
Reply native_transfer_prepare(CommandCall& call);

}  // namespace zdz::shell::stubs
