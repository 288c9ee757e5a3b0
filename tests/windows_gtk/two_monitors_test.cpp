// Viewer windows on real windows over two monitors: an Xorg server with the dummy
// video driver and two outputs side by side (1920 x 1080 at 0, 0 and 1280 x 1024 at
// 1920, 0), the stand-in window manager, and the program's window management on the
// GTK backend in this process. The display list names both outputs; a viewer opened at
// the second monitor's corner is there; a move by someone else than the program is
// saved and a new window returns there.

// GoogleTest first: the X11 headers define macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/origin.hpp"
#include "desktop/gtk/gtk_backend.hpp"
#include "desktop/gtk/gtk_display.hpp"
#include "desktop_gtk/in_process_app.hpp"
#include "support/temp_dir.hpp"
#include "windows/windows.hpp"

namespace zdz::windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::eventually;

fs::path scratch;
pid_t xorg_pid = -1;
pid_t wm_pid = -1;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "two-monitor harness: %s\n", why.c_str());
  std::exit(2);
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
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
  int fds[2];
  if (pipe(fds) != 0) die("no pipe");
  xorg_pid = fork();
  if (xorg_pid < 0) die("no fork");
  if (xorg_pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    std::string config = (scratch / "xorg.conf").string();
    std::string log = (scratch / "xorg.log").string();
    execl(ZDZ_XORG, ZDZ_XORG, "-displayfd", fd.c_str(), "-config", config.c_str(), "-configdir",
          scratch.c_str(), "-noreset", "-nolisten", "tcp", "-logfile", log.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number = read_line(fds[0]);
  close(fds[0]);
  if (number.empty()) die("Xorg with the dummy driver did not start; see " + (scratch / "xorg.log").string());
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

void xrandr(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(ZDZ_XRANDR)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(ZDZ_XRANDR, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("xrandr failed");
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

void start_wm() {
  int fds[2];
  if (pipe(fds) != 0) die("no pipe");
  wm_pid = fork();
  if (wm_pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    execl(ZDZ_STAND_IN_WM, ZDZ_STAND_IN_WM, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string line = read_line(fds[0]);
  close(fds[0]);
  if (line != "ready") die("the stand-in window manager did not start");
}

class TwoMonitors : public ::testing::Environment {
 public:
  void SetUp() override {
    scratch = test_support::make_unique_folder(fs::temp_directory_path(), "zdz-two-monitors");
    for (const char* sub : {"home", "data", "config", "cache", "state", "runtime"}) fs::create_directories(scratch / sub);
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
    for (pid_t pid : {wm_pid, xorg_pid}) {
      if (pid > 0) kill(pid, SIGTERM);
    }
    for (pid_t pid : {wm_pid, xorg_pid}) {
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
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

  Json request = Json{{"label", "viewer-2"}, {"route", "/cast"}, {"left", 1920}, {"top", 0}, {"width", 640},
                      {"height", 480}};
  desktop::InvokeReply opened = desktop::testing::call_command(app, native_open_viewer, Json{{"request", request}}, false);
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
  desktop::InvokeReply reopened = desktop::testing::call_command(app, native_open_viewer, Json{{"request", again}}, false);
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

}  // namespace
}  // namespace zdz::windows

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new zdz::windows::TwoMonitors);
  return RUN_ALL_TESTS();
}
