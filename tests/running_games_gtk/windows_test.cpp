// Running games on real windows: the program's application on the GTK backend in this
// process, with a WebKitGTK Producer and Viewer, the X11 platform it uses on a display,
// the stand-in window manager (framed in the binary's second run) and another program's
// game as a client process. The test reads what the window manager and the screen show.

// GoogleTest first: the X11 headers define macros (None, Bool) that clash with it.
#include "windows/windows.hpp"
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "desktop/app.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/origin.hpp"
#include "desktop/window.hpp"
#include "desktop_gtk/harness.hpp"
#include "desktop_gtk/in_process_app.hpp"
#include "os/os.hpp"
#include "running_games/messages.hpp"
#include "running_games/running_games.hpp"
#include "shell/command_table.hpp"
#include "shell/lifecycle.hpp"
#include "support/spawn.hpp"

namespace zdz::running_games::testing {
namespace {

namespace fs = std::filesystem;
using desktop::testing::eventually;
namespace gtk_testing = desktop::gtk::testing;

constexpr std::uint32_t kProducerColour = 0x15121c;
constexpr std::uint32_t kViewerColour = 0x203040;
constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kBlue = 0x0000ff;

std::string page(std::uint32_t colour) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%06x", colour);
  return std::string("<!doctype html><html><body style=\"margin:0;background:#") + hex + "\"></body></html>";
}

// What the window manager and the server say, asked on a connection of the test's own
// (the driver thread's alone).
class Screen {
 public:
  Screen() : d_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The managed windows, bottom first, as the server stacks them: in the order of the
  // top-level windows (frames or themselves) holding them, since some window managers
  // never restack their published list.
  std::vector<Window> stacking() {
    std::vector<std::pair<int, Window>> order;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(d_, DefaultRootWindow(d_), &root_return, &parent, &children, &count);
    std::vector<Window> top(children, children + count);
    if (children != nullptr) XFree(children);
    for (long listed : property(DefaultRootWindow(d_), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, 4096)) {
      Window holder = static_cast<Window>(listed);
      for (int depth = 0; depth < 8 && std::ranges::find(top, holder) == top.end(); ++depth) {
        Window* kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d_, holder, &root_return, &parent, &kids, &n)) break;
        if (kids != nullptr) XFree(kids);
        holder = parent;
      }
      const auto at = std::ranges::find(top, holder);
      order.emplace_back(at == top.end() ? -1 : static_cast<int>(at - top.begin()),
                         static_cast<Window>(listed));
    }
    std::ranges::stable_sort(order, {}, &std::pair<int, Window>::first);
    std::vector<Window> out;
    for (const auto& entry : order) out.push_back(entry.second);
    return out;
  }
  // The window directly above `w` in the stacking order, 0 at the top or when unlisted.
  Window above(Window w) {
    auto s = stacking();
    auto at = std::find(s.begin(), s.end(), w);
    if (at == s.end() || at + 1 == s.end()) return 0;
    return *(at + 1);
  }
  Window below(Window w) {
    auto s = stacking();
    auto at = std::find(s.begin(), s.end(), w);
    if (at == s.end() || at == s.begin()) return 0;
    return *(at - 1);
  }
  bool keeps_above(Window w) {
    const auto state = property(w, "_NET_WM_STATE", XA_ATOM, 64);
    return std::ranges::count(state, static_cast<long>(atom("_NET_WM_STATE_ABOVE"))) != 0;
  }
  // The outer rectangle (with the frame) on the screen.
  os::ScreenRect outer(Window w) {
    os::ScreenRect r = client(w);
    const auto e = property(w, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
    if (e.size() != 4) return r;
    return {r.left - static_cast<int>(e[0]), r.top - static_cast<int>(e[2]), r.right + static_cast<int>(e[1]),
            r.bottom + static_cast<int>(e[3])};
  }
  os::ScreenRect client(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a)) return {};
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y, x + a.width, y + a.height};
  }
  Window active() {
    const auto v = property(DefaultRootWindow(d_), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
    return v.size() == 1 ? static_cast<Window>(v[0]) : 0;
  }
  // Asks the window manager to activate `w`, as a pager does.
  void activate(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d_);
  }
  // Asks the window manager to put `w` on another desktop, as a pager does.
  void move_to_desktop(Window w, long desktop) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("_NET_WM_DESKTOP");
    e.xclient.format = 32;
    e.xclient.data.l[0] = desktop;
    e.xclient.data.l[1] = 2;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d_);
  }
  // Asks the window manager to minimise `w`, as the window's own button does.
  void iconify(Window w) {
    XIconifyWindow(d_, w, DefaultScreen(d_));
    XFlush(d_);
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  // Repaints a window of another client in one colour, as its program would.
  void paint(Window w, std::uint32_t colour) {
    XSetWindowBackground(d_, w, colour);
    XClearWindow(d_, w);
    XFlush(d_);
  }
  int pid_of(Window w) {
    const auto v = property(w, "_NET_WM_PID", XA_CARDINAL, 1);
    return v.size() == 1 ? static_cast<int>(v[0]) : 0;
  }
  // The managed window whose WM_NAME is `title`; 0 when there is none.
  Window titled(const std::string& title) {
    for (Window w : stacking()) {
      char* name = nullptr;
      const bool same = XFetchName(d_, w, &name) && name != nullptr && title == name;
      if (name != nullptr) XFree(name);
      if (same) return w;
    }
    return 0;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  // A 32-bit property's values (Xlib hands them over as longs); none when unset.
  std::vector<long> property(Window w, const char* name, Atom type, long count) {
    std::vector<long> out;
    Atom actual;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, atom(name), 0, count, False, type, &actual, &format, &items, &after,
                           &data) == Success &&
        data) {
      if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
      XFree(data);
    }
    return out;
  }
  Display* d_;
};

