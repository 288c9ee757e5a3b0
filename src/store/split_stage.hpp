#pragma once
// The one-time move of a flat store (`local-first`, one <Class>.json per class) to the
// partitioned layout (`local-first-v2`), without ever writing the flat folder: a
// byte-verified backup copy, the plan of the split, a staged copy that is read back and
// compared, the real store seeded with the writer's own partition code and read back,
// the active layout marker, and only then the rename into place and the identity.
//
// The data folder D holds, beside `local-first`:
//   local-first-before-split-<uuid>   the byte copy of the flat store, kept for good
//   local-first-split-staging-<uuid>  the staging folder, removed after activation
//   local-first-v2                    the partitioned store, once active
//
// Plain blocking functions on the caller's thread, run under the store service's layout
// lock before any store object exists. Errors are whole sentences
// (messages.hpp) or the system's text without the path.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "store/migration.hpp"
#include "store/partition_manifest.hpp"
#include "store/store.hpp"
#include "store/store_names.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kStagingMarkerState = "verified-staging-not-active";

// Partition key -> rows in reading order.
using PartitionPlan = std::map<PartKey, Json>;
// Class name -> its rows, held by the caller; classes ascending by bytes.
using RowsRefs = std::map<std::string, const Json*>;
// Partition key -> the planned rows, in reading order, where the caller holds them.
using PartitionPlanRefs = std::map<PartKey, std::vector<const Json*>>;

struct SplitStaging {
  fs::path backup;
  fs::path staging;
  std::uint64_t entity_count = 0;
  std::uint64_t partition_count = 0;
  std::uint64_t row_count = 0;
};

// `migration_record_id`: store.hpp.

// Records `name` under its ASCII-lower-cased form; another name with the same folded
// form gives "Case-insensitive path collision; no migration planned.".
Result<void> check_case_insensitive_collision(std::map<std::string, std::string>& seen,
                                              const std::string& name);

// The GameSession rows of a library, or null when it has none.
const Json* game_session_rows(const RowsMap& rows);

// Splits a library: rows of global classes into their class's global partition (an
// empty one for a class without rows), rows of per-show classes into the partition of
// the show they name, or the class's global partition when they name none or (when the
// table knows GameSession) a show without a GameSession row. Refuses repeated ids,
// unclassified classes, names that are not path components and names that differ only
// in letter case.
Result<PartitionPlan> plan_partitions(const RowsMap& rows, const std::map<std::string, EntityScope>& scopes);
// The same plan and the same refusals, without a copy of any row: the plan points into
// `rows`, which must outlive it.
Result<PartitionPlanRefs> plan_partition_refs(const RowsRefs& rows,
                                              const std::map<std::string, EntityScope>& scopes);

// Both folders list exactly `inventory`, and every file of it is byte-identical in both.
Result<void> verify_flat_backup_bytes(files::FileOps& fs, const fs::path& flat, const fs::path& backup,
                                      const std::vector<std::string>& inventory);

// <staging>/global/<Class>.json or <staging>/shows/s-<hex>/<Class>.json.
fs::path staged_partition_path(const fs::path& staging, const PartKey& key);

Result<void> write_staged_partitions(files::FileOps& fs, const fs::path& staging, const PartitionPlan& plan);
// Adds the path (relative to `root`) of every file below `folder`; a link or a special
// file refuses.
Result<void> walk_staged_store(files::FileOps& fs, const fs::path& root, const fs::path& folder,
                               std::set<fs::path>& out);
Result<std::map<PartKey, Json>> verify_staged_partitions(files::FileOps& fs, const fs::path& staging,
                                                         const PartitionPlan& plan);
Result<void> verify_staged_split(const RowsMap& rows, const std::map<std::string, EntityScope>& scopes,
                                 const std::map<PartKey, Json>& staged);
Result<void> write_staging_marker(files::FileOps& fs, const fs::path& temporary, std::string_view bytes,
                                  const fs::path& final_path);

// The backup and the verified staged split of the flat folder.
Result<SplitStaging> migrate_flat_store(const StoreEnv& env, const fs::path& flat,
                                        const std::map<std::string, EntityScope>& scopes);

}  // namespace zdz::store
