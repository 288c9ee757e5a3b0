#pragma once
// The show library commands of the Producer's show management screens, and the archive
// list any window may read.
//
// Each command takes its arguments by key (the bridge's argument errors), the show
// management ones then refuse any window but "main" ("Open Diagnostics in the main
// window."), and the body runs on the blocking pool. The bodies pass the show
// management guard, take the replica gate for the rest of their work, and run their
// operation inside the maintenance guard: the listings with the writer running, the
// two changing commands with it stopped for the rest of the run. A change that
// succeeded asks the application to exit with code 0 and still answers; a failure once
// the writer may have been stopped carries the restart advice.
//
// Lock order: the Local Wi-Fi lock (inside the guard, released again), the replica gate,
// the store lock; then file locks.

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/command_call.hpp"
#include "recovery/show_management.hpp"

namespace zdz::local_store {
class LocalStoreState;
class ReplicaJournalState;
}  // namespace zdz::local_store

namespace zdz::recovery {

// The bodies (blocking pool). Each answers the command's reply value or its sentence.
Result<Json> show_choices_task(desktop::App& app, local_store::LocalStoreState& store,
                               local_store::ReplicaJournalState& journal, const std::string& owner);
Result<Json> show_library_task(desktop::App& app, local_store::LocalStoreState& store,
                               local_store::ReplicaJournalState& journal, const std::string& owner);
Result<Json> show_manage_task(desktop::App& app, local_store::LocalStoreState& store,
                              local_store::ReplicaJournalState& journal, const std::string& owner,
                              const Choice& selection, const std::string& operation);
Result<Json> show_archive_all_task(desktop::App& app, local_store::LocalStoreState& store,
                                   local_store::ReplicaJournalState& journal, const std::string& owner,
                                   const std::vector<LibraryShow>& reviewed,
                                   const std::vector<std::string>& keep);
// {"entries":[{"archive_id","show_id","title","deleted","ids"}...],"fields":{...}}, the
// same for the whole run once computed (an error sentence too).
Result<Json> replica_archives_task(desktop::App& app, local_store::LocalStoreState& state,
                                   local_store::ReplicaJournalState& journal);

// Asynchronous; "owner": the Choice list.
desktop::Reply native_local_show_choices(desktop::CommandCall& call);
// Asynchronous; "owner": {"shows":[LibraryShow...],"staying":n}.
desktop::Reply native_local_show_library(desktop::CommandCall& call);
// Asynchronous; "owner", "selection" (a Choice), "operation": the transaction id.
desktop::Reply native_local_show_manage(desktop::CommandCall& call);
// Asynchronous; "owner", "reviewed" (LibraryShow list), "keep" (show ids): the count.
desktop::Reply native_local_show_archive_all(desktop::CommandCall& call);
// Asynchronous; any window; no arguments.
desktop::Reply native_replica_archives(desktop::CommandCall& call);

}  // namespace zdz::recovery