// The game as a client process; its two windows once both are mapped.
class GameClient {
 public:
  explicit GameClient(bool controls_above) {
    auto out = test_support::cloexec_pipe();
    if (!out) return;
    test_support::SpawnOptions options;
    options.output = out->second;
    options.environment = test_support::environment_without({});
    if (controls_above) options.environment->emplace_back("ZDZ_GAME_CLIENT_ABOVE=1");
    pid_ = test_support::spawn({ZDZ_GAME_CLIENT}, options);
    ::close(out->second);
    const std::string line = test_support::read_line(out->first);
    ::close(out->first);
    std::istringstream words(line);
    std::string ready;
    words >> ready >> controls >> audience;
  }
  ~GameClient() { end(); }
  GameClient(const GameClient&) = delete;
  GameClient& operator=(const GameClient&) = delete;

  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool ready() const { return pid_ > 0 && controls != 0 && audience != 0; }
  int pid() const { return pid_; }

  Window controls = 0;
  Window audience = 0;

 private:
  pid_t pid_ = -1;
};

// The program's application with the Producer and one Viewer open.
class Program {
 public:
  explicit Program(desktop::App& app) : app_(app) {}

  desktop::InvokeReply call(const std::string& command, Json args, const std::string& label = "main") {
    const shell::CommandEntry* entry = shell::find_command(command);
    if (entry == nullptr) return {false, Json("no command " + command)};
    return desktop::testing::call_command(app_, entry->fn, std::move(args), entry->mode == shell::Mode::Sync,
                                          label);
  }
  // The value of a call that must succeed (null when it failed, with the failure noted).
  Json value(const std::string& command, Json args, const std::string& label = "main") {
    auto reply = call(command, std::move(args), label);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
    return reply.ok ? reply.value : Json(nullptr);
  }

  Window open(const std::string& label, const std::string& path, int x, int y, int width, int height) {
    desktop::WindowBuilder builder(app_, label, desktop::WebviewUrl::app(path));
    builder.inner_size(width, height).position(x, y).title(label);
    auto built = builder.build();
    EXPECT_TRUE(built) << (built ? "" : built.error());
    if (!built) return 0;
    Window xid = 0;
    // Shown is enough here: xfwm4 lists the first window of a display in its stacking
    // list only once a second one comes (see `listed_once`).
    eventually([&] {
      auto handle = desktop::Window(app_, label).native_handle();
      xid = handle ? static_cast<Window>(handle->value) : 0;
      return xid != 0 && screen.viewable(xid);
    });
    return xid;
  }

  // Every window is in the window manager's stacking list exactly once.
  bool listed_once(const std::vector<Window>& windows) {
    return eventually([&] {
      const std::vector<Window> stacking = screen.stacking();
      return std::ranges::all_of(windows, [&](Window w) { return std::ranges::count(stacking, w) == 1; });
    });
  }

  // The id `running_game_windows` gives the window titled `title`.
  std::string listed(const std::string& title) {
    std::string id;
    eventually([&] {
      Json list = value("running_game_windows", Json::object());
      for (const Json& w : list) {
        if (w["title"] == title) id = w["id"].get<std::string>();
      }
      return !id.empty();
    });
    return id;
  }

