// The recovery state of one run: its initialisation, the data folder, the broker and
// the observation behind their locks, and the window gate.

#include "recovery/storage_recovery.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/folders.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"
#include "core/uuid.hpp"
#include "desktop/app.hpp"
#include "desktop/messages.hpp"
#include "recovery/messages.hpp"
#include "recovery/recovery_selection.hpp"

namespace zdz::recovery::storage_recovery {

namespace {

// Brings up the recovery state of a process once and then answers the store and the windows from
// it. Initialisation locks the flat store folder, then the selected profile's, captures the
// selection as the descriptor and publishes the broker last. It has to succeed before the broker
// can be locked or the data folder resolved. The window gate works from the captured descriptor
// without reading the selection file, while the data folder comes from a new read of that file
// under the broker lock. Outcomes of both steps are kept, so a failure is repeated to later
// callers rather than retried.
Failure refuse(std::string_view sentence) { return fail(std::string(sentence)); }

// An allow-list: `preparing`, `prepared` and a phase text unknown here all count as not ready, so
// a new phase blocks until it is added.
bool mode_lets_windows_open(std::string_view mode) { return mode == kSplitMode || mode == kFlatMode; }

}  // namespace

Host default_host(std::string identifier) {
  Host host;
  host.identifier = identifier;
  // Captured by value, since the function outlives the parameter.
  host.roaming_data_dir = [identifier]() { return folders::roaming_data_dir(identifier); };
  host.local_data_dir = [identifier]() { return folders::local_data_dir(identifier); };
  return host;
}

struct State::Impl {
  explicit Impl(Host h) : host(std::move(h)) {}

  Host host;
  std::once_flag init_once;
  // Written inside call_once and read after it, which is what orders the two without a mutex.
  Result<void> init_outcome;
  // Two kinds of empty: unset means initialisation has not captured yet, a set nullopt means it
  // ran and found no selection.
  SetOnce<std::optional<Selection>> descriptor;
  PoisonableMutex observation_mutex;
  std::optional<Observation> observation ZDZ_GUARDED_BY(observation_mutex);
  PoisonableMutex broker_mutex;
  std::optional<RecoveryBroker> broker ZDZ_GUARDED_BY(broker_mutex);  // none: unavailable
  std::once_flag data_once;
  Result<fs::path> data_folder;
  Mutex unanswered_mutex;
  // Entries are added and not taken out; they go when the state is destroyed.
  std::vector<desktop::PendingReply> unanswered ZDZ_GUARDED_BY(unanswered_mutex);

