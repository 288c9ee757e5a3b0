// The guards of library maintenance over a real store on the fake desktop: which
// windows, Local Wi-Fi states and writer states they refuse, in which order, and the
// stop they leave behind.

#include "local_store/maintenance_guards.hpp"
#include <gtest/gtest.h>

#include "lan/local_wifi.hpp"
#include "local_store/messages.hpp"
#include "store/messages.hpp"
#include "store_desk.hpp"

namespace zdz::local_store {
namespace {

using testing::StoreDesk;
using testing::StoreDeskOptions;

// A standard desk with a Local Wi-Fi service that hosts on loopback only.
struct ShowDesk {
  std::shared_ptr<lan::LocalWifiState> wifi = std::make_shared<lan::LocalWifiState>(
      lan::LocalWifiEnv{[] { return std::vector<std::string>{"127.0.0.1"}; }, "127.0.0.1"});
  // Members are initialized in the order they are declared. The desk reads wifi while it is built,
  // so it has to stay below it.
  StoreDesk d{options(wifi)};

  static StoreDeskOptions options(std::shared_ptr<lan::LocalWifiState> wifi) {
    StoreDeskOptions o;
    o.identifier = std::string(kStandardIdentity);
    // The lambdas copy the shared pointer, so the registered state, the hosted check and the test
    // all look at one service.
    o.configure = [wifi](desktop::AppBuilder& b) { b.manage(wifi); };
    o.show_hosted = [wifi] { return lan::local_wifi_status(*wifi).running; };
    o.more_commands = [](desktop::CommandCall& call) {
      // The comma expression drops the command's reply and returns true, which marks the call as
      // handled. Returning false leaves it unhandled, as the store's own commands have been tried
      // before this function.
      if (call.name() == "native_lan_start") return (void)lan::native_lan_start(call), true;
      if (call.name() == "native_lan_stop") return (void)lan::native_lan_stop(call), true;
      return false;
    };
    return o;
  }
  // A new desk starts with the windows main and viewer-1, so a test that wants to get past the
  // window check has to close the second one first.
  void close_viewer() {
    d.desk->user_close("viewer-1");
    d.desk->settle();
  }
};

// Success becomes a readable text, so a guard that wrongly lets a call through shows up as a
// failed comparison instead of a read of a missing error.
std::string error_of(const Result<store::StorePtr>& r) { return r ? std::string("<store>") : r.error(); }

TEST(ManageShowsGuard, RefusesOtherWindowsProfilesAndLocalWifiBeforeTheStoreOpens) {
  {
    StoreDesk flat;  // another identity keeps the flat store: not the standard profile
    flat.desk->user_close("viewer-1");
    flat.desk->settle();
    // The viewer is already closed, so this refusal comes from the profile. It uses the same
    // message as an open window.
    EXPECT_EQ(error_of(manage_shows_guard(flat.app())), msg::kCloseOtherWindows);
  }
  ShowDesk s;
  EXPECT_EQ(error_of(manage_shows_guard(s.d.app())), msg::kCloseOtherWindows);
  s.close_viewer();
  ASSERT_TRUE(
      s.d.call("native_lan_start", Json{{"request", Json{{"sessionId", "s1"}, {"port", 0}}}}).is_object());
  EXPECT_EQ(error_of(manage_shows_guard(s.d.app())), msg::kStopLocalWifi);
  EXPECT_EQ(s.d.state->opened(), nullptr) << "the guards refuse before the store is opened";

  s.d.call("native_lan_stop");
  // With both obstacles gone the guard opens the store itself and hands back the instance that the
  // state keeps.
  auto store = manage_shows_guard(s.d.app());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(*store, s.d.state->opened());
}

// The guard's refusals over the writer state, each on a fresh store.
TEST(MaintenanceGuard, RefusesAShowOpenedOrAnUnsettledWriterAndLeavesItRunning) {
  struct Case {
    std::string name;
    std::function<void(store::WriterState&)> set;
    std::string_view error;
  };
  // The last case sets a show and a write error together and expects the show's message, which
  // fixes the order of the two checks.
  const std::vector<Case> cases = {
      {"show opened", [](store::WriterState& w) { w.show_opened = true; }, msg::kReopenBeforeShow},
      {"open show", [](store::WriterState& w) { w.open_show = "s1"; }, msg::kReopenBeforeShow},
      {"live show", [](store::WriterState& w) { w.live_show = "s1"; }, msg::kReopenBeforeShow},
      {"pass under way", [](store::WriterState& w) { w.flush_in_progress = true; }, msg::kSavesBusy},
      {"forced pass", [](store::WriterState& w) { w.forced_flush = true; }, msg::kSavesBusy},
      {"closing", [](store::WriterState& w) { w.closing = true; }, msg::kSavesBusy},
      {"write error", [](store::WriterState& w) { w.last_error = "disk full"; }, msg::kSavesBusy},
      {"pending entity", [](store::WriterState& w) { w.cache["Team"].pending = true; }, msg::kSavesBusy},
      {"both", [](store::WriterState& w) { w.show_opened = true, w.last_error = "disk full"; },
       msg::kReopenBeforeShow},
  };
  for (const auto& c : cases) {
    // Each case changes the writer state for good, so it gets a desk and a store of its own.
    ShowDesk s;
    auto store = s.d.state->open(s.d.app());
    ASSERT_TRUE(store) << store.error();
    {
      // The inner block ends the lock before the guard runs, because the guard has to lock the
      // same writer.
      auto lock = store::lock_writer(**store);
      ASSERT_TRUE(lock);
      c.set(lock->state());
    }
    bool ran = false;
    // The second argument asks for a stop. The comma expression records that the action ran and
    // then answers 7, so a refusal has to leave both the flag and the writer untouched.
    auto result = maintenance_guard(**store, true, [&]() -> Result<int> { return ran = true, 7; });
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_FALSE(ran) << c.name;
    EXPECT_EQ(read_writer_stopped(**store), Result<bool>(false)) << c.name;
    // The advice to restart is added when the writer is stopped. Here it still runs and the text
    // comes back unchanged.
    EXPECT_EQ(with_restart_advice(**store, "Failed."), "Failed.") << c.name;
  }

  StoreDesk flat;
  auto store = flat.state->open(flat.app());
  ASSERT_TRUE(store) << store.error();
  // The flat store gets the show message although nothing in its writer state was changed and no
  // stop was asked for.
  EXPECT_EQ(maintenance_guard(**store, false, []() -> Result<void> { return {}; }).error(),
            msg::kReopenBeforeShow);
}

TEST(MaintenanceGuard, AStopLastsForTheRunWhateverTheActionAnswers) {
  ShowDesk s;
  auto opened = s.d.state->open(s.d.app());
  ASSERT_TRUE(opened) << opened.error();
  store::EntityStore& store = **opened;

  // Without the stop the action answers and the writer keeps running.
  EXPECT_EQ(maintenance_guard(store, false, []() -> Result<int> { return 3; }), Result<int>(3));
  EXPECT_EQ(read_writer_stopped(store), Result<bool>(false));

  int runs = 0;
  // The action's own error is passed on, but failing does not take back the stop: the writer stays
  // stopped for the rest of the run.
  auto stopped = maintenance_guard(store, true, [&]() -> Result<int> {
    ++runs;
    return fail(std::string("The action failed."));
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stopped.error(), "The action failed.");
  EXPECT_EQ(read_writer_stopped(store), Result<bool>(true));
  EXPECT_EQ(with_restart_advice(store, stopped.error()),
            "Quit and restart Zideruduzu before continuing. The action failed.");

  const std::string writer_stopped(store::msg::kWriterStopped);
  // Even an action that asks for no stop is now refused, with the message of the stopped writer.
  EXPECT_EQ(maintenance_guard(store, false, []() -> Result<int> { return 1; }).error(), writer_stopped);
  Json put = s.d.request("native_local_entity_put",
                         Json{{"entity", "Team"}, {"records", Json::array({Json{{"id", "t1"}}})}});
  // The put call itself succeeds and carries the refusal in the "error" field of its reply.
  EXPECT_EQ(put["error"], writer_stopped);
}

TEST(MaintenanceGuard, APoisonedStoreLockReadsAsStoppedForTheAdvice) {
  ShowDesk s;
  auto opened = s.d.state->open(s.d.app());
  ASSERT_TRUE(opened) << opened.error();
  try {
    // The lock needs a name so that it is still held at the throw. Released during unwinding, it
    // leaves the store poisoned, and each later attempt to lock it fails.
    auto lock = store::lock_writer(**opened);
    throw std::runtime_error("a holder that throws");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(read_writer_stopped(**opened).error(), "Local store lock failed");
  // The stop flag cannot be read any more, and the advice treats that like a stop, because the run
  // cannot go on with this store.
  EXPECT_EQ(with_restart_advice(**opened, "Local store lock failed"),
            "Quit and restart Zideruduzu before continuing. Local store lock failed");
  EXPECT_EQ(maintenance_guard(**opened, true, []() -> Result<int> { return 1; }).error(),
            "Local store lock failed");
}

}  // namespace
}  // namespace zdz::local_store
