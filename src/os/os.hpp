#pragma once
// Other programs' windows, live window thumbnails, the display outputs and starting
// programs: the services the running-game session asks of the system. Each is one
// interface with a simulated implementation (the world tests drive, in memory or in a
// JSON file) and, where Linux has an equivalent, an X11 one.
//
// The calls mirror the window calls the session is specified with, one operation per
// call, so that the session's steps read as they are specified and a recorded world
// shows the exact insert-after windows and flags. Our own windows take part by their
// desktop native handle.
//
// Threads: every operation may be called from any thread and never waits for the
// program's main thread (the session lock's holders run on workers while the window-
// event handler on the main thread may be waiting for that lock).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace zdz::os {

// A top-level window of the window system (an X11 window id); 0 names none.
using WindowHandle = std::uint64_t;

struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

struct ClientSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ClientSize&) const = default;
};

struct ThreadProcess {
  std::uint32_t thread_id = 0;
  std::uint32_t process_id = 0;
};

// Where a window goes in the stacking order: after (directly below) a window, or one
// of the four special places.
struct InsertAfter {
  enum class Kind { Window, Top, Bottom, Topmost, NoTopmost };
  Kind kind = Kind::Top;
  WindowHandle window = 0;
  static InsertAfter after(WindowHandle w) { return {Kind::Window, w}; }
  static InsertAfter top() { return {Kind::Top, 0}; }
  static InsertAfter bottom() { return {Kind::Bottom, 0}; }
  static InsertAfter topmost() { return {Kind::Topmost, 0}; }
  static InsertAfter no_topmost() { return {Kind::NoTopmost, 0}; }
  bool operator==(const InsertAfter&) const = default;
};

// Flags of a position change, with the values the platform's window calls give them.
inline constexpr std::uint32_t kNoSize = 0x0001;
inline constexpr std::uint32_t kNoMove = 0x0002;
inline constexpr std::uint32_t kNoZOrder = 0x0004;
inline constexpr std::uint32_t kNoActivate = 0x0010;
inline constexpr std::uint32_t kNoOwnerZOrder = 0x0200;
inline constexpr std::uint32_t kAsyncWindowPos = 0x4000;

// A window's own placement, opaque to the session except for `flags`: the restored
// (normal) rectangle and the state it shows in.
struct WindowPlacement {
  std::uint32_t flags = 0;
  enum class Show { Normal, Minimized, Maximized };
  Show show = Show::Normal;
  ScreenRect normal;
  bool operator==(const WindowPlacement&) const = default;
};
inline constexpr std::uint32_t kAsyncWindowPlacement = 0x0004;

// What the listing asks of one window; none where it could not be read.
struct WindowFacts {
  bool visible = false;
  std::optional<bool> cloaked;
  std::optional<ThreadProcess> owner;  // none: the window is gone
  std::optional<std::uint32_t> affinity;
  std::optional<std::string> class_name;
  std::optional<std::string> title;
};

class ForeignWindows {
 public:
  virtual ~ForeignWindows() = default;

  // The facts of many windows at once, in their order; an implementation may send the
  // questions of all of them before reading the first answer. By default, one call each.
  virtual std::vector<WindowFacts> describe(const std::vector<WindowHandle>& windows);

  // Every top-level window, top of the stacking order first; "Other programs' windows
  // are not available on this system." (or the implementation's sentence) when the
  // system cannot tell.
  virtual Result<std::vector<WindowHandle>> enumerate() = 0;
  // Thread and process of a window; none when it is gone.
  virtual std::optional<ThreadProcess> thread_process(WindowHandle window) = 0;
  // Class name, at most 255 units; none when it is gone.
  virtual std::optional<std::string> class_name(WindowHandle window) = 0;
  // Title, at most 511 units, invalid UTF-8 replaced; none when it is gone.
  virtual std::optional<std::string> title(WindowHandle window) = 0;
  virtual bool is_visible(WindowHandle window) = 0;
  virtual bool is_minimized(WindowHandle window) = 0;
  virtual bool is_maximized(WindowHandle window) = 0;
  // Whether the window is hidden from view although shown; none when unreadable.
  virtual std::optional<bool> is_cloaked(WindowHandle window) = 0;
  // Capture exclusion of the window; none when the query fails.
  virtual std::optional<std::uint32_t> display_affinity(WindowHandle window) = 0;
  // The desktop's own window, or 0.
  virtual WindowHandle shell_window() = 0;
  // The process id the system gives this program's windows.
  virtual std::uint32_t this_process_id() = 0;

