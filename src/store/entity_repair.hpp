#pragma once
// Repair of one entity class from its backups, with the damaged files and a receipt
// copied into a new recovery folder first; and checkpoints of the whole store before a
// show goes live, with the live-show state of the writer.
//
// Recovery folders: <data>/local-first-recovery/<Entity>-<uuid> for a flat entity and
// for a show-scoped entity of the partitioned store; <data>/local-first-v2/
// local-first-recovery/<Entity>-<uuid> for a global entity of the partitioned store.
// Checkpoints: <data>/local-first-checkpoints/<uuid>. Nothing deletes either.
//
// `repair_entity` and `write_checkpoint` take the store lock themselves (the caller must
// not hold it); `restore_entity_file` expects its caller to hold the entity file's lock;
// `restore_partition_manifest` takes the index file's lock itself. Blocking, on the
// caller's thread (a worker of the blocking pool). Errors are whole sentences.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "store/partition_manifest.hpp"
#include "store/store.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kRecoveryFolder = "local-first-recovery";
inline constexpr std::string_view kCheckpointsFolder = "local-first-checkpoints";

struct RepairOutcome {
  // "healthy": the data reads and nothing was written; "repaired": restored, with a
  // receipt; "noBackup": damaged or missing and nothing usable found, nothing written.
  std::string state;
  std::optional<fs::path> receipt;  // only with "repaired"
  std::uint64_t rows = 0;
};

// {"state","rows","receipt"}: the receipt path as text (null when none). A path that is
// not valid UTF-8 fails with "path contains invalid UTF-8 characters".
Result<Json> serialize_repair_outcome(const RepairOutcome& outcome);

// Restores one single-file entity from the first usable candidate (first backup, second
// backup, plain temporary, orphan staged files, oldest first), or with `fresh` starts
// GameSession or SamplerPad afresh as "[]"; keeps the damaged bytes as original.bin.
Result<RepairOutcome> restore_entity_file(files::FileOps& fs, const fs::path& file, bool fresh);

// Restores the index file of a show-scoped entity from its first backup whose every
// partition still verifies, or with `fresh` gives SamplerPad an empty manifest; copies
// the entity's index and partition files into the recovery folder first. Partition files
// are never rewritten.
Result<RepairOutcome> restore_partition_manifest(const StoreEnv& env, const fs::path& root, const std::string& entity,
                                                 EntityScope scope, bool fresh);

// Repairs one class of the open store under the store lock: refuses a class with
// unsaved changes ("Flush pending changes before repairing this entity."); whatever the
// outcome raises the class's revision, drops its cached copy and emits
// `cvt-local-entity-changed` with the action "reload".
Result<RepairOutcome> repair_entity(EntityStore& store, const std::string& entity, bool fresh, EventSink& events);

// The same on a temporary flat store over `flat_folder` (no writer thread), dropped after.
Result<RepairOutcome> repair_entity_in_legacy_store(const fs::path& flat_folder, const std::string& entity, bool fresh,
                                                    EventSink& events, StoreEnv env = {});

// Flushes everything durably with a forced pass and saves whatever else is pending; with
// `live` on writes a checkpoint folder of every entity with data and makes `show_id` the
// live show (a second call for the live show only answers the health); with `live` off
// clears the live show. Failures after the pass are recorded in the health.
Result<StoreHealth> write_checkpoint(EntityStore& store, const std::string& show_id, bool live);

// The Producer opens a show: marks a show opened; for the show already open (and no
// close prepared) only the health; otherwise takes back a prepared close, flushes with
// `write_checkpoint` (live off) and then remembers the show. A failed flush leaves the
// open show as it was.
Result<StoreHealth> open_show(EntityStore& store, const std::string& show_id);

}  // namespace zdz::store
