// Windows through the fake window system: creation from an entry, operations from any
// thread, the events they raise, close requests, injected failures.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "desktop/fake/fake_desktop.hpp"
#include "desktop/messages.hpp"

namespace zdz::desktop {
namespace {

using fake::FakeDesktop;

// Drives windows of an App on a fake window system and compares three views of each action: what
// the window handle answers, what the backend recorded, and which events reached the application's
// handler. A test gets a running desktop from start(), creates windows from entry(), then acts
// through Window handles or, as the user, through the desktop. The event handler appends to a
// shared Recorded, whose mutex lets the test thread read it while events may still arrive. The
// move and close tests call settle() before they read the record.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, WindowEvent>> events;

  // Gives the kinds in order of arrival, so a test can compare a whole sequence. An unknown label
  // gives an empty vector.
  std::vector<WindowEvent::Kind> kinds(const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<WindowEvent::Kind> out;
    for (auto& [l, e] : events) {
      if (l == label) out.push_back(e.kind);
    }
    return out;
  }
  // Searches from the newest event backwards, so after several moves it finds the final one. The
  // event is returned as a copy, which stays valid after the lock is released and the vector
  // grows; nullopt means there was none.
  std::optional<WindowEvent> last(const std::string& label, WindowEvent::Kind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->first == label && it->second.kind == kind) return it->second;
    }
    return std::nullopt;
  }
};

WindowConfig entry(std::string label) {
  WindowConfig c;
  c.label = std::move(label);
  c.title = "Test";
  return c;
}

// Builds and starts the fake desktop with one page script and a recording event handler. An empty
// `veto` prevents no close; otherwise it is asked with the window's label and true keeps the
// window open.
std::unique_ptr<FakeDesktop> start(std::shared_ptr<Recorded> rec,
                                   std::function<bool(const std::string&)> veto = {},
                                   fake::FakeSettings settings = {}) {
  AppBuilder builder;
  builder.info(AppInfo{"com.example.test", "Test", "1.0.0", {}});
  builder.page_scripts({"/* page api */"});
  // Captures by value, because the handler goes on being called after this function has returned.
  // Its copy of the shared pointer keeps the record alive as well.
  builder.on_window_event([rec, veto](Window& w, WindowEvent& e) {
    // Runs before the lock is taken, so the test's predicate is not called with the mutex held. A
    // prevented request still falls through to the recording below and therefore counts in
    // kinds().
    if (e.kind == WindowEvent::Kind::CloseRequested && veto && veto(w.label())) e.prevent_close();
    std::lock_guard<std::mutex> lock(rec->mutex);
    rec->events.emplace_back(w.label(), e);
  });
  auto desk = FakeDesktop::start(std::move(builder), {}, std::move(settings));
  EXPECT_TRUE(desk) << desk.error();
  return std::move(*desk);
}

TEST(Windows, CreatedFromTheirEntryWithTheApplicationsPageScriptsFirst) {
  auto rec = std::make_shared<Recorded>();
  auto desk = start(rec);
  WindowConfig c = entry("main");
  c.width = 1024;
  c.height = 700;
  WindowBuilder builder(desk->app(), c);
  builder.initialization_script("window.__CVT_A__ = 1;").data_directory("/tmp/profile").skip_taskbar(true);
  auto window = builder.build();
  ASSERT_TRUE(window) << window.error();

  auto w = desk->backend().window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->url, "zdz://localhost/index.html");
  // Width and height are set on the entry, before the builder takes it; the remaining options go
  // through the builder's own calls.
  EXPECT_EQ(w->size, (PhysicalSize{1024, 700}));
  ASSERT_EQ(w->page_scripts.size(), 2u);
  // The generated script must come first, so that the labels are in place when the page API runs.
  // Object.assign merges them into an object that may already exist and keeps its other fields.
  EXPECT_EQ(w->page_scripts[0],
            "window.__ZDZ_INTERNAL__=Object.assign(window.__ZDZ_INTERNAL__||{},{\"windowLabel\":\"main\","
            "\"webviewLabel\":\"main\"});");
  EXPECT_EQ(w->page_scripts[1], "/* page api */");
  // Scripts added on the builder are kept in a list of their own, apart from the application's
  // page scripts.
  EXPECT_EQ(w->init_scripts, std::vector<std::string>{"window.__CVT_A__ = 1;"});
  EXPECT_TRUE(w->focused);
  EXPECT_TRUE(w->config.skip_taskbar);
  EXPECT_EQ(w->config.data_directory, std::filesystem::path("/tmp/profile"));
  auto ops = desk->backend().operations();
  // Stops the test here on an empty list, since front() below needs at least one element.
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.front().op, "created");
  EXPECT_EQ(ops.front().detail["title"], "Test");

  EXPECT_EQ(desk->app().windows().size(), 1u);
  EXPECT_EQ(window->native_handle().value(), w->handle);
}

