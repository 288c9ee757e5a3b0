#pragma once
// The simulated world: a model of top-level windows (stacking order with its topmost
// band, states, placements, client areas), monitors, display adapters, thumbnails and
// programs, which implements every service of the platform layer. Every call that
// changes something is recorded with its arguments (insert-after and flags included),
// and any call can be made to fail on request.
//
// Two forms share one implementation: in memory (tests drive the model directly), and
// in a JSON file, read at each call and written back under an flock, so that a test
// edits the world between the calls of a headless program and reads the results back.
// The file format is described in docs/simulated-os.md.
//
// Threads: any; each call is one transaction on the model.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/sync.hpp"
#include "os/display_driver.hpp"
#include "os/os.hpp"

namespace zdz::os {

struct SimWindow {
  WindowHandle handle = 0;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  std::string class_name;
  std::string title;
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  std::optional<bool> cloaked = false;         // none: unreadable
  std::optional<std::uint32_t> affinity = 0u;  // none: the query fails
  bool topmost = false;
  ScreenRect rect;                     // outer rectangle
  ScreenRect client_insets;            // client area inside `rect`, per edge
  std::optional<std::string> display;  // none: the monitor holding most of it
  bool in_move_loop = false;
  // Where the window really goes when asked to move: added to the requested corner
  // (a program that keeps its window where it wants); `refuses_moves` keeps it put.
  ScreenPoint move_offset;
  bool refuses_moves = false;
  ScreenRect normal;                         // restored rectangle while min/maximised
  std::optional<ClientSize> thumbnail_size;  // none: the window rectangle's size
};

struct SimThumbnail {
  ThumbnailId id = 0;
  WindowHandle destination = 0;
  WindowHandle source = 0;
  std::optional<ThumbnailProperties> properties;
};

struct SimProgram {
  std::filesystem::path path;
  std::vector<SimWindow> windows;  // opened when it is launched (handles and ids given then)
};

// One recorded call.
struct SimCall {
  std::string call;
  WindowHandle window = 0;
  std::optional<InsertAfter> after;
  std::int32_t x = 0, y = 0, cx = 0, cy = 0;
  std::uint32_t flags = 0;
  std::optional<WindowPlacement> placement;
  std::optional<ThumbnailProperties> properties;
  std::string text;  // launch: the program; thumbnails: the id
};

// A failure on request: the named call fails `times` times (negative: always), with
// `code` where the call carries one.
struct SimFailure {
  int times = -1;
  std::uint32_t code = 0x80004005;
};

// The virtual game display's side of the world (docs/simulated-os.md, "The virtual
// display").
struct SimPendingProblem {
  std::uint32_t problem = 0;
  std::uint32_t reads_left = 0;  // state reads that still see the old problem
};

struct SimDisplayDevice {
  DeviceInstance instance = 0;
  std::vector<std::string> hardware_ids;
  bool hardware_ids_readable = true;
  std::uint32_t problem = 0;  // 0: none; 22: disabled
  std::optional<SimPendingProblem> pending;
};

struct SimDisplayDriver {
  bool supported = true;
  std::vector<SimDisplayDevice> devices;  // present devices of the display class
  std::uint32_t change_after_reads = 0;   // reads before an enable or disable shows
  bool administrator = false;
  bool declines_elevation = false;
  bool reboot_required = false;
  std::optional<std::filesystem::path> windows_folder;  // none: it cannot be located
  std::optional<std::filesystem::path> executable;      // none: this program's own
  std::optional<Json> package;                          // none: the built-in description
  std::optional<std::uint32_t> elevated_exit_code;      // in memory, without a hook: an elevated run's code
  bool setup_mutex_busy = false;                        // another run holds the setup lock
};

struct WorldModel {
  SimDisplayDriver driver;
  std::vector<SimWindow> windows;  // stacking order, top first
  std::vector<DisplayMonitor> monitors;
  std::vector<DisplayAdapter> adapters;
  std::map<std::uint32_t, std::filesystem::path> processes;  // program of each process
  std::vector<SimProgram> programs;                          // what launching a program opens
  std::vector<SimThumbnail> thumbnails;
  std::vector<SimCall> calls;
  std::map<std::string, SimFailure> failures;
  std::uint32_t this_process_id = 1000;
  WindowHandle shell_window = 0;
  WindowHandle foreground = 0;
  std::uint64_t next_id = 1;  // handles, thumbnails, processes made by the world
  bool composite = true;      // false: thumbnails are not available

