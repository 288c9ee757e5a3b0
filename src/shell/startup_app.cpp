// The start-up check's services over the program's subsystems, and its commands.
//
// Lock order: the commands take only the report's lock (inside `startup_begin` and
// `read_startup_report`); the services take the subsystems' own locks and never the
// report's, except the media bridge, which the media library calls with its index lock
// held and which then takes the report's lock (report innermost).

#include "shell/startup_app.hpp"

#include <utility>

#include "core/folders.hpp"
#include "shell/messages.hpp"
#include "store/store.hpp"

namespace zdz::shell {

namespace {

// Carries the store's hold as a member, so the hold lasts as long as the caller keeps this object.
class LayoutHold final : public StoreLayoutHold {
 public:
  explicit LayoutHold(local_store::LayoutCache::Hold hold) : hold_(std::move(hold)) {}
  bool remembers_active_root() const override { return hold_.remembers_folder(); }

 private:
  local_store::LayoutCache::Hold hold_;
};

// Forwards each request to the subsystem in `host_` that answers it. `host_.files` is dereferenced
// without a test, so it must not be null; `host_.store_state` may be null, and the methods that
// need it test it first.
class AppStartupServices final : public StartupServices {
 public:
  explicit AppStartupServices(StartupHost host) : host_(std::move(host)) {}

  files::FileOps& file_ops() override { return *host_.files; }

  Result<fs::path> local_data_dir() override { return host_.local_data_dir(); }
  std::string app_version() override { return host_.version; }

  Result<fs::path> media_root_dir() override { return media::media_root_dir(host_.media); }
  // The check needs only success or failure, so the description of the folders is dropped and just
  // the error is passed on.
  Result<void> initialize_media_folders() override {
    auto described = media::initialize_media_folders(host_.media, std::nullopt, std::nullopt);
    if (!described) return fail(std::move(described.error()));
    return {};
  }

  bool is_replica_profile() override { return local_store::is_replica_profile(host_.store); }
  Result<fs::path> store_data_root() override { return local_store::store_data_root(host_.store); }

  // Only a partitioned store needs these; they come from the store service.
  Result<void> storage_gate() override {
    if (!host_.store_state) return partitioned_unavailable();
    return host_.store_state->storage_gate();
  }
  Result<fs::path> active_store_root() override {
    if (!host_.store_state) return partitioned_unavailable();
    return host_.store_state->active_store_root();
  }
  // `startup_begin_with` calls this while it holds the report's lock, so nothing here may wait for
  // the layout lock. Without a store service there is no remembered failure, and the call does
  // nothing.
  void forget_layout_failure() override {
    if (host_.store_state) host_.store_state->layout().forget_failure();
  }
  // The hold moves into a heap object that the caller owns. Keep the returned pointer for as long
  // as the layout must stay locked; dropping it early ends the hold.
  Result<std::unique_ptr<StoreLayoutHold>> lock_store_layout() override {
    if (!host_.store_state) return partitioned_unavailable();
    auto hold = host_.store_state->layout().hold();
    if (!hold) return fail(std::move(hold.error()));
    return std::unique_ptr<StoreLayoutHold>(std::make_unique<LayoutHold>(std::move(*hold)));
  }
  Result<void> read_partitioned_entity(const fs::path& root, const std::string& entity) override {
    return local_store::check_partitioned_entity(*host_.files, root, entity);
  }
  Result<void> load_partitioned_store(const fs::path& root) override {
    return local_store::check_partitioned_store(*host_.files, root);
  }

  // Flattens the store's scope type to the plain code that the start-up interface uses, where 0 is
  // global, keeping the order of the store's table.
  std::vector<EntityClassScope> entity_scope_table() override {
    std::vector<EntityClassScope> table;
    for (const auto& [name, scope] : local_store::entity_scope_table())
      table.push_back({name, static_cast<std::uint8_t>(scope)});
    return table;
  }

  // The rows are read in full and then thrown away: reading them is the test, and the error is
  // what the caller wants.
  Result<void> read_entity_rows(const fs::path& file) override {
    auto rows = store::read_entity_rows(*host_.files, file);
    if (!rows) return fail(std::move(rows.error()));
    return {};
  }
  // Reduces the active layout to its list of entities, which moves into the summary unchanged.
  Result<ActiveLayoutSummary> read_active_layout(const fs::path& root) override {
    auto entities = store::read_active_layout_entities(*host_.files, root);
    if (!entities) return fail(std::move(entities.error()));
    return ActiveLayoutSummary{std::move(*entities)};
  }
  Result<void> check_active_entity_file(const fs::path& root, const std::string& entity, bool partitioned,
                                        const std::set<std::string>& initial_entities) override {
    return store::check_active_entity_file(*host_.files, root, entity, partitioned, initial_entities);
  }
  Result<std::optional<std::string>> read_storage_identity(const fs::path& marker) override {
    return store::read_storage_identity(*host_.files, marker);
  }
  Result<bool> check_storage_identity(const fs::path& folder) override {
    return store::check_storage_identity(*host_.files, folder);
  }
  Result<std::optional<struct stat>> lstat_if_exists(const fs::path& path) override {
    return store::lstat_if_exists(*host_.files, path);
  }
  Result<void> refuse_while_exit_pending(const fs::path& data_root) override {
    return store::refuse_while_exit_pending(*host_.files, data_root);
  }
  Result<void> refuse_while_archive_pending(const fs::path& data_root) override {
    return store::refuse_while_archive_pending(*host_.files, data_root);
  }

