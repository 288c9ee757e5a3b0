#pragma once
// The storage recovery state of one run: the one-time initialisation (instance lock of
// the data folder, this run's identity, a recovery start finished that wrote its
// rollback intent but not its selection, the selection captured as the descriptor),
// the data folder of the local store, the broker behind its lock, the browser state the
// Producer window read back, and the window gate every window after start-up passes.
//
// The state is also the local store's recovery services: one initialisation and one
// instance lock of <root>/local-first serve the storage gate, the data root and the
// start-up check.
//
// Lock order: the broker lock, then the observation lock, never the reverse. The broker
// lock is held only for file work: never while a window is created, an event emitted or
// the main thread awaited. `resolve_recovery_data_dir` takes the broker lock, so nothing
// holding it (nor the initialisation) may reach the store's gate, data root or opening.
//
// Threads: any thread; the set-once members admit one initialiser, later callers wait
// for it and read its outcome.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/sync.hpp"
#include "desktop/window.hpp"
#include "local_store/local_store.hpp"
#include "recovery/rollback.hpp"
#include "store/store.hpp"

namespace zdz::desktop {
class App;
}

namespace zdz::recovery {

namespace fs = std::filesystem;

// The recovery selection (recovery_selection.hpp).
struct Selection;

inline constexpr std::string_view kSplitMode = "split";
inline constexpr std::string_view kFlatMode = "flat";
inline constexpr std::string_view kPreparingPhase = "preparing";
inline constexpr std::string_view kPreparedPhase = "prepared";
inline constexpr std::string_view kRecoveryBrowserPrefix = "recovery-browser-";
inline constexpr std::string_view kRecoveryModeScriptPrefix = "window.__CVT_STORAGE_RECOVERY_MODE__=";
inline constexpr std::string_view kRecoveryTargetLabel = "storage-recovery-target";
inline constexpr std::string_view kRecoveryPage = "storage-recovery.html";
inline constexpr std::string_view kRecoveryTargetTitle = "Zideruduzu recovery verification";
inline constexpr std::string_view kRecoveryFinishedEvent = "storage-recovery-finished";

// What the recovery commands and steps hold while they work, always under the broker
// lock once the state has it.
struct RecoveryBroker {
  // The instance lock of <root>/<selected profile>/local-first, once one is held.
  std::optional<local_store::InstanceLock> profile_lock;
  // The roaming application-data folder of the identifier: the selection, the rollback
  // intent and the recovery profiles live directly in it.
  fs::path root;
  // This run's identity: a version 4 UUID in canonical lower-case form.
  std::string process;
  // The instance lock of <root>/local-first, held for the life of the process.
  local_store::InstanceLock root_lock;
};

namespace storage_recovery {

// What the state needs of the application.
struct Host {
  std::string identifier;
  // The roaming and the local application-data folders of the identifier.
  std::function<Result<fs::path>()> roaming_data_dir;
  std::function<Result<fs::path>()> local_data_dir;
  // Files (and clock) of every read and write of the recovery.
  store::StoreEnv env;
};

// The folders of `identifier` from the XDG folders, on the real file system.
Host default_host(std::string identifier);

class BrokerLock;

// One per process, registered with the App and looked up by type. Empty at start:
// initialisation not run, no descriptor, no observation, broker unavailable, no data
// folder.
class State final : public local_store::RecoveryServices {
 public:
  explicit State(Host host);
  ~State() override;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A state whose initialisation has already run and captured `descriptor` (or none),
  // with no broker: for windows and shell tests that only need the gate's answer.
  static std::shared_ptr<State> captured(Host host, std::optional<Selection> descriptor);

  const Host& host() const;
  const store::StoreEnv& env() const;

  // The first call runs the initialisation; every call answers its outcome.
  Result<void> ensure_recovery_initialized() override;
  // The descriptor's phase, or none.
  std::optional<std::string> current_storage_mode() override;
  // The data folder of this run, resolved once on first use (folder or sentence).
  Result<fs::path> resolve_recovery_data_dir() override;

