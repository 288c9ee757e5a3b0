#pragma once
// A root folder as a begun recovery leaves it: the library migrated to the partitioned
// store with its journal, a flat rollback export, the rollback intent naming it, and the
// broker of this run holding the root's instance lock; the observations the two
// browsers report when all is well.

#include <filesystem>
#include <optional>
#include <string>

#include "core/uuid.hpp"
#include "local_store/local_store.hpp"
#include "recovery/recovery_profile.hpp"
#include "recovery/recovery_selection.hpp"
#include "recovery/storage_recovery.hpp"
#include "rollback_desk.hpp"

namespace zdz::recovery::testing {

// The class table of the program itself: the recovery steps build it themselves.
inline ScopeTable program_scopes() { return local_store::entity_scope_table(); }

inline Observation observed(std::optional<std::string> marker, const Legacy& pair) {
  Observation o;
  o.marker = std::move(marker);
  o.pair = pair;
  return o;
}

inline RecoveryBroker broker_of(files::FileOps& fs, const fs::path& root,
                                std::string process = new_uuid_v4_text()) {
  auto lock = must(local_store::acquire_instance_lock(fs, root / std::string(local_store::kFlatStoreFolder)));
  return RecoveryBroker{std::nullopt, root, std::move(process), std::move(lock)};
}

class RecoveryDesk : public RollbackDesk {
 public:
  RecoveryDesk() : RollbackDesk(program_scopes()) {}
  // Over the root of an existing desk (a copy of one, say).
  explicit RecoveryDesk(const fs::path& existing) : RollbackDesk(existing, program_scopes()) {}

  fs::path selection_file() const { return data() / std::string(kSelectionFile); }

  // A new export with the intent that names it; the plan.
  RecoveryPlan begin() {
    export_id = write_export();
    const ExitExport proved = must(prove(export_id));
    plan = must(write_rollback_intent(env(), flat(), scopes(), export_id,
                                      observed(std::nullopt, proved.original), data()));
    return plan;
  }

  // The intent pointed at another valid export of the same library, as a second
  // recovery start of another process would: the receipt the steps compute changes.
  void repoint_intent() {
    const std::string other = write_export();
    const ExitExport proved = must(prove(other));
    std::error_code ignored;
    fs::remove(intent_file(), ignored);
    must(write_rollback_intent(env(), flat(), scopes(), other, observed(std::nullopt, proved.original),
                               data()));
  }

  RecoveryBroker& broker(files::FileOps& fs = files::real_file_ops()) {
    if (!broker_) broker_.emplace(broker_of(fs, data()));
    return *broker_;
  }
  // Drops this run's broker (its locks), as a restart does; the next `broker()` is a new run.
  void restart() { broker_.reset(); }

  // `begin` and the selection `select_recovery` writes for it.
  Selection select() {
    begin();
    must(select_recovery(env(), broker(), plan));
    return *must(read_recovery_selection(*env().files, data()));
  }

  Observation original() const { return observed(std::nullopt, plan.original); }
  Observation target() const { return observed(plan.receipt, plan.target); }
  Observation cleared_target() const { return observed(std::nullopt, plan.target); }

  fs::path exit_copy() const { return data() / (std::string(kExitCopyPrefix) + export_id); }
  fs::path ready_marker() const {
    return data() / (std::string(kReadyMarkerPrefix) + export_id + std::string(kReadyMarkerSuffix));
  }

  Result<std::string> prepare(const ProfileHook& hook = {}) {
    return recovery_profile_staging(env(), broker(), original(), target(), hook);
  }
  Result<std::string> verify(bool cleared, const ProfileHook& hook = {}) {
    return verify_recovery(env(), broker(), original(), cleared ? cleared_target() : target(), cleared, hook);
  }

  std::string export_id;
  RecoveryPlan plan;

 private:
  std::optional<RecoveryBroker> broker_;
};

}  // namespace zdz::recovery::testing
