/*
 * Gives a test program a private X display with a window manager, its own home folders and a
 * running GTK, then lets tests drive the main loop and look at windows from the outside through X.
 * A global GoogleTest environment fills the shared variables once before the first test, and the
 * functions below read them, so they give nothing useful earlier. Environment variables come
 * first, then the display, the window manager and GTK, since each step relies on the one before.
 * Most questions about windows go straight to the X server by window id and give an empty or false
 * answer if the window is gone.
 */
#include "desktop_gtk/harness.hpp"

// GoogleTest first: the X11 headers define macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "desktop/gtk/gtk_display.hpp"
#include "support/display_server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/window_manager.hpp"

namespace zdz::desktop::gtk::testing {

namespace {

std::string display;
std::filesystem::path scratch;
zdz::test_support::DisplayServer xvfb;
pid_t wm_pid = -1;
zdz::test_support::StartedWindowManager real_wm;
// Set when the window manager asked for is not available: the sentence that tests skip with.
std::optional<std::string> missing_wm;

// Ends the whole program with code 2 instead of failing one test, because no test can run without
// the display, the window manager and GTK.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "real-window harness: %s\n", why.c_str());
  std::exit(2);
}

void start_xvfb() {
  xvfb = zdz::test_support::start_xvfb();
  if (!xvfb.error.empty()) die(xvfb.error);
  display = xvfb.display;
}

void start_wm() {
  if (auto name = zdz::test_support::real_window_manager()) {
    real_wm = zdz::test_support::start_window_manager(*name);
    if (!real_wm.error.empty()) die(real_wm.error);
    return;
  }
  std::vector<std::string> command{ZDZ_STAND_IN_WM};
  // A binary whose tests also hold for a window manager that frames its windows runs
  // a second time with this variable set.
  const char* framed = std::getenv("ZDZ_STAND_IN_WM_FRAMED");
  if (framed != nullptr && std::string(framed) == "1") command.emplace_back("--framed");
  zdz::test_support::SpawnOptions options;
  options.ends_with_caller = true;
  wm_pid = zdz::test_support::spawn_until_ready(command, options);
  if (wm_pid < 0) die("the stand-in window manager did not start");
}

// Creates missing parent folders first, since a stream does not. The stream is a temporary, so the
// file is closed and complete when the function returns.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A desktop file that takes the test schemes, plain text and folders, and logs what
// it was asked to open; GIO finds it through XDG_DATA_HOME and mimeapps.list.
void install_test_handler() {
  std::filesystem::path script = scratch / "bin" / "zdz-test-open";
  // Each open appends one line with the address or path, so tests can read from the log both what
  // was opened and how often.
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opener_log().string() + "\"\n");
  // A newly written file is not executable, and the Exec line below starts the script directly.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  write_file(scratch / "data" / "applications" / "zdz-test-open.desktop",
             "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/zdztest;text/plain;inode/directory;\nNoDisplay=true\n");
  // Names the handler as the default for each type. The name must match the desktop file written
  // above, or GIO would not find it.
  write_file(scratch / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/zdztest=zdz-test-open.desktop\n"
             "text/plain=zdz-test-open.desktop\ninode/directory=zdz-test-open.desktop\n");
}

void prepare_environment() {
  // Kept after the run: the window system's folders may still be in use at exit.
  scratch = zdz::test_support::make_unique_folder("/tmp", "zdz-gtk");
  for (const char* sub : {"home", "data", "config", "cache", "state", "runtime"}) {
    std::filesystem::create_directories(scratch / sub);
  }
  // The runtime folder must be accessible to its owner alone, as the XDG base directory rules
  // demand.
  std::filesystem::permissions(scratch / "runtime", std::filesystem::perms::owner_all);
  setenv("HOME", (scratch / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (scratch / "state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (scratch / "runtime").c_str(), 1);
  // No session bus and no accessibility bus: nothing reaches the user's desktop.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // With a Wayland display in the environment GTK could connect there, while the helpers here need
  // an X11 display.
  unsetenv("WAYLAND_DISPLAY");
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_USE_PORTAL", "0", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);  // the file chooser keeps its settings in memory
  install_test_handler();
}

class RealWindowEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto name = zdz::test_support::real_window_manager()) {
      missing_wm = zdz::test_support::window_manager_missing(*name);
      // Returns before anything is started or any variable is changed, so TearDown must also cope
      // with a setup that never took place.
      if (missing_wm) return;  // each test skips with the sentence
    }
    prepare_environment();
    start_xvfb();
    // Must come before the window manager, which inherits it, and before GTK, which reads it when
    // it opens the display.
    setenv("DISPLAY", display.c_str(), 1);
    start_wm();
    auto ready = init_gtk();
    if (!ready) die(ready.error());
  }
  void TearDown() override {
    zdz::test_support::stop_window_manager(real_wm);
    if (wm_pid > 0) kill(wm_pid, SIGTERM);
    // Waits for the ended process so that it does not remain as a zombie, and so that it is gone
    // before its display is stopped.
    if (wm_pid > 0) waitpid(wm_pid, nullptr, 0);
    zdz::test_support::stop_display_server(xvfb);
    std::error_code ec;
    // With the error code a file that cannot be removed does not throw and so does not turn a
    // finished run into a failure.
    std::filesystem::remove_all(scratch, ec);
  }
};

// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest owns the object and deletes it; nothing here may.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new RealWindowEnvironment);

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

Atom atom(const char* name) { return XInternAtom(xdisplay(), name, False); }

// Asks about windows that may be gone by now: the X error is expected, not fatal.
class ErrorTrap {
 public:
  ErrorTrap() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
  // Also drops errors that arrive later for requests made inside the trap, so no round trip to the
  // server is needed here.
  ~ErrorTrap() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
};

}  // namespace

const std::string& display_name() { return display; }
const std::optional<std::string>& window_manager_missing() { return missing_wm; }
const std::filesystem::path& scratch_root() { return scratch; }
std::filesystem::path opener_log() { return scratch / "opened.log"; }

// Runs the GTK loop until the condition holds, and returns whether it did. The loop never blocks;
// it sleeps 2 ms only when there was nothing to do. After the deadline the condition is asked one
// last time, so a change made by the last iteration still counts.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  // The limit is a second longer than the duration, so the condition normally ends the wait and
  // not the timeout.
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, duration + std::chrono::seconds(1));
}

std::filesystem::path make_temp_folder(const std::string& hint) {
  return zdz::test_support::make_unique_folder(scratch, hint);
}

std::filesystem::path artifact_path(const std::string& file_name) {
  // ctest runs a test under the stand-in, framed and each real window manager at once,
  // each in its own process: each keeps its own files, or one's screenshot is read while
  // another writes it.
  std::filesystem::path folder = std::filesystem::path(ZDZ_TEST_ARTIFACTS) / std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  return folder / file_name;
}

Result<void> screenshot(const std::filesystem::path& path) {
  // Waits until the server has handled the drawing requests sent so far. The picture is taken by
  // another process over its own connection, which could otherwise overtake them.
  gdk_display_sync(gdk_display_get_default());
  const pid_t pid =
      zdz::test_support::spawn({"import", "-display", display, "-window", "root", path.string()});
  if (pid < 0) return fail("import failed (is ImageMagick installed?)");
  int status = 0;
  // The loop keeps running meanwhile, so the windows stay painted.
  pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("import failed (is ImageMagick installed?)");
  return {};
}

Result<std::uint32_t> pixel_at(const std::filesystem::path& png, int x, int y) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!image) {
    std::string text = error ? error->message : "unreadable";
    if (error) g_error_free(error);
    return fail(text);
  }
  // Valid positions run from 0 to width - 1 and height - 1; anything else would read past the
  // pixel data.
  if (x < 0 || y < 0 || x >= gdk_pixbuf_get_width(image) || y >= gdk_pixbuf_get_height(image)) {
    g_object_unref(image);
    return fail("outside the image");
  }
  // Rows may be padded, so the step down is the row stride and not width times channels: 101
  // pixels of 3 bytes are 303 bytes, but a row may take 304.
  const guchar* row = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image);
  const guchar* p = row + x * gdk_pixbuf_get_n_channels(image);
  // Packs the colour as 0xRRGGBB and leaves out any alpha: the bytes 255, 128, 0 give 0xFF8000.
  std::uint32_t rgb = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
  g_object_unref(image);
  return rgb;
}

