// The replica gate and the journal command's body.
//
// Lock order: the replica gate, then whatever the store takes inside
// `open_local_store` has already been released; file locks come last.

#include "local_store/replica_journal_state.hpp"

#include <fmt/format.h>

#include <memory>

#include "desktop/app.hpp"
#include "desktop/command_call.hpp"
#include "desktop/messages.hpp"
#include "local_store/local_store.hpp"
#include "local_store/messages.hpp"

namespace zdz::local_store {

// Puts work on the open journal through one gate, so that one piece runs at a time. with_slot
// lends the slot to its callback only while the guard lives, so the reference must not be kept; a
// failure the callback returns is passed on as the result. replica_journal_task opens the store
// before it enters the gate, while the with_replica_gate overloads give other work the same
// exclusion without the slot. manage_replica_journal has to register the state before a lookup by
// type can find it.
Result<Json> ReplicaGate::with_slot(const std::function<Result<Json>(ReplicaSlot&)>& fn) {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return fail(std::string(msg::kReplicaGateFailed));
  return fn(slot_);
}

// The staging and identity callbacks keep the bare env.files pointer, so that object must outlive
// the returned environment and its copies.
JournalFileEnv journal_file_env(const store::StoreEnv& env) {
  JournalFileEnv out;
  out.files = env.files;
  files::FileOps* ops = env.files;
  out.write_staged_verified = [ops](const fs::path& target, std::string_view bytes) {
    return store::write_staged_verified(*ops, target, bytes);
  };
  // Captures a copy of env, since the parameter is a reference that may be gone when a lock is
  // taken later.
  out.lock_file = [env](const fs::path& file) -> Result<HeldLock> {
    auto lock = store::lock_entity_file(env, file);
    if (!lock) return fail(lock.error());
    return HeldLock(std::make_shared<store::EntityFileLock>(std::move(*lock)));
  };
  out.check_storage_identity = [ops](const fs::path& folder) {
    return store::check_storage_identity(*ops, folder);
  };
  out.write_storage_identity = [ops](const fs::path& folder) {
    return store::write_storage_identity(*ops, folder);
  };
  return out;
}

Result<Json> replica_journal_task(ReplicaJournalState& state, desktop::App& app, const Request& request,
                                  std::optional<std::uint64_t> known_map_revision) {
  const ReplicaJournalServices& services = state.services();
  if (!services.is_replica_profile()) return fail(std::string(msg::kRequiresStandardProfile));
  auto opened = services.open_local_store(app);
  if (!opened) return fail(opened.error());
  const store::StorePtr store = *std::move(opened);
  return state.gate().with_slot([&](ReplicaSlot& slot) -> Result<Json> {
    // Checked once the gate is held, so a stop that came while this request waited is still seen.
    if (auto running = store::writer_stopped_error(*store); !running) return fail(running.error());
    return handle_journal_request(services.files, slot, store::store_root(*store), request,
                                  known_map_revision);
  });
}

// The callbacks share ownership of the store service, which therefore lives at least as long as
// the journal state. The file environment is taken once, here, and store must not be null.
std::shared_ptr<ReplicaJournalState> replica_journal_state_for(std::shared_ptr<LocalStoreState> store) {
  ReplicaJournalServices services;
  services.is_replica_profile = [store] { return is_replica_profile(store->host()); };
  services.open_local_store = [store](desktop::App& app) { return store->open(app); };
  services.files = journal_file_env(store->options().env);
  return std::make_shared<ReplicaJournalState>(std::move(services));
}

void manage_replica_journal(desktop::AppBuilder& builder, std::shared_ptr<LocalStoreState> store) {
  builder.manage(replica_journal_state_for(std::move(store)));
}

Result<std::shared_ptr<ReplicaJournalState>> replica_journal_of(const desktop::CommandCall& call) {
  return call.state<ReplicaJournalState>();
}

Result<Json> with_replica_gate(ReplicaJournalState& journal, const std::function<Result<Json>()>& work) {
  return journal.gate().with_slot([&](ReplicaSlot&) { return work(); });
}

// An error means that work did not run: the state is not registered or the gate is poisoned. Since
// work returns nothing, the null reply only satisfies with_slot.
Result<void> with_replica_gate(desktop::App& app, const std::function<void()>& work) {
  auto journal = app.state<ReplicaJournalState>();
  if (!journal) return fail(fmt::format(desktop::messages::kStateNotRegistered, "ReplicaJournalState"));
  auto gated = journal->gate().with_slot([&](ReplicaSlot&) -> Result<Json> {
    work();
    return Json();
  });
  if (!gated) return fail(std::move(gated.error()));
  return {};
}

}  // namespace zdz::local_store
