// Viewer windows on real windows over two monitors: an Xorg server with the dummy
// video driver and two outputs side by side (1920 x 1080 at 0, 0 and 1280 x 1024 at
// 1920, 0), the stand-in window manager, and the program's window management on the
// GTK backend in this process. The display list names both outputs; a viewer opened at
// the second monitor's corner is there; a move by someone else than the program is
// saved and a new window returns there.

// GoogleTest first: the X11 headers define macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/gtk/gtk_display.hpp"
#include "desktop/origin.hpp"
#include "desktop_gtk/in_process_app.hpp"
#include "support/display_server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/window_manager.hpp"
#include "windows/karaoke.hpp"
#include "windows/windows.hpp"
#include "windows/workshop.hpp"

namespace zdz::windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::eventually;

fs::path scratch;
test_support::DisplayServer xorg;
pid_t wm_pid = -1;
test_support::StartedWindowManager real_wm;
std::optional<std::string> missing_wm;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "two-monitor harness: %s\n", why.c_str());
  std::exit(2);
}

// The dummy driver offers only the modes its monitor section names.
const char* kXorgConfig = R"(Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "1920x1080" 173.00 1920 2048 2248 2576 1080 1083 1088 1120 -hsync +vsync
  Modeline "1280x1024" 109.00 1280 1368 1496 1712 1024 1027 1034 1063 -hsync +vsync
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080"
    Virtual 4096 2160
  EndSubSection
EndSection
)";

void start_xorg() {
  std::ofstream(scratch / "xorg.conf") << kXorgConfig;
  xorg = test_support::start_display_server({ZDZ_XORG, "-config", (scratch / "xorg.conf").string(),
                                             "-configdir", scratch.string(), "-noreset", "-nolisten", "tcp",
                                             "-logfile", (scratch / "xorg.log").string()});
  if (!xorg.error.empty())
    die("Xorg with the dummy driver did not start; see " + (scratch / "xorg.log").string());
  setenv("DISPLAY", xorg.display.c_str(), 1);
}

void xrandr(std::vector<std::string> args) {
  args.insert(args.begin(), ZDZ_XRANDR);
  if (test_support::run_program(args) != 0) die("xrandr failed");
}

// Waits (at most 10 s) until the server lists both outputs as monitors, so GDK finds
// them when it starts.
void wait_for_two_monitors() {
  const std::string command = std::string(ZDZ_XRANDR) + " --listmonitors";
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      ::pclose(pipe);
    }
    if (out.rfind("Monitors: 2", 0) == 0) return;
    ::usleep(50000);
  }
  die("the server does not list two monitors");
}

// Claiming the screen is not yet managing it: a window manager sets its check window
// before it has read its settings and entered its event loop. A window of the
// harness's own, mapped and managed (the window manager gives it WM_STATE), shows the
// window manager at work before the tests start, so a slow one is told as such rather
// than as a Producer that never shows.
void wait_until_managing(const std::string& name) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) die("no connection to the display");
  XSetWindowAttributes values{};
  const ::Window probe = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 8, 8, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, 0, &values);
  XStoreName(d, probe, "window manager probe");
  XMapWindow(d, probe);
  XFlush(d);
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const auto started = std::chrono::steady_clock::now();
  const bool managed = test_support::wait_until(
      [&] {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const bool set = XGetWindowProperty(d, probe, wm_state, 0, 2, False, wm_state, &type, &format, &items,
                                            &after, &data) == Success &&
                         type == wm_state && items > 0;
        if (data != nullptr) XFree(data);
        return set;
      },
      20s, 20ms);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  XDestroyWindow(d, probe);
  XCloseDisplay(d);
  if (!managed) die(name + " claimed the screen but managed no window within 20 seconds");
  // For whoever reads a run on a loaded machine.
  if (took > 1s)
    std::fprintf(stderr, "%s managed its first window after %lld ms\n", name.c_str(),
                 static_cast<long long>(took.count()));
}

