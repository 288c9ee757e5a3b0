// The built program on the real display: the GTK backend is its default, the Producer
// window shows the front end through the app scheme, pages reach the commands through
// the real bridge, a later launch hands over, and closing the window or a SIGTERM ends
// the process with 0.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "desktop_gtk/harness.hpp"
#include "support/spawn.hpp"

namespace zdz::desktop::gtk::testing {
namespace {

// The program as a child process, its standard error in a file, in a home of its own.
class Launched {
 public:
  Launched(const char* program, const std::filesystem::path& home)
      : stderr_path_(home / ("stderr-" + std::to_string(++count_))) {
    std::map<std::string, std::string> env;
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "DISPLAY"}) {
      if (const char* v = std::getenv(keep)) env[keep] = v;
    }
    env["HOME"] = home.string();
    env["XDG_RUNTIME_DIR"] = (home / "run").string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_STATE_HOME"] = (home / "state").string();
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    env["NO_AT_BRIDGE"] = "1";
    env["GSETTINGS_BACKEND"] = "memory";
    test_support::SpawnOptions options;
    options.environment.emplace();
    for (const auto& [k, v] : env) options.environment->push_back(k + "=" + v);
    options.input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    options.error = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = test_support::spawn({program}, options);
    ::close(options.input);
    ::close(options.error);
  }
  ~Launched() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  int pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // The exit code; none when it did not end in time or was killed by a signal.
  std::optional<int> wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    pump_until(
        [&] {
          int status = 0;
          if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        timeout);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  // Its window, once mapped.
  std::optional<std::uint64_t> window(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::optional<std::uint64_t> found;
    pump_until(
        [&] {
          auto all = windows_of_process(pid_);
          if (!all.empty()) found = all.front();
          return found.has_value() || !running();
        },
        timeout);
    return found;
  }

  std::string diagnostics() const {
    std::ifstream in(stderr_path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  static inline int count_ = 0;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::filesystem::path program_home() {
  std::filesystem::path home = make_temp_folder("program-home");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  return home;
}

// Waits until the pixel at the window's centre has `colour`; saves the screen as `png`.
bool shows(std::uint64_t xid, std::uint32_t colour, const std::filesystem::path& png, std::uint32_t* last) {
  return pump_until(
      [&] {
        pump_for(std::chrono::milliseconds(200));
        WindowGeometry g = window_geometry(xid);
        if (!screenshot(png)) return false;
        auto pixel = pixel_at(png, g.x + g.width / 2, g.y + g.height - 20);
        *last = pixel ? *pixel : 0;
        return *last == colour;
      },
      std::chrono::seconds(60));
}

TEST(ProgramOnGtk, TheStandInFrontEndRunsTheStartUpCheckALaterLaunchFocusesItAndClosingEndsWithZero) {
  std::filesystem::path home = program_home();
  Launched program(ZDZ_PROGRAM_PATH, home);
  auto xid = program.window();
  ASSERT_TRUE(xid) << program.diagnostics();
  EXPECT_EQ(window_title(*xid), "Zideruduzu");
  WindowGeometry geometry = window_geometry(*xid);
  EXPECT_EQ(geometry.width, 800);
  EXPECT_EQ(geometry.height, 600);

  // The stand-in front end's own background: the page came through the app scheme.
  std::uint32_t seen = 0;
  EXPECT_TRUE(shows(*xid, 0x15121c, artifact_path("zideruduzu_producer.png"), &seen)) << std::hex << seen;
  std::filesystem::path local = home / "state" / "com.zideruduzu.desktop";
  EXPECT_TRUE(std::filesystem::is_directory(local / "webview"));
  // The page drove the start-up check to its end through the bridge: the check's
  // verified-files record is written when it gets there.
  EXPECT_TRUE(pump_until([&] {
    return std::filesystem::exists(local / ("startup-files-" ZDZ_VERSION ".json"));
  })) << program.diagnostics();

  // A later launch hands over and brings the minimised Producer window back, focused.
  iconify(*xid);
  ASSERT_TRUE(pump_until([&] { return !mapped(*xid); }));
  Launched later(ZDZ_PROGRAM_PATH, home);
  EXPECT_EQ(later.wait(), 0) << later.diagnostics();
  EXPECT_TRUE(pump_until([&] { return mapped(*xid) && has_input_focus(*xid); })) << program.diagnostics();
  EXPECT_TRUE(program.running());

  send_close_request(*xid);
  EXPECT_EQ(program.wait(), 0) << program.diagnostics();
}

TEST(ProgramOnGtk, PagesReachTheCommandsThroughTheRealBridgeAndASigtermEndsWithZero) {
  std::filesystem::path home = program_home();
  Launched program(ZDZ_BRIDGE_CHECK_PROGRAM, home);
  auto xid = program.window();
  ASSERT_TRUE(xid) << program.diagnostics();
  std::uint32_t seen = 0;
  // Green: every command and the event answered as the program answers them.
  EXPECT_TRUE(shows(*xid, 0x00c853, artifact_path("zideruduzu_bridge_check.png"), &seen))
      << std::hex << seen << " (red: a check failed; grey: the checks never ran)\n"
      << program.diagnostics();
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.diagnostics();

  // The row the page wrote is in one of the store's partition files, read from outside
  // the program.
  bool found = false;
  const auto global = home / "data" / "com.zideruduzu.desktop" / "local-first-v2" / "global";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(global, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Team.", 0) != 0 || entry.path().extension() != ".json") continue;
    std::ifstream team(entry.path());
    std::string bytes((std::istreambuf_iterator<char>(team)), std::istreambuf_iterator<char>());
    found = found || bytes == R"([{"id":"gtk-1","name":"Violet"}])";
  }
  EXPECT_TRUE(found) << "no Team partition in " << global;
}

}  // namespace
}  // namespace zdz::desktop::gtk::testing