// Gives the state atoms by name, in the order the property holds them, or an empty list when the
// window has none. The length 64 counts 32-bit units, so up to 64 atoms are read.
std::vector<std::string> net_wm_state(std::uint64_t xid) {
  ErrorTrap trap;
  std::vector<std::string> out;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(xdisplay(), xid, atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(xdisplay(), atoms[i]);
      out.emplace_back(name);
      XFree(name);
    }
    XFree(data);
  }
  return out;
}

bool motif_undecorated(std::uint64_t xid) {
  ErrorTrap trap;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool undecorated = false;
  Atom hints = atom("_MOTIF_WM_HINTS");
  if (XGetWindowProperty(xdisplay(), xid, hints, 0, 5, False, hints, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    // Xlib hands out 32-bit properties as an array of long, even where long has 64 bits, so the
    // values must be read through that type.
    auto* values = reinterpret_cast<long*>(data);
    // flags bit 1: the decorations field is set; 0 there means none.
    if (count >= 3 && (values[0] & 2) && values[2] == 0) undecorated = true;
    XFree(data);
  }
  return undecorated;
}

SizeHints size_hints(std::uint64_t xid) {
  ErrorTrap trap;
  SizeHints out;
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(xdisplay(), xid, &hints, &supplied)) {
    // A limit is filled in only if its flag is set, so a missing one stays empty instead of
    // looking like 0 by 0.
    if (hints.flags & PMinSize) out.min = std::make_pair(hints.min_width, hints.min_height);
    if (hints.flags & PMaxSize) out.max = std::make_pair(hints.max_width, hints.max_height);
  }
  return out;
}

bool mapped(std::uint64_t xid) {
  ErrorTrap trap;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(xdisplay(), xid, &attributes)) return false;
  // Viewable means that the window and all its ancestors are mapped; a mapped window inside a
  // hidden frame does not count.
  return attributes.map_state == IsViewable;
}

// Looks at the direct children of the root window and keeps those that are viewable and whose
// _NET_WM_PID equals the given process.
std::vector<std::uint64_t> windows_of_process(int pid) {
  ErrorTrap trap;
  std::vector<std::uint64_t> out;
  Window root = DefaultRootWindow(xdisplay());
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(xdisplay(), root, &root, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(xdisplay(), children[i], atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type,
                           &format, &items, &after, &data) == Success &&
        data) {
      if (items == 1 && *reinterpret_cast<long*>(data) == pid && mapped(children[i]))
        out.push_back(children[i]);
      XFree(data);
    }
  }
  if (children) XFree(children);
  return out;
}

WindowGeometry window_geometry(std::uint64_t xid) {
  ErrorTrap trap;
  WindowGeometry out;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(xdisplay(), xid, &attributes)) return out;
  Window child;
  // The position in the attributes is relative to the parent, which may be a window manager's
  // frame, so the window's own corner 0,0 is translated to the root.
  XTranslateCoordinates(xdisplay(), xid, DefaultRootWindow(xdisplay()), 0, 0, &out.x, &out.y, &child);
  out.width = attributes.width;
  out.height = attributes.height;
  return out;
}

std::string window_title(std::uint64_t xid) {
  ErrorTrap trap;
  std::string title;
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(xdisplay(), xid, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type,
                         &format, &items, &after, &data) == Success &&
      data) {
    // The length is passed along because it is the property's own size in bytes. The request
    // covers 1024 units of four bytes, so at most 4096 bytes of a title are read.
    title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  return title;
}

void iconify(std::uint64_t xid) {
  ErrorTrap trap;
  // This only asks the window manager, which acts later; callers have to wait for the state to
  // change.
  XIconifyWindow(xdisplay(), xid, DefaultScreen(xdisplay()));
  XFlush(xdisplay());
}

bool has_input_focus(std::uint64_t xid) {
  ErrorTrap trap;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(xdisplay(), &focus, &revert);
  // True only if the focus is on this very window, not on a child of it.
  return focus == xid;
}

// Sends what a window manager sends when the user clicks the close button. The program decides
// what to do with it, so the window may well stay open.
void send_close_request(std::uint64_t xid) {
  ErrorTrap trap;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = xid;
  e.xclient.message_type = atom("WM_PROTOCOLS");
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the message goes to the client that created the window, whatever
  // events it has selected.
  XSendEvent(xdisplay(), xid, False, NoEventMask, &e);
  XFlush(xdisplay());
}

}  // namespace zdz::desktop::gtk::testing
