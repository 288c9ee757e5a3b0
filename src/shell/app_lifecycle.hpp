#pragma once
// The application's start-up and shutdown around the dispatcher: the setup step that
// opens the Producer window, the running process's answer to a later launch, the
// close task of the Producer window and the exit gate that lets the program end only
// after one more successful flush of the local store.
//
// What these use of the local store, Local Wi-Fi and the panic log comes through
// `LifecycleServices`, so a test can make a flush fail or watch the store steps;
// `program_lifecycle_services()` binds the program's own. The storage recovery state
// is read from the application (recovery::storage_recovery::State), as the program
// registers it.
//
// Threads: `setup_app`, `single_instance_callback` and `ExitGate::run_event_handler`
// run on the main thread (the desktop layer calls them there); the close task and the
// exit flush run on the blocking pool, so the main thread never waits for a flush.
// Window operations from the pool are carried to the main thread by the layer. Every
// window operation issued here ignores its failure.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "desktop/app.hpp"
#include "recovery/storage_recovery.hpp"

namespace zdz::shell {

inline constexpr std::string_view kProducerLabel = "main";
inline constexpr std::string_view kRecoveryPage = recovery::kRecoveryPage;
// Tool windows the close task destroys together with the Producer window.
inline constexpr std::string_view kControlsLabelPrefix = "corva-controls-";
inline constexpr std::string_view kRecoveryTargetLabel = recovery::kRecoveryTargetLabel;
inline constexpr std::string_view kHopperToolLabel = "corva-hopper-tool";
// The two edition identity profiles a test edition's front end carries. No test
// edition is part of this build, so a front end that carries either does not match it.
// (The standard front end's desktop profiles are other files.)
inline constexpr std::array<std::string_view, 2> kEditionProfileFiles = {"/edition-identity-profile.json",
                                                                         "/edition-sample-profile.json"};

struct LifecycleServices {
  // Whether this process may use the local store; its sentence fails the setup.
  std::function<Result<void>(desktop::App&)> storage_gate;
  // The flush before closing or exiting: success without doing anything when no store
  // was opened in this process, else the forced writer pass (which leaves the writer
  // marked closing) or its sentence.
  std::function<Result<void>(desktop::App&)> flush_local_store;
  // The hand-over's store step: none when no store was opened in this process;
  // otherwise the outcome of taking the store lock, waiting until no flush pass runs,
  // and clearing the closing mark, the live show and the open show under it.
  std::function<std::optional<Result<void>>(desktop::App&)> reset_local_store;
  // Sends `cvt-local-store-health` to every window; failures ignored.
  std::function<void(desktop::App&)> emit_local_store_health;
  // Stops the Local Wi-Fi show, if any, and sends its status; never fails.
  std::function<void(desktop::App&)> stop_local_wifi;
  // Stops the desktop transfer's server, if any; never fails.
  std::function<void(desktop::App&)> stop_desktop_transfer;
  // Ends every running network transfer of the media library and content delivery at
  // once (each answers as cancelled), so none keeps the exit waiting; never fails.
  std::function<void(desktop::App&)> cancel_transfers;
  // Installs the panic log of the identifier's local folder (silent when it cannot).
  std::function<void(std::string_view identifier)> install_panic_log;
  // At setup, once the storage gate has passed and before any window: removes what a
  // process killed mid-work left under the program's own temporary and staging names,
  // if it was changed before the given time (work begun since is this process's own).
  // What a window or command could meet at once is gone when it returns; the walks of
  // the media library go on on the blocking pool. Never fails. None: nothing to do.
  std::function<void(desktop::App&, std::chrono::system_clock::time_point)> remove_leftovers;
};

// The program's services: the store's flush and hand-over reset, Local Wi-Fi's stop,
// the panic log of panic_log.hpp. Lives for the whole process.
const LifecycleServices& program_lifecycle_services();

// "Native application and embedded frontend profiles differ. Rebuild the matching
// desktop profile." when the embedded front end carries an edition profile (this build
// has no test edition that needs one); success otherwise.
Result<void> check_edition_profiles(const desktop::App& app);

// The setup step, once, when the loop is ready. In order: the media namespace of the
// build identity, the edition profiles, the store gate, then each window entry in list
// order (while a recovery blocks windows only the entry labelled exactly `main`,
// opened at storage-recovery.html without the recovery gate; otherwise every entry as
// configured, through the recovery gate), and last the panic log. The first failing
// step's sentence is the answer (the layer reports it as the fatal start-up error);
// the steps after it do not run and windows already created stay. Keeps no window.
Result<void> setup_app(const std::vector<desktop::WindowConfig>& windows, desktop::App& app,
                       const LifecycleServices& services);
Result<void> setup_app(const std::vector<desktop::WindowConfig>& windows, desktop::App& app);

// A later launch of the program (its arguments and working folder are not used):
// brings `main` forward (unminimise, show, focus). When `main` is gone: resets the
// store for a new Producer window when one was opened (a failure stops here, silently:
// nothing is rebuilt) and sends the store health, then rebuilds `main` from the first
// entry labelled exactly `main` of `windows` through the recovery gate and brings it
// forward. Every failure is silent.
void single_instance_callback(const std::vector<desktop::WindowConfig>& windows, desktop::App& app,
                              const LifecycleServices& services);
void single_instance_callback(const std::vector<desktop::WindowConfig>& windows, desktop::App& app,
                              const std::vector<std::string>& args, const std::string& working_folder);

// The close of the Producer window (its close request already vetoed), on the blocking
// pool: flushes the store (a failure stops here: nothing is closed), stops Local
// Wi-Fi, destroys every `corva-controls-*` window, `storage-recovery-target` and
// `corva-hopper-tool`, then `main`. Other windows stay open.
void close_secondary_windows_task(desktop::App& app, const LifecycleServices& services);
void close_secondary_windows_task(desktop::App& app);

// The exit gate and its two flags, both false at start. Every exit request is vetoed
// until one more flush has succeeded (a restart cannot be vetoed; its flush still
// runs); the first request starts the flush on the blocking pool, later ones while it
// runs start nothing. A successful flush stops Local Wi-Fi while a window is still
// open, approves the exit and asks the layer to end with the request's code, or 0; a failed one clears the
// started flag and shows and focuses `main` if it still exists, and the program keeps running.
class ExitGate {
 public:
  // `services` must outlive the gate and every flush it starts.
  explicit ExitGate(const LifecycleServices& services) : services_(services) {}
  ExitGate(const ExitGate&) = delete;
  ExitGate& operator=(const ExitGate&) = delete;

  // Main thread: the run-event handler; only exit requests are handled.
  void run_event_handler(desktop::App& app, desktop::RunEvent& event);
  // Blocking pool: the exit flush for a request with `code`.
  void shutdown_flush_task(desktop::App& app, std::optional<int> code);

  bool exit_approved() const { return exit_approved_.load(); }
  bool exit_flush_started() const { return exit_flush_started_.load(); }

 private:
  void flush_failed(desktop::App& app);

  const LifecycleServices& services_;
  std::atomic<bool> exit_approved_{false};
  std::atomic<bool> exit_flush_started_{false};
};

// The program's gate, over program_lifecycle_services(): a service state, so that a
// flush it started ends with the application whose tasks run it.
std::shared_ptr<ExitGate> new_program_exit_gate();
// The handler the program gives the event loop: that of the application's gate; an
// application without one lets every exit pass.
void run_event_handler(desktop::App& app, desktop::RunEvent& event);

}  // namespace zdz::shell
