#pragma once
// The virtual game display: its adapter and package queries, switching it through an
// elevated run of this program, and the driver setup. Inside this module only (and its
// tests); the commands and the two process modes are in running_games.hpp.
//
// Every query asks the platform afresh and keeps nothing between calls; any thread.
// The two modes are whole processes of their own: they take the machine-wide setup
// lock, do their work, release the lock and only then report.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "desktop/app.hpp"
#include "os/display_driver.hpp"
#include "os/os.hpp"

namespace zdz::running_games {

class Session;
class WindowOps;

enum class VirtualDisplayState { Enabled, Disabled, Missing, Multiple, NeedsAttention, Unsupported };
std::string_view state_name(VirtualDisplayState state);

inline constexpr std::string_view kVirtualHardwareId = "ROOT\\MTTVDD";
inline constexpr std::string_view kEnableSwitch = "--corva-enable-game-display";
inline constexpr std::string_view kDisableSwitch = "--corva-disable-game-display";
inline constexpr std::string_view kSetupSwitch = "--corva-setup-game-display";
inline constexpr std::string_view kPackageFolder = "game-display";
inline constexpr std::uint32_t kPublisherTrustCode = 0xE0000242;
inline constexpr std::uint32_t kInteractiveStationCode = 1459;
inline constexpr std::uint32_t kDriverStoreCode = 0xE0000247;
inline constexpr int kPollCount = 25;
inline constexpr std::chrono::milliseconds kPollInterval{200};
inline constexpr std::uint64_t kMemberLimit = 1024 * 1024;
inline constexpr std::uint64_t kLogTail = 512 * 1024;

// S, ": ", the system's text, " (os error C)" with C signed, " (0x", C in eight
// upper-case hexadecimal digits, ").".
std::string last_error_sentence(std::string_view sentence, const os::SystemError& error);

// ---- the adapter ----
// The display-class devices carrying the driver's hardware id (ASCII case ignored),
// in enumeration order; the walk must have run to its end.
Result<std::vector<os::DeviceInstance>> find_virtual_display_adapters(os::DisplayInventory& displays);
// Enabled, Disabled or NeedsAttention of one node.
Result<VirtualDisplayState> devnode_display_state(os::DisplayInventory& displays, os::DeviceInstance device);
// Missing, Multiple, or the one adapter's state; Unsupported where the system has no
// such driver.
Result<VirtualDisplayState> virtual_display_state(os::DisplayInventory& displays);

// ---- the package ----
struct DisplayPackage {
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;
  std::map<std::string, std::string> files;  // member name -> digest, in ascending name order
};
// The system's own description when it has one, else the built-in one; a sentence
// when a given description is not one.
Result<DisplayPackage> parse_display_package(os::DriverInstaller& installer);
// The executable's folder, `game-display`, the file name.
Result<std::filesystem::path> game_display_package_path(os::SystemFolders& folders,
                                                        const std::string& file_name);
// The package file is there (links followed), not a folder, of its exact length.
bool game_display_package_available(os::Platform& platform);

// ---- the two commands' work (after their caller check) ----
Result<Json> game_display_status_of(os::Platform& platform);
Result<void> open_device_manager(os::Platform& platform);
// The display of one of the program's windows (its native handle, then its display).
Result<std::string> webview_window_display_name(WindowOps& ops, desktop::Window& window);

// ---- switching ----
// This program elevated with one switch, waited for without limit: its exit code.
Result<std::uint32_t> run_elevated_and_wait(os::Elevation& elevation, std::string_view switch_text);
// The device names of the active outputs of the virtual display driver; refused when
// one of them is the primary monitor.
Result<std::vector<std::string>> game_display_disable_guard(os::DisplayInventory& displays);
// Refused when the live audience output is on one of `device_names`.
Result<void> audience_on_virtual_display(Session& session, const std::vector<std::string>& device_names);
// The blocking work of the switch: the state reached.
Result<VirtualDisplayState> switch_game_display(os::Platform& platform, VirtualDisplayState target);
// The elevated enable/disable mode: its exit code, after the failure box.
int set_virtual_display_enabled(os::Platform& platform, bool enable);

// ---- setup ----
Result<void> start_game_display_setup(os::Platform& platform);

struct SetupOutcome {
  std::string message;
  bool ok = false;
  bool publisher_approval() const;
};
// The setup's steps, from the non-interactive call to the lock released.
SetupOutcome install_outcome(os::Platform& platform, bool non_interactive);
// The compact JSON result line with its line feed.
std::string display_setup_result_line(const SetupOutcome& outcome);
int setup_exit_code(const SetupOutcome& outcome);
// Whether the device log's last section of staging `staged_inf` shows the publisher
// waiting for approval.
bool log_shows_publisher_approval(const std::filesystem::path& staged_inf);
// The elevated setup mode: reports (box or line on `out`) and answers the exit code.
int install_virtual_display(os::Platform& platform, bool non_interactive, std::FILE* out);

}  // namespace zdz::running_games
