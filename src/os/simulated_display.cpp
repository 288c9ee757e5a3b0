// The virtual game display of the simulated world: its display-class devices and their
// problems, the installer's steps, the elevated run of this program and the setup
// lock. Codes the world scripts come from its `failures` (docs/simulated-os.md).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/files.hpp"
#include "os/simulated_json.hpp"
#include "os/simulated_world.hpp"

// Plays the display driver's side of the system against the world model, so that setup can be
// tested without a real driver. Nearly every operation is one transaction: it records the call
// where tests look for it, asks the world whether this call is scripted to fail, and only then
// changes the model. Installing goes through create_device, set_hardware_ids, register_device and
// bind_driver; the device being made lives in new_device_ and new_ids_ until destroy_device_list,
// and joins the world's devices at registration. Work that may need the world itself, such as the
// elevated child, runs after the transaction has ended.
extern char** environ;

namespace zdz::os {

namespace {

// The answer for an instance the world does not hold, and for an installer step that needs a
// created device when there is none.
constexpr std::uint32_t kNoSuchDevnode = 0xD;
// The problem a device carries from register_device until bind_driver clears it to 0.
constexpr std::uint32_t kProblemNoDriver = 28;
constexpr std::uint32_t kCancelled = 1223;
constexpr std::uint32_t kPathNotFound = 3;
// Name of the lock file, placed in the folder of the world's file.
constexpr const char* kSetupLockName = "Zideruduzu-virtual-display-setup";

// Empty text counts as no path, the same as a missing key.
std::optional<std::filesystem::path> path_or_none(const Json& object, const char* key) {
  auto text = get_or<std::string>(object, key, "");
  if (text.empty()) return std::nullopt;
  return std::filesystem::path(text);
}

Json path_json(const std::optional<std::filesystem::path>& p) {
  return p ? Json(p->string()) : Json(nullptr);
}

// The pointer leads into the world's vector: use it only inside the same transaction and before
// devices are added or removed. If an instance occurs twice, the first one is found.
SimDisplayDevice* find_device(WorldModel& w, DeviceInstance instance) {
  for (SimDisplayDevice& d : w.driver.devices) {
    if (d.instance == instance) return &d;
  }
  return nullptr;
}

// Lets the change land now, or after the world's number of reads.
void change_problem(WorldModel& w, SimDisplayDevice& device, std::uint32_t problem) {
  // An immediate change also drops a waiting one, which would otherwise overwrite it on a later
  // status read.
  if (w.driver.change_after_reads == 0) {
    device.problem = problem;
    device.pending.reset();
    return;
  }
  // The old problem stays visible meanwhile, and a newer change replaces one still waiting.
  // devnode_status does the counting down.
  device.pending = SimPendingProblem{problem, w.driver.change_after_reads};
}

// The returned error means something only when *failed is true; callers must test the flag first.
SystemError scripted(WorldModel& w, const char* call, bool* failed) {
  std::uint32_t code = 0;
  *failed = w.fails(call, &code);
  return system_error(code);
}

// A step whose only answer is the one the world scripts for it.
tl::expected<void, SystemError> scripted_step(WorldModel& w, const char* call) {
  bool failed = false;
  SystemError error = scripted(w, call, &failed);
  if (failed) return tl::unexpected(error);
  return {};
}

// Holds the in-memory setup lock. The flag is already set by take() when this object is made; its
// only task is to clear it once.
class MemoryHold final : public SetupMutexHold {
 public:
  explicit MemoryHold(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) {}
  ~MemoryHold() override { release(); }
  void release() override {
    // Only the first release clears the flag. Without the guard, an explicit release followed by
    // the destructor could free a lock that someone else has taken in between.
    if (!released_) held_->store(false);
    released_ = true;
  }

