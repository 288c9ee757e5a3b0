// Window attributes, operations and events of real GTK windows, as the X server and the
// window manager see them.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "desktop_gtk/page_fixture.hpp"
#include "support/spawn.hpp"

namespace zdz::desktop::gtk::testing {
namespace {

using Pair = std::pair<int, int>;

// Opens real GTK windows through the page fixture and compares what the WebWindow reports, what
// the X server and window manager hold for its handle, and what the event callbacks recorded.
// Callbacks go into events_template_ before a window is opened, and the tests then read what they
// collected. The window manager answers in its own time, so most checks poll with pump_until,
// while pump_for gives something unwanted time to happen before a check that it did not. The drop
// tests at the end add a second program that drags a file over the window.
bool has_state(std::uint64_t xid, const std::string& state) {
  auto states = net_wm_state(xid);
  return std::find(states.begin(), states.end(), state) != states.end();
}

class Windows : public PageFixture {
 protected:
  // The base set-up comes first, as the page server and events_template_ used below belong to it.
  void SetUp() override {
    PageFixture::SetUp();
    // The page is one flat colour without a margin, so a pixel taken well inside the window must
    // be 0x1e90ff.
    serve_page("zdz://localhost/index.html",
               "<!doctype html><html><body style=\"margin:0;background:#1e90ff\"></body></html>");
    // These callbacks write to members shared by the windows of a test, so an entry does not say
    // which window it came from.
    events_template_.moved = [this](int x, int y) { moves.emplace_back(x, y); };
    events_template_.resized = [this](int w, int h) { sizes.emplace_back(w, h); };
    events_template_.close_requested = [this] { ++close_requests; };
    events_template_.gone = [this] { ++gone; };
  }

  // Opens a window and waits until the window manager has mapped it.
  WebWindow& open_mapped(WebWindowOptions options) {
    WebWindow& window = open("zdz://localhost/index.html", std::move(options));
    // A native_id of 0 means there is no X handle yet, so it is tested before mapped() is asked
    // about it. A timeout is recorded as a failure, but the window is still returned and the test
    // goes on.
    EXPECT_TRUE(pump_until([&] { return window.native_id() != 0 && mapped(window.native_id()); }));
    return window;
  }

