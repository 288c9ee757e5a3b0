// The window rules of the rollback commands on the fake desktop.

#include <gtest/gtest.h>

#include "desktop/fake/fake_desktop.hpp"
#include "local_store/store_desk.hpp"
#include "recovery/messages.hpp"
#include "recovery/rollback.hpp"

namespace zdz::recovery {
namespace {

using local_store::testing::StoreDesk;
using local_store::testing::StoreDeskOptions;

// Routes the two rollback commands to their handlers on a fake desktop and checks who is refused:
// a viewer window, a profile with another identifier, and a run in the flat recovery mode. The
// handler returns true for a name it serves and false for others, and it drops the commands' own
// results, so the tests judge by the reply that invoke hands back.
bool rollback_commands(desktop::CommandCall& call) {
  if (call.name() == "native_local_store_export_rollback") {
    (void)native_local_store_export_rollback(call);
    return true;
  }
  if (call.name() == "native_local_store_rehearse_rollback") {
    (void)native_local_store_rehearse_rollback(call);
    return true;
  }
  return false;
}

StoreDeskOptions desk_options(std::string identifier) {
  StoreDeskOptions o;
  o.identifier = std::move(identifier);
  o.more_commands = rollback_commands;
  return o;
}

// Both rehearsal calls send these same arguments, so their different errors come from the calling
// window and not from the input.
const Json kRehearsalArgs{
    {"id", "0b3c2a36-4f0e-4d7e-9a55-8d6f1b2c3d4e"},
    {"observed", Json{{"marker", nullptr}, {"pair", Json{{"queue", nullptr}, {"map", nullptr}}}}}};

// The expectation does not stop the test. A reply that is not a string is dumped as JSON, so the
// caller's comparison still shows what came back.
std::string error_of(const desktop::InvokeReply& reply) {
  EXPECT_FALSE(reply.ok) << reply.value.dump();
  return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
}

TEST(RollbackCommands, OnlyTheProducerWindowOfTheStandardProfileIsServed) {
  StoreDesk standard(desk_options(std::string(local_store::kStandardIdentity)));
  desktop::fake::CallAs viewer;
  viewer.webview = "viewer-1";
  EXPECT_EQ(error_of(standard.desk->invoke("native_local_store_export_rollback", Json::object(), viewer)),
            kExportWindowOnly);
  EXPECT_EQ(error_of(standard.desk->invoke("native_local_store_rehearse_rollback", kRehearsalArgs, viewer)),
            kDiagnosticsWindowOnly);
  // From the Producer, the rehearsal's own guard sees the viewer still open.
  EXPECT_EQ(error_of(standard.desk->invoke("native_local_store_rehearse_rollback", kRehearsalArgs)),
            "Close all other Build B windows before managing shows.");

  // This call names no other window, so the identifier is what differs from the standard desk.
  StoreDesk other(desk_options("com.example.test"));
  EXPECT_EQ(error_of(other.desk->invoke("native_local_store_export_rollback", Json::object())),
            kExportWindowOnly);
  // The refusal comes before any partitioned store folder is created.
  EXPECT_FALSE(fs::exists(other.flat().parent_path() / "local-first-v2"));
}

// A run started on a recovery profile in phase "flat".
class FlatModeServices final : public local_store::RecoveryServices {
 public:
  explicit FlatModeServices(fs::path data) : data_(std::move(data)) {}
  Result<void> ensure_recovery_initialized() override { return {}; }
  std::optional<std::string> current_storage_mode() override { return std::string("flat"); }
  Result<fs::path> resolve_recovery_data_dir() override { return data_; }

 private:
  fs::path data_;
};

TEST(RollbackCommands, TheExportIsRefusedInTheFlatRecoveryMode) {
  local_store::testing::TempDir dir;
  local_store::StoreHost host;
  host.identifier = std::string(local_store::kStandardIdentity);
  host.roaming_data_dir = [root = dir.path()]() -> Result<fs::path> { return root; };
  auto services = std::make_unique<FlatModeServices>(dir.path());
  // The raw pointer must be taken before services is moved into the state below. Moving a
  // unique_ptr keeps the object's address, so the pointer stays valid while the state owns it.
  host.recovery = services.get();
  auto state = std::make_shared<local_store::LocalStoreState>(
      std::move(host), local_store::LocalStoreOptions{}, std::move(services));
  desktop::AppBuilder b;
  b.info(desktop::AppInfo{std::string(local_store::kStandardIdentity), "Zideruduzu", "0.2.496", {}});
  b.manage(state);
  b.invoke_handler(rollback_commands);
  auto started = desktop::fake::FakeDesktop::start(std::move(b));
  // Fatal on purpose: the lines below dereference started.
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE((*started)->create_window(desktop::WindowConfig{}));
  // The identifier is the standard one and no viewer makes the call, which leaves the flat mode as
  // the ground for refusal. It shares its message with the wrong window case.
  EXPECT_EQ(error_of((*started)->invoke("native_local_store_export_rollback", Json::object())),
            kExportWindowOnly);
}

}  // namespace
}  // namespace zdz::recovery