  virtual std::optional<WindowPlacement> placement(WindowHandle window) = 0;
  virtual bool set_placement(WindowHandle window, const WindowPlacement& placement) = 0;
  // Whether the window is in the always-on-top band; none when it is gone.
  virtual std::optional<bool> is_topmost(WindowHandle window) = 0;
  // Moves, sizes and restacks as the flags say; false when refused.
  virtual bool set_position(WindowHandle window, InsertAfter after, std::int32_t x, std::int32_t y,
                            std::int32_t cx, std::int32_t cy, std::uint32_t flags) = 0;
  // Shows a minimised or maximised window normally without activating it.
  virtual bool show_no_activate(WindowHandle window) = 0;
  // The window directly above in the stacking order; 0 at the top or when gone.
  virtual WindowHandle window_above(WindowHandle window) = 0;
  virtual WindowHandle foreground() = 0;
  // Outer rectangle in screen pixels.
  virtual std::optional<ScreenRect> window_rect(WindowHandle window) = 0;
  // Size of the client area.
  virtual std::optional<ClientSize> client_size(WindowHandle window) = 0;
  // A client point in screen pixels.
  virtual std::optional<ScreenPoint> client_to_screen(WindowHandle window, ScreenPoint point) = 0;
  // Whether the user is moving or sizing the window right now.
  virtual bool in_move_loop(WindowHandle window, std::uint32_t thread_id) = 0;
  // The device name of the display holding (most of) the window; none when none.
  virtual std::optional<std::string> display_name(WindowHandle window) = 0;
  // Full path of a process's program; none when it cannot be read.
  virtual std::optional<std::filesystem::path> program_path(std::uint32_t process_id) = 0;
};

// A failed thumbnail call carries the system's 32-bit code.
template <class T>
using Coded = tl::expected<T, std::uint32_t>;

using ThumbnailId = std::uint64_t;

// The code of a registration where the system draws no live thumbnails at all.
inline constexpr std::uint32_t kThumbnailsNotAvailable = 0x80004001;

struct ThumbnailProperties {
  std::uint32_t flags = 0;
  ScreenRect destination;  // in the showing window's client pixels
  ScreenRect source;       // in thumbnail source pixels (the source's window rectangle)
  std::uint8_t opacity = 255;
  bool visible = true;
  bool source_client_area_only = false;
  bool operator==(const ThumbnailProperties&) const = default;
};

class ThumbnailCompositor {
 public:
  virtual ~ThumbnailCompositor() = default;
  // Draws `source` live inside `destination` once its properties are given.
  virtual Coded<ThumbnailId> register_thumbnail(WindowHandle destination, WindowHandle source) = 0;
  // The source image's size, spanning the source's window rectangle.
  virtual Coded<ClientSize> source_size(ThumbnailId id) = 0;
  virtual Coded<void> update(ThumbnailId id, const ThumbnailProperties& properties) = 0;
  // Stops drawing at once; an unknown id is nothing.
  virtual void unregister(ThumbnailId id) = 0;
};

// One monitor of the system's monitor enumeration.
struct DisplayMonitor {
  std::string device_name;
  ScreenRect rect;
  bool primary = false;
};

// One display adapter output with what names its driver: the adapter's device id and
// then the hardware ids found for it, in the order they are to be asked.
struct DisplayAdapter {
  std::string device_name;
  std::vector<std::string> hardware_ids;
};

