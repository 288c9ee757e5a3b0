// The running process's answer to a later launch: the Producer window brought forward,
// or rebuilt (after the store was made writable again) when it is gone.

#include <gtest/gtest.h>

#include "desktop/fake/fake_backend.hpp"
#include "lifecycle_test_support.hpp"
#include "recovery/messages.hpp"
#include "recovery/storage_recovery.hpp"
#include "support/recovery_descriptor.hpp"
#include "support/wait.hpp"

namespace zdz::shell {
namespace {

using namespace test_support;
using desktop::fake::FakeDesktop;

// No setup hook is registered here, so the windows are opened by hand and services_ records only
// what single_instance_callback asks for.
class HandOver : public ::testing::Test {
 protected:
  std::unique_ptr<FakeDesktop> start(std::vector<std::string> open,
                                     std::optional<test::RecoveryDescriptor> recovery = std::nullopt) {
    desktop::AppBuilder builder = app_builder();
    builder.manage(test::captured_recovery(std::move(recovery)));
    auto desk = FakeDesktop::start(std::move(builder));
    EXPECT_TRUE(desk) << desk.error();
    for (const auto& label : open) EXPECT_TRUE((*desk)->create_window(entry(label)));
    (*desk)->settle();
    (*desk)->backend().clear_records();
    // The records were cleared after the opening windows settled, so what a test reads later comes
    // from its own actions.
    return std::move(*desk);
  }
  // The answer runs on the main thread, and settling afterwards lets its effects finish before a
  // test looks at them.
  void later_launch(FakeDesktop& desk, const std::vector<desktop::WindowConfig>& windows) {
    desk.on_main([&] { single_instance_callback(windows, desk.app(), services_.services()); });
    desk.settle();
  }