 private:
  // Shared with the world object, so the flag still exists if the hold outlives it.
  std::shared_ptr<std::atomic<bool>> held_;
  bool released_ = false;
};

// Runs this program's executable with the switch, standard input and output on
// /dev/null, its errors ours, and waits for it.
tl::expected<std::uint32_t, ElevationFailure> run_own_child(const std::string& switch_text) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops an inherited setting so the child sees exactly one. The "=" in the prefix keeps
    // variables whose names merely begin the same way.
    if (std::string_view(*e).starts_with(std::string(kSimulatedElevatedVariable) + "=")) continue;
    env_text.emplace_back(*e);
  }
  // This is what makes is_administrator answer true in the child.
  env_text.push_back(std::string(kSimulatedElevatedVariable) + "=1");
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  // Takes pointers into the strings, so it must come after the last push_back to env_text: growing
  // the vector would move them.
  for (auto& e : env_text) envp.push_back(e.data());
  // The environment and argument arrays both end with a null pointer, as exec requires.
  envp.push_back(nullptr);
  // The link leads to the running executable itself, so the child is the same program even if its
  // file has been renamed.
  std::string exe = "/proc/self/exe";
  std::string arg = switch_text;
  char* argv[] = {exe.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only 0 and 1 are redirected; 2 stays open because the closing below starts at 3.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int code = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A child that could not be started is reported with the kind Declined, carrying the error
  // number posix_spawn returned.
  if (code != 0) {
    return tl::unexpected(ElevationFailure{
        ElevationFailure::Kind::Declined,
        SystemError{static_cast<std::uint32_t>(code), files::io_error_from_errno(code).message}});
  }
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) {
    // Saved first, since later calls may change errno.
    const int e = errno;
    return tl::unexpected(
        ElevationFailure{ElevationFailure::Kind::WaitFailed,
                         SystemError{static_cast<std::uint32_t>(e), files::io_error_from_errno(e).message}});
  }
  // An exit status keeps only its low 8 bits, so the result lies between 0 and 255.
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // A child ended by a signal ends with the code a shell would give it.
  return static_cast<std::uint32_t>(128 + WTERMSIG(status));
}

// One transaction of the world giving a value.
template <class R, class F>
R transact(SimulatedOs& world, F step) {
  // An optional lets R be a type without a default constructor. The dereference at the end relies
  // on with_world having run the step before it returns.
  std::optional<R> out;
  world.with_world([&](WorldModel& w) { out.emplace(step(w)); });
  return std::move(*out);
}

}  // namespace

// The keys here must match those driver_from_json reads; a key changed on one side only would
// silently come back as its default.
Json driver_to_json(const SimDisplayDriver& d) {
  Json devices = Json::array();
  for (const SimDisplayDevice& dev : d.devices) {
    Json j{{"instance", dev.instance},
           {"hardwareIds", dev.hardware_ids},
           {"hardwareIdsReadable", dev.hardware_ids_readable},
           {"problem", dev.problem}};
    // Null stands for no waiting change; the reader accepts only an object here and so leaves the
    // field empty again.
    j["pending"] = dev.pending
                       ? Json{{"problem", dev.pending->problem}, {"readsLeft", dev.pending->reads_left}}
                       : Json(nullptr);
    devices.push_back(std::move(j));
  }
  return Json{{"supported", d.supported},
              {"devices", devices},
              {"changeAfterReads", d.change_after_reads},
              {"administrator", d.administrator},
              {"declinesElevation", d.declines_elevation},
              {"rebootRequired", d.reboot_required},
              {"windowsFolder", path_json(d.windows_folder)},
              {"executable", path_json(d.executable)},
              {"package", d.package ? *d.package : Json(nullptr)},
              {"elevatedExitCode", d.elevated_exit_code ? Json(*d.elevated_exit_code) : Json(nullptr)},
              {"setupMutexBusy", d.setup_mutex_busy}};
}

// Reads leniently: a missing part takes a default instead of failing the whole world.
SimDisplayDriver driver_from_json(const Json& v) {
  SimDisplayDriver d;
  // Anything but an object gives the struct's own defaults, not the ones named below.
  if (!v.is_object()) return d;
  d.supported = get_or<bool>(v, "supported", true);
  if (auto it = v.find("devices"); it != v.end() && it->is_array()) {
    for (const Json& j : *it) {
      SimDisplayDevice dev;
      dev.instance = get_or<DeviceInstance>(j, "instance", 0);
      dev.hardware_ids = get_or<std::vector<std::string>>(j, "hardwareIds", {});
      dev.hardware_ids_readable = get_or<bool>(j, "hardwareIdsReadable", true);
      dev.problem = get_or<std::uint32_t>(j, "problem", 0);
      // The key is tested before it is indexed, because indexing a const object with a missing key
      // is not allowed.
      if (j.is_object() && j.contains("pending") && j["pending"].is_object()) {
        dev.pending = SimPendingProblem{get_or<std::uint32_t>(j["pending"], "problem", 0),
                                        get_or<std::uint32_t>(j["pending"], "readsLeft", 0)};
      }
      d.devices.push_back(std::move(dev));
    }
  }
  d.change_after_reads = get_or<std::uint32_t>(v, "changeAfterReads", 0);
  d.administrator = get_or<bool>(v, "administrator", false);
  d.declines_elevation = get_or<bool>(v, "declinesElevation", false);
  d.reboot_required = get_or<bool>(v, "rebootRequired", false);
  d.windows_folder = path_or_none(v, "windowsFolder");
  d.executable = path_or_none(v, "executable");
  // Kept as raw JSON, and handed out again as text by package_description.
  if (auto it = v.find("package"); it != v.end() && it->is_object()) d.package = *it;
  // Null, a negative number or a fraction leaves the code unset, which is different from a
  // scripted 0.
  if (auto it = v.find("elevatedExitCode"); it != v.end() && it->is_number_unsigned()) {
    d.elevated_exit_code = it->get<std::uint32_t>();
  }
  d.setup_mutex_busy = get_or<bool>(v, "setupMutexBusy", false);
  return d;
}

