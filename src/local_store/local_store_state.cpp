// The store service state: the storage gate, opening the one store of the run with its
// writer thread, and the store's events bound to the application.
//
// Lock order: `instance_mutex_` (only around taking the instance lock once), then the
// store lock inside the store; the event sink's own mutex is held only while one event
// is handed to the App, which neither waits for the main thread nor calls back.

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "core/folders.hpp"
#include "core/panic.hpp"
#include "core/sync.hpp"
#include "desktop/app.hpp"
#include "desktop/messages.hpp"
#include "local_store/local_store.hpp"
#include "local_store/messages.hpp"
#include "local_store/service_internal.hpp"
#include "store/store.hpp"

namespace zdz::local_store {

namespace {

class NoLanSession final : public LanChangeFeed {
 public:
  void bump_revision() override {}
};

std::string state_not_registered() {
  return fmt::format(desktop::messages::kStateNotRegistered, "zdz::local_store::LocalStoreState");
}

}  // namespace

std::shared_ptr<LanChangeFeed> no_lan_session() { return std::make_shared<NoLanSession>(); }

// The store's events to every window. The writer thread keeps the sink while the App
// may already be going; the state detaches it first, and a detached sink drops events.
class LocalStoreState::Events final : public store::EventSink {
 public:
  Result<void> emit_to_all(std::string_view event, const Json& payload) override {
    MutexLock lock(mutex_);
    if (app_ == nullptr) return {};
    return app_->emit(event, payload);
  }
  void bind(desktop::App& app) {
    MutexLock lock(mutex_);
    if (app_ == nullptr && !detached_) app_ = &app;
  }
  void detach() {
    MutexLock lock(mutex_);
    app_ = nullptr;
    detached_ = true;
  }

