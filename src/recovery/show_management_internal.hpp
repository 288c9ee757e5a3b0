#pragma once
// What the single-show action and the bulk archive share inside the recovery module.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "recovery/show_archives.hpp"
#include "recovery/show_management.hpp"
#include "store/store.hpp"

namespace zdz::recovery {

// The two transactions over a given class table (the public forms pass the program's).
Result<std::string> archive_maintenance_action_over(const store::StoreEnv& env, const fs::path& store_root,
                                                    const ScopeTable& scopes, std::string_view owner,
                                                    const Choice& selection, std::string_view operation);
Result<std::uint64_t> archive_all_shows_over(const store::StoreEnv& env, const fs::path& store_root,
                                             const ScopeTable& scopes, std::string_view owner,
                                             const std::vector<LibraryShow>& reviewed,
                                             const std::vector<std::string>& keep);

// A GameSession row that the starter rules protect (a row without an id is not).
bool is_protected_show(const Json& row);

// The retry journal of R must exist and hold no queued change.
Result<void> refuse_unsynced_journal(const store::StoreEnv& env, const fs::path& store_root);

// The rows of R/global/GameSession.json (none when it does not exist).
Result<Json> read_game_sessions(files::FileOps& fs, const fs::path& store_root);

struct TransactionFolders {
  fs::path data;   // the parent of the flat store folder
  fs::path flat;   // D/local-first
  fs::path store;  // D/local-first-v2, rebuilt from D
};

// The folders of a transaction beside R, after the checks that come before any plan: no
// transaction pending, the store folder a real directory, the flat backup verified.
Result<TransactionFolders> check_transaction_folders(files::FileOps& fs, const fs::path& store_root);

struct SyncedLibrary {
  Library library;
  Recovery snapshot;
};

// The whole library with its recovery snapshot, refused while the journal holds changes.
Result<SyncedLibrary> load_synced_library(const store::StoreEnv& env, const fs::path& store,
                                          const ScopeTable& scopes);

// D/local-first-archive-<id> made as one new folder, the data folder synced.
Result<fs::path> create_archive_folder(files::FileOps& fs, const fs::path& data, std::string_view id);

// The export folder's name as the pending file records it.
Result<std::string> rollback_folder_name(const fs::path& rollback);

}  // namespace zdz::recovery
