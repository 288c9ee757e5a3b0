// The command table and the dispatcher: every name with its mode and owner, exact
// matching, synchronous and asynchronous dispatch.

#include "shell/command_table.hpp"
#include <gtest/gtest.h>

#include <stdlib.h>

#include <latch>

#include "desktop/fake/fake_desktop.hpp"
#include "local_store/local_store.hpp"
#include "shell/dispatch.hpp"
#include "store/store_test_support.hpp"

namespace zdz::shell {
namespace {

using desktop::InvokeReply;
using desktop::fake::CallAs;
using desktop::fake::FakeDesktop;

TEST(CommandTable, EveryEntryIsFoundUnderItsOwnName) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 148u);
  for (const auto& entry : table) {
    EXPECT_EQ(find_command(entry.name), &entry) << entry.name;
    EXPECT_NE(entry.fn, nullptr) << entry.name;
    // Page code calls these names; a stray capital or space would make one unreachable.
    for (char c : entry.name)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << entry.name;
  }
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

TEST(Dispatch, TheLocalStoreCommandsReachTheStore) {
  {
    // Without the store's service state each bound command says so.
    Desk d(false);
    for (std::string name : {"native_local_entity_all", "native_local_entity_put", "native_local_store_flush",
                             "native_local_store_health", "native_replica_profile"}) {
      EXPECT_EQ(
          error_of(d.desk->invoke(name, {{"request", {{"entity", "Team"}, {"records", Json::array()}}}})),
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
  auto put = (*desk)->invoke("native_local_entity_put",
                             {{"request", {{"entity", "Team"}, {"records", {{{"id", "a"}}}}}}});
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
  // Without the store's service state this answers at once, from its task.
  auto async = d.desk->invoke_async("native_local_store_health");
  std::latch release(1);
  d.desk->backend().post_action([&](desktop::BackendHost&) { release.wait(); });
  ASSERT_EQ(async.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(async.get().value, "The service state zdz::local_store::LocalStoreState is not registered.");
  ASSERT_EQ(sync_first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(sync_second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  release.count_down();
  EXPECT_TRUE(sync_first.get().ok);
}

}  // namespace
}  // namespace zdz::shell