  // Both lists keep the whole history of a test. Checks look at the last entry, because a change
  // may pass through other values before it settles.
  std::vector<Pair> moves;
  std::vector<Pair> sizes;
  int close_requests = 0;
  int gone = 0;
};

TEST_F(Windows, AreCreatedWithTheAttributesAsked) {
  WebWindowOptions plain;
  plain.title = "Zideruduzu";
  plain.x = 100;
  plain.y = 80;
  plain.width = 640;
  plain.height = 400;
  plain.min_width = 320;
  plain.min_height = 200;
  WebWindow& window = open_mapped(plain);
  // Placement is up to the window manager and may come after mapping, so the position is polled.
  EXPECT_TRUE(pump_until([&] { return window.outer_position() == Pair(100, 80); }));
  EXPECT_EQ(window.inner_size(), Pair(640, 400));
  EXPECT_EQ(window.title(), "Zideruduzu");
  EXPECT_EQ(size_hints(window.native_id()).min, Pair(320, 200));
  EXPECT_FALSE(motif_undecorated(window.native_id()));
  EXPECT_TRUE(window.is_resizable());
  EXPECT_TRUE(pump_until([&] { return window.is_focused(); }));
  EXPECT_FALSE(has_state(window.native_id(), "_NET_WM_STATE_ABOVE"));

  WebWindowOptions fixed;
  fixed.width = 500;
  fixed.height = 300;
  fixed.resizable = false;
  fixed.decorations = false;
  fixed.always_on_top = true;
  fixed.skip_taskbar = true;
  fixed.focus = false;
  WebWindow& other = open_mapped(fixed);
  SizeHints hints = size_hints(other.native_id());
  // A window that cannot be resized has its own size as both minimum and maximum hint, here 500 by
  // 300 twice.
  EXPECT_EQ(hints.min, Pair(500, 300));
  EXPECT_EQ(hints.max, Pair(500, 300));
  EXPECT_EQ(other.inner_size(), Pair(500, 300));
  EXPECT_TRUE(motif_undecorated(other.native_id()));
  EXPECT_TRUE(has_state(other.native_id(), "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has_state(other.native_id(), "_NET_WM_STATE_SKIP_TASKBAR"));
  // The single skip_taskbar option is expected to set the pager state as well as the taskbar
  // state.
  EXPECT_TRUE(has_state(other.native_id(), "_NET_WM_STATE_SKIP_PAGER"));
  EXPECT_TRUE(other.is_always_on_top());
  // Focus could still move a little after mapping, so the test lets 200 ms pass before checking
  // that it stayed with the first window.
  pump_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(other.is_focused());  // shown without taking the focus
  EXPECT_TRUE(window.is_focused());
}

TEST_F(Windows, StartHiddenMaximisedOrFullScreenWhenAsked) {
  WebWindowOptions hidden;
  hidden.visible = false;
  // Uses open() and not open_mapped(), which would wait for a mapping that must not happen here.
  WebWindow& invisible = open("zdz://localhost/index.html", hidden);
  pump_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(invisible.is_visible());
  ASSERT_NE(invisible.native_id(), 0u);  // it has its handle, but is not on the screen
  EXPECT_FALSE(mapped(invisible.native_id()));
  invisible.show();
  EXPECT_TRUE(pump_until([&] { return invisible.native_id() != 0 && mapped(invisible.native_id()); }));

  WebWindowOptions maximised;
  maximised.maximized = true;
  WebWindow& big = open_mapped(maximised);
  // The flag and the size can change at different moments, so both must hold at once. Maximised
  // content is 30 pixels shorter than the full-screen content below, 770 against 800; both figures
  // depend on the screen and window manager the tests run under.
  EXPECT_TRUE(pump_until([&] { return big.flags().maximized && big.inner_size() == Pair(1280, 770); }));

  WebWindowOptions full;
  full.fullscreen = true;
  WebWindow& whole = open_mapped(full);
  EXPECT_TRUE(pump_until([&] { return whole.flags().fullscreen && whole.inner_size() == Pair(1280, 800); }));
}

TEST_F(Windows, OperationsReachTheWindowAndComeBackAsEvents) {
  WebWindowOptions options;
  options.x = 50;
  options.y = 40;
  options.width = 400;
  options.height = 300;
  WebWindow& window = open_mapped(options);
  // The first placement must be over before the window is moved, or a late one could be mistaken
  // for the result of set_position.
  ASSERT_TRUE(pump_until([&] { return window.outer_position() == Pair(50, 40); }));

  window.set_position(200, 150);
  // Calling back() on an empty vector is undefined, so emptiness is tested first.
  EXPECT_TRUE(pump_until([&] { return !moves.empty() && moves.back() == Pair(200, 150); }));
  window.set_size(500, 320);
  EXPECT_TRUE(pump_until([&] { return !sizes.empty() && sizes.back() == Pair(500, 320); }));

  window.maximize();
  EXPECT_TRUE(pump_until(
      [&] { return window.flags().maximized && !sizes.empty() && sizes.back() == Pair(1280, 770); }));
  window.unmaximize();
  // The last size was already 500 by 320 before maximising, but the step above waited for 1280 by
  // 770, so a match here has to be a new event.
  EXPECT_TRUE(pump_until(
      [&] { return !window.flags().maximized && !sizes.empty() && sizes.back() == Pair(500, 320); }));
  // Leaving the maximised state must also bring back the position set earlier, not only the size.
  EXPECT_TRUE(pump_until([&] { return window.outer_position() == Pair(200, 150); }));

  window.set_fullscreen(true);
  EXPECT_TRUE(
      pump_until([&] { return window.flags().fullscreen && window.inner_size() == Pair(1280, 800); }));
  window.set_fullscreen(false);
  EXPECT_TRUE(
      pump_until([&] { return !window.flags().fullscreen && window.inner_size() == Pair(500, 320); }));

  window.minimize();
  EXPECT_TRUE(pump_until([&] { return window.flags().minimized && !mapped(window.native_id()); }));
  window.unminimize();
  EXPECT_TRUE(pump_until([&] { return !window.flags().minimized && mapped(window.native_id()); }));

  window.hide();
  EXPECT_TRUE(pump_until([&] { return !window.is_visible() && !mapped(window.native_id()); }));
  window.show();
  EXPECT_TRUE(pump_until([&] { return window.is_visible() && mapped(window.native_id()); }));

  window.set_always_on_top(true);
  EXPECT_TRUE(pump_until([&] { return has_state(window.native_id(), "_NET_WM_STATE_ABOVE"); }));
  window.set_always_on_top(false);
  EXPECT_TRUE(pump_until([&] { return !has_state(window.native_id(), "_NET_WM_STATE_ABOVE"); }));
  window.set_skip_taskbar(true);
  EXPECT_TRUE(pump_until([&] { return has_state(window.native_id(), "_NET_WM_STATE_SKIP_TASKBAR"); }));

  window.set_decorations(false);
  EXPECT_TRUE(pump_until([&] { return motif_undecorated(window.native_id()); }));
  EXPECT_FALSE(window.is_decorated());

  window.set_resizable(false);
  // Fixing the size pins the maximum hint to the current 500 by 320, not to the 400 by 300 the
  // window was opened with.
  EXPECT_TRUE(pump_until([&] { return size_hints(window.native_id()).max == Pair(500, 320); }));
  EXPECT_EQ(window.inner_size(), Pair(500, 320));  // not shrunk to the page's own size
  // Resizing is allowed again before the minimum is set, since the hints of a fixed window are
  // tied to its size.
  window.set_resizable(true);
  window.set_min_size(450, 280);
  EXPECT_TRUE(pump_until([&] { return size_hints(window.native_id()).min == Pair(450, 280); }));
  window.set_size(100, 100);  // below the minimum: held at it
  EXPECT_TRUE(pump_until([&] { return window.inner_size() == Pair(450, 280); }));
}

TEST_F(Windows, FocusMovesBetweenWindowsAndIsReported) {
  std::vector<std::pair<std::string, bool>> focus;
  events_template_.focus_changed = nullptr;
  WebWindowOptions a;
  a.label = "a";
  WebWindow* first = nullptr;
  // The callback is swapped before each open, and the counts at the end rely on each window
  // keeping the one that was in place when it opened.
  events_template_.focus_changed = [&](bool focused) { focus.emplace_back("a", focused); };
  first = &open_mapped(a);
  WebWindowOptions b;
  b.label = "b";
  events_template_.focus_changed = [&](bool focused) { focus.emplace_back("b", focused); };
  WebWindow& second = open_mapped(b);
  ASSERT_TRUE(pump_until([&] { return second.is_focused(); }));
  // Opening the windows already produced focus events. They are dropped so that the counts below
  // cover only the switch from b to a; a late "a lost" or "b gained" would not match either count.
  focus.clear();

  first->focus();
  EXPECT_TRUE(pump_until([&] { return first->is_focused() && !second.is_focused(); }));
  EXPECT_TRUE(pump_until([&] {
    return std::count(focus.begin(), focus.end(), std::make_pair(std::string("a"), true)) == 1 &&
           std::count(focus.begin(), focus.end(), std::make_pair(std::string("b"), false)) == 1;
  }));
}

TEST_F(Windows, ACloseRequestLeavesTheWindowToWhoeverHandlesIt) {
  WebWindow& window = open_mapped({});
  send_close_request(window.native_id());
  EXPECT_TRUE(pump_until([&] { return close_requests == 1; }));
  // Gives a wrong default close time to take effect before the window is checked.
  pump_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(window.alive());
  EXPECT_TRUE(mapped(window.native_id()));

  // Destroyed by its owner: no event. Destroyed by someone else: reported as gone.
  std::uint64_t xid = window.native_id();
  // This destroys the window and leaves the reference dangling, which is why the handle was copied
  // to xid beforehand.
  windows_.clear();
  EXPECT_TRUE(pump_until([&] { return !mapped(xid); }));
  EXPECT_EQ(gone, 0);

  WebWindow& other = open_mapped({});
  // GTK emits the destroy signal during this call, so the count is checked at once without
  // pumping.
  gtk_widget_destroy(GTK_WIDGET(other.gtk_window()));
  EXPECT_EQ(gone, 1);
  EXPECT_FALSE(other.alive());
  other.show();  // operations on a gone window do nothing
  EXPECT_EQ(other.inner_size(), Pair(0, 0));
}

TEST_F(Windows, TheScreenShowsThePage) {
  WebWindowOptions options;
  options.x = 100;
  options.y = 100;
  options.width = 400;
  options.height = 300;
  WebWindow& window = open_mapped(options);
  ASSERT_TRUE(pump_until([&] { return webkit_web_view_get_estimated_load_progress(window.view()) == 1.0; }));
  std::filesystem::path png = artifact_path("desktop_gtk_window.png");
  // Declared outside the lambda so that a timeout can print the last colour seen.
  std::uint32_t colour = 0;
  // The first frames may still be on their way to the screen.
  ASSERT_TRUE(pump_until(
      [&] {
        pump_for(std::chrono::milliseconds(100));
        auto shot = screenshot(png);
        EXPECT_TRUE(shot.has_value()) << (shot ? "" : shot.error());
        // The window is placed at (100, 100) and is 400 by 300, so screen point (300, 250) lies
        // well inside it, near the middle.
        auto pixel = pixel_at(png, 300, 250);
        // An unreadable pixel counts as 0, which never equals the page colour, so the next round
        // takes a new screenshot.
        colour = pixel ? *pixel : 0;
        return colour == 0x1e90ff;
      },
      std::chrono::seconds(30)))
      << std::hex << colour;
  EXPECT_GT(std::filesystem::file_size(png), 0u);
}

}  // namespace
}  // namespace zdz::desktop::gtk::testing

namespace zdz::desktop::gtk::testing {
namespace {

// Drops `file` at the screen point with another program's drag; answers its exit code.
int drag_from_another_program(const std::filesystem::path& file, int x, int y) {
  const pid_t pid =
      test_support::spawn({ZDZ_DRAG_SOURCE, file.string(), std::to_string(x), std::to_string(y)});
  if (pid < 0) return -1;
  int status = 0;
  // Waiting without blocking keeps this process's event loop running. A blocking wait would stop
  // the window from answering the drag, and the other program could not finish it.
  pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FileDrops : public PageFixture {};

TEST_F(FileDrops, FromOtherProgramsAreReportedAndNotGivenToThePageUnlessAsked) {
  std::filesystem::path file = make_temp_folder("drop") / "song.mp3";
  std::ofstream(file) << "not really music";
  // A page has to cancel dragover to be accepted as a drop target, otherwise its drop event does
  // not fire. The fixed div fills the view so there is an element under the pointer.
  serve_page("zdz://localhost/index.html", html_page(R"js(
    document.addEventListener('dragover', function (e) { e.preventDefault(); });
    document.addEventListener('drop', function (e) {
      e.preventDefault();
      report('dropped on the page');
    });
    report('ready');
  )js",
                                                     "<div style=\"position:fixed;inset:0\"></div>"));
  std::vector<std::pair<std::vector<std::filesystem::path>, Pair>> drops;
  events_template_.file_drop = [&](std::vector<std::filesystem::path> paths, int x, int y) {
    drops.emplace_back(std::move(paths), Pair(x, y));
  };
  WebWindowOptions options;
  options.x = 300;
  options.y = 200;
  options.width = 400;
  options.height = 300;
  WebWindow& window = open("zdz://localhost/index.html", options);
  ASSERT_EQ(report(1), "ready");
  // The drag aims at screen coordinates, so the window must be in its place first.
  ASSERT_TRUE(pump_until([&] { return window.outer_position() == Pair(300, 200); }));

  EXPECT_EQ(drag_from_another_program(file, 500, 350), 0);
  ASSERT_TRUE(pump_until([&] { return !drops.empty(); }));
  EXPECT_EQ(drops[0].first, std::vector<std::filesystem::path>{file});
  // Screen point (500, 350) less the window position (300, 200) gives (200, 150) in the page, with
  // 2 pixels allowed either way.
  EXPECT_NEAR(drops[0].second.first, 200, 2);  // where it landed in the page
  EXPECT_NEAR(drops[0].second.second, 150, 2);
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(window.url(), "zdz://localhost/index.html");  // the page was not replaced by the file

  // A window that leaves drops to its page.
  windows_.clear();
  drops.clear();
  options.report_file_drops = false;
  open("zdz://localhost/index.html", options);
  // Reports are numbered across both windows. Had the first drop reached its page, that message
  // would be number 2 here instead of the new page's "ready".
  ASSERT_EQ(report(2), "ready");
  EXPECT_EQ(drag_from_another_program(file, 500, 350), 0);
  EXPECT_EQ(report(3), "dropped on the page");
  EXPECT_TRUE(drops.empty());
}

}  // namespace
}  // namespace zdz::desktop::gtk::testing