  // Connects the game client's windows and shows its audience on viewer-1 for the show
  // "s1"; the game's id, empty when a step failed.
  std::string show_on_viewer() {
    const std::string controls_id = listed("Quiz Controls");
    const std::string audience_id = listed("Quiz Audience");
    Json entry = value("running_game_connect", {{"windowId", controls_id}});
    if (!entry.is_object()) return {};
    const std::string id = entry["id"].get<std::string>();
    const bool shown =
        value("running_game_audience", {{"gameId", id}, {"windowId", audience_id}}) == Json(nullptr) &&
        value("running_game_publish", {{"gameId", id}, {"live", true}}) == Json(nullptr) &&
        value("running_game_target", {{"gameId", id}, {"labels", {"viewer-1"}}, {"sessionId", "s1"}}) ==
            Json(nullptr);
    return shown ? id : std::string();
  }

  desktop::App& app() { return app_; }
  Screen screen;

 private:
  desktop::App& app_;
};

// A PNG of the screen (ImageMagick's `import`), taken off the main thread.
bool screenshot(const fs::path& png) {
  return test_support::run_program(
             {"import", "-display", gtk_testing::display_name(), "-window", "root", png.string()}) == 0;
}

struct Probe {
  int x;
  int y;
  std::uint32_t colour;
};

// Waits until every probe (screen pixels) shows its colour; the last screen stays in `png`.
bool screen_shows(const fs::path& png, const std::vector<Probe>& probes, std::string* seen) {
  return eventually([&] {
    if (!screenshot(png)) return false;
    std::ostringstream text;
    bool all = true;
    for (const Probe& p : probes) {
      auto pixel = gtk_testing::pixel_at(png, p.x, p.y);
      const std::uint32_t got = pixel ? *pixel : 0xdeadbeef;
      text << std::hex << "(" << std::dec << p.x << "," << p.y << ")=" << std::hex << got << " ";
      all = all && got == p.colour;
    }
    *seen = text.str();
    return all;
  });
}

// Runs `scenario` on a driver thread while the program's loop runs here, then ends it.
void with_program(const std::string& name, const std::function<void(Program&, Window, Window)>& scenario) {
  if (const auto& missing = gtk_testing::window_manager_missing()) GTEST_SKIP() << *missing;
  auto backend = desktop::gtk::make_gtk_backend({gtk_testing::make_temp_folder("webview-" + name)});
  ASSERT_TRUE(backend) << backend.error();
  desktop::AppBuilder builder;
  builder.info(desktop::AppInfo{"com.zideruduzu.desktop", std::string("Zideruduzu"), "0.0.1", {}});
  builder.register_scheme(std::string(desktop::kAppScheme), [](const desktop::SchemeRequest& request) {
    const bool viewer = request.uri.find("viewer.html") != std::string::npos;
    return desktop::SchemeResponse{
        200, {{"Content-Type", "text/html"}}, page(viewer ? kViewerColour : kProducerColour)};
  });
  builder.on_window_event(windows::on_window_event);
  builder.manage(shell::window_services(shell::program_lifecycle_services()));
  // The platform the program takes on a display: X11, no simulated world.
  ::unsetenv(os::kSimulatedOsVariable);
  builder.manage(std::make_shared<RunningGameState>(os::default_platform(true)));
  auto built = builder.build(std::move(*backend));
  ASSERT_TRUE(built) << built.error();
  desktop::App& app = *built->app;

  desktop::RunOutcome outcome = desktop::testing::run_driven(app, [&app, &scenario] {
    Program program(app);
    const Window producer = program.open("main", "producer.html", 20, 40, 760, 520);
    const Window viewer = program.open("viewer-1", "viewer.html", 700, 300, 480, 360);
    ASSERT_TRUE(program.listed_once({producer, viewer})) << "the window manager does not list both windows";
    if (producer != 0 && viewer != 0) scenario(program, producer, viewer);
  });
  EXPECT_EQ(outcome.code, 0);
  built->app.reset();
}

Json board(int x, int y, int width, int height) {
  return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"scale", 1}};
}

