// The karaoke remote window on the real display: built over the Producer's panel, its X
// geometry is the computed rectangle, and it carries the remote window's flags.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/command_call.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop_gtk/harness.hpp"
#include "support/wait.hpp"
#include "windows/karaoke.hpp"

namespace zdz::desktop::gtk::testing {
namespace {

// The karaoke command as an async worker runs it: a call from `main`, its reply awaited.
InvokeReply karaoke(App& app, Json args) {
  // The responder keeps a reference to this local, so the function may not return before a reply
  // is set. The blocking get() at the end ensures that.
  std::promise<InvokeReply> done;
  InvokeRequest request;
  request.command = "native_karaoke";
  request.payload = named_arguments(std::move(args));
  request.origin.webview_label = "main";
  request.origin.window_label = "main";
  request.origin.page_url = "zdz://localhost/index.html";
  request.responder = [&done](InvokeReply reply) { done.set_value(std::move(reply)); };
  {
    // The call object is destroyed at the end of this block, before the wait for the reply, so a
    // command that answers later has to keep what it needs by itself.
    CommandCall call(app, std::move(request));
    (void)windows::native_karaoke(call);
  }
  return done.get_future().get();
}

// The main thread runs the loop while a driver thread calls the commands and checks the results.
// The split is needed because karaoke() blocks its caller until the reply comes, which on the main
// thread would stall the loop.
TEST(KaraokeRemoteOnGtk, TheRemoteLiesExactlyOverThePanel) {
  auto backend = make_gtk_backend(GtkBackendOptions{make_temp_folder("karaoke-webview")});
  ASSERT_TRUE(backend.has_value()) << backend.error();
  AppBuilder builder;
  builder.info(AppInfo{"com.zideruduzu.test", std::string("Zideruduzu"), "0.0.1", {}});
  // A remote address the filter refuses at once: nothing leaves the machine.
  builder.manage(
      std::make_shared<windows::KaraokeState>(windows::KaraokeService{"https://127.0.0.1", {"localhost"}}));
  // The Producer is placed away from the screen's corner, so that a coordinate of 0 can later be
  // read as "not placed yet".
  builder.setup([](App& app) -> Result<void> {
    WindowConfig config;
    config.label = "main";
    config.width = 900;
    config.height = 700;
    config.x = 80;
    config.y = 60;
    auto made = WindowBuilder(app, config).build();
    if (!made) return Failure(made.error());
    return {};
  });
  auto built = builder.build(std::move(*backend));
  ASSERT_TRUE(built.has_value()) << built.error();
  App& app = *built->app;

  // A driver that hangs would leave the loop running, so after 60 s the loop is asked to end with
  // 99, which the final check for 0 reports as a failure.
  guint watchdog = g_timeout_add_seconds(
      60,
      [](gpointer a) -> gboolean {
        static_cast<App*>(a)->request_exit(99);
        return G_SOURCE_REMOVE;
      },
      &app);
  std::thread driver([&app] {
    // Each way out of the driver has to call this, because app.run() on the main thread goes on
    // until an exit is requested. That is why the early exits use ADD_FAILURE and return finish()
    // rather than an ASSERT, which would return without it.
    auto finish = [&app] { app.request_exit(0); };
    // Setup opens the Producer once the loop runs.
    std::optional<Window> main_window;
    test_support::wait_until(
        [&] {
          main_window = app.get_window("main");
          return main_window.has_value();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    if (!main_window) {
      ADD_FAILURE() << "the Producer did not open";
      return finish();
    }
    Window producer = *main_window;
    // The window manager has placed the Producer once its client area settles.
    std::optional<PhysicalPosition> client;
    test_support::wait_until(
        [&] {
          auto at = producer.inner_position();
          if (at && at->x != 0 && at->y != 0) client = *at;
          return client.has_value();
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50));
    if (!client) {
      ADD_FAILURE() << "the Producer has no client position";
      return finish();
    }
    // The fractions show the rounding: 30.4 becomes 30 and 40.5 becomes 41. With the client area
    // at (80, 60), the remote is expected at (110, 101).
    Json bounds = {{"x", 30.4}, {"y", 40.5}, {"width", 320}, {"height", 180}};
    InvokeReply opened = karaoke(app, {{"action", "open"}, {"code", "123456"}, {"bounds", bounds}});
    EXPECT_TRUE(opened.ok) << opened.value.dump();
    EXPECT_EQ(opened.value, "123456");
    auto remote = app.get_window("karafun-remote");
    if (!remote) {
      ADD_FAILURE() << "no remote window";
      return finish();
    }
    std::uint64_t xid = remote->native_handle().value().value;
    const WindowGeometry expected{client->x + 30, client->y + 41, 320, 180};
    WindowGeometry got;
    // The window may reach its place some time after the command's reply, so its geometry is
    // polled. The result of the wait is ignored, since the four checks below then name the value
    // that is off.
    test_support::wait_until(
        [&] {
          (void)app.call_on_main([&] { got = window_geometry(xid); });
          return got.x == expected.x && got.y == expected.y && got.width == expected.width &&
                 got.height == expected.height;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50));
    EXPECT_EQ(got.x, expected.x);
    EXPECT_EQ(got.y, expected.y);
    EXPECT_EQ(got.width, expected.width);
    EXPECT_EQ(got.height, expected.height);
    bool undecorated = false;
    (void)app.call_on_main([&] { undecorated = motif_undecorated(xid); });
    EXPECT_TRUE(undecorated);
    EXPECT_EQ(remote->title().value_or(""), "KaraFun Remote");
    // No wait follows the close: the remote must already be gone from the app's windows when the
    // reply arrives.
    InvokeReply closed = karaoke(app, {{"action", "close"}});
    EXPECT_EQ(closed.value, "");
    EXPECT_FALSE(app.get_window("karafun-remote"));
    finish();
  });
  RunOutcome outcome = app.run();
  // The order matters: the driver and the watchdog both hold the app by address, so the thread is
  // joined and the timer removed before the app is destroyed.
  driver.join();
  g_source_remove(watchdog);
  built->app.reset();
  EXPECT_EQ(outcome.code, 0);
}

}  // namespace
}  // namespace zdz::desktop::gtk::testing