// ---- DisplayInventory ----

bool SimulatedOs::virtual_display_supported() {
  return transact<bool>(*this, [](WorldModel& w) { return w.driver.supported; });
}

// Can fail in two ways: "class_devices" refuses the whole set, while "device_walk" changes only
// the error that ends the walk and leaves the listed devices in place.
tl::expected<DisplayClassWalk, SystemError> SimulatedOs::display_class_devices() {
  using R = tl::expected<DisplayClassWalk, SystemError>;
  return transact<R>(*this, [](WorldModel& w) -> R {
    bool failed = false;
    SystemError error = scripted(w, "class_devices", &failed);
    if (failed) return tl::unexpected(error);
    DisplayClassWalk walk;
    for (const SimDisplayDevice& d : w.driver.devices) {
      DisplayClassDevice device{d.instance, std::nullopt};
      // A device with unreadable ids stays in the walk with none, so callers can tell that from an
      // empty list.
      if (d.hardware_ids_readable) device.hardware_ids = d.hardware_ids;
      walk.devices.push_back(std::move(device));
    }
    SystemError end = scripted(w, "device_walk", &failed);
    // An unscripted walk ends with kNoMoreItems, the mark of having run to the end.
    walk.end = failed ? end : system_error(kNoMoreItems);
    return walk;
  });
}

// Reading is not free of effect: each successful read of a device moves its waiting change one
// step on.
tl::expected<DeviceNodeStatus, std::uint32_t> SimulatedOs::devnode_status(DeviceInstance device) {
  using R = tl::expected<DeviceNodeStatus, std::uint32_t>;
  return transact<R>(*this, [&](WorldModel& w) -> R {
    std::uint32_t code = 0;
    // A scripted failure returns before the countdown, so it does not use up a read.
    if (w.fails("devnode_status", &code)) return tl::unexpected(code);
    SimDisplayDevice* d = find_device(w, device);
    if (d == nullptr) return tl::unexpected(kNoSuchDevnode);
    if (d->pending) {
      // With changeAfterReads at 2, the first read takes readsLeft to 1 and the second to 0, both
      // still showing the old problem; the third applies the new one and shows it.
      if (d->pending->reads_left == 0) {
        d->problem = d->pending->problem;
        d->pending.reset();
      } else {
        --d->pending->reads_left;
      }
    }
    // The status word has at most the one flag: problem 22 gives 0x400 and 22, problem 0 gives 0
    // and 0.
    return DeviceNodeStatus{d->problem != 0 ? kDeviceHasProblem : 0u, d->problem};
  });
}

// ---- DeviceControl ----

std::uint32_t SimulatedOs::enable(DeviceInstance device) {
  return transact<std::uint32_t>(*this, [&](WorldModel& w) -> std::uint32_t {
    SimCall call{"enable_devnode"};
    call.window = device;
    // Recorded before the failure check, so refused calls appear in the record too.
    w.calls.push_back(call);
    std::uint32_t code = 0;
    if (w.fails("enable_devnode", &code)) return code;
    SimDisplayDevice* d = find_device(w, device);
    if (d == nullptr) return kNoSuchDevnode;
    // Problem 0 means the device works. Success is returned even when the change is still waiting,
    // so the caller has to read devnode_status to see it land.
    change_problem(w, *d, 0);
    return kConfigSuccess;
  });
}