 private:
  Mutex mutex_;
  desktop::App* app_ ZDZ_GUARDED_BY(mutex_) = nullptr;
  bool detached_ ZDZ_GUARDED_BY(mutex_) = false;
};

LocalStoreState::LocalStoreState(StoreHost host, LocalStoreOptions options,
                                 std::shared_ptr<RecoveryServices> owned_recovery)
    : host_(std::move(host)),
      options_(std::move(options)),
      owned_recovery_(std::move(owned_recovery)),
      lan_(options_.lan ? options_.lan : no_lan_session()),
      events_(std::make_shared<Events>()) {}

LocalStoreState::~LocalStoreState() {
  events_->detach();
  writer_.reset();
}

std::shared_ptr<store::EventSink> LocalStoreState::events(desktop::App& app) {
  events_->bind(app);
  return events_;
}

Result<void> LocalStoreState::storage_gate() {
  if (host_.identifier == kStandardIdentity) {
    if (host_.recovery == nullptr) return fail(std::string(msg::kRecoveryUnavailable));
    return host_.recovery->ensure_recovery_initialized();
  }
  MutexLock lock(instance_mutex_);
  if (!instance_lock_) {
    // Taken once; its outcome, the open lock or the refusal, stays for the run.
    auto taken = [&]() -> Result<InstanceLock> {
      auto roaming = host_.roaming_data_dir();
      if (!roaming) return fail(roaming.error());
      fs::path flat = *roaming / std::string(kFlatStoreFolder);
      auto made = create_folders(*host_.files, flat);
      if (!made) return fail(made.error());
      return acquire_instance_lock(*host_.files, flat);
    }();
    instance_lock_.emplace(std::move(taken));
  }
  if (!*instance_lock_) return fail(instance_lock_->error());
  return {};
}

Result<fs::path> LocalStoreState::active_store_root() {
  auto gate = storage_gate();
  if (!gate) return fail(gate.error());
  auto root = store_data_root(host_);
  if (!root) return fail(root.error());
  fs::path flat = *root / std::string(kFlatStoreFolder);
  if (!is_replica_profile(host_)) return flat;
  // The split runs at most once per run; its outcome, folder or refusal, is kept.
  return layout_.resolve([&]() -> Result<fs::path> {
    return store::split_flat_store(options_.env, flat, entity_scope_table(), options_.archive_driver);
  });
}

Result<store::StorePtr> LocalStoreState::new_store(const fs::path& folder) {
  if (!is_replica_profile(host_)) return store::new_flat_store(folder, options_.env, entity_class_rules());
  files::FileOps& fs = *options_.env.files;
  const auto& rules = entity_class_rules();
  for (const std::string_view dir : {store::kGlobalFolder, store::kIndexFolder})
    if (auto made = create_folders(fs, folder / dir); !made) return fail(made.error());
  auto listed = store::read_layout_file(fs, folder);
  if (!listed) return fail(listed.error());
  for (const auto& name : *listed)
    if (rules.find(name) == nullptr) return fail(std::string(msg::kUnclassifiedLayoutEntity));
  return store::new_partitioned_store(folder, rules, std::move(*listed), options_.env);
}

Result<store::StorePtr> LocalStoreState::open(desktop::App& app) {
  auto gate = storage_gate();
  if (!gate) return fail(gate.error());
  if (const store::StorePtr* open = store_.get()) return *open;
  auto folder = active_store_root();
  if (!folder) return fail(folder.error());
  auto made = new_store(*folder);
  if (!made) return fail(made.error());
  store::StorePtr fresh = std::move(*made);
  if (store_.set(fresh)) {
    try {
      writer_.emplace(store::spawn_writer_thread(std::weak_ptr<store::EntityStore>(fresh), events(app),
                                                 options_.writer_interval, options_.writer_sleep));
    } catch (const std::system_error&) {
      // The store is set and usable without its thread: writes are still saved by the
      // flush commands and the final flush. The failure goes to the panic log.
      report_panic(panic_info_from_current_exception());
    }
  }
  // A caller that lost the race drops the store it built; no thread was started for it.
  return *store_.get();
}

store::StorePtr LocalStoreState::opened() const {
  const store::StorePtr* open = store_.get();
  return open ? *open : nullptr;
}

std::shared_ptr<LocalStoreState> make_local_store_state(std::string identifier, LocalStoreOptions options,
                                                        std::shared_ptr<RecoveryServices> recovery) {
  StoreHost host;
  host.identifier = identifier;
  host.roaming_data_dir = [identifier]() { return folders::roaming_data_dir(identifier); };
  host.files = options.env.files;
  if (identifier == kStandardIdentity) {
    if (!recovery) recovery = never_recovered_services(*host.files, host.roaming_data_dir);
    host.recovery = recovery.get();
  } else {
    recovery = nullptr;
  }
  return std::make_shared<LocalStoreState>(std::move(host), std::move(options), std::move(recovery));
}

Result<void> storage_gate(desktop::App& app) {
  auto state = app.state<LocalStoreState>();
  if (!state) return fail(state_not_registered());
  return state->storage_gate();
}

Result<store::StorePtr> open_local_store(desktop::App& app) {
  auto state = app.state<LocalStoreState>();
  if (!state) return fail(state_not_registered());
  return state->open(app);
}

bool is_replica_profile(desktop::App& app) {
  auto state = app.state<LocalStoreState>();
  return state && is_replica_profile(state->host());
}

Result<void> flush_local_store_blocking(desktop::App& app) {
  auto state = app.state<LocalStoreState>();
  if (!state) return {};
  store::StorePtr open = state->opened();
  return store::flush_local_store_blocking(open.get(), *state->events(app));
}

std::optional<Result<void>> reset_for_new_producer_window(desktop::App& app) {
  auto state = app.state<LocalStoreState>();
  if (!state) return std::nullopt;
  store::StorePtr open = state->opened();
  if (!open) return std::nullopt;
  return store::reset_for_new_producer_window(*open);
}

void emit_local_store_health(desktop::App& app) {
  auto state = app.state<LocalStoreState>();
  if (!state) return;
  store::StorePtr open = state->opened();
  if (!open) return;
  store::emit_local_store_health(*state->events(app), *open);
}

}  // namespace zdz::local_store
