#pragma once
// The two guards of library maintenance (show management, recovery and rollback), and
// the stop they leave behind.
//
// `manage_shows_guard` admits only the standard desktop profile with the Producer as its
// one window and Local Wi-Fi stopped, and opens the store. `maintenance_guard` then
// holds the store lock, admits only a partitioned store on which no show was opened and
// whose writer is idle and clean, optionally stops the writer for the rest of the run,
// and runs its action under the lock. Nothing clears a stop within a run: the export or
// pending file a maintenance action writes records digests of the library, and a later
// write would make them disagree with it for good.
//
// Threads: any thread but the main one (they block on the store lock and on disk). Lock
// order: whatever the hosted-show query takes (inside `manage_shows_guard`, released
// again) before the replica gate, which callers take between the two guards, before the store lock.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/store.hpp"

namespace zdz::desktop {
class App;
}

namespace zdz::local_store {

// Whether the store service's query says a Local Wi-Fi show is hosted right now; false
// for a program without the query or without the store service.
bool show_hosted(desktop::App& app);

// The open store, or the first refusal: not the standard profile, or a window other than
// "main" open ("Close all other Build B windows before managing shows."); a Local Wi-Fi
// show hosted (`show_hosted`: "Stop Local Wi-Fi before managing shows."); then the
// opening's sentence.
Result<store::StorePtr> manage_shows_guard(desktop::App& app);

// The guard's own part, without the action's result: under the store lock (its errors,
// the writer-stopped sentence included) refuses a flat store or a show opened, open or
// live in this run ("Quit and reopen Build B. ..."), then a writer pass or flush under
// way, a closing or failed writer or an entity with unsaved changes ("Local saves are
// busy or incomplete. ..."); then, with `stop_writer`, stops the writer for the run and
// runs `action` with the lock held. A refusal leaves the writer running.
//
// `recovery_flat` admits the flat store too: the library of a recovery profile runs
// flat, and finishing its recovery needs every other check.
enum class GuardedStore { partitioned, recovery_flat };
Result<void> run_maintenance_guarded(store::EntityStore& store, bool stop_writer,
                                     const std::function<void()>& action,
                                     GuardedStore kind = GuardedStore::partitioned);

// `run_maintenance_guarded` with an action that answers a Result: the guard's refusal,
// or the action's own result.
template <class F>
auto maintenance_guard(store::EntityStore& store, bool stop_writer, F&& action,
                       GuardedStore kind = GuardedStore::partitioned) -> decltype(action()) {
  using R = decltype(action());
  std::optional<R> out;
  auto guarded = run_maintenance_guarded(
      store, stop_writer, [&] { out.emplace(action()); }, kind);
  if (!guarded) return R(tl::unexpect, std::move(guarded.error()));
  return std::move(*out);
}

// Whether maintenance stopped the writer, read under the store lock (without the stop
// check); "Local store lock failed" when the lock is poisoned.
Result<bool> read_writer_stopped(store::EntityStore& store);

// The error of a maintenance command that may have stopped the writer: unchanged while
// the writer runs, else (or when that cannot be read) after "Quit and restart
// Zideruduzu before continuing. ".
std::string with_restart_advice(store::EntityStore& store, std::string error);

}  // namespace zdz::local_store