  // A copy of the selection captured at initialisation; none before it or when there
  // was none. Never reads the file.
  std::optional<Selection> current_recovery_descriptor() const;

  // The broker under its lock: "Recovery lock failed." when poisoned, "Recovery
  // unavailable." before a successful initialisation.
  Result<BrokerLock> lock_broker();

  // The observation last accepted by the verification window's opener.
  // "Recovery observation lock failed." when poisoned.
  Result<void> store_observation(Observation observed);
  // None before any accepted one.
  Result<std::optional<Observation>> stored_observation();

  // Keeps a call that is never answered (the restart's) from answering while the
  // process ends.
  void keep_unanswered(desktop::PendingReply reply);

  // For tests: poisons the broker or the observation lock.
  void poison_broker_lock();
  void poison_observation_lock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Holds the broker lock while alive; the broker it guards.
class BrokerLock {
 public:
  BrokerLock(PoisonGuard guard, RecoveryBroker& broker) : guard_(std::move(guard)), broker_(&broker) {}
  RecoveryBroker& operator*() const { return *broker_; }
  RecoveryBroker* operator->() const { return broker_; }

 private:
  PoisonGuard guard_;
  RecoveryBroker* broker_;
};

// The App forms. Without a registered state: no descriptor, an unchanged gate, and the
// desktop layer's "The service state {} is not registered." where a sentence is due.
Result<void> ensure_recovery_initialized(desktop::App& app);
std::optional<Selection> current_recovery_descriptor(desktop::App& app);
Result<fs::path> resolve_recovery_data_dir(desktop::App& app);

// The data folder an active recovery imposes on `root`: none without a selection, the
// verified profile folder in phases `split` and `flat`, else the sentence.
Result<std::optional<fs::path>> recovery_data_dir(files::FileOps& fs, const fs::path& root);

}  // namespace storage_recovery

// True exactly when a descriptor exists and its phase is neither `split` nor `flat`.
bool recovery_blocks_windows(const storage_recovery::State& state);
bool recovery_blocks_windows(desktop::App& app);

// The gate of every window after start-up: unchanged without a descriptor; refused with
// "Finish recovery before opening other windows." unless the mode is `split` or `flat`;
// else the mode script and the recovery browser folder.
Result<desktop::WindowBuilder> apply_storage_recovery_gate(desktop::App& app, desktop::WindowBuilder builder);

// Sets the builder's browser data folder to <local folder>/recovery-browser-<uuid>.
// "Invalid browser profile." for a browser id that is no UUID; "Redirected recovery
// browser." when something other than a real folder is there (a link, dangling or not,
// included). An absent folder is used as it is.
Result<desktop::WindowBuilder> redirect_recovery_profile(desktop::App& app, desktop::WindowBuilder builder,
                                                         std::string_view browser);

// ---------------------------------------------------------------------------------------
// Commands (bound in the shell's command table)

desktop::Reply native_recovery_mode(desktop::CommandCall& call);
desktop::Reply native_recovery_plan(desktop::CommandCall& call);
desktop::Reply native_recovery_open_target(desktop::CommandCall& call);
desktop::Reply native_recovery_verify(desktop::CommandCall& call);
desktop::Reply native_recovery_target_finished(desktop::CommandCall& call);
desktop::Reply native_recovery_restart(desktop::CommandCall& call);

desktop::Reply native_local_store_begin_recovery(desktop::CommandCall& call);
desktop::Reply native_local_store_finish_recovery(desktop::CommandCall& call);

// The store bodies, on the blocking pool.
Result<RecoveryPlan> begin_recovery_task(desktop::App& app, const std::string& id,
                                         const Observation& observed);
Result<void> finish_recovery_task(desktop::App& app, const Observation& observed);

}  // namespace zdz::recovery
