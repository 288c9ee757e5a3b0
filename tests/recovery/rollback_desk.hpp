#pragma once
// A data folder with a migrated partitioned store and its retry journal, and flat
// rollback exports of it written by hand the way the export writer lays them out, so
// the exit export can be proved and broken file by file.

#include <filesystem>
#include <string>

#include "archive_desk.hpp"
#include "core/file_ops_faulty.hpp"
#include "core/uuid.hpp"
#include "recovery/rollback.hpp"

namespace zdz::recovery::testing {

class RollbackDesk : public ArchiveDesk {
 public:
  using ArchiveDesk::ArchiveDesk;

  fs::path export_folder(const std::string& id) const {
    return data() / (std::string(kRollbackFolderPrefix) + id);
  }
  fs::path intent_file() const { return data() / std::string(kExitPendingFile); }

  Recovery exit_snapshot(const Library& library) {
    auto fingerprint = must(exit_layout_fingerprint(*env().files, flat()));
    return must(local_store::read_retry_migration_record(local_store::journal_file_env(env()), root(),
                                                         fingerprint, library_digest(library)));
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

// The folders of `data` whose names begin with `prefix`.
inline std::vector<fs::path> folders_named(const fs::path& data, std::string_view prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// How many calls of `op` one clean run of `work` makes on a fresh desk, so a test can
// fail or kill each one in turn.
inline int calls_of_clean_run(files::FileOp op,
                              const std::function<bool(RollbackDesk&, store::StoreEnv&)>& work) {
  RollbackDesk clean;
  files::FaultyFileOps counting;
  store::StoreEnv env = clean.env();
  env.files = &counting;
  if (!work(clean, env)) {
    fprintf(stderr, "the clean run failed\n");
    std::abort();
  }
  return counting.calls(op);
}

}  // namespace zdz::recovery::testing