// The flags are only recorded; they do not alter how the device is disabled.
std::uint32_t SimulatedOs::disable(DeviceInstance device, std::uint32_t flags) {
  return transact<std::uint32_t>(*this, [&](WorldModel& w) -> std::uint32_t {
    SimCall call{"disable_devnode"};
    call.window = device;
    call.flags = flags;
    w.calls.push_back(call);
    std::uint32_t code = 0;
    if (w.fails("disable_devnode", &code)) return code;
    SimDisplayDevice* d = find_device(w, device);
    if (d == nullptr) return kNoSuchDevnode;
    change_problem(w, *d, kProblemDisabled);
    return kConfigSuccess;
  });
}

// ---- DriverInstaller ----

std::optional<std::string> SimulatedOs::package_description() {
  return transact<std::optional<std::string>>(*this, [](WorldModel& w) -> std::optional<std::string> {
    if (!w.driver.package) return std::nullopt;
    return json::write_compact(*w.driver.package);
  });
}

void SimulatedOs::set_non_interactive() {
  with_world([](WorldModel& w) { w.calls.push_back(SimCall{"set_non_interactive"}); });
}

tl::expected<void, SystemError> SimulatedOs::stage_inf(const std::filesystem::path& inf) {
  using R = tl::expected<void, SystemError>;
  // Runs before the transaction opens, so the hook may use the world itself.
  if (stage_inf_hook_) stage_inf_hook_(inf);
  return transact<R>(*this, [&](WorldModel& w) -> R {
    SimCall call{"stage_inf"};
    call.text = inf.string();
    w.calls.push_back(call);
    // Staging leaves the model's devices untouched; its outcome is whatever the world scripts.
    return scripted_step(w, "stage_inf");
  });
}

tl::expected<void, SystemError> SimulatedOs::create_device_list() {
  using R = tl::expected<void, SystemError>;
  return transact<R>(*this, [&](WorldModel& w) -> R { return scripted_step(w, "create_device_list"); });
}

// Only reserves an instance number; the world's devices do not show it until register_device.
tl::expected<void, SystemError> SimulatedOs::create_device() {
  using R = tl::expected<void, SystemError>;
  return transact<R>(*this, [&](WorldModel& w) -> R {
    bool failed = false;
    SystemError error = scripted(w, "create_device", &failed);
    if (failed) return tl::unexpected(error);
    // The counter moves on with each device, so numbers differ: next_id 5 gives 0x1005 and leaves
    // 6 for the next.
    new_device_ = static_cast<DeviceInstance>(0x1000 + w.next_id++);
    // Ids set for an earlier device must not carry over to this one.
    new_ids_.clear();
    return {};
  });
}

tl::expected<void, SystemError> SimulatedOs::set_hardware_ids(const std::vector<std::string>& ids) {
  using R = tl::expected<void, SystemError>;
  return transact<R>(*this, [&](WorldModel& w) -> R {
    bool failed = false;
    SystemError error = scripted(w, "set_hardware_ids", &failed);
    // Needs create_device first. When both reasons apply, the scripted error is the one reported.
    if (failed || !new_device_) return tl::unexpected(failed ? error : system_error(kNoSuchDevnode));
    new_ids_ = ids;
    return {};
  });
}

tl::expected<void, SystemError> SimulatedOs::register_device() {
  using R = tl::expected<void, SystemError>;
  return transact<R>(*this, [&](WorldModel& w) -> R {
    SimCall call{"register_device"};
    // The record shows 0 when no device was created.
    call.window = new_device_.value_or(0);
    w.calls.push_back(call);
    bool failed = false;
    SystemError error = scripted(w, "register_device", &failed);
    if (failed || !new_device_) return tl::unexpected(failed ? error : system_error(kNoSuchDevnode));
    SimDisplayDevice device;
    device.instance = *new_device_;
    // Copied into the world because bind_driver finds devices by these ids.
    device.hardware_ids = new_ids_;
    device.problem = kProblemNoDriver;
    w.driver.devices.push_back(std::move(device));
    return {};
  });
}