  Result<void> initialize();
  Result<fs::path> resolve_data_folder();
};

// Every step's failure is the outcome; the lock files opened so far close with the
// broker under construction, and a failure before the capture leaves no descriptor.
Result<void> State::Impl::initialize() {
  files::FileOps& fs = *host.env.files;
  auto root = host.roaming_data_dir();
  if (!root) return fail(std::move(root.error()));
  const fs::path flat = *root / std::string(local_store::kFlatStoreFolder);
  // The folder must exist before its path can be checked and its lock taken.
  if (auto made = files::create_folders(fs, flat, files::FolderSync::kSync); !made) return fail(made.error());
  for (const fs::path& folder : {*root, flat})
    if (auto checked = check_recovery_path(fs, folder, RecoveryPathKind::kFolder); !checked)
      return fail(std::move(checked.error()));
  // Taken before the first read of the selection, so what follows is decided while this run holds
  // the flat store.
  auto root_lock = local_store::acquire_instance_lock(fs, flat);
  if (!root_lock) return fail(std::move(root_lock.error()));
  RecoveryBroker built{std::nullopt, *root, new_uuid_v4_text(), std::move(*root_lock)};

  // This first read serves to find which profile to lock; a selection without a folder leaves
  // profile_lock empty.
  auto first = read_recovery_selection(fs, built.root);
  if (!first) return fail(std::move(first.error()));
  if (*first && (*first)->folder) {
    auto profile = verify_profile_folder(fs, built.root, *(*first)->folder);
    if (!profile) return fail(std::move(profile.error()));
    auto profile_lock =
        local_store::acquire_instance_lock(fs, *profile / std::string(local_store::kFlatStoreFolder));
    if (!profile_lock) return fail(std::move(profile_lock.error()));
    built.profile_lock.emplace(std::move(*profile_lock));
  }

  // Read again now that the locks are held, so the choice to finish an interrupted start does not
  // rest on the earlier answer.
  auto second = read_recovery_selection(fs, built.root);
  if (!second) return fail(std::move(second.error()));
  if (!*second) {
    // A recovery start that wrote its rollback intent and stopped before its selection.
    if (fs.stat(built.root / std::string(kExitPendingFile))) {
      // The plan is rebuilt from the export on disk, the run that made it being gone.
      auto exit = load_exit_export(host.env, flat, local_store::entity_scope_table(), ExportTables::dropped);
      if (!exit) return fail(std::move(exit.error()));
      if (auto selected = select_recovery(host.env, built, exit->plan()); !selected)
        return fail(std::move(selected.error()));
    }
  }

  // The third read picks up a selection that select_recovery has just written; the descriptor is
  // thus what the file holds and not what was meant to be written.
  auto third = read_recovery_selection(fs, built.root);
  if (!third) return fail(std::move(third.error()));
  // Both places that set the descriptor run under init_once, so a second set needs an earlier
  // attempt that ended in an exception, after which call_once runs again.
  if (!descriptor.set(std::move(*third))) return refuse(kRecoveryInitializedTwice);

  // Published last: until here lock_broker answers that recovery is unavailable. A poisoned lock
  // at this point leaves the descriptor set, so the window gate still has its answer.
  PoisonGuard guard(broker_mutex);
  if (guard.poisoned()) return refuse(kRecoveryLockFailed);
  broker.emplace(std::move(built));
  return {};
}

Result<fs::path> State::Impl::resolve_data_folder() {
  // Declared outside the block so that the broker lock is released before the host is asked for
  // its folder.
  std::optional<fs::path> imposed;
  {
    PoisonGuard guard(broker_mutex);
    if (guard.poisoned()) return refuse(kRecoveryLockFailed);
    if (!broker) return refuse(kRecoveryUnavailable);
    auto dir = recovery_data_dir(*host.env.files, broker->root);
    if (!dir) return fail(std::move(dir.error()));
    imposed = std::move(*dir);
  }
  // With a `split` selection this is the verified profile folder; with no selection at all it is
  // the roaming folder itself.
  if (imposed) return *imposed;
  return host.roaming_data_dir();
}

State::State(Host host) : impl_(std::make_unique<Impl>(std::move(host))) {}
State::~State() = default;

std::shared_ptr<State> State::captured(Host host, std::optional<Selection> descriptor) {
  auto state = std::make_shared<State>(std::move(host));
  // Uses up init_once, so a later ensure_recovery_initialized skips the real initialisation and
  // returns the untouched default outcome.
  std::call_once(state->impl_->init_once, [&] { state->impl_->descriptor.set(std::move(descriptor)); });
  return state;
}

const Host& State::host() const { return impl_->host; }
const store::StoreEnv& State::env() const { return impl_->host.env; }

Result<void> State::ensure_recovery_initialized() {
  // Concurrent callers wait here until the first one has stored its outcome.
  std::call_once(impl_->init_once, [this] { impl_->init_outcome = impl_->initialize(); });
  return impl_->init_outcome;
}

std::optional<std::string> State::current_storage_mode() {
  auto descriptor = current_recovery_descriptor();
  if (!descriptor) return std::nullopt;
  return descriptor->phase;
}

Result<fs::path> State::resolve_recovery_data_dir() {
  // Call this after a successful initialisation: an earlier call would record the unavailable
  // sentence, and later calls would go on returning it.
  std::call_once(impl_->data_once, [this] { impl_->data_folder = impl_->resolve_data_folder(); });
  return impl_->data_folder;
}

std::optional<Selection> State::current_recovery_descriptor() const {
  const std::optional<Selection>* captured = impl_->descriptor.get();
  // An unset descriptor and a captured absence both reach the caller as none.
  if (captured == nullptr) return std::nullopt;
  return *captured;
}

Result<BrokerLock> State::lock_broker() {
  PoisonGuard guard(impl_->broker_mutex);
  if (guard.poisoned()) return refuse(kRecoveryLockFailed);
  if (!impl_->broker) return refuse(kRecoveryUnavailable);
  // The guard moves along with the reference, so the broker stays locked until the BrokerLock is
  // destroyed.
  return BrokerLock(std::move(guard), *impl_->broker);
}

Result<void> State::store_observation(Observation observed) {
  PoisonGuard guard(impl_->observation_mutex);
  if (guard.poisoned()) return refuse(kRecoveryObservationLockFailed);
  impl_->observation = std::move(observed);
  return {};
}

Result<std::optional<Observation>> State::stored_observation() {
  PoisonGuard guard(impl_->observation_mutex);
  if (guard.poisoned()) return refuse(kRecoveryObservationLockFailed);
  // Returns a copy, which stays valid after the lock is released.
  return impl_->observation;
}

void State::keep_unanswered(desktop::PendingReply reply) {
  MutexLock lock(impl_->unanswered_mutex);
  impl_->unanswered.push_back(std::move(reply));
}

void State::poison_broker_lock() { impl_->broker_mutex.poison(); }
void State::poison_observation_lock() { impl_->observation_mutex.poison(); }

Result<void> ensure_recovery_initialized(desktop::App& app) {
  auto state = app.state<State>();
  if (!state)
    return fail(
        fmt::format(desktop::messages::kStateNotRegistered, "zdz::recovery::storage_recovery::State"));
  return state->ensure_recovery_initialized();
}

std::optional<Selection> current_recovery_descriptor(desktop::App& app) {
  auto state = app.state<State>();
  if (!state) return std::nullopt;
  return state->current_recovery_descriptor();
}

Result<fs::path> resolve_recovery_data_dir(desktop::App& app) {
  auto state = app.state<State>();
  if (!state)
    return fail(
        fmt::format(desktop::messages::kStateNotRegistered, "zdz::recovery::storage_recovery::State"));
  return state->resolve_recovery_data_dir();
}

Result<std::optional<fs::path>> recovery_data_dir(files::FileOps& fs, const fs::path& root) {
  auto selection = read_recovery_selection(fs, root);
  if (!selection) return fail(std::move(selection.error()));
  if (!*selection) return std::optional<fs::path>();
  const Selection& chosen = **selection;
  // The phase is tested before the folder, so a `preparing` selection is refused even when its
  // profile is complete.
  if (!mode_lets_windows_open(chosen.phase)) return refuse(kRecoveryNeedsVerification);
  if (!chosen.folder) return refuse(kMissingRecoveryProfile);
  auto profile = verify_profile_folder(fs, root, *chosen.folder);
  if (!profile) return fail(std::move(profile.error()));
  // Flat mode expects the profile to hold the flat store alone; a partitioned folder beside it
  // would leave two stores to choose from, so it is refused.
  if (chosen.phase == kFlatMode) {
    if (fs.stat(*profile / std::string(local_store::kPartitionedStoreFolder)))
      return refuse(kOptimizedRecoveryExists);
  }
  return std::optional<fs::path>(*profile);
}

}  // namespace zdz::recovery::storage_recovery