// A device node of the system's device tree.
using DeviceInstance = std::uint32_t;

// A failed system call: the thread's last error code and the system's text for it.
struct SystemError {
  std::uint32_t code = 0;
  std::string text;
};

// A device node's status word and problem code.
struct DeviceNodeStatus {
  std::uint32_t status = 0;
  std::uint32_t problem = 0;
};
inline constexpr std::uint32_t kDeviceHasProblem = 0x400;
inline constexpr std::uint32_t kProblemDisabled = 22;

// One present device of the display setup class; none for the hardware ids when they
// could not be read.
struct DisplayClassDevice {
  DeviceInstance instance = 0;
  std::optional<std::vector<std::string>> hardware_ids;
};

// The walk over the display class: the devices met, and the error that ended it
// (kNoMoreItems when it ran to the end).
struct DisplayClassWalk {
  std::vector<DisplayClassDevice> devices;
  SystemError end;
};
inline constexpr std::uint32_t kNoMoreItems = 259;

class DisplayInventory {
 public:
  virtual ~DisplayInventory() = default;
  // The monitors in enumeration order; a sentence when they cannot be enumerated.
  virtual Result<std::vector<DisplayMonitor>> monitors() = 0;
  // The adapters in enumeration order.
  virtual std::vector<DisplayAdapter> adapters() = 0;

  // Whether this system has the virtual display driver's device side at all; where it
  // has not, nothing below is asked.
  virtual bool virtual_display_supported() { return false; }
  // The present devices of the display class; the error when the set cannot be made.
  virtual tl::expected<DisplayClassWalk, SystemError> display_class_devices();
  // The device manager's status of one node, or its answer code.
  virtual tl::expected<DeviceNodeStatus, std::uint32_t> devnode_status(DeviceInstance device);
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `program` with no arguments in `folder` (when given) and does not wait for
  // it; the system's text when it cannot be started.
  virtual Result<void> launch(const std::filesystem::path& program,
                              const std::optional<std::filesystem::path>& folder) = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The system's sleep.
Sleeper& system_sleeper();

// Everything the session asks of the system, with the clock and the sleeper its
// waits use. Any member may be shared between several services of one object.
class DeviceControl;
class DriverInstaller;
class Elevation;
class SetupMutex;
class SystemFolders;

struct Platform {
  std::shared_ptr<ForeignWindows> windows;
  std::shared_ptr<ThumbnailCompositor> thumbnails;
  std::shared_ptr<DisplayInventory> displays;
  std::shared_ptr<ProcessLauncher> launcher;
  // The virtual game display (os/display_driver.hpp).
  std::shared_ptr<DeviceControl> devices;
  std::shared_ptr<DriverInstaller> installer;
  std::shared_ptr<Elevation> elevation;
  std::shared_ptr<SetupMutex> setup_mutex;
  std::shared_ptr<SystemFolders> folders;
  Clock* clock = nullptr;      // null: the system's
  Sleeper* sleeper = nullptr;  // null: the system's
  // Where the platform cannot ask the system about our own windows (the simulated
  // world), the program tells it on the main thread what the desktop reports; empty
  // where the system knows them itself.
  std::function<void(WindowHandle, const ScreenRect& rect, const ScreenRect& client_insets, bool visible,
                     bool minimized, bool topmost)>
      note_own_window;
  std::function<void(WindowHandle)> forget_own_window;
};

inline constexpr const char* kSimulatedOsVariable = "ZIDERUDUZU_SIMULATED_OS";

// The program's platform: the simulated world of the file named by
// ZIDERUDUZU_SIMULATED_OS when set; else the X11 display when the program's windows
// are on one; else services that refuse with their "not available" sentences.
Platform default_platform(bool windows_on_x11);

// The launcher of the real system (posix_spawn).
std::shared_ptr<ProcessLauncher> system_launcher();

}  // namespace zdz::os