// Gives true when the world says a restart is needed, false when the driver is ready at once.
tl::expected<bool, SystemError> SimulatedOs::bind_driver(const std::string& hardware_id,
                                                         const std::filesystem::path& inf,
                                                         bool non_interactive) {
  using R = tl::expected<bool, SystemError>;
  return transact<R>(*this, [&](WorldModel& w) -> R {
    SimCall call{"bind_driver"};
    call.window = new_device_.value_or(0);
    call.flags = non_interactive ? 1 : 0;
    // Both values share one field, split by a bar: the hardware id, then the path of the inf.
    call.text = hardware_id + "|" + inf.string();
    w.calls.push_back(call);
    bool failed = false;
    SystemError error = scripted(w, "bind_driver", &failed);
    if (failed) return tl::unexpected(error);
    // Clears the problem of every device with exactly this id, not just the new one, and does so
    // at once, whatever changeAfterReads says. Finding no match is not an error.
    for (SimDisplayDevice& d : w.driver.devices) {
      for (const std::string& id : d.hardware_ids) {
        if (id == hardware_id) d.problem = 0;
      }
    }
    return w.driver.reboot_required;
  });
}

tl::expected<void, SystemError> SimulatedOs::remove_device() {
  using R = tl::expected<void, SystemError>;
  return transact<R>(*this, [&](WorldModel& w) -> R {
    SimCall call{"remove_device"};
    call.window = new_device_.value_or(0);
    w.calls.push_back(call);
    bool failed = false;
    SystemError error = scripted(w, "remove_device", &failed);
    if (failed) return tl::unexpected(error);
    // Without a created device nothing is erased and the step still succeeds. new_device_ stays
    // set until destroy_device_list.
    std::erase_if(w.driver.devices,
                  [&](const SimDisplayDevice& d) { return new_device_ && d.instance == *new_device_; });
    return {};
  });
}

// Forgets only the device being made; one already registered stays in the world. It touches no
// world data and so needs no transaction.
void SimulatedOs::destroy_device_list() {
  new_device_.reset();
  new_ids_.clear();
}

// ---- Elevation ----

bool SimulatedOs::is_administrator() {
  // Set by run_own_child for the elevated child; only the exact text "1" counts, anything else
  // leaves the answer to the world.
  const char* elevated = std::getenv(kSimulatedElevatedVariable);
  if (elevated != nullptr && std::string_view(elevated) == "1") return true;
  return transact<bool>(*this, [](WorldModel& w) { return w.driver.administrator; });
}

// Decides inside the transaction whether the run is refused, and starts it only afterwards. The
// first refusal that applies wins, in the order of the branches.
tl::expected<std::uint32_t, ElevationFailure> SimulatedOs::run_elevated_and_wait(
    const std::string& switch_text) {
  using Kind = ElevationFailure::Kind;
  std::optional<ElevationFailure> refused;
  std::optional<std::uint32_t> scripted_code;
  with_world([&](WorldModel& w) {
    SimCall call{"elevate"};
    call.text = switch_text;
    w.calls.push_back(call);
    std::uint32_t code = 0;
    if (w.fails("executable")) {
      refused = ElevationFailure{Kind::Executable, SystemError{2, "No such file or directory (os error 2)"}};
    } else if (w.driver.declines_elevation) {
      refused = ElevationFailure{Kind::Declined, system_error(kCancelled)};
    } else if (w.fails("elevate", &code)) {
      refused = ElevationFailure{Kind::Declined, system_error(code)};
    } else if (w.fails("elevation_wait", &code)) {
      refused = ElevationFailure{Kind::WaitFailed, system_error(code)};
    } else if (w.fails("elevation_exit_code", &code)) {
      refused = ElevationFailure{Kind::NoExitCode, system_error(code)};
    }
    // Copied out here because the model may not be used after the transaction.
    scripted_code = w.driver.elevated_exit_code;
  });
  if (refused) return tl::unexpected(*refused);
  // Outside the world's lock: the child works on the same world.
  if (file_) return run_own_child(switch_text);
  // A world in memory cannot be shared with a child process, so a given callback stands in for the
  // run. Without one the scripted exit code is the result, or 0 if none is set.
  if (elevated_run_) return elevated_run_(switch_text);
  return scripted_code.value_or(0);
}

// ---- SetupMutex ----

