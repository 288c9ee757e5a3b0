// Checks of the pending rollback intent and archive transaction files.

#include "store/pending_files.hpp"

#include <sys/stat.h>

#include "store/messages.hpp"
#include "store/storage_identity.hpp"

namespace zdz::store {

// A trailing slash is dropped first, so "/data/store/" and "/data/store" both give "/data". A bare
// name such as "store" has an empty parent and "/" is its own parent; both give no value, and
// callers must treat that as an error.
std::optional<fs::path> parent_folder(const fs::path& path) {
  fs::path trimmed = path.has_filename() ? path : path.parent_path();
  fs::path parent = trimmed.parent_path();
  if (parent.empty() || parent == trimmed) return std::nullopt;
  return parent;
}

Result<void> refuse_while_exit_pending(files::FileOps& fs, const fs::path& data_folder) {
  auto meta = lstat_if_exists(fs, data_folder / kExitPendingFile);
  if (!meta) return fail(std::move(meta.error()));
  if (!*meta) return {};
  // A link under the marker's name gets its own message and is not followed, so it blocks even if
  // its target is missing.
  if (S_ISLNK((*meta)->st_mode)) return fail(std::string(msg::kRedirectedRollbackInput));
  return fail(std::string(msg::kRollbackIncomplete));
}

Result<bool> archive_transaction_pending(files::FileOps& fs, const fs::path& data_folder) {
  auto meta = lstat_if_exists(fs, data_folder / kArchivePendingFile);
  if (!meta) return fail(std::move(meta.error()));
  if (!*meta) return false;
  // Answered as an error rather than true, so a folder or link is not taken for a transaction that
  // recovery could finish.
  if (S_ISDIR((*meta)->st_mode) || S_ISLNK((*meta)->st_mode))
    return fail(std::string(msg::kInvalidPendingTransaction));
  return true;
}

Result<void> refuse_while_archive_pending(files::FileOps& fs, const fs::path& data_folder) {
  auto pending = archive_transaction_pending(fs, data_folder);
  if (!pending) return fail(std::move(pending.error()));
  if (*pending) return fail(std::string(msg::kFinishArchiveRecovery));
  return {};
}

Result<void> refuse_pending_archive_transaction(files::FileOps& fs, const fs::path& store_root) {
  // The marker lies beside the store, in the parent of its root.
  auto data = parent_folder(store_root);
  if (!data) return fail(std::string(msg::kMissingStoreParent));
  return refuse_while_archive_pending(fs, *data);
}

}  // namespace zdz::store
