// The close task and the exit gate against the fake desktop: no exit passes without
// one more successful flush, a failed flush keeps the program and its Producer window,
// a restart is never held back.

#include <gtest/gtest.h>

#include "lan/local_wifi.hpp"
#include "lifecycle_test_support.hpp"

namespace zdz::shell {
namespace {

using namespace test_support;
using desktop::fake::FakeDesktop;
using std::chrono::milliseconds;

class Shutdown : public ::testing::Test {
 protected:
  // Starts the application with the gate as run-event handler and `labels` open.
  std::unique_ptr<FakeDesktop> start(std::vector<std::string> labels) {
    desktop::AppBuilder builder = app_builder();
    builder.manage(std::make_shared<lan::LocalWifiState>());
    builder.setup([labels](desktop::App& app) -> Result<void> {
      for (const auto& label : labels) {
        if (auto w = desktop::WindowBuilder(app, entry(label)).build(); !w) return fail(w.error());
      }
      return {};
    });
    auto desk = FakeDesktop::start(std::move(builder), [this](desktop::App& app, desktop::RunEvent& e) {
      gate_.run_event_handler(app, e);
    });
    EXPECT_TRUE(desk) << desk.error();
    (*desk)->settle();
    return std::move(*desk);
  }

  // The close task as the window-event handler starts it: on the blocking pool.
  void run_close_task(FakeDesktop& desk) {
    auto done = desk.app().runtime().run_blocking<bool>([&]() -> Result<bool> {
      close_secondary_windows_task(desk.app(), services_.services());
      return true;
    });
    ASSERT_TRUE(done.get());
    desk.settle();
  }

  FakeServices services_;
  ExitGate gate_{services_.services()};
};

TEST_F(Shutdown, TheCloseTaskFlushesStopsLocalWifiAndDestroysTheProducerWithItsTools) {
  auto desk = start({"main", "corva-controls-1", "corva-live-studio", "storage-recovery-target",
                     "corva-controls-22", "corva-hopper-tool", "corva-controls", "viewer-1"});
  run_close_task(*desk);
  EXPECT_EQ(services_.calls(), (std::vector<std::string>{"flush", "stop_wifi"}));
  std::vector<std::string> destroyed = labels_of(desk->backend(), "destroyed");
  ASSERT_EQ(destroyed.size(), 5u);
  EXPECT_EQ(destroyed.back(), "main");  // the tools first
  std::sort(destroyed.begin(), destroyed.end() - 1);
  EXPECT_EQ(destroyed, (std::vector<std::string>{"corva-controls-1", "corva-controls-22", "corva-hopper-tool",
                                                 "storage-recovery-target", "main"}));
  // Windows of their own stay; with windows left there is no exit request.
  EXPECT_EQ(desk->backend().window_labels(),
            (std::vector<std::string>{"corva-live-studio", "corva-controls", "viewer-1"}));
  EXPECT_FALSE(desk->wait_for_exit(milliseconds(20)));
  EXPECT_EQ(services_.count("flush"), 1);
}

TEST_F(Shutdown, TheRealLocalWifiStopTellsEveryWindow) {
  auto desk = start({"main"});
  desk->on_main([&] { lan::stop_local_wifi(desk->app()); });
  auto emits = desk->backend().emits();
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].event, "cvt-local-wifi-status");
  EXPECT_EQ(json::write_compact(emits[0].payload),
            R"({"running":false,"sessionId":null,"port":null,"addresses":[]})");

  // Without the state registered nothing is sent.
  auto bare = FakeDesktop::start(app_builder());
  ASSERT_TRUE(bare);
  (*bare)->on_main([&] { lan::stop_local_wifi((*bare)->app()); });
  EXPECT_TRUE((*bare)->backend().emits().empty());
}

TEST_F(Shutdown, AFailedCloseFlushClosesNothing) {
  auto desk = start({"main", "corva-controls-1", "corva-hopper-tool"});
  services_.queue_flush(fail("Local store lock failed"));
  run_close_task(*desk);
  EXPECT_EQ(services_.calls(), (std::vector<std::string>{"flush"}));
  EXPECT_TRUE(labels_of(desk->backend(), "destroyed").empty());
  EXPECT_TRUE(desk->backend().emits().empty());
  EXPECT_FALSE(desk->wait_for_exit(milliseconds(20)));
}