TEST(Windows, RefusesTakenAndInvalidLabelsAndMissingOwners) {
  auto desk = start(std::make_shared<Recorded>());
  ASSERT_TRUE(desk->create_window(entry("main")));
  // Each case trips a single check: "main" is valid but taken, the next two are malformed, and
  // "karafun-remote" is a good label whose owner does not exist. The label goes into the sentence
  // as it is, so the empty one leaves two spaces in a row.
  struct Case {
    std::string label;
    std::optional<std::string> owner;
    std::string error;
  } cases[] = {
      {"main", std::nullopt, "A window labelled main is already open."},
      {"bad label", std::nullopt,
       "Window label bad label is not valid: use letters, digits, \"-\", \"/\", \":\" and \"_\"."},
      {"", std::nullopt, "Window label  is not valid: use letters, digits, \"-\", \"/\", \":\" and \"_\"."},
      {"karafun-remote", std::string("gone"), "The owner window gone is not open."},
  };
  for (const auto& c : cases) {
    WindowBuilder b(desk->app(), entry(c.label));
    // The owner is set only where the case names one, so the label cases cannot fail because of an
    // owner.
    if (c.owner) b.owner(*c.owner);
    auto built = b.build();
    ASSERT_FALSE(built) << c.label;
    EXPECT_EQ(built.error(), c.error);
  }
  // The refused builds must leave nothing behind: only the window created at the start is listed.
  EXPECT_EQ(desk->backend().window_labels(), std::vector<std::string>{"main"});
}

TEST(Windows, OperationsFromAnotherThreadRunOnTheMainThreadAndRaiseEvents) {
  auto rec = std::make_shared<Recorded>();
  // The monitors lie side by side: left covers x from 0 to 1919 at scale 1, right starts at x 1920
  // at scale 2. Each work area is 40 pixels lower than its monitor.
  Monitor left{"left", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0};
  Monitor right{"right", {1920, 0}, {2560, 1440}, {{1920, 0}, {2560, 1400}}, 2.0};
  auto desk = start(rec, {}, fake::FakeSettings{{left, right}});
  ASSERT_TRUE(desk->create_window(entry("viewer-main")));
  Window w = *desk->app().get_window("viewer-main");

  // The lambda uses the test's locals by reference, so the thread has to be joined before they go
  // out of scope.
  std::thread worker([&] {
    EXPECT_FALSE(desk->app().on_main_thread());
    EXPECT_TRUE(w.set_position(PhysicalPosition{2000, 100}));
    // The order of the two calls matters. At x 2000 the window is past 1920 and so on the right
    // monitor, where the logical 500 by 300 becomes 1000 by 600 physical pixels.
    EXPECT_TRUE(w.set_size(LogicalSize{500, 300}));  // on the scale-2 monitor now
  });
  worker.join();
  desk->settle();

  EXPECT_EQ(w.outer_position().value(), (PhysicalPosition{2000, 100}));
  EXPECT_EQ(w.inner_size().value(), (PhysicalSize{1000, 600}));
  EXPECT_EQ(w.scale_factor().value(), 2.0);
  EXPECT_EQ(w.current_monitor().value()->name, "right");
  auto moved = rec->last("viewer-main", WindowEvent::Kind::Moved);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->position, (PhysicalPosition{2000, 100}));
  auto scaled = rec->last("viewer-main", WindowEvent::Kind::ScaleFactorChanged);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->scale_factor, 2.0);
  auto resized = rec->last("viewer-main", WindowEvent::Kind::Resized);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->size, (PhysicalSize{1000, 600}));

  // Maximizing fills the work area; restoring gives the size and place back.
  ASSERT_TRUE(w.maximize());
  // The height is the work area's 1400, not the monitor's 1440.
  EXPECT_EQ(w.inner_size().value(), (PhysicalSize{2560, 1400}));
  EXPECT_TRUE(w.is_maximized().value());
  ASSERT_TRUE(w.unmaximize());
  EXPECT_EQ(w.inner_size().value(), (PhysicalSize{1000, 600}));
  EXPECT_EQ(w.outer_position().value(), (PhysicalPosition{2000, 100}));
  // Setting what already holds raises nothing.
  desk->settle();
  // The settle() before this count keeps late events of the maximize and restore steps from being
  // taken for events of the repeated set_position. Comparing the totals catches an extra event of
  // whatever kind.
  auto before = rec->kinds("viewer-main").size();
  ASSERT_TRUE(w.set_position(PhysicalPosition{2000, 100}));
  desk->settle();
  EXPECT_EQ(rec->kinds("viewer-main").size(), before);
}