void start_wm() {
  if (auto name = test_support::real_window_manager()) {
    real_wm = test_support::start_window_manager(*name);
    if (!real_wm.error.empty()) die(real_wm.error);
    wait_until_managing(*name);
    return;
  }
  test_support::SpawnOptions options;
  options.ends_with_caller = true;
  wm_pid = test_support::spawn_until_ready({ZDZ_STAND_IN_WM}, options);
  if (wm_pid < 0) die("the stand-in window manager did not start");
}

class TwoMonitors : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto name = test_support::real_window_manager()) {
      missing_wm = test_support::window_manager_missing(*name);
      if (missing_wm) return;  // each test skips with the sentence
    }
    scratch = test_support::make_unique_folder(fs::temp_directory_path(), "zdz-two-monitors");
    for (const char* sub : {"home", "data", "config", "cache", "state", "runtime"})
      fs::create_directories(scratch / sub);
    fs::permissions(scratch / "runtime", fs::perms::owner_all);
    setenv("HOME", (scratch / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (scratch / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (scratch / "runtime").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    start_xorg();
    xrandr({"--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--primary"});
    xrandr({"--addmode", "DUMMY1", "1280x1024"});
    xrandr({"--output", "DUMMY1", "--mode", "1280x1024", "--pos", "1920x0"});
    wait_for_two_monitors();
    start_wm();
    auto ready = desktop::gtk::init_gtk();
    if (!ready) die(ready.error());
  }
  void TearDown() override {
    test_support::stop_window_manager(real_wm);
    if (wm_pid > 0) {
      kill(wm_pid, SIGTERM);
      waitpid(wm_pid, nullptr, 0);
    }
    test_support::stop_display_server(xorg);
    std::error_code ec;
    if (!scratch.empty()) fs::remove_all(scratch, ec);
  }
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void scenario(desktop::App& app) {
  // GDK learns of the second output from the server's change notices.
  desktop::InvokeReply displays;
  eventually([&] {
    displays = desktop::testing::call_command(app, native_list_displays, Json::object(), true);
    return displays.ok && displays.value.size() == 2;
  });
  ASSERT_TRUE(displays.ok) << displays.value.dump();
  ASSERT_EQ(displays.value.size(), 2u) << displays.value.dump();
  EXPECT_EQ(displays.value[0]["id"], "DUMMY0@0,0:1920x1080");
  EXPECT_EQ(displays.value[0]["isPrimary"], true);
  EXPECT_EQ(displays.value[1]["id"], "DUMMY1@1920,0:1280x1024");
  EXPECT_EQ(displays.value[1]["isPrimary"], false);

  Json request = Json{{"label", "viewer-2"}, {"route", "/cast"}, {"left", 1920}, {"top", 0},
                      {"width", 640},        {"height", 480}};
  desktop::InvokeReply opened =
      desktop::testing::call_command(app, native_open_viewer, Json{{"request", request}}, false);
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  desktop::Window viewer(app, "viewer-2");
  EXPECT_TRUE(eventually([&] {
    auto at = viewer.outer_position();
    return at && *at == desktop::PhysicalPosition{1920, 0};
  }));
  auto on = viewer.current_monitor();
  ASSERT_TRUE(on && *on);
  EXPECT_EQ((*on)->name, "DUMMY1");

  // Someone else moves the window, as the user's drag through the window manager does.
  auto xid = viewer.native_handle();
  ASSERT_TRUE(xid);
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XMoveWindow(other, static_cast<::Window>(xid->value), 2100, 150);
  XFlush(other);
  fs::path placement = scratch / "state" / "com.zideruduzu.test" / "viewer-windows" / "viewer-2.json";
  EXPECT_TRUE(eventually([&] { return slurp(placement) == R"({"x":2100,"y":150,"w":640,"h":480})"; }))
      << slurp(placement);
  XCloseDisplay(other);

  EXPECT_TRUE(viewer.destroy());
  EXPECT_TRUE(eventually([&] { return !app.get_window("viewer-2"); }));
  Json again = Json{{"label", "viewer-2"}, {"route", "/cast"}, {"preservePlacement", true}};
  desktop::InvokeReply reopened =
      desktop::testing::call_command(app, native_open_viewer, Json{{"request", again}}, false);
  ASSERT_TRUE(reopened.ok) << reopened.value.dump();
  EXPECT_TRUE(eventually([&] {
    auto at = desktop::Window(app, "viewer-2").outer_position();
    return at && *at == desktop::PhysicalPosition{2100, 150};
  }));
  auto size = desktop::Window(app, "viewer-2").inner_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (desktop::PhysicalSize{640, 480}));
}

TEST(TwoMonitorViewers, ListedPlacedMovedAndRestored) {
  if (missing_wm) GTEST_SKIP() << *missing_wm;
  auto backend = desktop::gtk::make_gtk_backend({scratch / "webview"});
  ASSERT_TRUE(backend) << backend.error();
  desktop::AppBuilder builder;
  builder.info(desktop::AppInfo{"com.zideruduzu.test", std::string("Zideruduzu"), "0.0.1", {}});
  builder.register_scheme(std::string(desktop::kAppScheme), [](const desktop::SchemeRequest&) {
    return desktop::SchemeResponse{200, {{"Content-Type", "text/html"}}, "<html><body>viewer</body></html>"};
  });
  builder.on_window_event(on_window_event);
  auto built = builder.build(std::move(*backend));
  ASSERT_TRUE(built) << built.error();
  desktop::App& app = *built->app;

  // The viewer is the only window: its destruction must not end the run.
  desktop::RunOutcome outcome = desktop::testing::run_driven(app, [&app] { scenario(app); });
  EXPECT_EQ(outcome.code, 0);
  built->app.reset();
}

// What the server holds, read on a connection of the test's own: the window layer's
// answers are not the evidence.
class Server {
 public:
  Server() : d_(XOpenDisplay(nullptr)) {}
  ~Server() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool has_state(::Window w, const char* name) {
    const Atom wanted = XInternAtom(d_, name, False);
    for (unsigned long a : property(w, "_NET_WM_STATE", XA_ATOM, 64)) {
      if (a == wanted) return true;
    }
    return false;
  }
  ::Window active() {
    auto v = property(DefaultRootWindow(d_), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
    return v.empty() ? 0 : static_cast<::Window>(v[0]);
  }
  bool viewable(::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }

  // As a pager asks the window manager (source 2), which obeys it.
  void toggle_fullscreen(::Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // toggle
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(d_, "_NET_WM_STATE_FULLSCREEN", False));
    e.xclient.data.l[3] = 2;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d_);
  }
  // Alt+F11 from the keyboard, fluxbox's binding for fullscreen.
  void press_alt_f11() {
    const KeyCode alt = XKeysymToKeycode(d_, XK_Alt_L);
    const KeyCode f11 = XKeysymToKeycode(d_, XK_F11);
    XTestFakeKeyEvent(d_, alt, True, CurrentTime);
    XTestFakeKeyEvent(d_, f11, True, CurrentTime);
    XTestFakeKeyEvent(d_, f11, False, CurrentTime);
    XTestFakeKeyEvent(d_, alt, False, CurrentTime);
    XFlush(d_);
  }

 private:
  std::vector<unsigned long> property(::Window w, const char* name, Atom type, long count) {
    std::vector<unsigned long> out;
    Atom actual;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, count, False, type, &actual, &format,
                           &items, &after, &data) == Success &&
        data) {
      if (format == 32)
        out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + items);
      XFree(data);
    }
    return out;
  }
  Display* d_;
};

