#pragma once
// The two marker files in the data folder that keep the store from being changed or
// moved while a longer operation is unfinished: the rollback intent
// (`local-first-exit-pending.json`) and the pending archive transaction
// (`local-first-archive-pending.json`). The checks only look; they change nothing.
//
// The archive transactions themselves are the recovery subsystem's; until their driver
// is in place, `run_archive_transaction` completes none and refuses while one is
// pending, so the store is never opened over a half-done transaction.
//
// Plain functions; no state, any thread. Errors are whole sentences or the system's text.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/result.hpp"
#include "store/partition_manifest.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

// The refusals while a marker is pending: store.hpp.

inline constexpr std::string_view kExitPendingFile = "local-first-exit-pending.json";
inline constexpr std::string_view kArchivePendingFile = "local-first-archive-pending.json";

// The folder that holds `path`; none for a path without one (a bare name, the root).
std::optional<fs::path> parent_folder(const fs::path& path);

// Whether <data folder>/local-first-archive-pending.json exists as a file: false when
// absent; "Invalid pending transaction file." for a folder or a link.
Result<bool> archive_transaction_pending(files::FileOps& fs, const fs::path& data_folder);

// Run before a partitioned store (`local-first-v2`) is used: "Missing store parent."
// for a root without parent; nothing to do when no transaction is pending; a pending
// one (which only the archive driver can complete) refuses with "Finish pending archive
// recovery first.".
Result<void> run_archive_transaction(files::FileOps& fs, const fs::path& store_root,
                                     const std::map<std::string, EntityScope>& scopes);

}  // namespace zdz::store