TEST(Windows, StatesAreKeptExactlyAsSet) {
  auto desk = start(std::make_shared<Recorded>());
  ASSERT_TRUE(desk->create_window(entry("main")));
  ASSERT_TRUE(desk->create_window(entry("corva-hopper-tool")));
  Window main = *desk->app().get_window("main");
  Window hopper = *desk->app().get_window("corva-hopper-tool");
  // The window created last has taken the focus from the earlier one. Focus is exclusive, so
  // giving it to main below takes it from hopper.
  EXPECT_TRUE(hopper.is_focused().value());
  EXPECT_FALSE(main.is_focused().value());
  ASSERT_TRUE(main.set_focus());
  EXPECT_TRUE(main.is_focused().value());
  EXPECT_FALSE(hopper.is_focused().value());
  ASSERT_TRUE(main.minimize());
  EXPECT_TRUE(main.is_minimized().value());
  EXPECT_FALSE(main.is_focused().value());
  ASSERT_TRUE(main.unminimize());
  ASSERT_TRUE(hopper.hide());
  EXPECT_FALSE(hopper.is_visible().value());
  ASSERT_TRUE(hopper.set_always_on_top(true));
  ASSERT_TRUE(hopper.set_decorations(false));
  ASSERT_TRUE(hopper.set_resizable(false));
  ASSERT_TRUE(hopper.set_fullscreen(true));
  EXPECT_TRUE(hopper.is_always_on_top().value());
  EXPECT_FALSE(hopper.is_decorated().value());
  EXPECT_FALSE(hopper.is_resizable().value());
  EXPECT_TRUE(hopper.is_fullscreen().value());
  // Fullscreen covers the whole default monitor, which also explains the "resized" entry in the
  // list below: no call here sets a size.
  EXPECT_EQ(hopper.inner_size().value(), (PhysicalSize{1920, 1080}));
  ASSERT_TRUE(hopper.eval("history.replaceState(null, '', '/x')"));
  ASSERT_TRUE(hopper.start_dragging());
  std::vector<std::string> ops;
  for (const auto& op : desk->backend().operations()) {
    // Keeps one window's operations, so those of main do not get mixed into the expected order.
    // Losing the focus to main leaves no entry for hopper.
    if (op.label == "corva-hopper-tool") ops.push_back(op.op);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"created", "hidden", "always_on_top", "decorations", "resizable",
                                           "fullscreen", "resized", "eval", "dragging"}));
}

TEST(Windows, InjectedFailuresComeBackAsTheirSentenceOnceOrAlways) {
  auto desk = start(std::make_shared<Recorded>());
  ASSERT_TRUE(desk->create_window(entry("main")));
  ASSERT_TRUE(desk->create_window(entry("viewer-1")));
  Window main = *desk->app().get_window("main");
  Window viewer = *desk->app().get_window("viewer-1");

  // Bound to the label main and, by default, used up by the first matching call. The viewer's
  // set_focus() in between neither fails nor consumes it.
  desk->backend().inject_failure("focus", "The window system refused the focus.", std::string("main"));
  EXPECT_TRUE(viewer.set_focus());  // another window is not affected
  auto refused = main.set_focus();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The window system refused the focus.");
  EXPECT_TRUE(main.set_focus());  // once

  // Without a label the failure hits both windows, and with once=false it stays in force until
  // clear_failures().
  desk->backend().inject_failure("inner_size", "Size unknown.", std::nullopt, /*once=*/false);
  EXPECT_EQ(main.inner_size().error(), "Size unknown.");
  EXPECT_EQ(viewer.inner_size().error(), "Size unknown.");
  desk->backend().clear_failures();
  EXPECT_TRUE(viewer.inner_size());

  desk->backend().inject_failure("create_window", "No more windows.");
  auto built = desk->create_window(entry("corva-live-studio"));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "No more windows.");
  // A creation that the backend refuses must not leave the label registered in the App.
  EXPECT_FALSE(desk->app().get_window("corva-live-studio"));
}

