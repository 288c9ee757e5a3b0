#pragma once
// A data folder with a migrated partitioned store and its retry journal, and flat
// rollback exports of it written by hand the way the export writer lays them out, so
// the exit export can be proved and broken file by file.

#include <filesystem>
#include <string>

#include "archive_desk.hpp"
#include "core/uuid.hpp"
#include "recovery/rollback.hpp"

namespace zdz::recovery::testing {

class RollbackDesk : public ArchiveDesk {
 public:
  using ArchiveDesk::ArchiveDesk;

  fs::path export_folder(const std::string& id) const { return data() / (std::string(kRollbackFolderPrefix) + id); }
  fs::path intent_file() const { return data() / std::string(kExitPendingFile); }

  Recovery exit_snapshot(const Library& library) {
    auto fingerprint = must(exit_layout_fingerprint(*env().files, flat()));
    return must(local_store::read_retry_migration_record(local_store::journal_file_env(env()), root(), fingerprint,
                                                         library_digest(library)));
  }

  // An export of the library as it is now; its id.
  std::string write_export() {
    const Library now = library();
    const std::string id = new_uuid_v4_text();
    const fs::path folder = export_folder(id);
    fs::create_directories(folder);
    for (const auto& [entity, rows] : now) put(folder / (entity + ".json"), json::write_canonical(rows));
    put(folder / std::string(kRetryRecoveryFile), write_retry_recovery_file(exit_snapshot(now)));
    return id;
  }

  Result<ExitExport> prove(const std::string& id) { return export_for_rollback(env(), flat(), scopes(), id); }
};

}  // namespace zdz::recovery::testing