// Every window the window manager names active while it lives, each read as the
// server tells of the change, on a connection of its own: a focus that is taken back
// at once shows here, though a later look at the screen misses it.
class ActiveWindows {
 public:
  ActiveWindows() : d_(XOpenDisplay(nullptr)) {
    if (d_ == nullptr) return;
    active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    XSelectInput(d_, DefaultRootWindow(d_), PropertyChangeMask);
    XSync(d_, False);
    thread_ = std::thread([this] { watch(); });
  }
  ~ActiveWindows() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  ActiveWindows(const ActiveWindows&) = delete;
  ActiveWindows& operator=(const ActiveWindows&) = delete;

  std::vector<::Window> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void watch() {
    pollfd connection{ConnectionNumber(d_), POLLIN, 0};
    while (!stop_) {
      if (XPending(d_) == 0) {
        ::poll(&connection, 1, 20);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type != PropertyNotify || e.xproperty.atom != active_) continue;
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, DefaultRootWindow(d_), active_, 0, 1, False, XA_WINDOW, &type, &format,
                             &items, &after, &data) == Success &&
          data) {
        if (format == 32 && items == 1) {
          std::lock_guard lock(mutex_);
          seen_.push_back(static_cast<::Window>(*reinterpret_cast<unsigned long*>(data)));
        }
        XFree(data);
      }
    }
  }

  Display* d_;
  Atom active_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<::Window> seen_;
};