  MovedFolders folders_;
  FakeServices services_;
  std::vector<desktop::WindowConfig> configured_{entry("main")};
};

TEST_F(HandOver, AnOpenProducerIsRestoredShownAndFocusedWithoutTouchingTheStore) {
  auto desk = start({"main", "corva-live-studio"});
  desk->on_main([&] { (void)desk->app().get_window("main")->minimize(); });
  desk->backend().clear_records();
  // A reset stands ready to succeed, so the empty call list below means the store was not asked at
  // all.
  services_.set_reset(Result<void>{});
  later_launch(*desk, configured_);
  EXPECT_EQ(ops_on(desk->backend(), "main"), (std::vector<std::string>{"unminimized", "shown", "focused"}));
  EXPECT_TRUE(services_.calls().empty());
  EXPECT_TRUE(labels_of(desk->backend(), "created").empty());
}

// A failed operation leaves no record. With unminimize and show both failing, the single "focused"
// shows that the callback carried on past two errors.
TEST_F(HandOver, EachWindowOperationIsTriedEvenWhenOneFails) {
  auto desk = start({"main"});
  desk->backend().inject_failure("unminimize", "The window system said no.");
  desk->backend().inject_failure("show", "The window system said no.");
  later_launch(*desk, configured_);
  EXPECT_EQ(ops_on(desk->backend(), "main"), (std::vector<std::string>{"focused"}));
}

// After a failed exit flush the process may be left without windows: the store is
// made writable again, its health sent, and `main` rebuilt at its configured page.
TEST_F(HandOver, AGoneProducerIsRebuiltAfterTheStoreIsReset) {
  auto desk = start({"corva-live-studio"});
  services_.set_reset(Result<void>{});
  desktop::WindowConfig producer = entry("main");
  producer.width = 1366;
  // Three near matches in one list: "Main" differs in case, and the first exact "main" wins over
  // the second. Width 1366 and /index.html below identify the chosen entry. The brackets in the
  // calls hold the labels open at that moment, so "main" is absent from both.
  later_launch(*desk, {entry("Main", "other.html"), producer, entry("main", "second.html")});
  // The reset and the health event before the window exists.
  EXPECT_EQ(services_.calls(),
            (std::vector<std::string>{"reset[corva-live-studio]", "health[corva-live-studio]"}));
  EXPECT_EQ(labels_of(desk->backend(), "created"), (std::vector<std::string>{"main"}));
  auto main = desk->backend().window("main");
  ASSERT_TRUE(main);
  EXPECT_NE(main->url.find("/index.html"), std::string::npos) << main->url;
  EXPECT_EQ(main->config.width, 1366);
  std::vector<std::string> ops = ops_on(desk->backend(), "main");
  // Guards the iterator arithmetic below. Only the last three operations are compared, because
  // building the window leaves records of its own before them.
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
            (std::vector<std::string>{"unminimized", "shown", "focused"}));
}

TEST_F(HandOver, WhatKeepsTheProducerFromBeingRebuilt) {
  struct Case {
    std::string name;
    // Three states matter: std::nullopt for no store opened, an error for a reset that failed, and
    // a success, which is followed by the health event. In the unfinished recovery row
    // std::nullopt alone would allow a rebuild, so the recovery descriptor is what stops it.
    std::optional<Result<void>> reset;
    std::optional<test::RecoveryDescriptor> recovery;
    std::vector<desktop::WindowConfig> windows;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      // A poisoned lock or a writer stopped for maintenance: silence, nothing rebuilt.
      {"store lock fails",
       Result<void>(fail("Local store lock failed")),
       std::nullopt,
       {entry("main")},
       {"reset[]"}},
      {"writer stopped",
       Result<void>(fail("Local maintenance stopped this writer. Quit and restart Zideruduzu.")),
       std::nullopt,
       {entry("main")},
       {"reset[]"}},
      // The gate refuses while a recovery is unfinished; the refusal is not shown.
      {"unfinished recovery",
       std::nullopt,
       test::RecoveryDescriptor{"preparing", ""},
       {entry("main")},
       {"reset[]"}},
      {"no entry labelled main",
       Result<void>{},
       std::nullopt,
       {entry("Main"), entry("corva-live-studio")},
       {"reset[]", "health[]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh services for each case, since calls() accumulates; this is also why the callback is
    // called directly and not through later_launch, which uses services_.
    FakeServices services;
    services.set_reset(c.reset);
    auto desk = start({}, c.recovery);
    desk->on_main([&] { single_instance_callback(c.windows, desk->app(), services.services()); });
    desk->settle();
    EXPECT_EQ(services.calls(), c.calls);
    // The remaining checks prove the silence: no window, no dialog and no event reaches the user,
    // whichever step gave up.
    EXPECT_TRUE(desk->backend().window_labels().empty());
    EXPECT_TRUE(desk->backend().dialogs_shown().empty());
    EXPECT_TRUE(desk->backend().emits().empty());
  }
}

TEST_F(HandOver, WithNoStoreOpenedTheProducerIsRebuiltWithoutAHealthEvent) {
  auto desk = start({});
  // With no store there is no health to report, but the missing store does not block the rebuild.
  services_.set_reset(std::nullopt);
  later_launch(*desk, configured_);
  EXPECT_EQ(services_.calls(), (std::vector<std::string>{"reset[]"}));
  EXPECT_EQ(desk->backend().window_labels(), (std::vector<std::string>{"main"}));
}

// A real later launch through the desktop layer's single-instance service: the second
// build hands over (its arguments ignored) and the running process answers.
TEST_F(HandOver, ASecondLaunchThroughTheSingleInstanceServiceFocusesOrRebuildsMain) {
  ::zdz::test_support::TempDir sockets;
  // These services serve the setup step only. The callback below is the overload that takes the
  // arguments and folder and is given no services, so the test judges it by the window records.
  FakeServices services;
  // A second window keeps the program running while `main` is gone.
  std::vector<desktop::WindowConfig> windows{entry("main"), entry("corva-live-studio")};
  desktop::AppBuilder first = app_builder();
  // Both builders use the same sockets.path, which is how the second launch finds the first. The
  // callback holds windows by reference, so the list is declared before the desktop and outlives
  // it.
  first.single_instance([&](desktop::App& app, std::vector<std::string> args,
                            std::string folder) { single_instance_callback(windows, app, args, folder); },
                        desktop::SingleInstanceOptions{{}, "/", sockets.path});
  first.setup([&](desktop::App& app) { return setup_app(windows, app, services.services()); });
  auto desk = FakeDesktop::start(std::move(first));
  ASSERT_TRUE(desk) << desk.error();
  (*desk)->settle();
  (*desk)->on_main([&] { (void)(*desk)->app().get_window("main")->hide(); });
  (*desk)->backend().clear_records();

  auto launch_again = [&](std::vector<std::string> args) {
    desktop::AppBuilder second = app_builder();
    // This callback can stay empty because the answer comes from the process that was there first,
    // through the callback registered above.
    second.single_instance([](desktop::App&, std::vector<std::string>, std::string) {},
                           desktop::SingleInstanceOptions{std::move(args), "/tmp", sockets.path});
    // build() is called directly because its result tells whether the launch was handed over; in
    // that case it carries no application.
    auto built = second.build(std::make_unique<desktop::fake::FakeBackend>());
    ASSERT_TRUE(built) << built.error();
    EXPECT_TRUE(built->handed_over);
    EXPECT_FALSE(built->app);
  };
  // The hand-over reaches the running process at a time the test does not control, so the records
  // are polled every 10 ms for up to 5 seconds. Focusing is the last operation of both answers,
  // which makes it the sign that the answer is complete.
  auto wait_for_focus = [&] {
    std::vector<std::string> ops;
    const bool focused = zdz::test_support::wait_until(
        [&] {
          (*desk)->settle();
          ops = ops_on((*desk)->backend(), "main");
          return !ops.empty() && ops.back() == "focused";
        },
        std::chrono::seconds(5), std::chrono::milliseconds(10));
    // On a timeout the records are read once more, so the failing comparison shows how far the
    // answer got.
    return focused ? ops : ops_on((*desk)->backend(), "main");
  };

  launch_again({"--some", "argument"});
  // The window was hidden, not minimized, and still gets the full sequence; the callback does not
  // pick operations by the window's state.
  EXPECT_EQ(wait_for_focus(), (std::vector<std::string>{"unminimized", "shown", "focused"}));

  (*desk)->on_main([&] { (void)(*desk)->app().get_window("main")->destroy(); });
  (*desk)->backend().clear_records();
  launch_again({});
  std::vector<std::string> ops = wait_for_focus();
  // Calling front() or back() on an empty vector is undefined, so the test stops here if no
  // operation was recorded.
  ASSERT_FALSE(ops.empty());
  // A first record of "created" tells a rebuild from a mere restore. What lies between it and the
  // final focus is left open.
  EXPECT_EQ(ops.front(), "created");
  EXPECT_EQ(ops.back(), "focused");
}

}  // namespace
}  // namespace zdz::shell