TEST(RunningGamesOnX11, TheControlWindowLiesOnTheBoardAboveTheProducerGoesBehindOnReleaseAndIsGivenBack) {
  with_program("host", [](Program& program, Window producer, Window viewer) {
    GameClient game(true);
    ASSERT_TRUE(game.ready());
    Screen& screen = program.screen;
    ASSERT_TRUE(eventually([&] { return screen.keeps_above(game.controls); }));
    const os::ScreenRect original = screen.outer(game.controls);
    screen.activate(producer);
    ASSERT_TRUE(eventually([&] { return screen.active() == producer; }));

    const std::string window_id = program.listed("Quiz Controls");
    ASSERT_FALSE(window_id.empty());
    Json entry = program.value("running_game_connect", {{"windowId", window_id}});
    const std::string path =
        fs::read_symlink(fs::path("/proc") / std::to_string(game.pid()) / "exe").string();
    EXPECT_EQ(entry["title"], "Quiz Controls");
    EXPECT_EQ(entry["settingsId"], crypto::sha256_hex(text::to_lower(path)));
    EXPECT_EQ(entry["audienceParked"], false);
    const std::string id = entry["id"].get<std::string>();

    // The board in the Producer's client pixels, on the screen.
    const os::ScreenRect client = screen.client(producer);
    const os::ScreenRect on_board{client.left + 40, client.top + 30, client.left + 340, client.top + 230};
    EXPECT_EQ(program.value("running_game_host", {{"gameId", id}, {"rect", board(40, 30, 300, 200)}}),
              Json(nullptr));
    EXPECT_TRUE(eventually([&] {
      return screen.outer(game.controls) == on_board && screen.above(producer) == game.controls &&
             !screen.keeps_above(game.controls);
    })) << screen.outer(game.controls).left
        << "," << screen.outer(game.controls).top << " above the Producer: " << screen.above(producer);

    // The Producer moves: the controls follow it.
    ASSERT_TRUE(desktop::Window(program.app(), "main").set_position(desktop::PhysicalPosition{60, 50}));
    EXPECT_TRUE(eventually([&] {
      const os::ScreenRect moved = screen.client(producer);
      return moved.left != client.left &&
             screen.outer(game.controls) ==
                 os::ScreenRect{moved.left + 40, moved.top + 30, moved.left + 340, moved.top + 230};
    })) << screen.outer(game.controls).left
        << "," << screen.outer(game.controls).top;

    // Released: directly behind the Producer, where it lies; a window manager that
    // honours no way of asking for that place (openbox only raises and lowers) gets
    // the step's sentence instead of a success that did not happen.
    const auto released = [&] {
      auto reply = program.call("running_game_host", {{"gameId", id}, {"rect", nullptr}});
      if (!reply.ok) {
        EXPECT_EQ(reply.value, std::string(messages::kStackingFailed));
        return;
      }
      EXPECT_EQ(reply.value, Json(nullptr));
      EXPECT_EQ(screen.below(producer), game.controls) << "shown when the command answers";
    };
    released();

    // Hosted again from behind the active Producer: through the above layer and back,
    // directly above it and in the normal layer.
    EXPECT_EQ(program.value("running_game_host", {{"gameId", id}, {"rect", board(40, 30, 300, 200)}}),
              Json(nullptr));
    EXPECT_TRUE(eventually([&] {
      return screen.above(producer) == game.controls && !screen.keeps_above(game.controls);
    })) << screen.above(producer);
    released();

    // Hosted again while the Viewer, above the Producer, is the active window: between
    // the two, or the step's sentence.
    screen.activate(viewer);
    ASSERT_TRUE(eventually([&] { return screen.active() == viewer; }));
    auto between = program.call("running_game_host", {{"gameId", id}, {"rect", board(40, 30, 300, 200)}});
    if (between.ok) {
      EXPECT_EQ(between.value, Json(nullptr));
      EXPECT_TRUE(screen.above(producer) == game.controls && screen.above(game.controls) == viewer)
          << screen.above(producer) << " " << screen.above(game.controls);
    } else {
      EXPECT_EQ(between.value, std::string(messages::kPositionRefused));
    }

    // Disconnected: its own position, size and layer come back.
    EXPECT_EQ(program.value("running_game_disconnect", {{"gameId", id}}), Json(nullptr));
    EXPECT_TRUE(eventually([&] {
      return screen.outer(game.controls) == original && screen.keeps_above(game.controls);
    })) << screen.outer(game.controls).left
        << "," << screen.outer(game.controls).top << " " << screen.outer(game.controls).right << ","
        << screen.outer(game.controls).bottom;
  });
}