TEST(Windows, AHandleOfAWindowThatWentAwayFailsWithASentence) {
  auto desk = start(std::make_shared<Recorded>());
  ASSERT_TRUE(desk->create_window(entry("main")));
  ASSERT_TRUE(desk->create_window(entry("viewer-1")));
  // The handle is taken while the window is open and kept past its end. From then on its calls
  // return a failure that names the label.
  Window viewer = *desk->app().get_window("viewer-1");
  ASSERT_TRUE(viewer.destroy());
  EXPECT_EQ(viewer.show().error(), "The window viewer-1 is not open.");
  EXPECT_EQ(viewer.url().error(), "The window viewer-1 is not open.");
  // Destroying twice is an error too, not a silent success.
  EXPECT_EQ(viewer.destroy().error(), "The window viewer-1 is not open.");
  EXPECT_FALSE(desk->app().get_window("viewer-1"));
}

TEST(Windows, CloseRequestsCanBePreventedDestroyRaisesNone) {
  auto rec = std::make_shared<Recorded>();
  // Only main refuses to close; the other two windows show the ordinary course of the same
  // request.
  auto desk = start(rec, [](const std::string& label) { return label == "main"; });
  ASSERT_TRUE(desk->create_window(entry("main")));
  ASSERT_TRUE(desk->create_window(entry("viewer-1")));
  ASSERT_TRUE(desk->create_window(entry("corva-score-viewer")));

  desk->user_close("main");
  desk->settle();
  EXPECT_TRUE(desk->app().get_window("main"));
  desk->user_close("viewer-1");
  desk->settle();
  EXPECT_FALSE(desk->app().get_window("viewer-1"));
  // The program's own close is a close request too.
  ASSERT_TRUE(desk->app().get_window("main")->close());
  // Both close() calls succeed, although main stays open: the result says that the request was
  // made, not that the window went away.
  ASSERT_TRUE(desk->app().get_window("corva-score-viewer")->close());
  desk->settle();
  EXPECT_TRUE(desk->app().get_window("main"));
  EXPECT_FALSE(desk->app().get_window("corva-score-viewer"));

  // The whole life of a window that is closed by the user. The single Focused comes from its
  // creation; the next window taking the focus adds no further entry.
  EXPECT_EQ(rec->kinds("viewer-1"),
            (std::vector<WindowEvent::Kind>{WindowEvent::Kind::Focused, WindowEvent::Kind::CloseRequested,
                                            WindowEvent::Kind::Destroyed}));
  ASSERT_TRUE(desk->app().get_window("main")->destroy());
  desk->settle();
  auto main_kinds = rec->kinds("main");
  // The two are the user's close and the program's close(), both prevented. The destroy() that
  // ended the window added none.
  EXPECT_EQ(std::count(main_kinds.begin(), main_kinds.end(), WindowEvent::Kind::CloseRequested), 2);
  EXPECT_EQ(main_kinds.back(), WindowEvent::Kind::Destroyed);
}

TEST(Windows, OwnedWindowsGoWithTheirOwner) {
  auto desk = start(std::make_shared<Recorded>());
  ASSERT_TRUE(desk->create_window(entry("main")));
  ASSERT_TRUE(desk->create_window(entry("viewer-1")));
  WindowBuilder remote(desk->app(), entry("karafun-remote"));
  // Although created last, this window leaves the focus with viewer-1 because of focused(false).
  remote.owner("main").focused(false).decorations(false).skip_taskbar(true);
  ASSERT_TRUE(remote.build());
  EXPECT_TRUE(desk->app().get_window("viewer-1")->is_focused().value())
      << "an unfocused creation keeps the focus";
  ASSERT_TRUE(desk->app().get_window("main")->destroy());
  EXPECT_EQ(desk->backend().window_labels(), std::vector<std::string>{"viewer-1"});
  std::vector<std::string> destroyed;
  for (const auto& op : desk->backend().operations()) {
    if (op.op == "destroyed") destroyed.push_back(op.label);
  }
  // The owned window is destroyed before its owner. viewer-1 has no owner and survives.
  EXPECT_EQ(destroyed, (std::vector<std::string>{"karafun-remote", "main"}));
}

