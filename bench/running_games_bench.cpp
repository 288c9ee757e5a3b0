// Speed of listing other programs' windows on X11, in the same run under an Xvfb of
// its own: `running_game_windows` over 500 windows of a client process, against the
// floor of one read of the stacking list plus one pipelined property read per window.
// The ratio is printed as the counter `ratio`.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/fake/fake_desktop.hpp"
#include "os/x11.hpp"
#include "running_games/running_games.hpp"
#include "shell/dispatch.hpp"
#include "support/display_server.hpp"

namespace {

using namespace zdz;
using Clock = std::chrono::steady_clock;
constexpr int kWindows = 500;

// Waits for a server round trip. The 0 asks for the atom to be created when the name is new; a
// failed request gives XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

// Owns the X server, the client process and the connection that plays window manager. The defaults
// (-1, null) mark what was not started, so the destructor can clean up after a `start` that
// stopped halfway.
struct World {
  test_support::DisplayServer xvfb;
  pid_t client = -1;
  std::string display;
  xcb_connection_t* wm = nullptr;
  xcb_window_t root = 0;

  bool start() {
    xvfb = test_support::start_xvfb();
    if (xvfb.pid <= 0) return false;
    display = xvfb.display;
    ::setenv("DISPLAY", display.c_str(), 1);
    int ids[2];
    if (::pipe(ids) != 0) return false;
    // A separate process makes the windows so that they belong to another program. It opens its
    // own connection after the fork, so no X socket is shared.
    client = ::fork();
    if (client == 0) {
      ::close(ids[0]);
      xcb_connection_t* x = xcb_connect(display.c_str(), nullptr);
      const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
      std::vector<xcb_window_t> made;
      for (int i = 0; i < kWindows; ++i) {
        const xcb_window_t w = xcb_generate_id(x);
        xcb_create_window(x, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, 0, nullptr);
        // WM_CLASS is two strings, instance and class, each ended by a NUL that counts in the
        // size: window 9 gives "game", NUL, "Game2", NUL, 11 bytes.
        const std::string cls = std::string("game") + '\0' + "Game" + std::to_string(i % 7) + '\0';
        const std::string title = "Window " + std::to_string(i);
        xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(cls.size()), cls.data());
        xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, intern(x, "_NET_WM_NAME"), intern(x, "UTF8_STRING"),
                            8, static_cast<std::uint32_t>(title.size()), title.data());
        made.push_back(w);
      }
      // Each `intern` above waited for a reply, so the server has already handled every window's
      // creation; the flush sends the last title. The process then has to stay alive, since the
      // server destroys a client's windows when its connection closes.
      xcb_flush(x);
      (void)!::write(ids[1], made.data(), made.size() * sizeof(xcb_window_t));
      ::pause();
      ::_exit(0);
    }
    ::close(ids[1]);
    std::vector<xcb_window_t> windows(kWindows);
    std::size_t got = 0;
    // A pipe read may return fewer bytes than asked, so it repeats until all 2,000 (500 ids of 4
    // bytes) are in. The write end is closed here, so a child that dies early ends the loop
    // instead of hanging it.
    while (got < windows.size() * sizeof(xcb_window_t)) {
      const ssize_t n = ::read(ids[0], reinterpret_cast<char*>(windows.data()) + got,
                               windows.size() * sizeof(xcb_window_t) - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    ::close(ids[0]);
    wm = xcb_connect(display.c_str(), nullptr);
    root = xcb_setup_roots_iterator(xcb_get_setup(wm)).data->root;
    xcb_change_property(wm, XCB_PROP_MODE_REPLACE, root, intern(wm, "_NET_CLIENT_LIST_STACKING"),
                        XCB_ATOM_WINDOW, 32, kWindows, windows.data());
    const xcb_atom_t wm_state = intern(wm, "WM_STATE");
    const std::uint32_t normal[] = {1, 0};
    for (xcb_window_t w : windows) {
      xcb_change_property(wm, XCB_PROP_MODE_REPLACE, w, wm_state, wm_state, 32, 2, normal);
      xcb_map_window(wm, w);
    }
    // The server answers one connection's requests in order, so this reply means that the list,
    // the states and the mappings above are in place before anything is timed.
    std::free(xcb_get_input_focus_reply(wm, xcb_get_input_focus(wm), nullptr));
    return true;
  }

  ~World() {
    if (wm != nullptr) xcb_disconnect(wm);
    if (client > 0) {
      ::kill(client, SIGTERM);
      ::waitpid(client, nullptr, 0);
    }
    test_support::stop_display_server(xvfb);
  }
};

// The floor: the stacking list, then one property request per window, all sent before
// the first reply is read.
void floor_read(xcb_connection_t* c, xcb_window_t root, xcb_atom_t stacking) {
  // The length limit counts 4-byte units, so up to 65,536 ids fit in one reply, while the value
  // length below is in bytes: 2,000 / 4 = 500 windows.
  auto* list =
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, stacking, XCB_ATOM_WINDOW, 0, 1 << 16), nullptr);
  if (list == nullptr) return;
  const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
  const int n = xcb_get_property_value_length(list) / 4;
  std::vector<xcb_get_property_cookie_t> cookies;
  for (int i = 0; i < n; ++i)
    cookies.push_back(xcb_get_property(c, 0, w[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64));
  for (auto cookie : cookies) std::free(xcb_get_property_reply(c, cookie, nullptr));
  // Freed last, because `w` points into this reply.
  std::free(list);
}

void BM_WindowListingAgainstFloor(benchmark::State& state) {
  // Declared first so that it is destroyed last: the desktop goes before the X server stops.
  World world;
  if (!world.start()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  desktop::AppBuilder builder;
  builder.info(desktop::AppInfo{"com.zideruduzu.bench", "Zideruduzu", "0", {}});
  os::Platform platform = os::x11_platform();
  if (!platform.windows) {
    state.SkipWithError("no X11 services");
    return;
  }
  builder.manage(std::make_shared<running_games::RunningGameState>(std::move(platform)));
  builder.invoke_handler(shell::invoke_handler);
  auto desk = desktop::fake::FakeDesktop::start(std::move(builder));
  if (!desk) {
    state.SkipWithError(desk.error().c_str());
    return;
  }
  (void)(*desk)->create_window({});
  xcb_connection_t* c = xcb_connect(world.display.c_str(), nullptr);
  const xcb_atom_t stacking = intern(c, "_NET_CLIENT_LIST_STACKING");
  Clock::duration listing{}, floor{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reply = (*desk)->invoke("running_game_windows");
    auto t1 = Clock::now();
    floor_read(c, world.root, stacking);
    auto t2 = Clock::now();
    // Checked after `t2`, so it costs neither side time. It breaks rather than returns, so the
    // connection below is still closed.
    if (!reply.ok || reply.value.size() != kWindows) {
      state.SkipWithError(reply.value.dump().c_str());
      break;
    }
    listing += t1 - t0;
    floor += t2 - t1;
  }
  xcb_disconnect(c);
  // Still zero when the first round failed, which would make the ratio a division by zero.
  if (floor.count() > 0) {
    state.counters["ratio"] =
        std::chrono::duration<double>(listing).count() / std::chrono::duration<double>(floor).count();
  }
}

// The time reported per iteration covers both the listing and the floor; only the counter
// separates them.
BENCHMARK(BM_WindowListingAgainstFloor)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