namespace zdz::recovery {

bool recovery_blocks_windows(const storage_recovery::State& state) {
  auto descriptor = state.current_recovery_descriptor();
  // No descriptor means not blocked, which is also the answer before initialisation has run.
  return descriptor && descriptor->phase != kSplitMode && descriptor->phase != kFlatMode;
}

bool recovery_blocks_windows(desktop::App& app) {
  auto state = app.state<storage_recovery::State>();
  return state && recovery_blocks_windows(*state);
}

Result<desktop::WindowBuilder> apply_storage_recovery_gate(desktop::App& app,
                                                           desktop::WindowBuilder builder) {
  auto descriptor = storage_recovery::current_recovery_descriptor(app);
  if (!descriptor) return builder;
  if (descriptor->phase != kSplitMode && descriptor->phase != kFlatMode)
    return fail(std::string(kFinishRecoveryFirst));
  // Writing the phase as JSON gives a quoted script literal: `split` ends the statement with
  // ="split"; and needs no escaping of its own.
  builder.initialization_script(std::string(kRecoveryModeScriptPrefix) +
                                json::write_compact(Json(descriptor->phase)) + ";");
  return redirect_recovery_profile(app, std::move(builder), descriptor->browser);
}

Result<desktop::WindowBuilder> redirect_recovery_profile(desktop::App& app, desktop::WindowBuilder builder,
                                                         std::string_view browser) {
  auto parsed = parse_uuid(browser);
  if (!parsed) return fail(std::string(kInvalidBrowserProfile));
  auto state = app.state<storage_recovery::State>();
  auto local = state ? state->host().local_data_dir() : folders::local_data_dir(app.info().identifier);
  if (!local) return fail(std::move(local.error()));
  // The name is built from the parsed UUID and not from the text received, so separators or other
  // spellings cannot reach the path.
  const fs::path folder = *local / (std::string(kRecoveryBrowserPrefix) + parsed->uuid.to_string());
  // Examined without following links first: a dangling link would read as absent when
  // followed, and the browser would then create its profile wherever it points.
  files::FileOps& fs = state ? *state->env().files : files::real_file_ops();
  auto entry = fs.lstat(folder);
  if (entry) {
    if (!S_ISDIR(entry->st_mode)) return fail(std::string(kRedirectedRecoveryBrowser));
  } else if (entry.error().code != ENOENT) {
    return fail(entry.error());
  }
  builder.data_directory(folder);
  return builder;
}

}  // namespace zdz::recovery
