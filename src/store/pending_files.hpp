#pragma once
// The two marker files in the data folder that keep the store from being changed or
// moved while a longer operation is unfinished: the rollback intent
// (`local-first-exit-pending.json`) and the pending archive transaction
// (`local-first-archive-pending.json`). The checks only look; they change nothing.
//
// The archive transactions themselves are the recovery subsystem's: its driver is handed
// to the store opening (`ArchiveTransactionDriver`, store.hpp). Without one, the opening
// only refuses while a transaction is pending, so the store is never opened over a
// half-done transaction.
//
// Plain functions; no state, any thread. Errors are whole sentences or the system's text.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/result.hpp"
#include "store/partition_manifest.hpp"
#include "store/store.hpp"
#include "store/store_names.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

// The refusals while a marker is pending: store.hpp.

// `parent_folder` and `archive_transaction_pending`: store.hpp.

// The opening's answer without a driver: "Missing store parent." for a root without
// parent; nothing to do when no transaction is pending; "Finish pending archive recovery
// first." while one is.
Result<void> refuse_pending_archive_transaction(files::FileOps& fs, const fs::path& store_root);

}  // namespace zdz::store
