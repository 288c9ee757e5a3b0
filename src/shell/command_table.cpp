#include "shell/command_table.hpp"

#include <array>

#include "local_store/local_store.hpp"
#include "local_store/journal_commands.hpp"
#include "local_store/store_maintenance.hpp"
#include "media/media.hpp"
#include "shell/external_link.hpp"
#include "shell/mac_local.hpp"
#include "shell/name_index.hpp"
#include "shell/startup_app.hpp"
#include "shell/stubs.hpp"

namespace zdz::shell {

namespace {

constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;

// One line per command: name, mode, owner, function, built. A subsystem that builds a
// command points its line to the function and sets built.
// clang-format off
constexpr std::array kTable = {
    // 1 Shell
    CommandEntry{"native_open_external", S, Owner::Shell, &native_open_external, true},
    CommandEntry{"native_startup_begin", S, Owner::Shell, &native_startup_begin, true},
    CommandEntry{"native_startup_status", S, Owner::Shell, &native_startup_status, true},
    CommandEntry{"native_startup_can_fast_launch", A, Owner::Shell, &native_startup_can_fast_launch, true},
    // 4 LocalStore
    CommandEntry{"native_d1_sample_identity", S, Owner::LocalStore, &local_store::native_d1_sample_identity, true},
    CommandEntry{"native_d1_sample_journal", S, Owner::LocalStore, &local_store::native_d1_sample_journal, true},
    CommandEntry{"native_replica_profile", S, Owner::LocalStore, &local_store::native_replica_profile, true},
    CommandEntry{"native_local_entity_all", A, Owner::LocalStore, &local_store::native_local_entity_all, true, &local_store::admit_entity_command},
    CommandEntry{"native_local_entity_clear", A, Owner::LocalStore, &local_store::native_local_entity_clear, true, &local_store::admit_entity_command},
    CommandEntry{"native_local_entity_compare_patch", A, Owner::LocalStore, &local_store::native_local_entity_compare_patch, true, &local_store::admit_entity_command},
    CommandEntry{"native_local_entity_delete", A, Owner::LocalStore, &local_store::native_local_entity_delete, true, &local_store::admit_entity_command},
    CommandEntry{"native_local_entity_patch", A, Owner::LocalStore, &local_store::native_local_entity_patch, true, &local_store::admit_entity_command},
    CommandEntry{"native_local_entity_put", A, Owner::LocalStore, &local_store::native_local_entity_put, true, &local_store::admit_entity_command},
    CommandEntry{"native_local_entity_query", A, Owner::LocalStore, &local_store::native_local_entity_query, true, &local_store::admit_entity_command},
    CommandEntry{"native_local_show_archive_all", A, Owner::LocalStore, &stubs::native_local_show_archive_all, false},
    CommandEntry{"native_local_show_choices", A, Owner::LocalStore, &stubs::native_local_show_choices, false},
    CommandEntry{"native_local_show_library", A, Owner::LocalStore, &stubs::native_local_show_library, false},
    CommandEntry{"native_local_show_manage", A, Owner::LocalStore, &stubs::native_local_show_manage, false},
    CommandEntry{"native_local_store_begin_recovery", A, Owner::LocalStore, &stubs::native_local_store_begin_recovery, false},
    CommandEntry{"native_local_store_export_rollback", A, Owner::LocalStore, &stubs::native_local_store_export_rollback, false},
    CommandEntry{"native_local_store_finish_recovery", A, Owner::LocalStore, &stubs::native_local_store_finish_recovery, false},
    CommandEntry{"native_local_store_flush", A, Owner::LocalStore, &local_store::native_local_store_flush, true},
    CommandEntry{"native_local_store_health", A, Owner::LocalStore, &local_store::native_local_store_health, true},
    CommandEntry{"native_local_store_info", A, Owner::LocalStore, &local_store::native_local_store_info, true},
    CommandEntry{"native_local_store_open_show", A, Owner::LocalStore, &local_store::native_local_store_open_show, true},
    CommandEntry{"native_local_store_rehearse_rollback", A, Owner::LocalStore, &stubs::native_local_store_rehearse_rollback, false},
    CommandEntry{"native_local_store_repair", A, Owner::LocalStore, &local_store::native_local_store_repair, true},
    CommandEntry{"native_local_store_set_live", A, Owner::LocalStore, &local_store::native_local_store_set_live, true},
    CommandEntry{"native_replica_archives", A, Owner::LocalStore, &stubs::native_replica_archives, false},
    CommandEntry{"native_replica_journal", A, Owner::LocalStore, &local_store::native_replica_journal, true},
    // 5 Recovery
    CommandEntry{"native_recovery_mode", S, Owner::Recovery, &stubs::native_recovery_mode, false},
    CommandEntry{"native_recovery_plan", S, Owner::Recovery, &stubs::native_recovery_plan, false},
    CommandEntry{"native_recovery_restart", S, Owner::Recovery, &stubs::native_recovery_restart, false},
    CommandEntry{"native_recovery_target_finished", S, Owner::Recovery, &stubs::native_recovery_target_finished, false},
    CommandEntry{"native_recovery_open_target", A, Owner::Recovery, &stubs::native_recovery_open_target, false},
    CommandEntry{"native_recovery_verify", A, Owner::Recovery, &stubs::native_recovery_verify, false},
    // 6 Windows
    CommandEntry{"native_apply_viewer", S, Owner::Windows, &stubs::native_apply_viewer, false},
    CommandEntry{"native_close_all_viewers", S, Owner::Windows, &stubs::native_close_all_viewers, false},
    CommandEntry{"native_close_controls", S, Owner::Windows, &stubs::native_close_controls, false},
    CommandEntry{"native_close_hopper", S, Owner::Windows, &stubs::native_close_hopper, false},
    CommandEntry{"native_close_viewer", S, Owner::Windows, &stubs::native_close_viewer, false},
    CommandEntry{"native_controls_message", S, Owner::Windows, &stubs::native_controls_message, false},
    CommandEntry{"native_drag_controls", S, Owner::Windows, &stubs::native_drag_controls, false},
    CommandEntry{"native_focus_controls", S, Owner::Windows, &stubs::native_focus_controls, false},
    CommandEntry{"native_focus_producer", S, Owner::Windows, &stubs::native_focus_producer, false},
    CommandEntry{"native_focus_viewer", S, Owner::Windows, &stubs::native_focus_viewer, false},
    CommandEntry{"native_list_displays", S, Owner::Windows, &stubs::native_list_displays, false},
    CommandEntry{"native_list_viewers", S, Owner::Windows, &stubs::native_list_viewers, false},
    CommandEntry{"native_move_viewer", S, Owner::Windows, &stubs::native_move_viewer, false},
    CommandEntry{"native_return_to_producer", S, Owner::Windows, &stubs::native_return_to_producer, false},
    CommandEntry{"native_youtube_bridge_url", S, Owner::Windows, &stubs::native_youtube_bridge_url, false},
    CommandEntry{"workshop_stage", S, Owner::Windows, &stubs::workshop_stage, false},
    CommandEntry{"native_finish_producer_close", A, Owner::Windows, &stubs::native_finish_producer_close, false},
    CommandEntry{"native_karaoke", A, Owner::Windows, &stubs::native_karaoke, false},
    CommandEntry{"native_open_controls", A, Owner::Windows, &stubs::native_open_controls, false},
    CommandEntry{"native_open_hopper", A, Owner::Windows, &stubs::native_open_hopper, false},
    CommandEntry{"native_open_live_preview", A, Owner::Windows, &stubs::native_open_live_preview, false},
    CommandEntry{"native_open_live_studio", A, Owner::Windows, &stubs::native_open_live_studio, false},
    CommandEntry{"native_open_score_editor", A, Owner::Windows, &stubs::native_open_score_editor, false},
    CommandEntry{"native_open_viewer", A, Owner::Windows, &stubs::native_open_viewer, false},
    CommandEntry{"workshop_open_output", A, Owner::Windows, &stubs::workshop_open_output, false},
    CommandEntry{"workshop_release", A, Owner::Windows, &stubs::workshop_release, false},
    // 7 Media
    CommandEntry{"native_cancel_cloud_transfer", S, Owner::Media, &stubs::native_cancel_cloud_transfer, false},
    CommandEntry{"native_media_clear", S, Owner::Media, &media::native_media_clear, true},
    CommandEntry{"native_media_open", S, Owner::Media, &media::native_media_open, true},
    CommandEntry{"native_media_remove", S, Owner::Media, &stubs::native_media_remove, false},
    CommandEntry{"native_playback_set", S, Owner::Media, &stubs::native_playback_set, false},
    CommandEntry{"native_prepare_cloud_transfer", S, Owner::Media, &stubs::native_prepare_cloud_transfer, false},
    CommandEntry{"native_release_replacement_media", S, Owner::Media, &stubs::native_release_replacement_media, false},
    CommandEntry{"native_media_adopt_game_file", A, Owner::Media, &stubs::native_media_adopt_game_file, false},
    CommandEntry{"native_media_cancel_upload", A, Owner::Media, &stubs::native_media_cancel_upload, false},
    CommandEntry{"native_media_describe_source", A, Owner::Media, &stubs::native_media_describe_source, false},
    CommandEntry{"native_media_download", A, Owner::Media, &stubs::native_media_download, false},
    CommandEntry{"native_media_export_package", A, Owner::Media, &stubs::native_media_export_package, false},
    CommandEntry{"native_media_find_file", A, Owner::Media, &stubs::native_media_find_file, false},
    CommandEntry{"native_media_import", A, Owner::Media, &stubs::native_media_import, false},
    CommandEntry{"native_media_import_package", A, Owner::Media, &stubs::native_media_import_package, false},
    CommandEntry{"native_media_info", A, Owner::Media, &media::native_media_info, true},
    CommandEntry{"native_media_initialize", A, Owner::Media, &media::native_media_initialize, true},
    CommandEntry{"native_media_resolve", A, Owner::Media, &stubs::native_media_resolve, false},
    CommandEntry{"native_media_scan_game_folders", A, Owner::Media, &stubs::native_media_scan_game_folders, false},
    CommandEntry{"native_media_upload_cloud", A, Owner::Media, &stubs::native_media_upload_cloud, false},
    CommandEntry{"native_media_write_bytes", A, Owner::Media, &stubs::native_media_write_bytes, false},
    CommandEntry{"native_media_write_chunk", A, Owner::Media, &stubs::native_media_write_chunk, false},
    CommandEntry{"native_pick_replacement_media", A, Owner::Media, &stubs::native_pick_replacement_media, false},
    // 8 Lan
    CommandEntry{"native_lan_reply", S, Owner::Lan, &stubs::native_lan_reply, false},
    CommandEntry{"native_lan_select_address", S, Owner::Lan, &stubs::native_lan_select_address, false},
    CommandEntry{"native_lan_start", S, Owner::Lan, &stubs::native_lan_start, false},
    CommandEntry{"native_lan_status", S, Owner::Lan, &stubs::native_lan_status, false},
    CommandEntry{"native_lan_stop", S, Owner::Lan, &stubs::native_lan_stop, false},
    // 9 LocalGames
    CommandEntry{"local_game_list", S, Owner::LocalGames, &stubs::local_game_list, false},
    CommandEntry{"mac_local_capabilities", S, Owner::LocalGames, &mac_local::mac_local_capabilities, true},
    CommandEntry{"mac_local_forget_audience", S, Owner::LocalGames, &stubs::mac_local_forget_audience, false},
    CommandEntry{"mac_local_open_privacy", S, Owner::LocalGames, &mac_local::mac_local_open_privacy, true},
    CommandEntry{"mac_local_permissions", S, Owner::LocalGames, &mac_local::mac_local_permissions, true},
    CommandEntry{"mac_local_select_audience", S, Owner::LocalGames, &stubs::mac_local_select_audience, false},
    CommandEntry{"local_game_choose", A, Owner::LocalGames, &stubs::local_game_choose, false},
    CommandEntry{"local_game_open", A, Owner::LocalGames, &stubs::local_game_open, false},
    CommandEntry{"mac_local_choose_app", A, Owner::LocalGames, &stubs::mac_local_choose_app, false},
    CommandEntry{"mac_local_close", A, Owner::LocalGames, &stubs::mac_local_close, false},
    CommandEntry{"mac_local_focus", A, Owner::LocalGames, &stubs::mac_local_focus, false},
    CommandEntry{"mac_local_open_app", A, Owner::LocalGames, &stubs::mac_local_open_app, false},
    CommandEntry{"mac_local_request_permission", A, Owner::LocalGames, &stubs::mac_local_request_permission, false},
    CommandEntry{"mac_local_windows", A, Owner::LocalGames, &stubs::mac_local_windows, false},
    // 10 RunningGames
    CommandEntry{"game_display_open_device_manager", S, Owner::RunningGames, &stubs::game_display_open_device_manager, false},
    CommandEntry{"game_display_status", S, Owner::RunningGames, &stubs::game_display_status, false},
    CommandEntry{"running_game_audience", S, Owner::RunningGames, &stubs::running_game_audience, false},
    CommandEntry{"running_game_audience_display", S, Owner::RunningGames, &stubs::running_game_audience_display, false},
    CommandEntry{"running_game_clear_show", S, Owner::RunningGames, &stubs::running_game_clear_show, false},
    CommandEntry{"running_game_connect", S, Owner::RunningGames, &stubs::running_game_connect, false},
    CommandEntry{"running_game_disconnect", S, Owner::RunningGames, &stubs::running_game_disconnect, false},
    CommandEntry{"running_game_forget", S, Owner::RunningGames, &stubs::running_game_forget, false},
    CommandEntry{"running_game_host", S, Owner::RunningGames, &stubs::running_game_host, false},
    CommandEntry{"running_game_profiles", S, Owner::RunningGames, &stubs::running_game_profiles, false},
    CommandEntry{"running_game_publish", S, Owner::RunningGames, &stubs::running_game_publish, false},
    CommandEntry{"running_game_ready", S, Owner::RunningGames, &stubs::running_game_ready, false},
    CommandEntry{"running_game_resume", S, Owner::RunningGames, &stubs::running_game_resume, false},
    CommandEntry{"running_game_save", S, Owner::RunningGames, &stubs::running_game_save, false},
    CommandEntry{"running_game_target", S, Owner::RunningGames, &stubs::running_game_target, false},
    CommandEntry{"running_game_view", S, Owner::RunningGames, &stubs::running_game_view, false},
    CommandEntry{"running_game_windows", S, Owner::RunningGames, &stubs::running_game_windows, false},
    CommandEntry{"game_display_set_enabled", A, Owner::RunningGames, &stubs::game_display_set_enabled, false},
    CommandEntry{"game_display_setup", A, Owner::RunningGames, &stubs::game_display_setup, false},
    CommandEntry{"running_game_launch", A, Owner::RunningGames, &stubs::running_game_launch, false},
    CommandEntry{"running_game_output", A, Owner::RunningGames, &stubs::running_game_output, false},
    CommandEntry{"running_game_park_audience", A, Owner::RunningGames, &stubs::running_game_park_audience, false},
    // 11 Music
    CommandEntry{"native_music_catalog", A, Owner::Music, &stubs::native_music_catalog, false},
    CommandEntry{"native_music_connect", A, Owner::Music, &stubs::native_music_connect, false},
    CommandEntry{"native_music_forget", A, Owner::Music, &stubs::native_music_forget, false},
    CommandEntry{"native_music_import", A, Owner::Music, &stubs::native_music_import, false},
    CommandEntry{"native_music_repair_track", A, Owner::Music, &stubs::native_music_repair_track, false},
    CommandEntry{"native_music_resolve", A, Owner::Music, &stubs::native_music_resolve, false},
    CommandEntry{"native_music_restore_libraries", A, Owner::Music, &stubs::native_music_restore_libraries, false},
    CommandEntry{"native_vdj_catalog", A, Owner::Music, &stubs::native_vdj_catalog, false},
    CommandEntry{"native_vdj_connect", A, Owner::Music, &stubs::native_vdj_connect, false},
    CommandEntry{"native_vdj_resolve", A, Owner::Music, &stubs::native_vdj_resolve, false},
    // 12 Content
    CommandEntry{"native_content367_cancel", S, Owner::Content, &stubs::native_content367_cancel, false},
    CommandEntry{"native_content367_commit", S, Owner::Content, &stubs::native_content367_commit, false},
    CommandEntry{"native_content367_status", S, Owner::Content, &stubs::native_content367_status, false},
    CommandEntry{"native_transfer_connect", S, Owner::Content, &stubs::native_transfer_connect, false},
    CommandEntry{"native_transfer_disconnect", S, Owner::Content, &stubs::native_transfer_disconnect, false},
    CommandEntry{"native_transfer_status", S, Owner::Content, &stubs::native_transfer_status, false},
    CommandEntry{"native_content367_prepare", A, Owner::Content, &stubs::native_content367_prepare, false},
    CommandEntry{"native_save_throngwire_transfer", A, Owner::Content, &stubs::native_save_throngwire_transfer, false},
    CommandEntry{"native_save_design_recording", A, Owner::Content, &stubs::native_save_design_recording, false},
    CommandEntry{"native_save_game_backup", A, Owner::Content, &stubs::native_save_game_backup, false},
    CommandEntry{"native_save_performance_trace", A, Owner::Content, &stubs::native_save_performance_trace, false},
    CommandEntry{"native_transfer_prepare", A, Owner::Content, &stubs::native_transfer_prepare, false},
};
// clang-format on

constexpr std::array<std::string_view, kTable.size()> names_of_table() {
  std::array<std::string_view, kTable.size()> names{};
  for (std::size_t i = 0; i < kTable.size(); ++i) names[i] = kTable[i].name;
  return names;
}

constexpr NameIndex<kTable.size()> kIndex(names_of_table());

constexpr std::size_t count_mode(Mode mode) {
  std::size_t n = 0;
  for (const auto& e : kTable) n += e.mode == mode ? 1 : 0;
  return n;
}

static_assert(kTable.size() == 148);
static_assert(count_mode(Mode::Sync) == 67);
static_assert(count_mode(Mode::Async) == 81);

}  // namespace

std::span<const CommandEntry> command_table() noexcept { return kTable; }

const CommandEntry* find_command(std::string_view name) noexcept {
  int at = kIndex.find(name);
  return at == NameIndex<kTable.size()>::kMissing ? nullptr : &kTable[static_cast<std::size_t>(at)];
}

}  // namespace zdz::shell
