#pragma once
// The store's maintenance commands: store information, repair (also of a flat library
// not yet migrated), opening a show and live saving mode, with their blocking bodies.
//
// Threads: the bodies run on the blocking pool and may block on disk. Lock order: the
// layout lock, then the store lock, then file locks; the health event goes out after
// the store lock has been released.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"
#include "desktop/command_call.hpp"
#include "local_store/layout_cache.hpp"
#include "local_store/local_store.hpp"
#include "store/store.hpp"

namespace zdz::local_store {

namespace fs = std::filesystem;

// Repairs one class of the flat library <data>/local-first while the partitioned layout
// is not active, without opening or migrating the store: the storage gate, then under the
// layout lock the pending-rollback check, the partitioned folder's identity (present:
// the answer is none, the caller repairs in the opened store), the pending-archive
// check, a layout already resolved ("Active storage disappeared. ..."), the legacy
// folder itself ("Missing or redirected legacy library."), and the repair on a
// temporary flat store.
Result<std::optional<store::RepairOutcome>> repair_legacy_entity(
    const std::function<Result<void>()>& storage_gate, LayoutCache& layout, const store::StoreEnv& env,
    const fs::path& data_folder, const std::string& entity, bool fresh, store::EventSink& events);

struct StoreFileEntry {
  std::string name;
  std::uint64_t bytes = 0;
};

// Every file of the store folder `root` as the information command lists it, sorted by
// size descending, then name. The partitioned scan (layout.json a file, and shows or
// index a folder) names each file by its class, its folder and its position ("Team
// (show file 3)"); the flat scan by its own name. Folders, links and what cannot be read
// are left out; nothing is opened.
std::vector<StoreFileEntry> list_store_files(files::FileOps& fs, const fs::path& root);

// ---------------------------------------------------------------------------------------
// Bodies (blocking pool)

// The store's folder, files, layout version and health; a store that cannot be opened or
// a health that cannot be taken is the reply's `error` (with `value` null). `bytes` null.
StoreCommandReply store_info_task(desktop::App& app, LocalStoreState& state);

// Opens a show: flushes everything durably, leaves live saving mode and lets writes in
// again after a prepared close, then remembers the show; for the show already open (and
// no close prepared) only the health. Sends the health event unless the store could not
// be opened.
Result<store::StoreHealth> open_show_task(desktop::App& app, LocalStoreState& state,
                                          const std::string& show_id);

// Switches live saving mode on for `show_id` (a checkpoint first) or off; then the
// health event whatever the outcome.
Result<store::StoreHealth> set_live_task(desktop::App& app, LocalStoreState& state,
                                         const std::string& show_id, bool live);

// Repairs one class, timed, with the size of the class's own file after the work (also
// for a refusal). The reply's `value` is {"state","rows","receipt"}; a failure is its
// `error`. Only a receipt path that is not valid UTF-8 fails the call itself.
Result<Json> repair_entity_task(desktop::App& app, LocalStoreState& state, const std::string& entity,
                                bool fresh, bool from_main_window);

// ---------------------------------------------------------------------------------------
// Commands (bound in the shell's command table); all asynchronous

// Any window; no arguments; the `StoreCommandReply` of `store_info_task`.
desktop::Reply native_local_store_info(desktop::CommandCall& call);
// "showId"; the window "main" only ("Only Producer can open the local saving mode.").
desktop::Reply native_local_store_open_show(desktop::CommandCall& call);
// "showId", "live"; "main" only ("Only Producer can change the local saving mode."); a
// blank show id: "Open a show before changing saving mode.".
desktop::Reply native_local_store_set_live(desktop::CommandCall& call);
// "entity", "fresh"; any window may call, only "main" is served (inside the reply).
desktop::Reply native_local_store_repair(desktop::CommandCall& call);

}  // namespace zdz::local_store
