// The display-driver services of a system without the virtual display driver, the
// message table of the error codes the game display meets, and the setup lock as a
// lock file.

#include "os/display_driver.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "core/files.hpp"
#include "core/files_util.hpp"

namespace zdz::os {

namespace {

constexpr std::uint32_t kNotSupported = 50;
// Any value other than kConfigSuccess (0) reads as a failure; the callers get this code without a
// text.
constexpr std::uint32_t kConfigFailure = 0x13;

// The text comes from the table below: code 50 gives "The request is not supported."
SystemError not_supported() { return system_error(kNotSupported); }

class UnsupportedDevices final : public DeviceControl {
 public:
  std::uint32_t enable(DeviceInstance) override { return kConfigFailure; }
  std::uint32_t disable(DeviceInstance, std::uint32_t) override { return kConfigFailure; }
};

// Each step that can report a result refuses, so a caller stops at its first one. The two calls
// without a result do nothing, as no device list ever exists to be destroyed.
class UnsupportedInstaller final : public DriverInstaller {
 public:
  void set_non_interactive() override {}
  tl::expected<void, SystemError> stage_inf(const std::filesystem::path&) override {
    return tl::unexpected(not_supported());
  }
  tl::expected<void, SystemError> create_device_list() override { return tl::unexpected(not_supported()); }
  tl::expected<void, SystemError> create_device() override { return tl::unexpected(not_supported()); }
  tl::expected<void, SystemError> set_hardware_ids(const std::vector<std::string>&) override {
    return tl::unexpected(not_supported());
  }
  tl::expected<void, SystemError> register_device() override { return tl::unexpected(not_supported()); }
  tl::expected<bool, SystemError> bind_driver(const std::string&, const std::filesystem::path&,
                                              bool) override {
    return tl::unexpected(not_supported());
  }
  tl::expected<void, SystemError> remove_device() override { return tl::unexpected(not_supported()); }
  void destroy_device_list() override {}
};

// Nothing on this system needs an elevated run, so none is offered.
class UnsupportedElevation final : public Elevation {
 public:
  // A real answer, unlike the run below: the effective user id counts, so a program started
  // through sudo is an administrator.
  bool is_administrator() override { return ::geteuid() == 0; }
  tl::expected<std::uint32_t, ElevationFailure> run_elevated_and_wait(const std::string&) override {
    return tl::unexpected(ElevationFailure{ElevationFailure::Kind::Declined, not_supported()});
  }
};

// The error is wrapped in a filled optional. An empty one would tell the caller that another run
// holds the lock.
class UnsupportedMutex final : public SetupMutex {
 public:
  tl::expected<std::unique_ptr<SetupMutexHold>, std::optional<SystemError>> take() override {
    return tl::unexpected(std::optional<SystemError>(not_supported()));
  }
};

// Two members really work here, the executable's path and the message line; the others refuse.
class LinuxFolders final : public SystemFolders {
 public:
  Result<std::filesystem::path> executable_path() override {
    std::error_code ec;
    // The link names the file this process was started from, whatever the working directory or
    // argv[0]. The error code overload reports a failure as a result instead of throwing.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(files::io_error_from_errno(ec.value()).message);
    return path;
  }
  tl::expected<std::filesystem::path, SystemError> system_folder() override {
    return tl::unexpected(not_supported());
  }
  tl::expected<std::filesystem::path, SystemError> windows_folder() override {
    return tl::unexpected(not_supported());
  }
  tl::expected<void, PrivateFolderFailure> create_private_folder(const std::filesystem::path&) override {
    // The true says that the access rule was refused, not the folder.
    return tl::unexpected(PrivateFolderFailure{true, not_supported()});
  }
  tl::expected<void, SystemError> open_with_system(const std::filesystem::path&) override {
    return tl::unexpected(not_supported());
  }
  // The title and the error flag are dropped, and unlike a real box this does not wait for anyone.
  void message_box(const std::string& text, const std::string&, bool) override { message_line(text); }
};

// Owns the file lock, so the lock lasts as long as this object unless `release` ends it sooner.
class FileSetupMutexHold final : public SetupMutexHold {
 public:
  explicit FileSetupMutexHold(files::FileLock lock) : lock_(std::move(lock)) {}
  void release() override { lock_.release(); }