TEST(Windows, NavigationFilterAndNewWindowHandler) {
  auto desk = start(std::make_shared<Recorded>());
  WindowConfig c = entry("karafun-remote");
  c.url = WebviewUrl::external("https://www.karafun.example/123456");
  WindowBuilder b(desk->app(), c);
  // rfind with position 0 can match only at the very start, so this is a test for the prefix and
  // not for a match somewhere inside the URL.
  b.on_navigation([](const std::string& url) { return url.rfind("https://www.karafun.example/", 0) == 0; });
  ASSERT_TRUE(b.build());
  EXPECT_EQ(desk->backend().window("karafun-remote")->url, "https://www.karafun.example/123456");
  EXPECT_TRUE(desk->page_navigate("karafun-remote", "https://www.karafun.example/settings"));
  EXPECT_FALSE(desk->page_navigate("karafun-remote", "http://evil.example/"));
  Window w = *desk->app().get_window("karafun-remote");
  // The filter applies to the program's own navigation too. The call succeeds, but the window
  // stays on the settings page that the filter let through before.
  ASSERT_TRUE(w.navigate("https://other.example/"));  // refused, not an error
  EXPECT_EQ(w.url().value(), "https://www.karafun.example/settings");
  // This window was built without a new-window handler, and then the answer is Deny, even for an
  // address that the navigation filter would accept.
  EXPECT_EQ(desk->page_new_window("karafun-remote", "https://www.karafun.example/popup"),
            NewWindowAction::Deny);

  WindowBuilder open(desk->app(), entry("corva-live-studio"));
  open.on_new_window([](const std::string&) { return NewWindowAction::Allow; });
  ASSERT_TRUE(open.build());
  EXPECT_EQ(desk->page_new_window("corva-live-studio", "https://x.example/"), NewWindowAction::Allow);
}

TEST(Windows, AnOutsideFirstPageGetsNoScriptOfTheProgram) {
  auto desk = start(std::make_shared<Recorded>());
  WindowConfig c = entry("karafun-remote");
  c.url = WebviewUrl::external("https://www.karafun.example/123456");
  WindowBuilder outside(desk->app(), c);
  // Whether a window gets scripts depends on its first page. With an external URL even a script
  // set explicitly on this builder is left out, as are the application's page scripts.
  outside.initialization_script("window.__CVT_SECRET__=1;");
  ASSERT_TRUE(outside.build());
  auto remote = desk->backend().window("karafun-remote");
  EXPECT_FALSE(remote->program_bridge);
  EXPECT_TRUE(remote->page_scripts.empty());
  EXPECT_TRUE(remote->init_scripts.empty());

  WindowBuilder own(desk->app(), entry("corva-live-studio"));
  own.initialization_script("window.__CVT_OWN__=1;");
  ASSERT_TRUE(own.build());
  auto studio = desk->backend().window("corva-live-studio");
  EXPECT_TRUE(studio->program_bridge);
  ASSERT_FALSE(studio->page_scripts.empty());
  // Searches for the label only, so this check does not depend on the exact text of the generated
  // script.
  EXPECT_NE(studio->page_scripts.front().find("\"windowLabel\":\"corva-live-studio\""), std::string::npos);
  EXPECT_EQ(studio->init_scripts, std::vector<std::string>{"window.__CVT_OWN__=1;"});
}

TEST(Windows, FileDropsReachTheHandler) {
  auto rec = std::make_shared<Recorded>();
  auto desk = start(rec);
  ASSERT_TRUE(desk->create_window(entry("main")));
  desk->drop_files("main", {"/tmp/a.mp4", "/tmp/b.mp3"});
  // Read without settle(): the event must already have been recorded when drop_files() returns.
  auto drop = rec->last("main", WindowEvent::Kind::FileDrop);
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->paths, (std::vector<std::filesystem::path>{"/tmp/a.mp4", "/tmp/b.mp3"}));
}

TEST(Monitors, ListPrimaryAndPointLookup) {
  Monitor left{"left", {0, 0}, {1920, 1080}, {{0, 0}, {1920, 1040}}, 1.0};
  Monitor right{"right", {1920, 0}, {2560, 1440}, {{1920, 0}, {2560, 1400}}, 2.0};
  // The right monitor is listed first on purpose. The primary one is still expected to be left, so
  // taking the first of the list would fail.
  auto desk = start(std::make_shared<Recorded>(), {}, fake::FakeSettings{{right, left}});
  EXPECT_EQ(desk->app().monitors().value().size(), 2u);
  EXPECT_EQ(desk->app().primary_monitor().value()->name, "left");
  // x 2000 lies between 1920 and 4479, the columns of the right monitor.
  EXPECT_EQ(desk->app().monitor_from_point({2000, 10}).value()->name, "right");
  // A point outside the monitors is no error: the call succeeds and holds an empty optional.
  EXPECT_FALSE(desk->app().monitor_from_point({-5, 10}).value());
  desk->backend().inject_failure("monitors", "No monitors.");
  EXPECT_EQ(desk->app().monitors().error(), "No monitors.");
}

}  // namespace
}  // namespace zdz::desktop
