// The exact check of a flat copy, and the private rehearsal of a rollback: the export
// placed as the only library of a private data folder, opened as a flat store, migrated
// forward again and compared, then removed.

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "local_store/local_store.hpp"
#include "local_store/replica.hpp"
#include "recovery/messages.hpp"
#include "recovery/rollback.hpp"

namespace zdz::recovery {

namespace {

// Proves that an export can become the library it came from. rollback_rehearsal reads the export,
// lets rehearse_inside build and migrate a copy in a new folder, removes that folder whatever the
// outcome, then reads the export again to catch a change made meanwhile. rollback_copy_exact
// judges a flat folder entry by entry through check_copy_entry, and the rehearsal runs it on its
// own copy before a store opens there. The instance lock lives in the caller's optional, so it
// outlasts the rehearsal's steps and ends before the folder is removed.
constexpr std::string_view kJsonSuffix = store::kEntityExtension;

// The whole content of an open file, from its start.
files::IoResult<std::string> read_open_file(files::FileOps& fs, int fd) {
  std::string out;
  char buffer[64 * 1024];
  // Reads go by offset, so the descriptor's own position plays no part. A file of 70000 bytes
  // takes two reads, 65536 and then 4464; one of exactly 65536 needs a second read that gets 0
  // bytes before the loop can end.
  for (std::uint64_t offset = 0;;) {
    auto got = files::read_full_at(fs, fd, offset, buffer);
    if (!got) return tl::unexpected(got.error());
    out.append(buffer, *got);
    // Short of a full buffer only where the file ends.
    if (*got < sizeof buffer) return out;
    offset += *got;
  }
}

// The class an entity file name stands for, or none.
std::optional<std::string> class_of_file(const std::string& name, const Library& library) {
  // File names may hold any bytes, so the UTF-8 test comes before the name is used as a class
  // name. A name that is only the suffix leaves an empty class name, which the lookup below has to
  // judge.
  if (!text::is_valid_utf8(name) || name.size() < kJsonSuffix.size() || !name.ends_with(kJsonSuffix)) {
    return std::nullopt;
  }
  std::string entity = name.substr(0, name.size() - kJsonSuffix.size());
  if (!library.count(entity)) return std::nullopt;
  return entity;
}

Result<void> check_copy_entry(files::FileOps& fs, const fs::path& folder, const std::string& name,
                              const Library& library) {
  const fs::path path = folder / name;
  auto meta = lstat_refusing_redirect(fs, path);
  if (!meta) return fail(std::move(meta.error()));
  // A name that has vanished since the folder was listed has no metadata and gets the same refusal
  // as a folder.
  if (!*meta || S_ISDIR((*meta)->st_mode)) return fail(std::string(kExpectedRegularRecoveryFile));
  // O_NOFOLLOW makes the open fail if the name became a link after the look above. O_NONBLOCK
  // keeps a FIFO from blocking the open until a writer comes; the regular-file test on the
  // descriptor then refuses it.
  auto fd = files::open_owned(fs, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return fail(fd.error());
  auto opened = fs.fstat(fd->get());
  if (!opened) return fail(opened.error());
  // What was looked at and what was opened must be one regular file with no second name:
  // a hard link elsewhere would let a later write to one change the other.
  if (!S_ISREG(opened->st_mode)) return fail(std::string(kExpectedRegularRecoveryFile));
  if (opened->st_nlink != 1) return fail(std::string(kSharedRollbackFile));
  auto entity = class_of_file(name, library);
  if (!entity) return fail(std::string(kUnexpectedRollbackFile));
  auto bytes = read_open_file(fs, fd->get());
  if (!bytes) return fail(bytes.error());
  // The comparison is of bytes, not parsed rows: a file with the same rows but other spacing or
  // member order fails.
  auto expected = store::serialize_entity_rows(library.at(*entity));
  if (!expected) return fail(std::move(expected.error()));
  if (*bytes != *expected) return fail(std::string(kRollbackCopyReadback));
  return {};
}

// Steps 5 to 11 of the rehearsal inside its folder; the first failure.
Result<void> rehearse_inside(const store::StoreEnv& env, const ScopeTable& scopes, const ExitExport& exported,
                             const fs::path& export_folder, const fs::path& rehearsal,
                             const fs::path& live_root, std::optional<local_store::InstanceLock>& lock) {
  files::FileOps& fs = *env.files;
  const fs::path flat = rehearsal / std::string(local_store::kFlatStoreFolder);
  if (auto made = fs.mkdir(flat); !made) return fail(made.error());
  for (const auto& [entity, rows] : exported.tables) {
    // The bytes come from the export's files and not from exported.tables, so the exact check
    // after the loop tests those files against the tables.
    auto bytes = files::read_file(fs, export_folder / store::entity_file_name(entity));
    if (!bytes) return fail(bytes.error());
    if (auto copied = store::write_staged_verified(fs, flat / store::entity_file_name(entity), *bytes);
        !copied)
      return copied;
  }
  if (auto exact = rollback_copy_exact(fs, flat, exported.tables); !exact) return exact;

  auto held = local_store::acquire_instance_lock(fs, flat);
  if (!held) return fail(std::move(held.error()));
  // The lock moves to the caller at once: each early return below leaves it held there, and the
  // caller drops it before removing the folder.
  lock.emplace(std::move(*held));

  {
    // The block ends this store handle before split_flat_store works on the same folder.
    store::StorePtr private_store = store::new_flat_store(flat, env, local_store::entity_class_rules());
    for (const auto& [entity, rows] : exported.tables) {
      // Here the rows come back through the store's own reading and are compared as JSON values,
      // where the check above compared file bytes.
      auto read = store::entity_all_rows_snapshot(*private_store, entity);
      if (!read) return fail(std::move(read.error()));
      if (!json::equal(read->rows, rows)) return fail(std::string(kFlatRowsDiffer));
    }
    if (auto pass = store::run_store_writer(*private_store); !pass) return fail(std::move(pass.error()));
  }

  auto partitioned = store::split_flat_store(env, flat, scopes);
  if (!partitioned) return fail(std::move(partitioned.error()));
  const local_store::JournalFileEnv journal_env = local_store::journal_file_env(env);
  local_store::Request open;
  open.op = local_store::RequestOp::kOpen;
  // The new journal is opened with the exported retry state as its legacy input, as a forward
  // migration after a rollback would find it.
  open.legacy = exported.target;
  auto journal = local_store::setup_retry_journal(journal_env, *partitioned, open);
  if (!journal) return fail(std::move(journal.error()));
  // Splitting a second time must answer the same folder as the first; the paths are compared
  // below.
  auto again = store::split_flat_store(env, flat, scopes);
  if (!again) return fail(std::move(again.error()));
  local_store::Request snapshot;
  snapshot.op = local_store::RequestOp::kSnapshot;
  // The live journal supplies the id map that the rehearsed journal must reproduce.
  auto live = local_store::setup_retry_journal(journal_env, live_root, snapshot);
  if (!live) return fail(std::move(live.error()));

  const std::string readback(kRehearsalReadback);
  if (*again != *partitioned) return fail(readback);
  auto rows = load_store_library(env, *partitioned, scopes);
  if (!rows) return fail(std::move(rows.error()));
  if (!libraries_equal(*rows, exported.tables)) return fail(readback);
  // Retry work still queued after the migration fails the rehearsal, even when the rows agree.
  if (!journal->queue.empty()) return fail(readback);
  if (!json::equal(journal->id_map, live->id_map)) return fail(readback);
  // Asking again with kSnapshot shows whether the journal answered by the open request is also the
  // one a later request gets.
  auto reread = local_store::setup_retry_journal(journal_env, *partitioned, snapshot);
  if (!reread) return fail(std::move(reread.error()));
  if (!local_store::replica_image_equals(*journal, *reread)) return fail(readback);
  return {};
}

}  // namespace

// Wants exactly one matching file for each class of the library and nothing else but an instance
// lock file, which may be absent. The first entry that fails ends the check.
Result<void> rollback_copy_exact(files::FileOps& fs, const fs::path& flat_folder, const Library& library) {
  auto meta = lstat_refusing_redirect(fs, flat_folder);
  if (!meta) return fail(std::move(meta.error()));
  if (!*meta || !S_ISDIR((*meta)->st_mode)) return fail(std::string(kMissingFlatCandidate));
  auto entries = fs.list_dir(flat_folder);
  if (!entries) return fail(entries.error());
  std::size_t counted = 0;
  for (const auto& entry : *entries) {
    // Only the kind of the lock file is checked, never its content, and it stays out of the count.
    if (entry.name == local_store::kInstanceLockFile) {
      auto lock = lstat_refusing_redirect(fs, flat_folder / entry.name);
      if (!lock) return fail(std::move(lock.error()));
      if (!*lock || S_ISDIR((*lock)->st_mode)) return fail(std::string(kUnexpectedInstanceLock));
      continue;
    }
    if (auto checked = check_copy_entry(fs, flat_folder, entry.name, library); !checked) return checked;
    ++counted;
  }
  // Names in a folder are unique and each counted one is a class of the library, so equal numbers
  // mean that no class lacks its file. With three classes and two good files, every entry passes
  // but 2 != 3 refuses the copy.
  if (counted != library.size()) return fail(std::string(kIncompleteRollbackCopy));
  return {};
}

Result<void> remove_tree_no_follow(files::FileOps& fs, const fs::path& folder) {
  if (auto gone = files::remove_recursively(fs, folder); !gone) return fail(gone.error());
  return {};
}

Result<std::string> rollback_rehearsal(const store::StoreEnv& env, const fs::path& store_folder,
                                       const ScopeTable& scopes, std::string_view id,
                                       const Observation& observed, const fs::path& data_folder,
                                       const fs::path& live_root, const RollbackHooks& hooks) {
  files::FileOps& fs = *env.files;
  auto exported = export_for_rollback(env, store_folder, scopes, id);
  if (!exported) return fail(std::move(exported.error()));
  // Compared before anything is created, so a changed retry state needs no cleanup.
  if (observed.pair != exported->original) return fail(std::string(kLegacyRetryChanged));

  // A new UUID for each run keeps a folder left by an earlier one from making this mkdir fail.
  const fs::path rehearsal = data_folder / (std::string(kRehearsalFolderPrefix) + new_uuid_v4_text());
  if (auto made = fs.mkdir(rehearsal); !made) return fail(made.error());

  const fs::path export_folder = data_folder / (std::string(kRollbackFolderPrefix) + std::string(id));
  std::optional<local_store::InstanceLock> lock;
  // The outcome is kept, not returned, so that the cleanup below runs after a failure too.
  Result<void> outcome = rehearse_inside(env, scopes, *exported, export_folder, rehearsal, live_root, lock);
  // The lock was taken on a folder inside the tree that is removed next, so it must go first.
  lock.reset();
  auto removed = remove_tree_no_follow(fs, rehearsal);
  if (removed) {
    // The parent folder is synced so that the removal itself survives a crash; a failed sync
    // counts as a failed cleanup.
    if (auto synced = files::fsync_dir(fs, data_folder); !synced) removed = fail(synced.error());
  }
  // A failed cleanup hides the rehearsal's own error, since a private copy of the library may
  // still lie in the data folder.
  if (!removed) return fail(std::string(kRehearsalCleanupFailed));
  if (!outcome) return fail(std::move(outcome.error()));

  if (hooks.before_recheck) hooks.before_recheck();
  if (auto pending = store::refuse_while_exit_pending(fs, data_folder); !pending)
    return fail(std::move(pending.error()));
  // The rehearsal takes time, so the export is read and checked anew. A differing receipt means
  // the result was proved for a state that no longer holds.
  auto again = export_for_rollback(env, store_folder, scopes, id);
  if (!again) return fail(std::move(again.error()));
  if (again->receipt != exported->receipt) return fail(std::string(kLibraryChangedDuringRehearsal));
  return std::string(id);
}

}  // namespace zdz::recovery
