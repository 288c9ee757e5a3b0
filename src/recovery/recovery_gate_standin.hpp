#pragma once
// The storage recovery state as far as the window gate reads it, and the gate itself.
// This is the least the shell needs until the recovery subsystem is built: a state
// that holds the recovery selection captured at start-up (none in this build, since
// nothing selects a recovery yet), the question whether that selection keeps every
// window but the recovery page closed, and the gate every other window passes.
//
// Threads: any thread; the state guards its selection with its own lock.

#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "desktop/window.hpp"

namespace zdz::desktop {
class App;
}

namespace zdz::recovery {

// Modes in which the recovery no longer blocks windows.
inline constexpr std::string_view kSplitMode = "split";
inline constexpr std::string_view kFlatMode = "flat";
inline constexpr std::string_view kRecoveryBrowserPrefix = "recovery-browser-";
inline constexpr std::string_view kRecoveryModeScriptPrefix = "window.__CVT_STORAGE_RECOVERY_MODE__=";

// The recovery selection: its phase ("preparing", "prepared", "flat", "split") and
// the browser profile the recovery pages run in (a UUID in any of its text forms).
struct RecoveryDescriptor {
  std::string mode;
  std::string browser_id;
};

// The storage recovery state, registered with the application empty.
class State {
 public:
  State() = default;
  explicit State(std::optional<RecoveryDescriptor> captured) : descriptor_(std::move(captured)) {}

  // What was captured at start-up; none when no recovery exists.
  std::optional<RecoveryDescriptor> descriptor() const;
  // Records the selection captured at start-up (the store gate's initialisation).
  void capture(std::optional<RecoveryDescriptor> descriptor);

 private:
  mutable std::mutex mutex_;
  std::optional<RecoveryDescriptor> descriptor_;  // guarded by mutex_
};

// True while a recovery descriptor exists and its mode is neither `split` nor `flat`.
bool recovery_blocks_windows(const State& state);

// The gate every window but the recovery page passes. Answers `builder` unchanged when
// the application has no recovery state registered or no descriptor was captured.
// Otherwise refuses with kFinishRecoveryFirst unless the mode is `split` or `flat`;
// then adds the script `window.__CVT_STORAGE_RECOVERY_MODE__="<mode>";` and sets the
// browser data folder `recovery-browser-<browser id, hyphenated lower case>` in the
// local folder of the identifier. Refuses with kInvalidBrowserProfile when the browser
// id is not a UUID, kRedirectedRecoveryBrowser when that folder exists but is not a
// plain folder (a link or a file), and with the system's or the folder resolver's
// sentence when the folder cannot be resolved or inspected. A missing folder is fine.
Result<desktop::WindowBuilder> apply_storage_recovery_gate(desktop::App& app, desktop::WindowBuilder builder);

}  // namespace zdz::recovery
