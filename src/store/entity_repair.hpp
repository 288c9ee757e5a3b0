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

// Restores one single-file entity from the first usable candidate (first backup, second
// backup, plain temporary, orphan staged files, oldest first), or with `fresh` starts
// GameSession or SamplerPad afresh as "[]"; keeps the damaged bytes as original.bin.
Result<RepairOutcome> restore_entity_file(files::FileOps& fs, const fs::path& file, bool fresh);

// Restores the index file of a show-scoped entity from its first backup whose every
// partition still verifies, or with `fresh` gives SamplerPad an empty manifest; copies
// the entity's index and partition files into the recovery folder first. Partition files
// are never rewritten.
Result<RepairOutcome> restore_partition_manifest(const StoreEnv& env, const fs::path& root,
                                                 const std::string& entity, EntityScope scope, bool fresh);

}  // namespace zdz::store
