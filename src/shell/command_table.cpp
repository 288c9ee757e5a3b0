/*
 * Binds each command name to the function that carries it out and answers lookups by name. The
 * rows are constants; from them a list of names is drawn, and from that list an index whose
 * answers are row positions, so names, index and table must keep one order. The dispatcher calls
 * find_command with the name of an incoming call, reads the row's mode and admission step itself,
 * and then goes through run_command. Build-time checks pin the number of rows and the split
 * between the two modes, so adding, dropping or re-moding a command means editing those numbers
 * too.
 */
#include "shell/command_table.hpp"

#include <array>

#include "content/content.hpp"
#include "lan/local_wifi.hpp"
#include "local_games/local_games.hpp"
#include "local_store/journal_commands.hpp"
#include "local_store/local_store.hpp"
#include "local_store/store_maintenance.hpp"
#include "media/assigned_media.hpp"
#include "media/game_media.hpp"
#include "media/media.hpp"
#include "media/media_cloud.hpp"
#include "media/media_package.hpp"
#include "music/music.hpp"
#include "recovery/rollback.hpp"
#include "recovery/show_library_commands.hpp"
#include "recovery/storage_recovery.hpp"
#include "running_games/running_games.hpp"
#include "shell/external_link.hpp"
#include "shell/mac_local.hpp"
#include "shell/messages.hpp"
#include "shell/name_index.hpp"
#include "shell/startup_app.hpp"
#include "windows/karaoke.hpp"
#include "windows/video_bridge.hpp"
#include "windows/windows.hpp"
#include "windows/workshop.hpp"

