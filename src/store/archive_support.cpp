// What the show archives of the recovery subsystem work with, over the store's own
// layout, flat-store and partition code.

#include "core/files.hpp"
#include "store/layout.hpp"
#include "store/messages.hpp"
#include "store/partition_store.hpp"
#include "store/split_stage.hpp"
#include "store/store.hpp"

namespace zdz::store {

// The marker is read again on each call, so the result describes the layout on disk now; a missing
// or damaged marker comes back as read_active_layout's own error.
Result<std::string> active_layout_fingerprint_of(files::FileOps& fs, const fs::path& store_root) {
  auto layout = read_active_layout(fs, store_root);
  if (!layout) return fail(std::move(layout.error()));
  return active_layout_fingerprint(*layout);
}

// Flattens the plan's map into a list in the map's key order. The keys are const inside the map,
// so they are copied, while the rows are moved out and the plan is spent afterwards.
Result<std::vector<LibraryPartition>> plan_library_partitions(
    const std::map<std::string, Json>& library, const std::map<std::string, EntityScope>& scopes) {
  auto plan = plan_partitions(library, scopes);
  if (!plan) return fail(std::move(plan.error()));
  std::vector<LibraryPartition> out;
  out.reserve(plan->size());
  for (auto& [key, rows] : *plan) out.push_back(LibraryPartition{key.show_id, key.entity, std::move(rows)});
  return out;
}

Result<std::map<std::string, Json>> read_flat_library(files::FileOps& fs, const fs::path& folder,
                                                      const std::map<std::string, EntityScope>& scopes) {
  // The inventory is taken first because the row reader works from that listing.
  auto inventory = flat_store_inventory(fs, folder);
  if (!inventory) return fail(std::move(inventory.error()));
  return read_flat_store_rows(fs, folder, *inventory, scopes);
}

Result<void> replace_class_rows(const StoreEnv& env, const fs::path& root, const std::string& entity,
                                EntityScope scope, const Json& rows) {
  // A global class is one file and is written directly. A show-scoped class needs its present
  // partition state first, because save_partitions works from that state; the rows loaded with it
  // are ignored and the given rows are saved instead.
  if (!is_show_scoped(scope))
    return write_entity_file_with_backups(*env.files, root / kGlobalFolder / entity_file_name(entity), rows);
  auto loaded = read_partitioned_entity(env, root, entity, scope);
  if (!loaded) return fail(std::move(loaded.error()));
  return save_partitions(env, loaded->state, rows);
}

}  // namespace zdz::store