// The game's output: the audience in the Producer's preview and in the Viewer, fitted
// and centred in the board, following the source; then parked behind the Viewer and
// given back.
TEST(RunningGamesOnX11, TheAudienceShowsLiveInTheFittedRectangleOverTheWebViewsAndParksBehindTheViewer) {
  with_program("output", [](Program& program, Window producer, Window viewer) {
    GameClient game(false);
    ASSERT_TRUE(game.ready());
    Screen& screen = program.screen;
    const std::string id = program.show_on_viewer();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(program.value("running_game_output", Json::object(), "viewer-1"),
              (Json{{"gameId", id}, {"sessionId", "s1"}}));

    // 400 by 300 fitted into 320 by 320 at (40, 40) of the Producer: 320 by 240 at (40, 80).
    EXPECT_EQ(program.value("running_game_view", {{"gameId", id}, {"rect", board(40, 40, 320, 320)}}),
              (Json{{"width", 400}, {"height", 300}}));
    // 400 by 300 into 440 by 320 at (20, 20) of the Viewer: 427 by 320 at (26, 20).
    EXPECT_EQ(
        program.value("running_game_view", {{"gameId", id}, {"rect", board(20, 20, 440, 320)}}, "viewer-1"),
        (Json{{"width", 400}, {"height", 300}}));
    EXPECT_EQ(program.value("running_game_ready", {{"gameId", id}, {"established", false}}), Json(true));

    const os::ScreenRect p = screen.client(producer);
    const os::ScreenRect v = screen.client(viewer);
    auto probes = [&](std::uint32_t colour) {
      return std::vector<Probe>{
          {p.left + 200, p.top + 200, colour},          {p.left + 41, p.top + 81, colour},
          {p.left + 358, p.top + 318, colour},          {p.left + 200, p.top + 60, kProducerColour},
          {p.left + 200, p.top + 340, kProducerColour}, {p.left + 20, p.top + 200, kProducerColour},
          {v.left + 240, v.top + 180, colour},          {v.left + 27, v.top + 21, colour},
          {v.left + 451, v.top + 338, colour},          {v.left + 23, v.top + 180, kViewerColour},
          {v.left + 456, v.top + 180, kViewerColour},   {v.left + 240, v.top + 16, kViewerColour},
          {v.left + 240, v.top + 344, kViewerColour}};
    };
    std::string seen;
    EXPECT_TRUE(screen_shows(gtk_testing::artifact_path("running_game_thumbnails.png"), probes(kRed), &seen))
        << seen;
    // The game draws something else: both follow.
    screen.paint(game.audience, kBlue);
    EXPECT_TRUE(
        screen_shows(gtk_testing::artifact_path("running_game_thumbnails_changed.png"), probes(kBlue), &seen))
        << seen;

    // Parked: the audience window goes to the Viewer's corner, behind it.
    const os::ScreenRect audience_at = screen.outer(game.audience);
    const os::ScreenRect viewer_at = screen.outer(viewer);
    EXPECT_EQ(program.value("running_game_park_audience", {{"gameId", id}, {"parked", true}}), Json(nullptr));
    EXPECT_EQ(program.value("running_game_resume", {{"gameId", id}})["audienceParked"], true);
    const auto stacking = screen.stacking();
    const auto viewer_place = std::ranges::find(stacking, viewer);
    const auto audience_place = std::ranges::find(stacking, game.audience);
    EXPECT_EQ(screen.outer(game.audience).left, viewer_at.left);
    EXPECT_EQ(screen.outer(game.audience).top, viewer_at.top);
    EXPECT_TRUE(audience_place < viewer_place) << "the audience window lies above the Viewer";
    EXPECT_TRUE(screen.keeps_above(viewer));

    // Unparked: where it was.
    EXPECT_EQ(program.value("running_game_park_audience", {{"gameId", id}, {"parked", false}}),
              Json(nullptr));
    EXPECT_TRUE(eventually([&] { return screen.outer(game.audience) == audience_at; }))
        << screen.outer(game.audience).left << "," << screen.outer(game.audience).top;
    EXPECT_EQ(program.value("running_game_resume", {{"gameId", id}})["audienceParked"], false);

    // The output ends with the show: the Viewer's thumbnail goes, the Producer's stays.
    EXPECT_EQ(program.value("running_game_clear_show", {{"sessionId", "s1"}}), Json(nullptr));
    EXPECT_EQ(program.value("running_game_output", Json::object(), "viewer-1"), Json(nullptr));
    EXPECT_TRUE(eventually([&] { return !screen.keeps_above(viewer); })) << "the Viewer stays raised";
    std::vector<Probe> after = probes(kBlue);
    for (Probe& probe : after) {
      if (probe.x >= v.left && probe.y >= v.top && probe.x < v.right && probe.y < v.bottom)
        probe.colour = kViewerColour;
    }
    EXPECT_TRUE(screen_shows(gtk_testing::artifact_path("running_game_after_show.png"), after, &seen))
        << seen;
  });
}