 private:
  // One failure shared by the three methods that cannot answer without a store service.
  static Failure partitioned_unavailable() { return fail(std::string(kPartitionedStoreUnavailable)); }

  StartupHost host_;
};

// The media library calls this with its index lock held, and both methods then take the report's
// lock. Code that holds the report's lock must therefore not call into the media library, or the
// two orders could deadlock.
class ReportWarnings final : public media::StartupWarnings {
 public:
  explicit ReportWarnings(std::shared_ptr<StartupState> state) : state_(std::move(state)) {}
  void clear_warnings_for(const fs::path& path) override { clear_startup_warnings(*state_, path); }
  // The answer starts as unusable and is changed only under the report's lock. With a poisoned
  // lock `update` skips the lambda, so the file stays unusable. With no warning for the file, the
  // phase decides: "ready" gives usable, while "idle", "preparing" and "error" give undecided,
  // because no finished check vouches for it.
  Verdict media_file_verdict(const fs::path& path) override {
    Verdict verdict = Verdict::kUnusable;
    state_->update([&](StartupReport& report) {
      for (const auto& warning : report.warnings) {
        // Leaves only the lambda, with the verdict still unusable; a warning therefore outweighs
        // the phase, even "ready". Paths are compared component by component, as
        // `clear_startup_warnings` does.
        if (warning.file == path) return;
      }
      verdict = report.phase == StartupPhase::kReady ? Verdict::kUsable : Verdict::kUndecided;
    });
    return verdict;
  }

 private:
  std::shared_ptr<StartupState> state_;
};

}  // namespace

std::shared_ptr<StartupServices> new_app_startup_services(StartupHost host) {
  return std::make_shared<AppStartupServices>(std::move(host));
}

// Gathers what the host points into in one shared `Owned` block, fills the host from it, then
// hands the block to the host as `keep_alive`. The services thus own what their raw pointers refer
// to.
std::shared_ptr<StartupServices> new_program_startup_services(
    const std::string& identifier, const std::optional<std::string>& product_name, const std::string& version,
    std::shared_ptr<media::StartupWarnings> warnings, std::shared_ptr<media::MediaStates> media_states,
    std::shared_ptr<local_store::LocalStoreState> store) {
  struct Owned {
    std::shared_ptr<media::StartupWarnings> warnings;
    // One recovery initialisation per process: a second one would take the instance
    // lock again and be refused by the store's own.
    std::shared_ptr<local_store::LocalStoreState> store;
  };
  auto owned = std::make_shared<Owned>();
  owned->warnings = std::move(warnings);
  owned->store = std::move(store);

  StartupHost host;
  host.version = version;
  // `identifier` is captured by copy because the function is called long after this one has
  // returned and its reference parameter may be gone.
  host.local_data_dir = [identifier] { return folders::local_data_dir(identifier); };
  host.media = media::system_media_app(identifier, product_name, std::move(media_states));
  // A raw pointer: `Owned` holds the reference that keeps the bridge alive behind it.
  host.media.startup_warnings = owned->warnings.get();
  host.store = owned->store->host();
  host.store_state = owned->store;
  // Must follow the uses of `owned` above, since the move leaves it null. The block itself does
  // not move, so the pointer taken from it stays good.
  host.keep_alive = std::move(owned);
  return new_app_startup_services(std::move(host));
}

// The bridge shares ownership of the state, so a late call from the media library still finds a
// report to work on.
std::shared_ptr<media::StartupWarnings> media_startup_warnings(std::shared_ptr<StartupState> state) {
  return std::make_shared<ReportWarnings>(std::move(state));
}

// The lookups run in a fixed order, and the first that fails decides the error in the reply. A
// missing `retry` counts as false, so a finished run that ended "ready" is reported again and not
// repeated. The reply comes without waiting for the run.
desktop::Reply native_startup_begin(desktop::CommandCall& call) {
  auto state = call.state<StartupState>();
  if (!state) return call.fail(std::move(state.error()));
  auto services = call.state<StartupServices>();
  if (!services) return call.fail(std::move(services.error()));
  auto retry = call.optional_arg<bool>("retry");
  if (!retry) return call.fail(std::move(retry.error()));
  auto report = startup_begin(*state, *services, retry->value_or(false));
  if (!report) return call.fail(std::move(report.error()));
  return call.ok(report->to_json());
}

// Needs no services, so polling touches nothing but the report's lock and can go on while a run
// works on files.
desktop::Reply native_startup_status(desktop::CommandCall& call) {
  auto state = call.state<StartupState>();
  if (!state) return call.fail(std::move(state.error()));
  auto report = read_startup_report(**state);
  if (!report) return call.fail(std::move(report.error()));
  return call.ok(report->to_json());
}

// An answer of false is a successful reply that tells the front end to run the check; a failed
// reply means a needed folder could not be determined.
desktop::Reply native_startup_can_fast_launch(desktop::CommandCall& call) {
  auto services = call.state<StartupServices>();
  if (!services) return call.fail(std::move(services.error()));
  auto answer = startup_can_fast_launch(**services);
  if (!answer) return call.fail(std::move(answer.error()));
  return call.ok(Json(*answer));
}

}  // namespace zdz::shell