namespace zdz::shell {

namespace {

// A row marked S runs inside invoke_handler, on the main thread, and its function has returned
// before the dispatcher does. Slow work in such a command therefore holds up the main thread for
// as long as it takes. The dispatcher returns before it looks at the admission step, so an admit
// function given to an S row would not be called.
constexpr Mode S = Mode::Sync;
// A row marked A runs as a task on the async runtime, after the call has been moved into storage
// the task owns. Its start is therefore not tied to the moment the call arrived. The rows that
// depend on arrival order, the native_local_entity_ ones, name local_store::admit_entity_command
// as a fifth value, which the dispatcher calls before it spawns the task. A row without a fifth
// value gets a null admit and goes straight to the task.
constexpr Mode A = Mode::Async;

// One line per command: name, mode, owner, its function, and where it has one, the
// step that admits a call on the main thread.
// clang-format off
constexpr std::array kTable = {
    // 1 Shell
    CommandEntry{"native_open_external", S, Owner::Shell, &native_open_external},
    CommandEntry{"native_startup_begin", S, Owner::Shell, &native_startup_begin},
    CommandEntry{"native_startup_status", S, Owner::Shell, &native_startup_status},
    CommandEntry{"native_startup_can_fast_launch", A, Owner::Shell, &native_startup_can_fast_launch},
    // 4 LocalStore
    CommandEntry{"native_d1_sample_identity", S, Owner::LocalStore, &local_store::native_d1_sample_identity},
    CommandEntry{"native_d1_sample_journal", S, Owner::LocalStore, &local_store::native_d1_sample_journal},
    CommandEntry{"native_replica_profile", S, Owner::LocalStore, &local_store::native_replica_profile},
    CommandEntry{"native_local_entity_all", A, Owner::LocalStore, &local_store::native_local_entity_all, &local_store::admit_entity_command},
    CommandEntry{"native_local_entity_clear", A, Owner::LocalStore, &local_store::native_local_entity_clear, &local_store::admit_entity_command},
    CommandEntry{"native_local_entity_compare_patch", A, Owner::LocalStore, &local_store::native_local_entity_compare_patch, &local_store::admit_entity_command},
    CommandEntry{"native_local_entity_delete", A, Owner::LocalStore, &local_store::native_local_entity_delete, &local_store::admit_entity_command},
    CommandEntry{"native_local_entity_patch", A, Owner::LocalStore, &local_store::native_local_entity_patch, &local_store::admit_entity_command},
    CommandEntry{"native_local_entity_put", A, Owner::LocalStore, &local_store::native_local_entity_put, &local_store::admit_entity_command},
    CommandEntry{"native_local_entity_query", A, Owner::LocalStore, &local_store::native_local_entity_query, &local_store::admit_entity_command},
    CommandEntry{"native_local_show_archive_all", A, Owner::LocalStore, &recovery::native_local_show_archive_all},
    CommandEntry{"native_local_show_choices", A, Owner::LocalStore, &recovery::native_local_show_choices},
    CommandEntry{"native_local_show_library", A, Owner::LocalStore, &recovery::native_local_show_library},
    CommandEntry{"native_local_show_manage", A, Owner::LocalStore, &recovery::native_local_show_manage},
    CommandEntry{"native_local_store_begin_recovery", A, Owner::LocalStore, &recovery::native_local_store_begin_recovery},
    CommandEntry{"native_local_store_export_rollback", A, Owner::LocalStore, &recovery::native_local_store_export_rollback},
    CommandEntry{"native_local_store_finish_recovery", A, Owner::LocalStore, &recovery::native_local_store_finish_recovery},
    CommandEntry{"native_local_store_flush", A, Owner::LocalStore, &local_store::native_local_store_flush},
    CommandEntry{"native_local_store_health", A, Owner::LocalStore, &local_store::native_local_store_health},
    CommandEntry{"native_local_store_info", A, Owner::LocalStore, &local_store::native_local_store_info},
    CommandEntry{"native_local_store_open_show", A, Owner::LocalStore, &local_store::native_local_store_open_show},
    CommandEntry{"native_local_store_rehearse_rollback", A, Owner::LocalStore, &recovery::native_local_store_rehearse_rollback},
    CommandEntry{"native_local_store_repair", A, Owner::LocalStore, &local_store::native_local_store_repair},
    CommandEntry{"native_local_store_set_live", A, Owner::LocalStore, &local_store::native_local_store_set_live},
    CommandEntry{"native_replica_archives", A, Owner::LocalStore, &recovery::native_replica_archives},
    CommandEntry{"native_replica_journal", A, Owner::LocalStore, &local_store::native_replica_journal},
    // 5 Recovery
    CommandEntry{"native_recovery_mode", S, Owner::Recovery, &recovery::native_recovery_mode},
    CommandEntry{"native_recovery_plan", S, Owner::Recovery, &recovery::native_recovery_plan},
    CommandEntry{"native_recovery_restart", S, Owner::Recovery, &recovery::native_recovery_restart},
    CommandEntry{"native_recovery_target_finished", S, Owner::Recovery, &recovery::native_recovery_target_finished},
    CommandEntry{"native_recovery_open_target", A, Owner::Recovery, &recovery::native_recovery_open_target},
    CommandEntry{"native_recovery_verify", A, Owner::Recovery, &recovery::native_recovery_verify},
    // 6 Windows
    CommandEntry{"native_apply_viewer", S, Owner::Windows, &windows::native_apply_viewer},
    CommandEntry{"native_close_all_viewers", S, Owner::Windows, &windows::native_close_all_viewers},
    CommandEntry{"native_close_controls", S, Owner::Windows, &windows::native_close_controls},
    CommandEntry{"native_close_hopper", S, Owner::Windows, &windows::native_close_hopper},
    CommandEntry{"native_close_viewer", S, Owner::Windows, &windows::native_close_viewer},
    CommandEntry{"native_controls_message", S, Owner::Windows, &windows::native_controls_message},
    CommandEntry{"native_drag_controls", S, Owner::Windows, &windows::native_drag_controls},
    CommandEntry{"native_focus_controls", S, Owner::Windows, &windows::native_focus_controls},
    CommandEntry{"native_focus_producer", S, Owner::Windows, &windows::native_focus_producer},
    CommandEntry{"native_focus_viewer", S, Owner::Windows, &windows::native_focus_viewer},
    CommandEntry{"native_list_displays", S, Owner::Windows, &windows::native_list_displays},
    CommandEntry{"native_list_viewers", S, Owner::Windows, &windows::native_list_viewers},
    CommandEntry{"native_move_viewer", S, Owner::Windows, &windows::native_move_viewer},
    CommandEntry{"native_return_to_producer", S, Owner::Windows, &windows::native_return_to_producer},
    CommandEntry{"native_youtube_bridge_url", S, Owner::Windows, &windows::native_youtube_bridge_url},
    CommandEntry{"workshop_stage", S, Owner::Windows, &windows::workshop_stage},
    CommandEntry{"native_finish_producer_close", A, Owner::Windows, &windows::native_finish_producer_close},
    CommandEntry{"native_karaoke", A, Owner::Windows, &windows::native_karaoke},
    CommandEntry{"native_open_controls", A, Owner::Windows, &windows::native_open_controls},
    CommandEntry{"native_open_hopper", A, Owner::Windows, &windows::native_open_hopper},
    CommandEntry{"native_open_live_preview", A, Owner::Windows, &windows::native_open_live_preview},
    CommandEntry{"native_open_live_studio", A, Owner::Windows, &windows::native_open_live_studio},
    CommandEntry{"native_open_score_editor", A, Owner::Windows, &windows::native_open_score_editor},
    CommandEntry{"native_open_viewer", A, Owner::Windows, &windows::native_open_viewer},
    CommandEntry{"workshop_open_output", A, Owner::Windows, &windows::workshop_open_output},
    CommandEntry{"workshop_release", A, Owner::Windows, &windows::workshop_release},
    // 7 Media
    CommandEntry{"native_cancel_cloud_transfer", S, Owner::Media, &media::native_cancel_cloud_transfer},
    CommandEntry{"native_media_clear", S, Owner::Media, &media::native_media_clear},
    CommandEntry{"native_media_open", S, Owner::Media, &media::native_media_open},
    CommandEntry{"native_media_remove", S, Owner::Media, &media::native_media_remove},
    CommandEntry{"native_playback_set", S, Owner::Media, &media::native_playback_set},
    CommandEntry{"native_prepare_cloud_transfer", S, Owner::Media, &media::native_prepare_cloud_transfer},
    CommandEntry{"native_release_replacement_media", S, Owner::Media, &media::native_release_replacement_media},
    CommandEntry{"native_media_adopt_game_file", A, Owner::Media, &media::native_media_adopt_game_file},
    CommandEntry{"native_media_cancel_upload", A, Owner::Media, &media::native_media_cancel_upload},
    CommandEntry{"native_media_describe_source", A, Owner::Media, &media::native_media_describe_source},
    CommandEntry{"native_media_download", A, Owner::Media, &media::native_media_download},
    CommandEntry{"native_media_export_package", A, Owner::Media, &media::native_media_export_package},
    CommandEntry{"native_media_find_file", A, Owner::Media, &media::native_media_find_file},
    CommandEntry{"native_media_import", A, Owner::Media, &media::native_media_import},
    CommandEntry{"native_media_import_package", A, Owner::Media, &media::native_media_import_package},
    CommandEntry{"native_media_info", A, Owner::Media, &media::native_media_info},
    CommandEntry{"native_media_initialize", A, Owner::Media, &media::native_media_initialize},
    CommandEntry{"native_media_resolve", A, Owner::Media, &media::native_media_resolve},
    CommandEntry{"native_media_scan_game_folders", A, Owner::Media, &media::native_media_scan_game_folders},
    CommandEntry{"native_media_upload_cloud", A, Owner::Media, &media::native_media_upload_cloud},
    CommandEntry{"native_media_write_bytes", A, Owner::Media, &media::native_media_write_bytes},
    CommandEntry{"native_media_write_chunk", A, Owner::Media, &media::native_media_write_chunk},
    CommandEntry{"native_pick_replacement_media", A, Owner::Media, &media::native_pick_replacement_media},
    // 8 Lan
    CommandEntry{"native_lan_reply", S, Owner::Lan, &lan::native_lan_reply},
    CommandEntry{"native_lan_select_address", S, Owner::Lan, &lan::native_lan_select_address},
    CommandEntry{"native_lan_start", S, Owner::Lan, &lan::native_lan_start},
    CommandEntry{"native_lan_status", S, Owner::Lan, &lan::native_lan_status},
    CommandEntry{"native_lan_stop", S, Owner::Lan, &lan::native_lan_stop},
    // 9 LocalGames
    CommandEntry{"local_game_list", S, Owner::LocalGames, &local_games::native_local_game_list},
    CommandEntry{"mac_local_capabilities", S, Owner::LocalGames, &mac_local::mac_local_capabilities},
    CommandEntry{"mac_local_forget_audience", S, Owner::LocalGames, &local_games::native_mac_local_forget_audience},
    CommandEntry{"mac_local_open_privacy", S, Owner::LocalGames, &mac_local::mac_local_open_privacy},
    CommandEntry{"mac_local_permissions", S, Owner::LocalGames, &mac_local::mac_local_permissions},
    CommandEntry{"mac_local_select_audience", S, Owner::LocalGames, &local_games::native_mac_local_select_audience},
    CommandEntry{"local_game_choose", A, Owner::LocalGames, &local_games::native_local_game_choose},
    CommandEntry{"local_game_open", A, Owner::LocalGames, &local_games::native_local_game_open},
    CommandEntry{"mac_local_choose_app", A, Owner::LocalGames, &local_games::native_mac_local_choose_app},
    CommandEntry{"mac_local_close", A, Owner::LocalGames, &local_games::native_mac_local_close},
    CommandEntry{"mac_local_focus", A, Owner::LocalGames, &local_games::native_mac_local_focus},
    CommandEntry{"mac_local_open_app", A, Owner::LocalGames, &local_games::native_mac_local_open_app},
    CommandEntry{"mac_local_request_permission", A, Owner::LocalGames, &local_games::native_mac_local_request_permission},
    CommandEntry{"mac_local_windows", A, Owner::LocalGames, &local_games::native_mac_local_windows},
    // 10 RunningGames
    CommandEntry{"game_display_open_device_manager", S, Owner::RunningGames, &running_games::game_display_open_device_manager},
    CommandEntry{"game_display_status", S, Owner::RunningGames, &running_games::game_display_status},
    CommandEntry{"running_game_audience", S, Owner::RunningGames, &running_games::running_game_audience},
    CommandEntry{"running_game_audience_display", S, Owner::RunningGames, &running_games::running_game_audience_display},
    CommandEntry{"running_game_clear_show", S, Owner::RunningGames, &running_games::running_game_clear_show},
    CommandEntry{"running_game_connect", S, Owner::RunningGames, &running_games::running_game_connect},
    CommandEntry{"running_game_disconnect", S, Owner::RunningGames, &running_games::running_game_disconnect},
    CommandEntry{"running_game_forget", S, Owner::RunningGames, &running_games::running_game_forget},
    CommandEntry{"running_game_host", S, Owner::RunningGames, &running_games::running_game_host},
    CommandEntry{"running_game_profiles", S, Owner::RunningGames, &running_games::running_game_profiles},
    CommandEntry{"running_game_publish", S, Owner::RunningGames, &running_games::running_game_publish},
    CommandEntry{"running_game_ready", S, Owner::RunningGames, &running_games::running_game_ready},
    CommandEntry{"running_game_resume", S, Owner::RunningGames, &running_games::running_game_resume},
    CommandEntry{"running_game_save", S, Owner::RunningGames, &running_games::running_game_save},
    CommandEntry{"running_game_target", S, Owner::RunningGames, &running_games::running_game_target},
    CommandEntry{"running_game_view", S, Owner::RunningGames, &running_games::running_game_view},
    CommandEntry{"running_game_windows", S, Owner::RunningGames, &running_games::running_game_windows},
    CommandEntry{"game_display_set_enabled", A, Owner::RunningGames, &running_games::game_display_set_enabled},
    CommandEntry{"game_display_setup", A, Owner::RunningGames, &running_games::game_display_setup},
    CommandEntry{"running_game_launch", A, Owner::RunningGames, &running_games::running_game_launch},
    CommandEntry{"running_game_output", A, Owner::RunningGames, &running_games::running_game_output},
    CommandEntry{"running_game_park_audience", A, Owner::RunningGames, &running_games::running_game_park_audience},
    // 11 Music
    CommandEntry{"native_music_catalog", A, Owner::Music, &music::native_music_catalog},
    CommandEntry{"native_music_connect", A, Owner::Music, &music::native_music_connect},
    CommandEntry{"native_music_forget", A, Owner::Music, &music::native_music_forget},
    CommandEntry{"native_music_import", A, Owner::Music, &music::native_music_import},
    CommandEntry{"native_music_repair_track", A, Owner::Music, &music::native_music_repair_track},
    CommandEntry{"native_music_resolve", A, Owner::Music, &music::native_music_resolve},
    CommandEntry{"native_music_restore_libraries", A, Owner::Music, &music::native_music_restore_libraries},
    CommandEntry{"native_vdj_catalog", A, Owner::Music, &music::native_vdj_catalog},
    CommandEntry{"native_vdj_connect", A, Owner::Music, &music::native_vdj_connect},
    CommandEntry{"native_vdj_resolve", A, Owner::Music, &music::native_vdj_resolve},
    // 12 Content
    CommandEntry{"native_content367_cancel", S, Owner::Content, &content::native_content367_cancel},
    CommandEntry{"native_content367_commit", S, Owner::Content, &content::native_content367_commit},
    CommandEntry{"native_content367_status", S, Owner::Content, &content::native_content367_status},
    CommandEntry{"native_transfer_connect", S, Owner::Content, &content::native_transfer_connect},
    CommandEntry{"native_transfer_disconnect", S, Owner::Content, &content::native_transfer_disconnect},
    CommandEntry{"native_transfer_status", S, Owner::Content, &content::native_transfer_status},
    CommandEntry{"native_content367_prepare", A, Owner::Content, &content::native_content367_prepare},
    CommandEntry{"native_save_throngwire_transfer", A, Owner::Content, &content::native_save_throngwire_transfer},
    CommandEntry{"native_save_design_recording", A, Owner::Content, &content::native_save_design_recording},
    CommandEntry{"native_save_game_backup", A, Owner::Content, &content::native_save_game_backup},
    CommandEntry{"native_save_performance_trace", A, Owner::Content, &content::native_save_performance_trace},
    CommandEntry{"native_transfer_prepare", A, Owner::Content, &content::native_transfer_prepare},
};
// clang-format on

constexpr std::array<std::string_view, kTable.size()> names_of_table() {
  // Copies the name column out of the table, since the index is built from names alone. The length
  // comes from kTable.size(), so a new row is picked up without a change here. Copying a
  // string_view copies a pointer and a length, not the characters; those are string literals that
  // live as long as the program, so the views stay good after this array is gone.
  std::array<std::string_view, kTable.size()> names{};
  // Name i must come from row i. find_command uses the position it gets from the index directly as
  // a subscript of kTable, so sorting or filtering the names here would make a lookup return
  // another command's row. For example, native_startup_begin is row 1 and must be name 1.
  for (std::size_t i = 0; i < kTable.size(); ++i) names[i] = kTable[i].name;
  return names;
}

// Being constexpr, the index is computed during the build and is plain constant data at run time.
// It needs no initialisation at start-up, has no order to keep with other statics, and can be read
// from several threads without a lock. It has to stay below kTable and names_of_table, which its
// initialiser uses, and anything a row's name needs must remain usable in a constant expression.
constexpr NameIndex<kTable.size()> kIndex(names_of_table());

// Counts the rows of one mode with a single pass over the table. It is used only in the
// static_asserts below, so the pass happens in the build and adds nothing to a lookup. The Lan
// rows, for instance, add five to the Sync count and none to the Async count, while the ten Music
// rows do the opposite.
constexpr std::size_t count_mode(Mode mode) {
  std::size_t n = 0;
  // The comparison binds tighter than the conditional, and both come before the addition, so this
  // adds 1 for a row whose mode matches and 0 for the rest.
  for (const auto& e : kTable) n += e.mode == mode ? 1 : 0;
  return n;
}

// The array takes its length from its initialisers, so a line lost or pasted twice in a merge
// would otherwise just change the size. This stops the build instead. A command added or removed
// on purpose needs a new number here, in one of the two mode counts below, and in the comment at
// the top of the header, which states the total in words.
static_assert(kTable.size() == 148);
// The mode counts catch what the total cannot. Changing one row from S to A leaves 148 rows but
// gives 66 and 82, so both of these checks fail while the one above passes. That matters because
// the change moves the command off the main thread.
static_assert(count_mode(Mode::Sync) == 67);
// Together with the Sync count this accounts for the whole table, 67 + 81 = 148, as Mode has just
// these two values.
static_assert(count_mode(Mode::Async) == 81);

}  // namespace

// The span is a view of the static table, not a copy, so callers may keep it, or pointers to its
// entries, for the life of the program. Entries come in the order written above, grouped by owner
// and not sorted by name.
std::span<const CommandEntry> command_table() noexcept { return kTable; }

// Runs the function on the calling thread and does nothing else: it does not look at the mode and
// does not call admit. The caller must do both first, as invoke_handler does, or an entity command
// would run without its place in the store's lane. The function pointer is called without a null
// check, so every row has to name a function. An exception from the command passes through to the
// caller; for an asynchronous command that is the spawned task.
desktop::Reply run_command(const CommandEntry& entry, desktop::CommandCall& call) { return entry.fn(call); }

// The pointer returned leads into the static table, so it never dangles. The dispatcher relies on
// this when it captures the entry in a task that may run after the call to invoke_handler has
// ended.
const CommandEntry* find_command(std::string_view name) noexcept {
  // The result is signed and may be the kMissing marker, so it must be tested before it is used as
  // a subscript.
  int at = kIndex.find(name);
  // The test is against kMissing and not against zero, because 0 is a real position, that of
  // native_open_external. Valid positions run from 0 to 147; the cast to an unsigned type is
  // reached only for those. The null returned for an unknown name makes invoke_handler return
  // false with the call untouched.
  return at == NameIndex<kTable.size()>::kMissing ? nullptr : &kTable[static_cast<std::size_t>(at)];
}

}  // namespace zdz::shell
