#pragma once
// The partitioned layout's place in the store service, and the parts of the store
// information and repair commands that do not need the service state: the once-per-run
// outcome of the split (`LayoutCache`), the legacy repair of a flat library that has not
// been migrated yet, and the file listing of the information command.
//
// Threads: any; the layout cache serialises its callers with its own mutex (lock order:
// the replica gate, then the layout lock, then the store lock, then file locks).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "store/entity_repair.hpp"
#include "store/store.hpp"

namespace zdz::local_store {

namespace fs = std::filesystem;

// The partitioned store folder of this run, or the failure of computing it, kept from
// the first computation on. A kept failure is forgotten only by `forget_failure`.
class LayoutCache {
 public:
  // The kept outcome; at the first call (or after a forgotten failure) `compute`'s,
  // run with the lock held so that two callers never compute at once. "Local storage
  // layout lock failed." when the lock is poisoned.
  Result<fs::path> resolve(const std::function<Result<fs::path>()>& compute);

  // Runs `fn` with the lock held and the kept outcome (none before the first
  // computation); the lock's refusal when poisoned.
  // (The guard comes back as an optional, which the analysis cannot follow.)
  template <class T>
  ZDZ_NO_TSA Result<T> with_lock(const std::function<Result<T>(const std::optional<Result<fs::path>>&)>& fn) {
    auto guard = mutex_.lock();
    if (!guard) return fail(std::string(kLockFailed));
    return fn(outcome_);
  }

  // Forgets a kept failure so that the next opening computes the layout again; does
  // nothing (and never waits) when the lock is busy or poisoned, or the outcome is a
  // folder.
  void forget_failure();

 private:
  static constexpr std::string_view kLockFailed = "Local storage layout lock failed.";
  PoisonableMutex mutex_;
  std::optional<Result<fs::path>> outcome_ ZDZ_GUARDED_BY(mutex_);
};

// Repairs one class of the flat library <data>/local-first while the partitioned layout
// is not active, without opening or migrating the store: the storage gate, then under the
// layout lock the pending-rollback check, the partitioned folder's identity (present:
// the answer is none, the caller repairs in the opened store), the pending-archive
// check, a layout already resolved ("Active storage disappeared. ..."), the legacy
// folder itself ("Missing or redirected legacy library."), and the repair on a
// temporary flat store.
Result<std::optional<store::RepairOutcome>> repair_legacy_entity(const std::function<Result<void>()>& storage_gate,
                                                                 LayoutCache& layout, const store::StoreEnv& env,
                                                                 const fs::path& data_folder, const std::string& entity,
                                                                 bool fresh, store::EventSink& events);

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

}  // namespace zdz::local_store