  SimWindow* find(WindowHandle handle);
  // Whether the named call fails now (counting the failure).
  bool fails(const std::string& call, std::uint32_t* code = nullptr);
  // Moves a window in the stacking order as a position change with `after` does.
  void restack(WindowHandle handle, InsertAfter after);
  // Adds a window at the top of its band; gives it a handle when it has none.
  WindowHandle open(SimWindow window);
  void close(WindowHandle handle);
};

Json world_to_json(const WorldModel& world);
// Reads what the file holds; missing members take their defaults. A sentence when the
// text is not a JSON object.
Result<WorldModel> world_from_json(const Json& value);

Json driver_to_json(const SimDisplayDriver& driver);
SimDisplayDriver driver_from_json(const Json& value);

class SimulatedOs final : public ForeignWindows,
                          public ThumbnailCompositor,
                          public DisplayInventory,
                          public ProcessLauncher,
                          public DeviceControl,
                          public DriverInstaller,
                          public Elevation,
                          public SetupMutex,
                          public SystemFolders {
 public:
  // In memory.
  explicit SimulatedOs(WorldModel world = {});
  // In the JSON file at `path` (a missing file is an empty world).
  static std::shared_ptr<SimulatedOs> in_file(std::filesystem::path path);

  // One transaction on the model (the test's own changes, or reading it back).
  void with_world(const std::function<void(WorldModel&)>& step);
  WorldModel snapshot();

  // Records one of our own windows as the desktop reports it, so that the world can
  // place other windows relative to it. Opens it at the top when it is new.
  void note_own_window(WindowHandle handle, const ScreenRect& rect, const ScreenRect& client_insets,
                       bool visible, bool minimized, bool topmost);
  void forget_own_window(WindowHandle handle);

  Platform platform(Clock* clock = nullptr, Sleeper* sleeper = nullptr);

  // ForeignWindows
  Result<std::vector<WindowHandle>> enumerate() override;
  std::optional<ThreadProcess> thread_process(WindowHandle window) override;
  std::optional<std::string> class_name(WindowHandle window) override;
  std::optional<std::string> title(WindowHandle window) override;
  bool is_visible(WindowHandle window) override;
  bool is_minimized(WindowHandle window) override;
  bool is_maximized(WindowHandle window) override;
  std::optional<bool> is_cloaked(WindowHandle window) override;
  std::optional<std::uint32_t> display_affinity(WindowHandle window) override;
  WindowHandle shell_window() override;
  std::uint32_t this_process_id() override;
  std::optional<WindowPlacement> placement(WindowHandle window) override;
  bool set_placement(WindowHandle window, const WindowPlacement& placement) override;
  std::optional<bool> is_topmost(WindowHandle window) override;
  bool set_position(WindowHandle window, InsertAfter after, std::int32_t x, std::int32_t y, std::int32_t cx,
                    std::int32_t cy, std::uint32_t flags) override;
  bool show_no_activate(WindowHandle window) override;
  WindowHandle window_above(WindowHandle window) override;
  WindowHandle foreground() override;
  std::optional<ScreenRect> window_rect(WindowHandle window) override;
  std::optional<ClientSize> client_size(WindowHandle window) override;
  std::optional<ScreenPoint> client_to_screen(WindowHandle window, ScreenPoint point) override;
  bool in_move_loop(WindowHandle window, std::uint32_t thread_id) override;
  std::optional<std::string> display_name(WindowHandle window) override;
  std::optional<std::filesystem::path> program_path(std::uint32_t process_id) override;

  // ThumbnailCompositor
  Coded<ThumbnailId> register_thumbnail(WindowHandle destination, WindowHandle source) override;
  Coded<ClientSize> source_size(ThumbnailId id) override;
  Coded<void> update(ThumbnailId id, const ThumbnailProperties& properties) override;
  void unregister(ThumbnailId id) override;

  // DisplayInventory
  Result<std::vector<DisplayMonitor>> monitors() override;
  std::vector<DisplayAdapter> adapters() override;

  // ProcessLauncher: opens the windows the world lists for the program.
  Result<void> launch(const std::filesystem::path& program,
                      const std::optional<std::filesystem::path>& folder) override;

  // DisplayInventory: the virtual display's devices.
  bool virtual_display_supported() override;
  tl::expected<DisplayClassWalk, SystemError> display_class_devices() override;
  tl::expected<DeviceNodeStatus, std::uint32_t> devnode_status(DeviceInstance device) override;

  // DeviceControl: the change shows after the world's `change_after_reads` reads.
  std::uint32_t enable(DeviceInstance device) override;
  std::uint32_t disable(DeviceInstance device, std::uint32_t flags) override;

  // DriverInstaller: a registered device is present (problem 28 until its driver is
  // bound); the world's failures script the codes.
  std::optional<std::string> package_description() override;
  void set_non_interactive() override;
  tl::expected<void, SystemError> stage_inf(const std::filesystem::path& inf) override;
  tl::expected<void, SystemError> create_device_list() override;
  tl::expected<void, SystemError> create_device() override;
  tl::expected<void, SystemError> set_hardware_ids(const std::vector<std::string>& ids) override;
  tl::expected<void, SystemError> register_device() override;
  tl::expected<bool, SystemError> bind_driver(const std::string& hardware_id,
                                              const std::filesystem::path& inf,
                                              bool non_interactive) override;
  tl::expected<void, SystemError> remove_device() override;
  void destroy_device_list() override;

  // Elevation: in a file world this program's own executable runs as an ordinary
  // child that shares the world and counts as administrator; in memory the hook runs
  // in its place (without one, the world's scripted exit code).
  bool is_administrator() override;
  tl::expected<std::uint32_t, ElevationFailure> run_elevated_and_wait(
      const std::string& switch_text) override;
  void on_elevated_run(std::function<std::uint32_t(const std::string&)> hook) {
    elevated_run_ = std::move(hook);
  }
  // Runs when the installer stages an INF, before its scripted answer (a test writes
  // the device log the staging would leave). In memory only.
  void on_stage_inf(std::function<void(const std::filesystem::path&)> hook) {
    stage_inf_hook_ = std::move(hook);
  }

  // SetupMutex: in a file world the lock file `Zideruduzu-virtual-display-setup`
  // beside the world file; in memory one flag.
  tl::expected<std::unique_ptr<SetupMutexHold>, std::optional<SystemError>> take() override;

  // SystemFolders: the world's Windows folder (its `System32` the system folder);
  // private folders are made for real, mode 0700.
  Result<std::filesystem::path> executable_path() override;
  tl::expected<std::filesystem::path, SystemError> system_folder() override;
  tl::expected<std::filesystem::path, SystemError> windows_folder() override;
  tl::expected<void, PrivateFolderFailure> create_private_folder(const std::filesystem::path& path) override;
  tl::expected<void, SystemError> open_with_system(const std::filesystem::path& file) override;
  void message_box(const std::string& text, const std::string& title, bool error) override;

 private:
  template <class R>
  R read(const std::function<R(WorldModel&)>& step);

  Mutex mutex_;
  WorldModel memory_ ZDZ_GUARDED_BY(mutex_);
  std::optional<std::filesystem::path> file_;
  // The device the installer is making, and its ids.
  std::optional<DeviceInstance> new_device_;
  std::vector<std::string> new_ids_;
  std::function<std::uint32_t(const std::string&)> elevated_run_;
  std::function<void(const std::filesystem::path&)> stage_inf_hook_;
  std::shared_ptr<std::atomic<bool>> memory_mutex_held_ = std::make_shared<std::atomic<bool>>(false);
};

// Set in the environment of the simulated elevated child: it counts as administrator.
inline constexpr const char* kSimulatedElevatedVariable = "ZIDERUDUZU_SIMULATED_ELEVATED";

// The services of a shared world, with the records of our own windows.
Platform platform_of(const std::shared_ptr<SimulatedOs>& world);

// A sleeper that moves a manual clock instead of waiting, and then runs a hook (a test
// opens a window after some sleeps, for example). Counts its sleeps.
class SimulatedSleeper final : public Sleeper {
 public:
  explicit SimulatedSleeper(ManualClock& clock) : clock_(&clock) {}
  void sleep(std::chrono::milliseconds duration) override;
  void on_sleep(std::function<void(int count)> hook) { hook_ = std::move(hook); }
  int count() const { return count_; }

 private:
  ManualClock* clock_;
  std::function<void(int)> hook_;
  int count_ = 0;
};

}  // namespace zdz::os
