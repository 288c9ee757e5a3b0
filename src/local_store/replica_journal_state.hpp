#pragma once
// The live service of the cloud retry journal: the replica gate around the open
// journal, what the journal command needs of the store service, and the command's
// body (`replica_journal_task`).
//
// Lock order: the replica gate first, then (inside the store and recovery code) the
// broker lock and the store lock, then file locks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "local_store/replica_journal.hpp"
#include "store/store.hpp"

namespace zdz::desktop {
class App;
}  // namespace zdz::desktop

namespace zdz::local_store {

// The replica gate: one lock around the open journal, taken for the whole of every
// journal request (and by the show management and recovery commands). A holder that
// throws poisons it for the rest of the run.
class ReplicaGate {
 public:
  // Runs `fn` with the slot while holding the gate; "Replica gate failed." when the
  // gate is poisoned (then `fn` does not run). Any thread; blocks while another holds it.
  Result<Json> with_slot(const std::function<Result<Json>(ReplicaSlot&)>& fn) ZDZ_EXCLUDES(mutex_);

 private:
  PoisonableMutex mutex_;
  ReplicaSlot slot_ ZDZ_GUARDED_BY(mutex_);
};

// What the journal command needs of the store service. All members must be set.
struct ReplicaJournalServices {
  // Whether this run keeps the partitioned store of the standard desktop profile.
  std::function<bool()> is_replica_profile;
  // The store of this run, opened on first use; its error sentence unchanged.
  std::function<Result<store::StorePtr>(desktop::App&)> open_local_store;
  JournalFileEnv files;
};

// The service state of the journal: its gate and its services. Created once at
// start-up and looked up by type; lives as long as the application.
class ReplicaJournalState {
 public:
  explicit ReplicaJournalState(ReplicaJournalServices services) : services_(std::move(services)) {}
  ReplicaGate& gate() { return gate_; }
  const ReplicaJournalServices& services() const { return services_; }

 private:
  ReplicaJournalServices services_;
  ReplicaGate gate_;
};

// The body of `native_replica_journal`, on the blocking pool: the profile gate, the
// store opening, then under the replica gate the maintenance stop check and the
// request against the store's root folder. The reply or the error sentence; failures
// before the request leave the open journal as it was.
Result<Json> replica_journal_task(ReplicaJournalState& state, desktop::App& app, const Request& request,
                                  std::optional<std::uint64_t> known_map_revision);

class LocalStoreState;

// The journal's state over the program's store service: its profile question, its one
// open store and its file seam.
std::shared_ptr<ReplicaJournalState> replica_journal_state_for(std::shared_ptr<LocalStoreState> store);

}  // namespace zdz::local_store