// A saved game is started again by its profile and connected once its control window
// shows.
TEST(RunningGamesOnX11, ASavedGameLaunchesTheClientAndConnectsIt) {
  with_program("launch", [](Program& program, Window, Window) {
    Screen& screen = program.screen;
    std::string profile_id;
    {
      GameClient game(false);
      ASSERT_TRUE(game.ready());
      const std::string window_id = program.listed("Quiz Controls");
      const std::string id =
          program.value("running_game_connect", {{"windowId", window_id}})["id"].get<std::string>();
      Json saved = program.value("running_game_save", {{"gameId", id}});
      ASSERT_TRUE(saved.is_object()) << saved.dump();
      EXPECT_EQ(saved["title"], "Quiz Controls");
      profile_id = saved["id"].get<std::string>();
      const fs::path file = gtk_testing::scratch_root() / "state" / "com.zideruduzu.desktop" /
                            "running-games" / (profile_id + ".json");
      EXPECT_TRUE(fs::is_regular_file(file)) << file;
      EXPECT_EQ(program.value("running_game_profiles", Json::object()),
                (Json::array({Json{{"id", profile_id}, {"title", "Quiz Controls"}}})));
      game.end();
      ASSERT_TRUE(eventually([&] { return std::ranges::count(screen.stacking(), game.controls) == 0; }));
    }
    Json launched = program.value("running_game_launch", {{"id", profile_id}});
    ASSERT_TRUE(launched.is_object()) << launched.dump();
    EXPECT_EQ(launched["title"], "Quiz Controls");
    EXPECT_EQ(launched["audienceParked"], false);
    // Connected: the session holds it as a live game.
    EXPECT_EQ(program.value("running_game_resume", {{"gameId", launched["id"]}}), launched);
    // The new client: its windows are on the screen; it ends with the test.
    int pid = 0;
    for (Window w : screen.stacking()) {
      if (screen.pid_of(w) != ::getpid()) pid = screen.pid_of(w);
    }
    ASSERT_NE(pid, 0);
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe"), fs::path(ZDZ_GAME_CLIENT));
    ::kill(pid, SIGTERM);
  });
}

// A window on another desktop is hidden from view: it is not listed, and an audience
// window that goes there ends the output.
TEST(RunningGamesOnX11, AWindowOnAnotherDesktopIsNotListedAndItsOutputEnds) {
  with_program("desktops", [](Program& program, Window, Window) {
    GameClient game(false);
    ASSERT_TRUE(game.ready());
    Screen& screen = program.screen;
    const std::string id = program.show_on_viewer();
    ASSERT_FALSE(id.empty());
    screen.move_to_desktop(game.audience, 1);
    EXPECT_TRUE(eventually([&] {
      Json list = program.value("running_game_windows", Json::object());
      return std::ranges::none_of(list, [](const Json& w) { return w["title"] == "Quiz Audience"; });
    }));
    auto ready = program.call("running_game_ready", {{"gameId", id}, {"established", false}});
    EXPECT_FALSE(ready.ok);
    EXPECT_EQ(ready.value, std::string(messages::kAudienceLost));
    EXPECT_EQ(program.value("running_game_output", Json::object(), "viewer-1"), Json(nullptr));
  });
}

