// The guards of library maintenance.
//
// Lock order: the Local Wi-Fi lock (only inside `local_wifi_status`), then the store
// lock; nothing here takes the replica gate.

#include "local_store/maintenance_guards.hpp"

#include <algorithm>

#include "desktop/app.hpp"
#include "local_store/local_store.hpp"
#include "store/store_state.hpp"

namespace zdz::local_store {

namespace {

Failure refuse(std::string_view sentence) { return fail(std::string(sentence)); }

}  // namespace

Result<Json> local_wifi_status_json(const lan::LocalWifiStatus& status) {
  // The record holds texts, a number and a boolean only, which the writer always takes.
  return status.to_json();
}

Result<store::StorePtr> manage_shows_guard(desktop::App& app) {
  if (!is_replica_profile(app)) return refuse(msg::kCloseOtherWindows);
  for (const auto& window : app.windows())
    if (window.label != "main") return refuse(msg::kCloseOtherWindows);
  lan::LocalWifiStatus status;
  if (auto wifi = app.state<lan::LocalWifiState>()) status = lan::local_wifi_status(*wifi);
  auto serialised = local_wifi_status_json(status);
  if (!serialised) return fail(std::move(serialised.error()));
  auto running = serialised->find("running");
  if (running == serialised->end() || !running->is_boolean() || running->get<bool>())
    return refuse(msg::kStopLocalWifi);
  return open_local_store(app);
}

Result<void> run_maintenance_guarded(store::EntityStore& store, bool stop_writer, const std::function<void()>& action,
                                     GuardedStore kind) {
  auto lock = store::lock_local_store(store);
  if (!lock) return fail(std::move(lock.error()));
  const store::WriterState& state = lock->state();
  const bool refused_kind = store.kind() == store::StoreKind::flat && kind != GuardedStore::recovery_flat;
  if (refused_kind || state.show_opened || state.open_show || state.live_show)
    return refuse(msg::kReopenBeforeShow);
  const bool unsaved =
      std::any_of(state.cache.begin(), state.cache.end(), [](const auto& entry) { return entry.second.pending; });
  if (state.flush_in_progress || state.forced_flush || state.closing || state.last_error || unsaved)
    return refuse(msg::kSavesBusy);
  if (stop_writer) store::mark_stopped(*lock);
  action();
  return {};
}

Result<bool> read_writer_stopped(store::EntityStore& store) {
  auto lock = store::lock_writer(store);
  if (!lock) return fail(std::move(lock.error()));
  return lock->state().stopped;
}

std::string with_restart_advice(store::EntityStore& store, std::string error) {
  auto stopped = read_writer_stopped(store);
  if (stopped && !*stopped) return error;
  return std::string(msg::kRestartPrefix) + error;
}

}  // namespace zdz::local_store
