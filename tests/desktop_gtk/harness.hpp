#pragma once
// The real-window test harness: every test binary of this folder runs under its own
// Xvfb server (on a free display number the server picks itself), with the stand-in
// window manager, GTK initialised on the test's main thread, and the XDG folders,
// HOME included, in a temporary folder so nothing of the user's desktop is touched.
// With ZDZ_STAND_IN_WM_FRAMED=1 in the environment the window manager frames every
// window (see stand_in_wm.cpp), for tests that must hold under both kinds.
//
// LeakSanitizer is off for these binaries (their CTest entries set
// ASAN_OPTIONS=detect_leaks=0): GTK, fontconfig and WebKit keep process-lifetime
// allocations that it would report. AddressSanitizer and UBSan stay on.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace zdz::desktop::gtk::testing {

// Why the real window manager the binary runs under (ZDZ_TEST_WM) is missing here;
// then no server was started and every test skips with this sentence.
const std::optional<std::string>& window_manager_missing();

// The display's number (":N") and the temporary root of the XDG folders.
const std::string& display_name();
const std::filesystem::path& scratch_root();

// Runs the GTK loop until `done` holds or the time is up; answers `done()`.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Runs the GTK loop for a while.
void pump_for(std::chrono::milliseconds duration);

// A new empty folder below the scratch root.
std::filesystem::path make_temp_folder(const std::string& hint);

// Where test artifacts go: <build folder>/test-artifacts/<process id>, created on demand.
std::filesystem::path artifact_path(const std::string& file_name);
// A PNG of the whole screen at `path`, taken with ImageMagick's `import`.
Result<void> screenshot(const std::filesystem::path& path);
// The colour of one pixel of a PNG, as 0xRRGGBB.
Result<std::uint32_t> pixel_at(const std::filesystem::path& png, int x, int y);

// What the X server holds for a window (by its X11 id).
std::vector<std::string> net_wm_state(std::uint64_t xid);
// Whether _MOTIF_WM_HINTS asks for no decorations.
bool motif_undecorated(std::uint64_t xid);
struct SizeHints {
  std::optional<std::pair<int, int>> min;
  std::optional<std::pair<int, int>> max;
};
SizeHints size_hints(std::uint64_t xid);
bool mapped(std::uint64_t xid);
// Sends the window the close request a window manager sends when the user clicks
// the close button (WM_DELETE_WINDOW).
void send_close_request(std::uint64_t xid);

// The mapped top-level windows whose _NET_WM_PID is `pid`.
std::vector<std::uint64_t> windows_of_process(int pid);
struct WindowGeometry {
  int x = 0;  // of the client area, on the screen
  int y = 0;
  int width = 0;
  int height = 0;
};
WindowGeometry window_geometry(std::uint64_t xid);
// Asks the window manager to minimise the window, as its title-bar button does.
void iconify(std::uint64_t xid);
// Whether the window has the keyboard focus.
bool has_input_focus(std::uint64_t xid);
// _NET_WM_NAME, else WM_NAME.
std::string window_title(std::uint64_t xid);

// Opens `uri` handlers log here (see the harness's desktop file).
std::filesystem::path opener_log();

}  // namespace zdz::desktop::gtk::testing
