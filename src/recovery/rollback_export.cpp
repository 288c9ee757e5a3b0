// The flat rollback export of a downgrade: the live library with its recovery snapshot,
// written by the one flat export writer with one more look at the installation before
// the export gets its name.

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

Result<fs::path> write_rollback_flat_export(const store::StoreEnv& env, const fs::path& data_folder,
                                            const ScopeTable& scopes, const Library& library,
                                            const store::ClassTexts& texts, const Recovery& snapshot,
                                            const fs::path& store_folder, std::string_view fingerprint,
                                            const RollbackHooks& hooks) {
  files::FileOps& fs = *env.files;
  const std::string taken(fingerprint);
  // The snapshot names the installation by its fingerprint; an installation replaced
  // while the files were written would publish an export that names the wrong one.
  auto before_publish = [&](const fs::path&) -> Result<void> {
    if (hooks.before_publish) hooks.before_publish();
    return check_exit_layout_unchanged(fs, store_folder, taken);
  };
  return archive_rollback_export(fs, data_folder, scopes, library, snapshot, before_publish, &texts);
}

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
  if (auto backup = store::verify_flat_backup(fs, store_folder, partitioned); !backup) {
    return fail(std::move(backup.error()));
  }
  // Each class's text, read once, gives the digest and the bytes of its file.
  auto library = load_store_library_text(env, partitioned, scopes);
  if (!library) return fail(std::move(library.error()));
  auto snapshot =
      local_store::read_retry_migration_record(local_store::journal_file_env(env), partitioned, *fingerprint,
                                               library_digest(library->rows, library->texts));
  if (!snapshot) return fail(std::move(snapshot.error()));
  return write_rollback_flat_export(env, *data, scopes, library->rows, library->texts, *snapshot,
                                    store_folder, *fingerprint, hooks);
}

}  // namespace zdz::recovery
