#pragma once
// The virtual game display's side of the system: switching its device node, installing
// its driver package, running this program elevated, the machine-wide setup lock and
// the system folders these need. A system without that driver (Linux as shipped)
// answers unsupported through `DisplayInventory::virtual_display_supported`, and none
// of these is reached there; the simulated world implements them all.
//
// Failed calls carry the system's error as the failing call left it (`SystemError`),
// so the caller can word the sentence the way the game display reports failures.
//
// Threads: any; nothing here waits for the program's main thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/result.hpp"
#include "os/os.hpp"

namespace zdz::os {

// The device manager's answer codes: 0 is success.
inline constexpr std::uint32_t kConfigSuccess = 0;
// Flags of a disable: no user interface, and the device stays disabled after a restart.
inline constexpr std::uint32_t kDisableUiNotOk = 0x4;
inline constexpr std::uint32_t kDisablePersist = 0x8;

class DeviceControl {
 public:
  virtual ~DeviceControl() = default;
  // The device manager's answer code (kConfigSuccess when done).
  virtual std::uint32_t enable(DeviceInstance device) = 0;
  virtual std::uint32_t disable(DeviceInstance device, std::uint32_t flags) = 0;
};

// Installing the driver package: stage its INF, make a root-enumerated device of the
// display class, name it by hardware id, register it and bind the driver; the new
// device can be removed again. One new device per installer call sequence.
class DriverInstaller {
 public:
  virtual ~DriverInstaller() = default;
  // The package description this system carries instead of the built-in one; none for
  // the built-in.
  virtual std::optional<std::string> package_description() { return std::nullopt; }
  // From here on the installer fails instead of asking the user.
  virtual void set_non_interactive() = 0;
  virtual tl::expected<void, SystemError> stage_inf(const std::filesystem::path& inf) = 0;
  virtual tl::expected<void, SystemError> create_device_list() = 0;
  virtual tl::expected<void, SystemError> create_device() = 0;
  virtual tl::expected<void, SystemError> set_hardware_ids(const std::vector<std::string>& ids) = 0;
  virtual tl::expected<void, SystemError> register_device() = 0;
  // Binds the driver of `inf` to the devices of `hardware_id`; whether a restart was
  // asked for.
  virtual tl::expected<bool, SystemError> bind_driver(const std::string& hardware_id,
                                                      const std::filesystem::path& inf,
                                                      bool non_interactive) = 0;
  // Removes the device made by `create_device`.
  virtual tl::expected<void, SystemError> remove_device() = 0;
  virtual void destroy_device_list() = 0;
};

// Why an elevated run gave no exit code.
struct ElevationFailure {
  enum class Kind {
    Executable,  // this program's own path could not be read (`error.text` is the system's sentence)
    Declined,    // the user refused, or the start failed
    WaitFailed,  // no process came back, or the wait failed
    NoExitCode,  // the exit code could not be read
  };
  Kind kind = Kind::Declined;
  SystemError error;
};

class Elevation {
 public:
  virtual ~Elevation() = default;
  virtual bool is_administrator() = 0;
  // Runs this program's own executable elevated with `switch_text` as its only
  // argument and waits for it without a time limit; its exit code.
  virtual tl::expected<std::uint32_t, ElevationFailure> run_elevated_and_wait(
      const std::string& switch_text) = 0;
};

// The held setup lock; released when this goes (or by `release`).
class SetupMutexHold {
 public:
  virtual ~SetupMutexHold() = default;
  virtual void release() = 0;
};

class SetupMutex {
 public:
  virtual ~SetupMutex() = default;
  // Takes the machine-wide lock of display changes without waiting: the hold; or none
  // when another run holds it; or the error when the lock cannot be made. A holder
  // that died frees it.
  virtual tl::expected<std::unique_ptr<SetupMutexHold>, std::optional<SystemError>> take() = 0;
};

// Why the private staging folder was not made.
struct PrivateFolderFailure {
  bool descriptor = false;  // the access rule itself was refused (else the folder)
  SystemError error;
};

class SystemFolders {
 public:
  virtual ~SystemFolders() = default;
  // The path of the running executable, or the system's sentence.
  virtual Result<std::filesystem::path> executable_path() = 0;
  virtual tl::expected<std::filesystem::path, SystemError> system_folder() = 0;
  virtual tl::expected<std::filesystem::path, SystemError> windows_folder() = 0;
  // Creates `path` (new, never an existing one) readable by administrators and the
  // system only.
  virtual tl::expected<void, PrivateFolderFailure> create_private_folder(
      const std::filesystem::path& path) = 0;
  // Opens the file with the program the system associates with it; does not wait.
  virtual tl::expected<void, SystemError> open_with_system(const std::filesystem::path& file) = 0;
  // Shows a message box with no owner and waits until it is closed.
  virtual void message_box(const std::string& text, const std::string& title, bool error) = 0;
};

// The system's message text for an error code, trailing white space removed.
std::string system_message(std::uint32_t code);
SystemError system_error(std::uint32_t code);

// The display-driver services of a system without the driver: every call refuses with
// "not supported" (nothing reaches them once the inventory says unsupported); message
// boxes are lines on standard error.
struct UnsupportedDisplayDriver {
  std::shared_ptr<DeviceControl> devices;
  std::shared_ptr<DriverInstaller> installer;
  std::shared_ptr<Elevation> elevation;
  std::shared_ptr<SetupMutex> setup_mutex;
  std::shared_ptr<SystemFolders> folders;
};
UnsupportedDisplayDriver unsupported_display_driver();

// The setup lock as a lock file: flock(LOCK_EX|LOCK_NB) on its own descriptor.
std::shared_ptr<SetupMutex> file_setup_mutex(std::filesystem::path lock_file);

// A message box where this system has none: the text as one line on standard error.
void message_line(const std::string& text);

}  // namespace zdz::os