// `shown` comes true and then stays true for a while: a window manager that catches up
// late with a request, or resets a state after a show, does so within that while.
bool holds(const std::function<bool()>& shown) {
  if (!eventually(shown)) return false;
  const auto end = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < end) {
    if (!shown()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

::Window xid_of(desktop::App& app, const std::string& label) {
  ::Window xid = 0;
  eventually([&] {
    auto handle = desktop::Window(app, label).native_handle();
    xid = handle ? static_cast<::Window>(handle->value) : 0;
    return xid != 0;
  });
  return xid;
}

// The program with its Producer on the primary monitor, driven from its own pages'
// commands while the user's window manager runs.
void with_producer(const std::function<void(desktop::App&, ::Window producer)>& scenario) {
  auto backend = desktop::gtk::make_gtk_backend({test_support::make_unique_folder(scratch, "webview")});
  ASSERT_TRUE(backend) << backend.error();
  desktop::AppBuilder builder;
  builder.info(desktop::AppInfo{"com.zideruduzu.test", std::string("Zideruduzu"), "0.0.1", {}});
  builder.register_scheme(std::string(desktop::kAppScheme), [](const desktop::SchemeRequest&) {
    return desktop::SchemeResponse{200, {{"Content-Type", "text/html"}}, "<html><body>page</body></html>"};
  });
  // A remote address the karaoke filter refuses at once: nothing leaves the machine.
  builder.manage(std::make_shared<KaraokeState>(KaraokeService{"https://127.0.0.1", {"localhost"}}));
  manage_workshop(builder);
  builder.on_window_event(on_window_event);
  auto built = builder.build(std::move(*backend));
  ASSERT_TRUE(built) << built.error();
  desktop::App& app = *built->app;
  desktop::RunOutcome outcome = desktop::testing::run_driven(app, [&app, &scenario] {
    desktop::WindowBuilder producer(app, "main", desktop::WebviewUrl::app("index.html"));
    producer.inner_size(900, 600).position(40, 40).title("Producer");
    auto made = producer.build();
    ASSERT_TRUE(made) << (made ? "" : made.error());
    Server server;
    const ::Window main = xid_of(app, "main");
    ASSERT_TRUE(eventually([&] { return server.viewable(main); }));
    ASSERT_TRUE(desktop::Window(app, "main").set_focus());
    ASSERT_TRUE(eventually([&] { return server.active() == main; })) << "the Producer never had the focus";
    scenario(app, main);
  });
  EXPECT_EQ(outcome.code, 0);
  built->app.reset();
}

desktop::InvokeReply call(desktop::App& app, desktop::Reply (*command)(desktop::CommandCall&), Json args,
                          bool sync, const std::string& label = "main") {
  return desktop::testing::call_command(app, command, std::move(args), sync, label);
}

// A karaoke session opens, hiding the viewer, and closes, bringing it back.
void karaoke_session(desktop::App& app, Server& server, ::Window viewer) {
  Json bounds = Json{{"x", 10}, {"y", 10}, {"width", 300}, {"height", 200}};
  ASSERT_TRUE(
      call(app, native_karaoke, Json{{"action", "open"}, {"code", "123456"}, {"bounds", bounds}}, false).ok);
  EXPECT_TRUE(eventually([&] { return !server.viewable(viewer); }));
  ASSERT_TRUE(call(app, native_karaoke, Json{{"action", "close"}}, false).ok);
}

// A viewer's layer is the one its request asked for, through the Escape key's hide and
// the show that brings it back, and through a karaoke session that hides and shows it.
TEST(ViewersOnWindowManagers, TheLayerAskedForHoldsThroughHideShowAndKaraoke) {
  if (missing_wm) GTEST_SKIP() << *missing_wm;
  with_producer([](desktop::App& app, ::Window) {
    Server server;
    for (const bool on_top : {false, true}) {
      const std::string label = on_top ? "viewer-top" : "viewer-plain";
      Json request = Json{{"label", label}, {"route", "/cast"}, {"left", 200},          {"top", 150},
                          {"width", 640},   {"height", 360},    {"alwaysOnTop", on_top}};
      auto opened = call(app, native_open_viewer, Json{{"request", request}}, false);
      ASSERT_TRUE(opened.ok) << opened.value.dump();
      const ::Window viewer = xid_of(app, label);
      const auto as_asked = [&] {
        return server.viewable(viewer) && server.has_state(viewer, "_NET_WM_STATE_ABOVE") == on_top;
      };
      EXPECT_TRUE(holds(as_asked)) << label << " when opened";

      // Escape in the viewer: it shares the Producer's monitor, so it goes away.
      auto back = call(app, native_return_to_producer, Json::object(), true, label);
      ASSERT_TRUE(back.ok) << back.value.dump();
      EXPECT_TRUE(eventually([&] { return !server.viewable(viewer); })) << label;
      auto shown = call(app, native_focus_viewer, Json{{"label", label}}, true);
      ASSERT_TRUE(shown.ok) << shown.value.dump();
      EXPECT_TRUE(holds(as_asked)) << label << " after the hide and show";

      Json bounds = Json{{"x", 10}, {"y", 10}, {"width", 300}, {"height", 200}};
      auto karaoke =
          call(app, native_karaoke, Json{{"action", "open"}, {"code", "123456"}, {"bounds", bounds}}, false);
      ASSERT_TRUE(karaoke.ok) << karaoke.value.dump();
      EXPECT_TRUE(eventually([&] { return !server.viewable(viewer); })) << label;
      auto closed = call(app, native_karaoke, Json{{"action", "close"}}, false);
      ASSERT_TRUE(closed.ok) << closed.value.dump();
      EXPECT_TRUE(holds(as_asked)) << label << " after karaoke";
      ASSERT_TRUE(call(app, native_close_viewer, Json{{"label", label}}, true).ok);
      EXPECT_TRUE(eventually([&] { return !app.get_window(label); }));
    }
  });
}

// The main viewer, opened on top and then again not on top (the same window), stays
// not on top through the sequence a show runs, twice: Escape, the Producer showing it
// again, a karaoke session opening and closing (which gives the main viewer the focus).
TEST(ViewersOnWindowManagers, TheMainViewerOpenedAgainNotOnTopStaysDownThroughTheShowSequence) {
  if (missing_wm) GTEST_SKIP() << *missing_wm;
  with_producer([&](desktop::App& app, ::Window main) {
    Server server;
    const std::string label(kMainViewerLabel);
    Json request = Json{{"label", label}, {"route", "/cast"}, {"left", 200},        {"top", 150},
                        {"width", 640},   {"height", 360},    {"alwaysOnTop", true}};
    ASSERT_TRUE(call(app, native_open_viewer, Json{{"request", request}}, false).ok);
    const ::Window viewer = xid_of(app, label);
    EXPECT_TRUE(
        holds([&] { return server.viewable(viewer) && server.has_state(viewer, "_NET_WM_STATE_ABOVE"); }));
    request["alwaysOnTop"] = false;
    ASSERT_TRUE(call(app, native_open_viewer, Json{{"request", request}}, false).ok);
    const auto down = [&] {
      return server.viewable(viewer) && !server.has_state(viewer, "_NET_WM_STATE_ABOVE");
    };
    EXPECT_TRUE(holds(down)) << "opened again";
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(call(app, native_return_to_producer, Json::object(), true, label).ok);
      EXPECT_TRUE(eventually([&] { return !server.viewable(viewer) && server.active() == main; }));
      ASSERT_TRUE(call(app, native_focus_viewer, Json{{"label", label}}, true).ok);
      EXPECT_TRUE(holds(down)) << "after Escape and the show";
      karaoke_session(app, server, viewer);
      EXPECT_TRUE(holds(down)) << "after karaoke";
    }
  });
}

// A fullscreen viewer on the audience monitor, opened on top and not on top, stays
// fullscreen in the layer asked for through what a show does to it: Escape (it stays
// shown, on its own monitor), the Producer showing it again, a karaoke session that
// hides it and brings it back.
TEST(ViewersOnWindowManagers, AFullscreenViewerOnTheSecondMonitorKeepsItsLayerThroughTheShowSequence) {
  if (missing_wm) GTEST_SKIP() << *missing_wm;
  if (!test_support::real_window_manager()) {
    GTEST_SKIP() << "The stand-in window manager makes a fullscreen window cover the whole screen, not "
                    "its monitor, so there the viewer shares the Producer's monitor.";
  }
  // xfwm4 keeps a fullscreen window in a layer of its own and shows no layer on it
  // (a window given the focus covers it either way): there an on-top fullscreen viewer
  // shows none, and its layer shows once it leaves fullscreen.
  const bool xfwm4 = test_support::real_window_manager() == std::optional<std::string>("xfwm4");
  with_producer([&](desktop::App& app, ::Window main) {
    Server server;
    for (const bool on_top : {false, true}) {
      const std::string label = on_top ? "viewer-full-top" : "viewer-full-plain";
      SCOPED_TRACE(label);
      Json request =
          Json{{"label", label}, {"route", "/cast"}, {"left", 2020},          {"top", 100},
               {"width", 640},   {"height", 360},    {"alwaysOnTop", on_top}, {"fullscreen", true}};
      ASSERT_TRUE(call(app, native_open_viewer, Json{{"request", request}}, false).ok);
      const ::Window viewer = xid_of(app, label);
      const auto as_asked = [&] {
        // The window layer has had its moment for what the window manager did on the
        // last show or focus: a question waits for it.
        (void)desktop::Window(app, label).is_visible();
        return server.viewable(viewer) && server.has_state(viewer, "_NET_WM_STATE_FULLSCREEN") &&
               server.has_state(viewer, "_NET_WM_STATE_ABOVE") == (on_top && !xfwm4);
      };
      const auto seen = [&] {
        return std::string("viewable ") + (server.viewable(viewer) ? "yes" : "no") + ", fullscreen " +
               (server.has_state(viewer, "_NET_WM_STATE_FULLSCREEN") ? "yes" : "no") + ", above " +
               (server.has_state(viewer, "_NET_WM_STATE_ABOVE") ? "yes" : "no");
      };
      EXPECT_TRUE(holds(as_asked)) << "when opened: " << seen();
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(call(app, native_return_to_producer, Json::object(), true, label).ok);
        EXPECT_TRUE(eventually([&] { return server.active() == main; }));
        EXPECT_TRUE(holds(as_asked)) << "after Escape: " << seen();
        ASSERT_TRUE(call(app, native_focus_viewer, Json{{"label", label}}, true).ok);
        EXPECT_TRUE(holds(as_asked)) << "after the show: " << seen();
        karaoke_session(app, server, viewer);
        EXPECT_TRUE(holds(as_asked)) << "after karaoke: " << seen();
      }
      // Out of fullscreen by another program (a pager), the layer asked for shows.
      server.toggle_fullscreen(viewer);
      EXPECT_TRUE(holds([&] {
        return server.viewable(viewer) && !server.has_state(viewer, "_NET_WM_STATE_FULLSCREEN") &&
               server.has_state(viewer, "_NET_WM_STATE_ABOVE") == on_top;
      })) << "out of fullscreen: "
          << seen();
      ASSERT_TRUE(call(app, native_close_viewer, Json{{"label", label}}, true).ok);
      EXPECT_TRUE(eventually([&] { return !app.get_window(label); }));
    }
  });
}

