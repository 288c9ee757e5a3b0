// The program's platform services: the system's sleep and process start, the choice
// of the simulated world or the X11 display, and the services of a system without
// either, which refuse with their "not available" sentences.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/files.hpp"
#include "os/display_driver.hpp"
#include "os/messages.hpp"
#include "os/os.hpp"
#include "os/simulated_world.hpp"
#include "os/x11.hpp"

// Settles which services the program runs on. default_platform takes the simulated world whole
// when its variable is set; otherwise it starts from what the X11 side gives, or from nothing, and
// fills each empty service member with a fallback from here or from the display driver side. The
// fallbacks keep no state of their own, so one object can stand behind several members and serve
// several threads. A launched program runs apart from this one, and only a detached thread stays
// behind to collect its end.
extern char** environ;

namespace zdz::os {

namespace {

class SystemSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

class SpawnLauncher final : public ProcessLauncher {
 public:
  // Gathers file actions and attributes first, then hands them to one posix_spawn call. The path
  // is used as given, with no search through PATH.
  Result<void> launch(const std::filesystem::path& program,
                      const std::optional<std::filesystem::path>& folder) override {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Its own session (no terminal signals of ours), quiet standard streams (the
    // headless output stays ours alone), and none of our descriptors: the instance
    // lock must not outlive this program in a game.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // A blocked signal stays blocked across exec, so the child gets an empty mask whatever the
    // launching worker has blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Ignored signals would also stay ignored in the new program; naming all of them puts each
    // back to its default action.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Actions run in the order they are added: descriptors 0 to 2 are replaced first, then
    // everything from 3 up is closed.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string folder_text = folder ? folder->string() : std::string();
    // Runs in the child before the exec, so a relative program path is looked up from this folder.
    if (folder) posix_spawn_file_actions_addchdir_np(&actions, folder_text.c_str());
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, which is why the code itself
    // is turned into the message below.
    const int code = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    // Both objects are released before the result is looked at, so the failure path frees them
    // too.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (code != 0) return fail(files::io_error_from_errno(code).message);
    // Reaped when it ends, so it leaves no zombie; SIGCHLD stays as it is for others.
    std::thread([pid] {
      int status = 0;
      // Only an interrupted wait is repeated; any other error ends the thread. The exit status is
      // dropped, as launch has long returned by then.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

// Answers as the interfaces do for a window that is gone: none, false or 0. Callers need no
// separate case for a system without these services.
class Unavailable final : public ForeignWindows, public ThumbnailCompositor, public DisplayInventory {
 public:
  Result<std::vector<WindowHandle>> enumerate() override {
    return fail(std::string(messages::kWindowsUnavailable));
  }
  std::optional<ThreadProcess> thread_process(WindowHandle) override { return std::nullopt; }
  std::optional<std::string> class_name(WindowHandle) override { return std::nullopt; }
  std::optional<std::string> title(WindowHandle) override { return std::nullopt; }
  bool is_visible(WindowHandle) override { return false; }
  bool is_minimized(WindowHandle) override { return false; }
  bool is_maximized(WindowHandle) override { return false; }
  std::optional<bool> is_cloaked(WindowHandle) override { return std::nullopt; }
  std::optional<std::uint32_t> display_affinity(WindowHandle) override { return std::nullopt; }
  WindowHandle shell_window() override { return 0; }
  // The one real answer here, since the process id needs no window system.
  std::uint32_t this_process_id() override { return static_cast<std::uint32_t>(::getpid()); }
  std::optional<WindowPlacement> placement(WindowHandle) override { return std::nullopt; }
  bool set_placement(WindowHandle, const WindowPlacement&) override { return false; }
  std::optional<bool> is_topmost(WindowHandle) override { return std::nullopt; }
  bool set_position(WindowHandle, InsertAfter, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                    std::uint32_t) override {
    return false;
  }
  bool show_no_activate(WindowHandle) override { return false; }
  WindowHandle window_above(WindowHandle) override { return 0; }
  WindowHandle foreground() override { return 0; }
  std::optional<ScreenRect> window_rect(WindowHandle) override { return std::nullopt; }
  std::optional<ClientSize> client_size(WindowHandle) override { return std::nullopt; }
  std::optional<ScreenPoint> client_to_screen(WindowHandle, ScreenPoint) override { return std::nullopt; }
  bool in_move_loop(WindowHandle, std::uint32_t) override { return false; }
  std::optional<std::string> display_name(WindowHandle) override { return std::nullopt; }
  std::optional<std::filesystem::path> program_path(std::uint32_t) override { return std::nullopt; }

  Coded<ThumbnailId> register_thumbnail(WindowHandle, WindowHandle) override {
    return tl::unexpected(kThumbnailsNotAvailable);
  }
  Coded<ClientSize> source_size(ThumbnailId) override { return tl::unexpected(kThumbnailsNotAvailable); }
  Coded<void> update(ThumbnailId, const ThumbnailProperties&) override {
    return tl::unexpected(kThumbnailsNotAvailable);
  }
  // Nothing to stop, because register_thumbnail gives out no id.
  void unregister(ThumbnailId) override {}

  // No virtual display provider is known on this system: the output list is empty.
  Result<std::vector<DisplayMonitor>> monitors() override { return std::vector<DisplayMonitor>{}; }
  std::vector<DisplayAdapter> adapters() override { return {}; }
};

}  // namespace

// Asks six questions per window, one after the other, and keeps the input order, duplicates
// included. A window may vanish between two questions, so an entry can hold an owner and still
// lack a title.
std::vector<WindowFacts> ForeignWindows::describe(const std::vector<WindowHandle>& windows) {
  std::vector<WindowFacts> out;
  out.reserve(windows.size());
  for (WindowHandle w : windows) {
    WindowFacts f;
    f.visible = is_visible(w);
    f.cloaked = is_cloaked(w);
    f.owner = thread_process(w);
    f.affinity = display_affinity(w);
    f.class_name = class_name(w);
    f.title = title(w);
    out.push_back(std::move(f));
  }
  return out;
}

Sleeper& system_sleeper() {
  // Built on first use, once even when several threads arrive together, and kept until the program
  // ends, so the reference may be stored.
  static SystemSleeper sleeper;
  return sleeper;
}

std::shared_ptr<ProcessLauncher> system_launcher() { return std::make_shared<SpawnLauncher>(); }

Platform default_platform(bool windows_on_x11) {
  // A variable that is set but empty counts as not set.
  if (const char* world = std::getenv(kSimulatedOsVariable); world != nullptr && *world != '\0') {
    // Returns before any fallback is filled in, and windows_on_x11 has no say here.
    return platform_of(SimulatedOs::in_file(world));
  }
  Platform p;
  if (windows_on_x11) p = x11_platform();
  auto unavailable = std::make_shared<Unavailable>();
  // Each member is tested by itself, so a platform that brings only some services keeps those and
  // gets the rest from the fallbacks.
  if (!p.windows) p.windows = unavailable;
  if (!p.thumbnails) p.thumbnails = unavailable;
  if (!p.displays) p.displays = unavailable;
  if (!p.launcher) p.launcher = system_launcher();
  auto driver = unsupported_display_driver();
  if (!p.devices) p.devices = driver.devices;
  if (!p.installer) p.installer = driver.installer;
  if (!p.elevation) p.elevation = driver.elevation;
  if (!p.setup_mutex) p.setup_mutex = driver.setup_mutex;
  if (!p.folders) p.folders = driver.folders;
  return p;
}

}  // namespace zdz::os
