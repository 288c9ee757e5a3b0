// The rollback export and rehearsal commands: arguments, the window rule, then the body
// on the blocking pool under the replica gate and the store lock.

#include "core/text.hpp"
#include "desktop/app.hpp"
#include "local_store/local_store.hpp"
#include "local_store/maintenance_guards.hpp"
#include "local_store/replica.hpp"
#include "recovery/command_support.hpp"
#include "recovery/messages.hpp"
#include "recovery/rollback.hpp"
#include "recovery/rollback_export_writer.hpp"

namespace zdz::recovery {

// The flat store's parent is what export_rollback takes as the data folder, so the finished export
// lands beside the live stores. State and store are resolved before the gate, so a failure there
// returns without entering it.
Result<fs::path> export_rollback_task(desktop::App& app) {
  auto state = store_state(app);
  if (!state) return fail(std::move(state.error()));
  auto store = local_store::open_local_store(app);
  if (!store) return fail(std::move(store.error()));
  // Both tasks enter the replica gate first and the maintenance guard inside it. Keep that order:
  // two paths that take them the opposite way round could end up waiting on each other.
  return under_replica_gate<fs::path>(app, [&]() -> Result<fs::path> {
    return local_store::maintenance_guard(**store, false, [&]() -> Result<fs::path> {
      auto data = local_store::store_data_root((*state)->host());
      if (!data) return fail(std::move(data.error()));
      // The answer is the export's path as text: a folder that cannot be named so is
      // refused before anything is written, not after a whole export.
      if (!text::is_valid_utf8(data->native())) return fail(std::string(kInvalidUtf8Path));
      // The environment handed on is a copy with its parallel hook set to this runtime; the one
      // kept in the store state is left as it was.
      return export_rollback(with_reads_on_blocking_pool((*state)->options().env, app.runtime()),
                             *data / std::string(local_store::kFlatStoreFolder),
                             local_store::entity_scope_table());
    });
  });
}

// Everything that can refuse a rehearsal from folder and layout checks alone runs under the gate
// but before the maintenance guard; only rollback_rehearsal itself runs inside it.
Result<std::string> rehearse_rollback_task(desktop::App& app, const std::string& id,
                                           const Observation& observed) {
  auto state = store_state(app);
  if (!state) return fail(std::move(state.error()));
  auto store = local_store::manage_shows_guard(app);
  if (!store) return fail(std::move(store.error()));
  return under_replica_gate<std::string>(app, [&]() -> Result<std::string> {
    const store::StoreEnv& env = (*state)->options().env;
    auto root = local_store::store_data_root((*state)->host());
    if (!root) return fail(std::move(root.error()));
    const fs::path flat = *root / std::string(local_store::kFlatStoreFolder);
    const ScopeTable scopes = local_store::entity_scope_table();
    // On success this gives back the parent of `flat`, which is the data folder the checks below
    // build their paths on.
    auto data = check_recovery_inputs(*env.files, flat);
    if (!data) return fail(std::move(data.error()));
    if (auto pending = store::refuse_while_exit_pending(*env.files, *data); !pending) {
      return fail(std::move(pending.error()));
    }
    const fs::path live_root = store::store_root(**store);
    // The store the app has open must be the partitioned folder beside `flat`, and the observation
    // must carry no marker. Paths are compared as written, so the same folder spelled another way
    // counts as a different one.
    if (observed.marker || live_root != *data / std::string(local_store::kPartitionedStoreFolder)) {
      return fail(std::string(kWrongLibraryHandoff));
    }
    return local_store::maintenance_guard(**store, false, [&]() -> Result<std::string> {
      return rollback_rehearsal(env, flat, scopes, id, observed, *data, live_root);
    });
  });
}

Result<void> remove_data_folder_leftovers(desktop::App& app, std::chrono::system_clock::time_point before) {
  auto state = store_state(app);
  if (!state) return fail(std::move(state.error()));
  auto data = local_store::store_data_root((*state)->host());
  if (!data) return fail(std::move(data.error()));
  return remove_data_folder_leftovers(*(*state)->options().env.files, *data, before);
}

desktop::Reply native_local_store_export_rollback(desktop::CommandCall& call) {
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  if (*label != kProducerLabel || !local_store::is_replica_profile(call.app())) {
    return call.fail(std::string(kExportWindowOnly));
  }
  return call.on_blocking_pool([](desktop::App& app) -> Result<Json> {
    auto folder = export_rollback_task(app);
    if (!folder) return fail(std::move(folder.error()));
    // The task tested only the data folder; this tests the whole path, export name included, that
    // becomes the JSON text.
    if (!text::is_valid_utf8(folder->native())) return fail(std::string(kInvalidUtf8Path));
    return Json(folder->native());
  });
}

desktop::Reply native_local_store_rehearse_rollback(desktop::CommandCall& call) {
  return producer_export_command(
      call, kDiagnosticsWindowOnly,
      [](desktop::App& app, const std::string& id, const Observation& observed) -> Result<Json> {
        auto rehearsed = rehearse_rollback_task(app, id, observed);
        if (!rehearsed) return fail(std::move(rehearsed.error()));
        return Json(*rehearsed);
      });
}

}  // namespace zdz::recovery