// A viewer opened on the Producer's monitor while the Producer keeps the focus ends
// neither on top nor fullscreen, and the Producer has the focus.
TEST(ViewersOnWindowManagers, KeepProducerFocusLeavesTheProducerFocusedAndTheViewerDown) {
  if (missing_wm) GTEST_SKIP() << *missing_wm;
  with_producer([](desktop::App& app, ::Window main) {
    Server server;
    Json request = Json{{"label", "viewer-kept"},
                        {"route", "/cast"},
                        {"left", 100},
                        {"top", 100},
                        {"width", 640},
                        {"height", 360},
                        {"fullscreen", true},
                        {"alwaysOnTop", true},
                        {"keepProducerFocus", true}};
    auto opened = call(app, native_open_viewer, Json{{"request", request}}, false);
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    const ::Window viewer = xid_of(app, "viewer-kept");
    EXPECT_TRUE(holds([&] {
      return server.viewable(viewer) && !server.has_state(viewer, "_NET_WM_STATE_FULLSCREEN") &&
             !server.has_state(viewer, "_NET_WM_STATE_ABOVE") && server.active() == main;
    })) << "fullscreen "
        << server.has_state(viewer, "_NET_WM_STATE_FULLSCREEN") << ", above "
        << server.has_state(viewer, "_NET_WM_STATE_ABOVE") << ", active " << server.active() << " (Producer "
        << main << ")";
  });
}