// The Producer closes while a game's control window lies on its board: the window is
// given back where it was, in its layer, and the session is empty.
TEST(RunningGamesOnX11, ClosingTheProducerGivesTheHostedControlWindowBack) {
  with_program("close", [](Program& program, Window producer, Window) {
    GameClient game(true);
    ASSERT_TRUE(game.ready());
    Screen& screen = program.screen;
    ASSERT_TRUE(eventually([&] { return screen.keeps_above(game.controls); }));
    const os::ScreenRect original = screen.outer(game.controls);
    const std::string window_id = program.listed("Quiz Controls");
    const std::string id =
        program.value("running_game_connect", {{"windowId", window_id}})["id"].get<std::string>();
    // Where the window manager takes no request for a place next to another window
    // (openbox, with the Viewer active over the Producer) the hosting answers its
    // sentence and has already given the window back; the close gives it back all the same.
    auto hosted = program.call("running_game_host", {{"gameId", id}, {"rect", board(40, 30, 300, 200)}});
    if (hosted.ok) {
      ASSERT_TRUE(eventually(
          [&] { return screen.above(producer) == game.controls && !screen.keeps_above(game.controls); }));
    } else {
      EXPECT_EQ(hosted.value, std::string(messages::kPositionRefused));
    }
    ASSERT_TRUE(desktop::Window(program.app(), "main").destroy());
    EXPECT_TRUE(eventually([&] {
      return screen.outer(game.controls) == original && screen.keeps_above(game.controls);
    })) << screen.outer(game.controls).left
        << "," << screen.outer(game.controls).top;
    // Nothing of the game is left: the Viewer's view of it is refused.
    auto view =
        program.call("running_game_view", {{"gameId", id}, {"rect", board(0, 0, 100, 100)}}, "viewer-1");
    EXPECT_FALSE(view.ok);
    EXPECT_EQ(view.value, std::string(messages::kDisconnected));
  });
}

// The Viewer closes while it shows the audience: its output ends, and the Producer's
// preview, drawn from the same source, goes on.
TEST(RunningGamesOnX11, ClosingTheViewerEndsItsOutputAndThePreviewGoesOn) {
  with_program("viewer-close", [](Program& program, Window producer, Window) {
    GameClient game(false);
    ASSERT_TRUE(game.ready());
    Screen& screen = program.screen;
    const std::string id = program.show_on_viewer();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(
        program.value("running_game_view", {{"gameId", id}, {"rect", board(40, 40, 320, 320)}})["width"],
        400);
    EXPECT_EQ(program.value("running_game_view", {{"gameId", id}, {"rect", board(20, 20, 440, 320)}},
                            "viewer-1")["width"],
              400);
    ASSERT_TRUE(desktop::Window(program.app(), "viewer-1").destroy());
    EXPECT_TRUE(eventually([&] {
      return program.value("running_game_ready", {{"gameId", id}, {"established", false}}) == Json(false);
    }));
    const os::ScreenRect p = screen.client(producer);
    screen.paint(game.audience, kBlue);
    std::string seen;
    EXPECT_TRUE(screen_shows(
        gtk_testing::artifact_path("running_game_viewer_closed.png"),
        {{p.left + 200, p.top + 200, kBlue}, {p.left + 200, p.top + 60, kProducerColour}}, &seen))
        << seen;
    // The preview is asked again as the Producer's page does: still the source's size.
    EXPECT_EQ(program.value("running_game_view", {{"gameId", id}, {"rect", board(40, 40, 320, 320)}}),
              (Json{{"width", 400}, {"height", 300}}));
  });
}

// A minimised control window is shown on the board when hosted, and minimised again
// when it is given back.
TEST(RunningGamesOnX11, AMinimisedControlWindowIsShownOnTheBoardAndMinimisedAgainAfterwards) {
  with_program("minimised", [](Program& program, Window producer, Window) {
    GameClient game(false);
    ASSERT_TRUE(game.ready());
    Screen& screen = program.screen;
    const std::string window_id = program.listed("Quiz Controls");
    const std::string id =
        program.value("running_game_connect", {{"windowId", window_id}})["id"].get<std::string>();
    const os::ScreenRect original = screen.outer(game.controls);
    // The user hosts from the Producer right after minimising the controls, while a
    // window manager that draws the minimising (openbox) still shows their frame on its
    // way down. Where no window of the program has the focus, the controls go next to
    // the window above the Producer, which some window managers cannot do; a window
    // manager may pass the focus of the minimised window to whichever window it picks
    // (on a loaded machine not always the Producer), so it is given back if need be.
    screen.activate(producer);
    ASSERT_TRUE(eventually([&] { return screen.active() == producer; }));
    screen.iconify(game.controls);
    ASSERT_TRUE(eventually([&] { return !screen.viewable(game.controls); }));
    if (screen.active() != producer) {
      screen.activate(producer);
      ASSERT_TRUE(eventually([&] { return screen.active() == producer; }));
    }
    const os::ScreenRect client = screen.client(producer);
    EXPECT_EQ(program.value("running_game_host", {{"gameId", id}, {"rect", board(40, 30, 300, 200)}}),
              Json(nullptr));
    EXPECT_TRUE(eventually([&] {
      return screen.viewable(game.controls) &&
             screen.outer(game.controls) ==
                 os::ScreenRect{client.left + 40, client.top + 30, client.left + 340, client.top + 230};
    })) << screen.outer(game.controls).left
        << "," << screen.outer(game.controls).top;
    EXPECT_EQ(program.value("running_game_disconnect", {{"gameId", id}}), Json(nullptr));
    EXPECT_TRUE(eventually([&] { return !screen.viewable(game.controls); }));
    // Shown again by the user: where it was before the show took it, though the show
    // took it while the window manager was still drawing it minimised.
    screen.activate(game.controls);
    EXPECT_TRUE(eventually([&] {
      return screen.viewable(game.controls) && screen.outer(game.controls) == original;
    })) << screen.outer(game.controls).left
        << "," << screen.outer(game.controls).top << " instead of " << original.left << "," << original.top;
  });
}