// The normal close: the close task's flush, the last window gone, the exit request
// held back for the second flush, then the end with 0.
TEST_F(Shutdown, ClosingTheProducerEndsAfterTwoFlushesWithCodeZero) {
  auto desk = start({"main", "corva-controls-1"});
  run_close_task(*desk);
  auto outcome = desk->wait_for_exit();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 0);
  EXPECT_FALSE(outcome->restart);
  EXPECT_EQ(services_.calls(), (std::vector<std::string>{"flush", "stop_wifi", "flush"}));
  EXPECT_TRUE(gate_.exit_approved());
}

TEST_F(Shutdown, AnExitRequestWaitsForTheFlushAndKeepsItsCode) {
  auto desk = start({"main"});
  services_.hold_flushes();
  desk->app().request_exit(3);
  ASSERT_TRUE(services_.wait_for("flush", 1));
  // A second request while the flush runs starts no second flush, and neither exits.
  desk->app().request_exit(5);
  desk->quit();
  desk->settle();
  EXPECT_FALSE(desk->wait_for_exit(milliseconds(50)));
  EXPECT_TRUE(gate_.exit_flush_started());
  EXPECT_FALSE(gate_.exit_approved());
  services_.release_flushes();
  auto outcome = desk->wait_for_exit();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 3);
  EXPECT_EQ(services_.calls(), (std::vector<std::string>{"flush", "stop_wifi"}));
}

TEST_F(Shutdown, AFailedExitFlushKeepsTheProgramAndBringsTheProducerBack) {
  auto desk = start({"main", "corva-live-studio"});
  desk->on_main([&] { (void)desk->app().get_window("main")->hide(); });
  desk->backend().clear_records();
  services_.queue_flush(fail("Cannot write GameSession.json"));
  desk->app().request_exit(7);
  ASSERT_TRUE(services_.wait_for("flush", 1));
  desk->settle();
  EXPECT_FALSE(desk->wait_for_exit(milliseconds(50)));
  EXPECT_EQ(ops_on(desk->backend(), "main"),
            (std::vector<std::string>{"shown", "focused"}));  // no unminimize
  EXPECT_TRUE(ops_on(desk->backend(), "corva-live-studio").empty());
  EXPECT_FALSE(gate_.exit_flush_started());
  EXPECT_FALSE(gate_.exit_approved());
  EXPECT_EQ(services_.count("stop_wifi"), 0);  // the phones stay with the program

  // The next request flushes again; this time it passes, with its own code.
  desk->app().request_exit();
  auto outcome = desk->wait_for_exit();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 0);
  EXPECT_EQ(services_.count("flush"), 2);
}

// With `main` already destroyed, a failed exit flush leaves the program running with
// no window at all (a later launch rebuilds it).
TEST_F(Shutdown, AFailedExitFlushWithoutTheProducerKeepsRunningWithoutWindows) {
  auto desk = start({"main"});
  services_.queue_flush({});
  services_.queue_flush(fail("Local store lock failed"));
  run_close_task(*desk);
  ASSERT_TRUE(services_.wait_for("flush", 2));
  desk->settle();
  EXPECT_FALSE(desk->wait_for_exit(milliseconds(50)));
  EXPECT_TRUE(desk->backend().window_labels().empty());
  EXPECT_FALSE(gate_.exit_flush_started());
}

TEST_F(Shutdown, ARestartIsNeverHeldBack) {
  auto desk = start({"main"});
  services_.hold_flushes();
  desk->app().restart();
  auto outcome = desk->wait_for_exit();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->restart);
  EXPECT_EQ(outcome->code, desktop::kRestartExitCode);
  services_.release_flushes();
}

// A flush that throws is a failed flush: the next exit request can try again.
TEST_F(Shutdown, AFlushThatThrowsDoesNotStopLaterExits) {
  PanicHook saved = set_panic_hook([](const PanicInfo&) {});
  int calls = 0;
  LifecycleServices throwing = services_.services();
  throwing.flush_local_store = [&calls](desktop::App&) -> Result<void> {
    if (calls++ == 0) zdz::panic("writer thread gone");
    return {};
  };
  ExitGate gate(throwing);
  desktop::AppBuilder builder = app_builder();
  auto desk = FakeDesktop::start(
      std::move(builder), [&](desktop::App& app, desktop::RunEvent& e) { gate.run_event_handler(app, e); });
  ASSERT_TRUE(desk);
  (*desk)->app().request_exit(4);
  EXPECT_FALSE((*desk)->wait_for_exit(milliseconds(100)));
  EXPECT_FALSE(gate.exit_flush_started());
  (*desk)->app().request_exit(4);
  auto outcome = (*desk)->wait_for_exit();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 4);
  set_panic_hook(saved);
}

}  // namespace
}  // namespace zdz::shell