// Every text a file holds over a while, read as fast as the file system answers.
std::set<std::string> texts_over(const fs::path& file, std::chrono::milliseconds span) {
  std::set<std::string> seen;
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    seen.insert(slurp(file));
    std::this_thread::sleep_for(2ms);
  }
  return seen;
}

// Going fullscreen never reaches the viewer's placement file, at no moment on the way
// in or out (a window manager may take the frame away before the state says so): it
// keeps the normal place.
TEST(ViewersOnWindowManagers, FullscreenNeverReachesThePlacementFile) {
  if (missing_wm) GTEST_SKIP() << *missing_wm;
  with_producer([](desktop::App& app, ::Window) {
    Server server;
    Json request = Json{{"label", "viewer-full"}, {"route", "/cast"}, {"left", 2020}, {"top", 100},
                        {"width", 640},           {"height", 360}};
    ASSERT_TRUE(call(app, native_open_viewer, Json{{"request", request}}, false).ok);
    const ::Window viewer = xid_of(app, "viewer-full");
    const fs::path file = scratch / "state" / "com.zideruduzu.test" / "viewer-windows" / "viewer-full.json";
    std::string normal;
    ASSERT_TRUE(holds([&] {
      normal = slurp(file);
      return server.viewable(viewer) && !normal.empty() && slurp(file) == normal;
    })) << slurp(file);
    for (const bool fullscreen : {true, false}) {
      SCOPED_TRACE(fullscreen ? "into fullscreen" : "out of fullscreen");
      request["fullscreen"] = fullscreen;
      auto applied = call(app, native_apply_viewer, Json{{"request", request}}, true);
      ASSERT_TRUE(applied.ok) << applied.value.dump();
      // Empty for the instant of an in-place rewrite of the same place.
      for (const std::string& text : texts_over(file, 1500ms)) {
        EXPECT_TRUE(text.empty() || text == normal) << text << " instead of " << normal;
      }
      EXPECT_TRUE(holds([&] { return server.has_state(viewer, "_NET_WM_STATE_FULLSCREEN") == fullscreen; }));
      EXPECT_EQ(slurp(file), normal);
    }
  });
}

