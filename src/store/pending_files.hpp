#pragma once
// The two marker files in the data folder that keep the store from being changed or
// moved while a longer operation is unfinished: the rollback intent
// (`local-first-exit-pending.json`) and the pending archive transaction
// (`local-first-archive-pending.json`). The checks only look; they change nothing.
//
// The archive transactions themselves are the recovery subsystem's: its driver is handed
// to the store opening as an `ArchiveTransactionDriver`. Without one, the opening only
// refuses while a transaction is pending, so the store is never opened over a half-done
// transaction.
//
// Plain functions; no state, any thread. Errors are whole sentences or the system's text.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/result.hpp"
#include "store/partition_manifest.hpp"
#include "store/store.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kExitPendingFile = "local-first-exit-pending.json";
inline constexpr std::string_view kArchivePendingFile = "local-first-archive-pending.json";

// The folder that holds `path`; none for a path without one (a bare name, the root).
std::optional<fs::path> parent_folder(const fs::path& path);

// Passes when nothing exists at <data folder>/local-first-exit-pending.json; a link
// there gives "Redirected rollback input.", anything else "Rollback incomplete. Keep
// both builds closed and resume recovery.". Examined without following links.
Result<void> refuse_while_exit_pending(files::FileOps& fs, const fs::path& data_folder);

// Whether <data folder>/local-first-archive-pending.json exists as a file: false when
// absent; "Invalid pending transaction file." for a folder or a link.
Result<bool> archive_transaction_pending(files::FileOps& fs, const fs::path& data_folder);

// Passes when no archive transaction is pending; "Finish pending archive recovery
// first." when one is; the errors of `archive_transaction_pending` otherwise.
Result<void> refuse_while_archive_pending(files::FileOps& fs, const fs::path& data_folder);

// What finishes a pending archive transaction beside the partitioned store folder before
// the store is used: success when none is pending or it completed; its error otherwise.
using ArchiveTransactionDriver = std::function<Result<void>(
    const StoreEnv& env, const fs::path& store_root, const std::map<std::string, EntityScope>& scopes)>;

// The opening's answer without a driver: "Missing store parent." for a root without
// parent; nothing to do when no transaction is pending; "Finish pending archive recovery
// first." while one is.
Result<void> refuse_pending_archive_transaction(files::FileOps& fs, const fs::path& store_root);

}  // namespace zdz::store