tl::expected<std::unique_ptr<SetupMutexHold>, std::optional<SystemError>> SimulatedOs::take() {
  using R = tl::expected<std::unique_ptr<SetupMutexHold>, std::optional<SystemError>>;
  // There are three outcomes: a hold, an error with a SystemError, and an error holding an empty
  // optional, which means the lock is already taken. A scripted failure comes before busy.
  bool busy = false;
  std::optional<SystemError> refused;
  with_world([&](WorldModel& w) {
    bool failed = false;
    SystemError error = scripted(w, "setup_mutex", &failed);
    if (failed) refused = error;
    busy = w.driver.setup_mutex_busy;
  });
  if (refused) return R(tl::unexpected(refused));
  if (busy) return R(tl::unexpected(std::optional<SystemError>()));
  // The lock file lies beside the world's file, so processes working on the same world compete for
  // the same lock.
  if (file_) return file_setup_mutex(file_->parent_path() / kSetupLockName)->take();
  // Sets the flag and reads its old value in one step, so of two threads arriving together only
  // one sees false and goes on.
  if (memory_mutex_held_->exchange(true)) return R(tl::unexpected(std::optional<SystemError>()));
  return std::unique_ptr<SetupMutexHold>(std::make_unique<MemoryHold>(memory_mutex_held_));
}

// ---- SystemFolders ----

Result<std::filesystem::path> SimulatedOs::executable_path() {
  std::optional<std::filesystem::path> given;
  bool failed = false;
  with_world([&](WorldModel& w) {
    // The same script name also makes run_elevated_and_wait fail, so one entry covers both uses of
    // the program's path.
    failed = w.fails("executable");
    given = w.driver.executable;
  });
  if (failed) return fail("No such file or directory (os error 2)");
  // A path given by the world goes before the real one, which is read from the process's own link.
  if (given) return *given;
  std::error_code ec;
  auto own = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(files::io_error_from_errno(ec.value()).message);
  return own;
}

tl::expected<std::filesystem::path, SystemError> SimulatedOs::system_folder() {
  using R = tl::expected<std::filesystem::path, SystemError>;
  return transact<R>(*this, [](WorldModel& w) -> R {
    bool failed = false;
    SystemError error = scripted(w, "system_folder", &failed);
    if (failed) return tl::unexpected(error);
    if (!w.driver.windows_folder) return tl::unexpected(system_error(kPathNotFound));
    // A windowsFolder of /w gives /w/System32; the folder is not checked for existence.
    return *w.driver.windows_folder / "System32";
  });
}

tl::expected<std::filesystem::path, SystemError> SimulatedOs::windows_folder() {
  using R = tl::expected<std::filesystem::path, SystemError>;
  return transact<R>(*this, [](WorldModel& w) -> R {
    bool failed = false;
    SystemError error = scripted(w, "windows_folder", &failed);
    if (failed) return tl::unexpected(error);
    if (!w.driver.windows_folder) return tl::unexpected(system_error(kPathNotFound));
    return *w.driver.windows_folder;
  });
}

// The world can script two failures, told apart by the first field: true for "staging_acl", false
// for "staging_folder". Otherwise a real folder is made on disk.
tl::expected<void, PrivateFolderFailure> SimulatedOs::create_private_folder(
    const std::filesystem::path& path) {
  std::optional<PrivateFolderFailure> refused;
  with_world([&](WorldModel& w) {
    bool failed = false;
    SystemError error = scripted(w, "staging_acl", &failed);
    if (failed) {
      refused = PrivateFolderFailure{true, error};
      // Leaves at the first refusal, so the second script is not asked and cannot replace it.
      return;
    }
    error = scripted(w, "staging_folder", &failed);
    if (failed) refused = PrivateFolderFailure{false, error};
  });
  if (refused) return tl::unexpected(*refused);
  // mkdir never takes an existing name, and the mode leaves the group and others out.
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int e = errno;
    return tl::unexpected(PrivateFolderFailure{
        false, SystemError{static_cast<std::uint32_t>(e), files::io_error_from_errno(e).message}});
  }
  return {};
}

// Opens nothing; the file's path goes into the record and the script decides the answer.
tl::expected<void, SystemError> SimulatedOs::open_with_system(const std::filesystem::path& file) {
  using R = tl::expected<void, SystemError>;
  return transact<R>(*this, [&](WorldModel& w) -> R {
    SimCall call{"open_with_system"};
    call.text = file.string();
    w.calls.push_back(call);
    return scripted_step(w, "open_with_system");
  });
}

void SimulatedOs::message_box(const std::string& text, const std::string& title, bool error) {
  with_world([&](WorldModel& w) {
    SimCall call{"message_box"};
    // Lets the record tell an error box, 0x10, from any other, 0x40.
    call.flags = error ? 0x10 : 0x40;
    call.text = title + "|" + text;
    w.calls.push_back(call);
  });
  // Called once the transaction is over, so the world is not held meanwhile; the title appears
  // only in the record.
  message_line(text);
}

}  // namespace zdz::os
