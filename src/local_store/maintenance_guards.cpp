// The guards of library maintenance.
//
// Lock order: whatever the hosted-show query takes (released again), then the store
// lock; nothing here takes the replica gate.

#include "local_store/maintenance_guards.hpp"

#include <algorithm>

#include "desktop/app.hpp"
#include "local_store/local_store.hpp"
#include "local_store/messages.hpp"

namespace zdz::local_store {

namespace {

Failure refuse(std::string_view sentence) { return fail(std::string(sentence)); }

}  // namespace

bool show_hosted(desktop::App& app) {
  auto state = app.state<LocalStoreState>();
  // The query is tested before it is called, so an unset one gives false instead of being invoked.
  return state && state->options().show_hosted && state->options().show_hosted();
}

// Every check comes before the opening, so a refusal here never opens the store. An application
// with no windows at all passes the loop.
Result<store::StorePtr> manage_shows_guard(desktop::App& app) {
  if (!is_replica_profile(app)) return refuse(msg::kCloseOtherWindows);
  for (const auto& window : app.windows())
    if (window.label != "main") return refuse(msg::kCloseOtherWindows);
  if (show_hosted(app)) return refuse(msg::kStopLocalWifi);
  return open_local_store(app);
}

Result<void> run_maintenance_guarded(store::EntityStore& store, bool stop_writer,
                                     const std::function<void()>& action, GuardedStore kind) {
  // Two layers of outcome: an error means the gate could not be evaluated, a value is its verdict,
  // and only `ran` counts as success.
  auto gate = store::run_when_at_rest(store, kind == GuardedStore::recovery_flat, stop_writer, action);
  if (!gate) return fail(std::move(gate.error()));
  switch (*gate) {
    case store::MaintenanceGate::ran:
      return {};
    case store::MaintenanceGate::show_open:
      return refuse(msg::kReopenBeforeShow);
    case store::MaintenanceGate::saves_busy:
      return refuse(msg::kSavesBusy);
  }
  // Reached only by a value outside the three enumerators; refusing keeps an unknown verdict from
  // passing as success.
  return refuse(msg::kSavesBusy);
}

Result<bool> read_writer_stopped(store::EntityStore& store) { return store::writer_stopped(store); }

std::string with_restart_advice(store::EntityStore& store, std::string error) {
  // This read takes the store lock, so call it after the guard returns, not from an action running
  // under that lock.
  auto stopped = read_writer_stopped(store);
  if (stopped && !*stopped) return error;
  return std::string(msg::kRestartPrefix) + error;
}

}  // namespace zdz::local_store