// A fullscreen the program did not ask for (another program asking the window manager,
// or fluxbox's own key binding) never reaches the placement file either, at no moment:
// the window manager may move the window over the whole monitor before its state says
// fullscreen, and one that comes while the program still waits for its own request is
// taken back by the program, which must not pair the fullscreen size with the normal
// state either.
TEST(ViewersOnWindowManagers, FullscreenStartedOutsideTheProgramNeverReachesThePlacementFile) {
  if (missing_wm) GTEST_SKIP() << *missing_wm;
  struct Way {
    const char* name;
    bool fluxbox_only;
    bool settled;  // the window layer has seen its own requests shown first
    std::function<void(Server&, ::Window)> toggle;
  };
  const auto pager = [](Server& server, ::Window w) { server.toggle_fullscreen(w); };
  const std::vector<Way> ways{
      {"a pager's request", false, true, pager},
      {"a pager's request at once after the program's focus", false, false, pager},
      {"fluxbox's key binding", true, true, [](Server& server, ::Window) { server.press_alt_f11(); }}};
  const bool fluxbox = test_support::real_window_manager() == std::optional<std::string>("fluxbox");
  const std::string label = "viewer-outside";
  const fs::path file = scratch / "state" / "com.zideruduzu.test" / "viewer-windows" / (label + ".json");
  const auto contents_over = [&](std::chrono::milliseconds span) { return texts_over(file, span); };
  with_producer([&](desktop::App& app, ::Window) {
    Server server;
    for (const Way& way : ways) {
      if (way.fluxbox_only && !fluxbox) continue;
      SCOPED_TRACE(way.name);
      Json request = Json{{"label", label}, {"route", "/cast"}, {"left", 2020},
                          {"top", 100},     {"width", 640},     {"height", 360}};
      ASSERT_TRUE(call(app, native_open_viewer, Json{{"request", request}}, false).ok);
      const ::Window viewer = xid_of(app, label);
      std::string normal;
      ASSERT_TRUE(holds([&] {
        normal = slurp(file);
        return server.viewable(viewer) && !normal.empty() && slurp(file) == normal;
      })) << slurp(file);
      // The key binding acts on the focused window.
      ASSERT_TRUE(call(app, native_focus_viewer, Json{{"label", label}}, true).ok);
      ASSERT_TRUE(eventually([&] { return server.active() == viewer; }));
      // A question waits until the window layer has seen its own requests shown.
      if (way.settled) {
        ASSERT_TRUE(desktop::Window(app, label).is_visible());
      }
      way.toggle(server, viewer);
      for (const std::string& text : contents_over(1500ms)) {
        EXPECT_TRUE(text.empty() || text == normal) << text << " instead of " << normal;
      }
      if (way.settled) {
        EXPECT_TRUE(holds([&] { return server.has_state(viewer, "_NET_WM_STATE_FULLSCREEN"); }));
        way.toggle(server, viewer);
        EXPECT_TRUE(holds([&] { return !server.has_state(viewer, "_NET_WM_STATE_FULLSCREEN"); }));
      }
      EXPECT_TRUE(holds([&] { return slurp(file) == normal; })) << slurp(file) << " instead of " << normal;
      ASSERT_TRUE(call(app, native_close_viewer, Json{{"label", label}}, true).ok);
      EXPECT_TRUE(eventually([&] { return !app.get_window(label); }));
    }
  });
}

// The workshop's output window opens without taking the focus from its caller.
TEST(ViewersOnWindowManagers, TheWorkshopOutputLeavesTheCallerFocused) {
  if (missing_wm) GTEST_SKIP() << *missing_wm;
  with_producer([](desktop::App& app, ::Window main) {
    Server server;
    auto staged = call(app, workshop_stage, Json{{"html", "<p>player</p>"}}, true);
    ASSERT_TRUE(staged.ok) << staged.value.dump();
    const std::string id = staged.value.get<std::string>();
    ActiveWindows actives;
    auto opened = call(app, workshop_open_output, Json{{"id", id}}, false);
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    const ::Window output = xid_of(app, "workshop-output-" + id);
    EXPECT_TRUE(holds([&] { return server.viewable(output) && server.active() == main; }))
        << "active " << server.active() << " (Producer " << main << ", output " << output << ")";
    // Not even for a moment.
    EXPECT_EQ(std::ranges::count(actives.seen(), output), 0) << "the output window had the focus";
  });
}

}  // namespace
}  // namespace zdz::windows

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new zdz::windows::TwoMonitors);
  return RUN_ALL_TESTS();
}