 private:
  files::FileLock lock_;
};

class FileSetupMutex final : public SetupMutex {
 public:
  explicit FileSetupMutex(std::filesystem::path path) : path_(std::move(path)) {}
  // Translates the three outcomes of try_acquire: failure becomes a filled optional, a lock held
  // elsewhere an empty one, and success the hold.
  tl::expected<std::unique_ptr<SetupMutexHold>, std::optional<SystemError>> take() override {
    auto lock = files::FileLock::try_acquire(files::real_file_ops(), path_);
    if (!lock) {
      // The code is an errno value, so its own message is kept and not looked up in
      // system_message. The numbers differ in meaning: 5 is an input/output error as errno, but
      // "Access is denied." in that table.
      return tl::unexpected(std::optional<SystemError>(
          SystemError{static_cast<std::uint32_t>(lock.error().code), lock.error().message}));
    }
    if (!*lock) return tl::unexpected(std::optional<SystemError>());
    // The first star opens the result, the second the optional inside it; both were checked above.
    // The lock is moved, so the hold is its only owner.
    return std::unique_ptr<SetupMutexHold>(std::make_unique<FileSetupMutexHold>(std::move(**lock)));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

tl::expected<DisplayClassWalk, SystemError> DisplayInventory::display_class_devices() {
  return tl::unexpected(not_supported());
}

tl::expected<DeviceNodeStatus, std::uint32_t> DisplayInventory::devnode_status(DeviceInstance) {
  return tl::unexpected(kConfigFailure);
}

// A fixed table instead of a call to the system, so the same code gives the same English sentence
// everywhere. A code that is not listed gives "Unknown error.", so the text is never empty.
std::string system_message(std::uint32_t code) {
  switch (code) {
    case 0:
      return "The operation completed successfully.";
    case 2:
      return "The system cannot find the file specified.";
    case 3:
      return "The system cannot find the path specified.";
    case 5:
      return "Access is denied.";
    case 50:
      return "The request is not supported.";
    case 122:
      return "The data area passed to a system call is too small.";
    case 259:
      return "No more data is available.";
    case 1223:
      return "The operation was canceled by the user.";
    case 1459:
      return "This operation requires an interactive window station.";
    // The codes from here on have the top bit set and fit only an unsigned 32-bit value; passing
    // them through a signed int would be a narrowing.
    case 0xE0000242:
      return "The publisher of an Authenticode(tm) signed catalog has not yet been established as trusted.";
    case 0xE0000247:
      return "A problem was encountered while attempting to add the driver to the store.";
    case 0xE000020B:
      return "The device instance does not exist in the hardware tree.";
    default:
      break;
  }
  return "Unknown error.";
}

SystemError system_error(std::uint32_t code) { return SystemError{code, system_message(code)}; }

// Each call makes a fresh set, and the members share no state with one another.
UnsupportedDisplayDriver unsupported_display_driver() {
  return UnsupportedDisplayDriver{std::make_shared<UnsupportedDevices>(),
                                  std::make_shared<UnsupportedInstaller>(),
                                  std::make_shared<UnsupportedElevation>(),
                                  std::make_shared<UnsupportedMutex>(), std::make_shared<LinuxFolders>()};
}

// Only stores the path; the file is first touched by `take`, so a bad path shows up there and not
// here.
std::shared_ptr<SetupMutex> file_setup_mutex(std::filesystem::path lock_file) {
  return std::make_shared<FileSetupMutex>(std::move(lock_file));
}

// The line end is added here, so callers pass the text without one.
void message_line(const std::string& text) {
  // One write, so lines of two processes sharing the stream do not interleave.
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zdz::os