// Control windows of other toolkits (an xterm, a Tk window), which some window
// managers restack differently from a plain X client: hosted directly above the
// Producer and released directly behind it, as the server shows once the command has
// answered, or the step's sentence where the window manager takes no way of asking.
TEST(RunningGamesOnX11, ControlWindowsOfOtherToolkitsLieDirectlyAboveAndBehindTheProducer) {
  struct Client {
    std::string program;
    std::vector<std::string> argv;
    std::string title;
  };
  const fs::path script = gtk_testing::make_temp_folder("tk") / "controls.tcl";
  std::ofstream(script) << "wm title . {Tk Controls}\nwm geometry . 300x200+900+60\n"
                           "frame .f -width 300 -height 200 -background green\npack .f\n";
  const std::vector<Client> clients{
      {"xterm", {"xterm", "-T", "Term Controls", "-geometry", "40x12+900+60"}, "Term Controls"},
      {"wish", {"wish", script.string()}, "Tk Controls"}};
  with_program("toolkits", [&](Program& program, Window producer, Window viewer) {
    Screen& screen = program.screen;
    for (const Client& client : clients) {
      if (::access(("/usr/bin/" + client.program).c_str(), X_OK) != 0) {
        std::printf("%s is not installed: its row is skipped\n", client.program.c_str());
        continue;
      }
      std::vector<std::string> argv = client.argv;
      argv[0] = "/usr/bin/" + client.program;
      test_support::SpawnOptions options;
      options.error = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      const pid_t pid = test_support::spawn(argv, options);
      ::close(options.error);
      ASSERT_GT(pid, 0) << client.program;
      Window controls = 0;
      ASSERT_TRUE(eventually([&] { return (controls = screen.titled(client.title)) != 0; }))
          << client.program;
      const std::string window_id = program.listed(client.title);
      Json entry = program.value("running_game_connect", {{"windowId", window_id}});
      ASSERT_TRUE(entry.is_object()) << client.program;
      const std::string id = entry["id"].get<std::string>();
      // The Viewer, over the Producer, is active: the place is named next to a window.
      screen.activate(viewer);
      ASSERT_TRUE(eventually([&] { return screen.active() == viewer; }));
      auto hosted = program.call("running_game_host", {{"gameId", id}, {"rect", board(40, 30, 300, 200)}});
      if (hosted.ok) {
        EXPECT_TRUE(eventually([&] { return screen.above(producer) == controls; }))
            << client.program << ": above the Producer " << screen.above(producer);
      } else {
        EXPECT_EQ(hosted.value, std::string(messages::kPositionRefused)) << client.program;
      }
      auto released = program.call("running_game_host", {{"gameId", id}, {"rect", nullptr}});
      if (released.ok) {
        EXPECT_EQ(screen.below(producer), controls)
            << client.program << ": below the Producer " << screen.below(producer);
      } else {
        EXPECT_EQ(released.value, std::string(messages::kStackingFailed)) << client.program;
      }
      // What this window manager did, for whoever reads the run.
      std::printf("%s: hosting %s, release %s\n", client.program.c_str(), hosted.ok ? "shown" : "refused",
                  released.ok ? "shown" : "refused");
      EXPECT_EQ(program.value("running_game_disconnect", {{"gameId", id}}), Json(nullptr));
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      EXPECT_TRUE(eventually([&] { return screen.titled(client.title) == 0; }));
    }
  });
}

}  // namespace
}  // namespace zdz::running_games::testing
