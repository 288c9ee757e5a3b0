// The command table and the dispatcher: every name with its mode and owner, exact
// matching, stubs that read their arguments, synchronous and asynchronous dispatch.

#include "shell/command_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <sstream>

#include <stdlib.h>

#include "desktop/fake/fake_desktop.hpp"
#include "local_store/local_store.hpp"
#include "store/store_test_support.hpp"
#include "shell/dispatch.hpp"

namespace zdz::shell {
namespace {

using desktop::InvokeReply;
using desktop::fake::CallAs;
using desktop::fake::FakeDesktop;

// The table as its owners list it: owner, synchronous names, asynchronous names.
struct OwnerRow {
  Owner owner;
  const char* sync;
  const char* async;
};
const OwnerRow kExpected[] = {
    {Owner::Shell, "native_open_external native_startup_begin native_startup_status",
     "native_startup_can_fast_launch"},
    {Owner::LocalStore, "native_d1_sample_identity native_d1_sample_journal native_replica_profile",
     "native_local_entity_all native_local_entity_clear native_local_entity_compare_patch "
     "native_local_entity_delete "
     "native_local_entity_patch native_local_entity_put native_local_entity_query "
     "native_local_show_archive_all "
     "native_local_show_choices native_local_show_library native_local_show_manage "
     "native_local_store_begin_recovery "
     "native_local_store_export_rollback native_local_store_finish_recovery native_local_store_flush "
     "native_local_store_health native_local_store_info native_local_store_open_show "
     "native_local_store_rehearse_rollback native_local_store_repair native_local_store_set_live "
     "native_replica_archives native_replica_journal"},
    {Owner::Recovery,
     "native_recovery_mode native_recovery_plan native_recovery_restart native_recovery_target_finished",
     "native_recovery_open_target native_recovery_verify"},
    {Owner::Windows,
     "native_apply_viewer native_close_all_viewers native_close_controls native_close_hopper "
     "native_close_viewer "
     "native_controls_message native_drag_controls native_focus_controls native_focus_producer "
     "native_focus_viewer "
     "native_list_displays native_list_viewers native_move_viewer native_return_to_producer "
     "native_youtube_bridge_url workshop_stage",
     "native_finish_producer_close native_karaoke native_open_controls native_open_hopper "
     "native_open_live_preview "
     "native_open_live_studio native_open_score_editor native_open_viewer workshop_open_output "
     "workshop_release"},
    {Owner::Media,
     "native_cancel_cloud_transfer native_media_clear native_media_open native_media_remove "
     "native_playback_set "
     "native_prepare_cloud_transfer native_release_replacement_media",
     "native_media_adopt_game_file native_media_cancel_upload native_media_describe_source "
     "native_media_download "
     "native_media_export_package native_media_find_file native_media_import native_media_import_package "
     "native_media_info native_media_initialize native_media_resolve native_media_scan_game_folders "
     "native_media_upload_cloud native_media_write_bytes native_media_write_chunk "
     "native_pick_replacement_media"},
    {Owner::Lan,
     "native_lan_reply native_lan_select_address native_lan_start native_lan_status native_lan_stop", ""},
    {Owner::LocalGames,
     "local_game_list mac_local_capabilities mac_local_forget_audience mac_local_open_privacy "
     "mac_local_permissions "
     "mac_local_select_audience",
     "local_game_choose local_game_open mac_local_choose_app mac_local_close mac_local_focus "
     "mac_local_open_app "
     "mac_local_request_permission mac_local_windows"},
    {Owner::RunningGames,
     "game_display_open_device_manager game_display_status running_game_audience "
     "running_game_audience_display "
     "running_game_clear_show running_game_connect running_game_disconnect running_game_forget "
     "running_game_host "
     "running_game_profiles running_game_publish running_game_ready running_game_resume running_game_save "
     "running_game_target running_game_view running_game_windows",
     "game_display_set_enabled game_display_setup running_game_launch running_game_output "
     "running_game_park_audience"},
    {Owner::Music, "",
     "native_music_catalog native_music_connect native_music_forget native_music_import "
     "native_music_repair_track "
     "native_music_resolve native_music_restore_libraries native_vdj_catalog native_vdj_connect "
     "native_vdj_resolve"},
    {Owner::Content,
     "native_content367_cancel native_content367_commit native_content367_status native_transfer_connect "
     "native_transfer_disconnect native_transfer_status",
     "native_content367_prepare native_save_throngwire_transfer native_save_design_recording "
     "native_save_game_backup "
     "native_save_performance_trace native_transfer_prepare"},
};

std::vector<std::string> words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(CommandTable, EveryNameWithItsModeAndOwner) {
  std::map<std::string, std::pair<Mode, Owner>> expected;
  for (const auto& row : kExpected) {
    for (const auto& n : words(row.sync)) expected.emplace(n, std::make_pair(Mode::Sync, row.owner));
    for (const auto& n : words(row.async)) expected.emplace(n, std::make_pair(Mode::Async, row.owner));
  }
  ASSERT_EQ(expected.size(), 148u);
  auto table = command_table();
  ASSERT_EQ(table.size(), 148u);
  std::size_t sync = 0;
  for (const auto& entry : table) {
    auto found = expected.find(std::string(entry.name));
    ASSERT_NE(found, expected.end()) << entry.name;
    EXPECT_EQ(entry.mode, found->second.first) << entry.name;
    EXPECT_EQ(entry.owner, found->second.second) << entry.name;
    EXPECT_EQ(find_command(entry.name), &entry) << entry.name;
    sync += entry.mode == Mode::Sync ? 1 : 0;
  }
  EXPECT_EQ(sync, 67u);
  std::set<std::string> built;
  for (const auto& entry : table) {
    if (entry.built) built.insert(std::string(entry.name));
  }
  EXPECT_EQ(built, (std::set<std::string>{
                       "mac_local_capabilities", "mac_local_open_privacy", "mac_local_permissions",
                       "native_d1_sample_identity", "native_d1_sample_journal", "native_replica_journal",
                       "native_media_clear", "native_media_info", "native_media_initialize", "native_media_open",
                       "native_open_external", "native_startup_begin", "native_startup_can_fast_launch",
                       "native_startup_status", "native_local_entity_all", "native_local_entity_clear",
                       "native_local_entity_compare_patch", "native_local_entity_delete", "native_local_entity_patch",
                       "native_local_entity_put", "native_local_entity_query", "native_local_store_flush",
                       "native_local_store_health", "native_local_store_info", "native_local_store_open_show",
                       "native_local_store_repair", "native_local_store_set_live", "native_replica_profile"}));
}

TEST(CommandTable, MatchingIsExact) {
  for (std::string_view near : {"Native_open_external", "NATIVE_OPEN_EXTERNAL", "native_open_external ",
                                " native_open_external", "native_open_externa", "native_open_external_",
                                "mac_local_capabilities\n", "", "plugin:event|listen"}) {
    EXPECT_EQ(find_command(near), nullptr) << near;
  }
  std::string with_nul("mac_local_permissions\0x", 23);
  EXPECT_EQ(find_command(with_nul), nullptr);
}

struct Desk {
  std::unique_ptr<FakeDesktop> desk;
  explicit Desk(bool with_viewer = true) {
    desktop::AppBuilder b;
    b.info(desktop::AppInfo{"com.zideruduzu.desktop", "Zideruduzu", "0.2.496", {}});
    b.invoke_handler(invoke_handler);
    auto started = FakeDesktop::start(std::move(b));
    EXPECT_TRUE(started) << started.error();
    desk = std::move(*started);
    desktop::WindowConfig main;
    EXPECT_TRUE(desk->create_window(main));
    if (with_viewer) {
      desktop::WindowConfig viewer;
      viewer.label = "viewer-main";
      EXPECT_TRUE(desk->create_window(viewer));
    }
  }
};

std::string error_of(const InvokeReply& r) {
  EXPECT_FALSE(r.ok) << r.value.dump();
  return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

TEST(Dispatch, NamesOutsideTheTableAreNotFound) {
  Desk d;
  for (std::string name : {"NATIVE_LOCAL_STORE_FLUSH", "native_local_store_flush ", "Mac_local_capabilities",
                           "native_local_store", "native_local_entity_put2"}) {
    EXPECT_EQ(error_of(d.desk->invoke(name)), "Command " + name + " not found");
  }
}

TEST(Dispatch, TheMacLocalCommandsAnswerWithGuidance) {
  Desk d;
  CallAs viewer{"viewer-main"};
  CallAs child{"karafun-remote", std::string("main")};
  EXPECT_EQ(d.desk->invoke("mac_local_capabilities").value, (Json{{"connect", false}}));
  EXPECT_EQ(d.desk->invoke("mac_local_capabilities", Json::object(), viewer).value,
            (Json{{"connect", false}}));
  EXPECT_EQ(d.desk->invoke("mac_local_capabilities", Json::object(), child).value,
            (Json{{"connect", false}}));

  EXPECT_EQ(error_of(d.desk->invoke("mac_local_permissions")), "Open these Local Game controls on a Mac.");
  EXPECT_EQ(error_of(d.desk->invoke("mac_local_permissions", Json::object(), viewer)),
            "Open the Local Game controls on the show computer.");
  EXPECT_EQ(error_of(d.desk->invoke("mac_local_permissions", Json::object(), child)),
            "current webview is not a WebviewWindow");

  Json camera = {{"permission", "camera"}};
  EXPECT_EQ(error_of(d.desk->invoke("mac_local_open_privacy", camera)),
            "Open these Local Game controls on a Mac.");
  EXPECT_EQ(error_of(d.desk->invoke("mac_local_open_privacy", camera, viewer)),
            "Open the Local Game controls on the show computer.");
  // The argument is read before the window rule is applied.
  EXPECT_EQ(error_of(d.desk->invoke("mac_local_open_privacy")),
            "invalid args `permission` for command `mac_local_open_privacy`: command mac_local_open_privacy "
            "missing "
            "required key permission");
  EXPECT_EQ(error_of(d.desk->invoke("mac_local_open_privacy", Json::object(), viewer)),
            "invalid args `permission` for command `mac_local_open_privacy`: command mac_local_open_privacy "
            "missing "
            "required key permission");
  EXPECT_EQ(
      error_of(d.desk->invoke("mac_local_open_privacy", {{"permission", 3}})),
      "invalid args `permission` for command `mac_local_open_privacy`: invalid type: integer `3`, expected a "
      "string");
  EXPECT_EQ(error_of(d.desk->invoke_bytes("mac_local_open_privacy", desktop::RawBody{"\x01\x02", {}})),
            "invalid args `permission` for command `mac_local_open_privacy`: command mac_local_open_privacy "
            "expected "
            "a value for key permission but the IPC call used a bytes payload");
  // The calling window comes first.
  EXPECT_EQ(error_of(d.desk->invoke("mac_local_open_privacy", Json::object(), child)),
            "current webview is not a WebviewWindow");
}

TEST(Dispatch, StubsReadTheirArgumentsThenSayTheyAreNotBuilt) {
  Desk d;
  std::size_t stubs = 0;
  for (const auto& entry : command_table()) {
    if (entry.built) continue;
    ++stubs;
    std::string name(entry.name);
    std::string reply = error_of(d.desk->invoke(name));
    std::string missing_prefix = "invalid args `";
    bool missing = reply.rfind(missing_prefix, 0) == 0 &&
                   reply.find("for command `" + name + "`: command " + name + " missing required key ") !=
                       std::string::npos;
    EXPECT_TRUE(missing || reply == name + " is not available in this build yet.") << reply;
  }
  EXPECT_EQ(stubs, 120u);

  struct Case {
    std::string command;
    Json args;
    CallAs as;
    std::string reply;
  } cases[] = {
      {"running_game_windows", Json::object(), {}, "running_game_windows is not available in this build yet."},
      {"running_game_windows", Json::object(), CallAs{"karafun-remote", std::string("main")},
       "current webview is not a WebviewWindow"},
      {"running_game_disconnect",
       Json::object(),
       {},
       "invalid args `gameId` for command `running_game_disconnect`: command running_game_disconnect missing "
       "required key gameId"},
      {"native_replica_archives", Json::object(), {}, "native_replica_archives is not available in this build yet."},
      {"native_open_controls", {{"channel", "c"}, {"width", 1}}, {},
       "invalid args `height` for command `native_open_controls`: command native_open_controls missing required key "
       "height"},
      {"native_local_store_export_rollback",
       Json::object(),
       {},
       "native_local_store_export_rollback is not available in this build yet."},
      {"native_media_write_bytes",
       Json::object(),
       {},
       "native_media_write_bytes is not available in this build yet."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(d.desk->invoke(c.command, c.args, c.as)), c.reply) << c.command;
}

TEST(Dispatch, TheLocalStoreCommandsReachTheStore) {
  {
    // Without the store's service state each bound command says so.
    Desk d(false);
    for (std::string name : {"native_local_entity_all", "native_local_entity_put", "native_local_store_flush",
                             "native_local_store_health", "native_replica_profile"}) {
      EXPECT_EQ(error_of(d.desk->invoke(name, {{"request", {{"entity", "Team"}, {"records", Json::array()}}}})),
                "The service state zdz::local_store::LocalStoreState is not registered.")
          << name;
    }
  }
  store::testing::TempDir data;
  ASSERT_EQ(::setenv("XDG_DATA_HOME", data.path().c_str(), 1), 0);
  desktop::AppBuilder b;
  b.info(desktop::AppInfo{"com.example.shell", "Zideruduzu", "0.2.496", {}});
  b.manage(local_store::make_local_store_state("com.example.shell"));
  b.invoke_handler(invoke_handler);
  auto desk = FakeDesktop::start(std::move(b));
  ASSERT_TRUE(desk) << desk.error();
  ASSERT_TRUE((*desk)->create_window(desktop::WindowConfig{}));
  auto put = (*desk)->invoke("native_local_entity_put", {{"request", {{"entity", "Team"}, {"records", {{{"id", "a"}}}}}}});
  ASSERT_TRUE(put.ok) << put.value.dump();
  EXPECT_EQ(put.value["value"]["count"], 1u);
  EXPECT_TRUE(std::filesystem::exists(data.path() / "com.example.shell" / "local-first" / "Team.json"));
  EXPECT_EQ((*desk)->invoke("native_replica_profile").value, false);
  EXPECT_EQ((*desk)->invoke("native_local_store_health").value["pendingEntities"], Json::array());
}

TEST(Dispatch, AsynchronousCommandsRunOffTheMainThread) {
  Desk d(false);
  // An asynchronous call answers while the main thread is held; a synchronous one made
  // earlier has answered already, and synchronous calls answer in the order made.
  auto sync_first = d.desk->invoke_async("mac_local_capabilities");
  auto sync_second = d.desk->invoke_async("mac_local_permissions");
  auto async = d.desk->invoke_async("native_local_store_export_rollback");
  std::latch release(1);
  d.desk->backend().post_action([&](desktop::BackendHost&) { release.wait(); });
  ASSERT_EQ(async.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(async.get().value, "native_local_store_export_rollback is not available in this build yet.");
  ASSERT_EQ(sync_first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(sync_second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  release.count_down();
  EXPECT_TRUE(sync_first.get().ok);
}

}  // namespace
}  // namespace zdz::shell

namespace zdz::shell {
namespace {

// The README lists the commands that are not built yet, and only those.
TEST(CommandTable, TheReadmeListsTheCommandsNotBuiltYet) {
  std::ifstream in(std::string(ZDZ_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  std::string readme = text.str();
  auto start = readme.find("not built yet");
  ASSERT_NE(start, std::string::npos);
  auto end = readme.find("\n- ", start);
  std::string list = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
  for (const auto& entry : command_table()) {
    bool listed = list.find("`" + std::string(entry.name) + "`") != std::string::npos;
    EXPECT_EQ(listed, !entry.built) << entry.name;
  }
}

}  // namespace
}  // namespace zdz::shell
