// The flat rollback export of a downgrade: the live library with its recovery snapshot,
// written by the one flat export writer with one more look at the installation before
// the export gets its name.

#include <functional>
#include <string>
#include <vector>

#include "core/files_util.hpp"
#include "core/runtime.hpp"
#include "local_store/local_store.hpp"
#include "local_store/replica.hpp"
#include "recovery/messages.hpp"
#include "recovery/rollback.hpp"
#include "recovery/rollback_export_writer.hpp"
#include "store/migration.hpp"

namespace zdz::recovery {

store::StoreEnv with_reads_on_blocking_pool(const store::StoreEnv& env, runtime::Runtime& runtime) {
  store::StoreEnv out = env;
  out.parallel = [&runtime](std::vector<std::function<void()>>& jobs) { runtime.run_all_beside(jobs); };
  return out;
}

namespace {

// Two steps of the export beside each other where `env` lends threads, else the second
// only once the first passed: either way the first one's refusal is the answer.
void first_beside_second(const store::StoreEnv& env, const std::function<bool()>& first,
                         const std::function<void()>& second) {
  if (!env.parallel) {
    if (first()) second();
    return;
  }
  std::vector<std::function<void()>> steps{[&] { (void)first(); }, second};
  env.parallel(steps);
}

}  // namespace

Result<fs::path> export_rollback(const store::StoreEnv& env, const fs::path& store_folder,
                                 const ScopeTable& scopes, const RollbackHooks& hooks) {
  files::FileOps& fs = *env.files;
  auto data = store::parent_folder(store_folder);
  if (!data) return fail(std::string(kMissingAppDataParent));
  if (auto pending = store::refuse_while_exit_pending(fs, *data); !pending)
    return fail(std::move(pending.error()));
  if (auto pending = store::refuse_while_archive_pending(fs, *data); !pending)
    return fail(std::move(pending.error()));
  auto fingerprint = exit_layout_fingerprint(fs, store_folder);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  const fs::path partitioned = *data / std::string(local_store::kPartitionedStoreFolder);
  // Each class's text, read once, gives the digest and the bytes of its file.
  Result<fs::path> backup = fail(std::string());
  Result<LibraryText> library = fail(std::string());
  first_beside_second(
      env,
      [&] {
        backup = store::verify_flat_backup(fs, store_folder, partitioned);
        return static_cast<bool>(backup);
      },
      [&] { library = load_store_library_text(env, partitioned, scopes); });
  if (!backup) return fail(std::move(backup.error()));
  if (!library) return fail(std::move(library.error()));

  // The class files are written while the digest is made and the retry record read, as
  // nothing names the stage folder yet; a refused record is still the export's answer,
  // and what was written for it goes again.
  Result<Recovery> snapshot = fail(std::string());
  Result<StagedRollbackExport> staged = fail(std::string());
  first_beside_second(
      env,
      [&] {
        snapshot = local_store::read_retry_migration_record(local_store::journal_file_env(env), partitioned,
                                                            *fingerprint,
                                                            library_digest(library->rows, library->texts));
        return static_cast<bool>(snapshot);
      },
      [&] { staged = stage_rollback_export(fs, *data, library->rows, library->texts); });
  if (!snapshot) {
    if (staged) (void)files::remove_recursively(fs, staged->stage, files::RemoveErrors::kKeepGoing);
    return fail(std::move(snapshot.error()));
  }
  if (!staged) return fail(std::move(staged.error()));

  // The snapshot names the installation by its fingerprint; an installation replaced
  // while the files were written would publish an export that names the wrong one.
  const std::string taken = *fingerprint;
  auto before_publish = [&](const fs::path&) -> Result<void> {
    if (hooks.before_publish) hooks.before_publish();
    return check_exit_layout_unchanged(fs, store_folder, taken);
  };
  return publish_rollback_export(fs, *data, *staged, scopes, library->rows, library->texts, *snapshot,
                                 before_publish);
}

}  // namespace zdz::recovery
