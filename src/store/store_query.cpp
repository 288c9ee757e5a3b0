// The query of the entity commands: the rows of one class that match one field, under
// the store lock, from the writer cache.
//
// Lock order: the store lock, then (while loading a class) its file lock in .locks.

#include "store/store_state.hpp"

namespace zdz::store {

bool query_row_matches(const Json& row, std::string_view field, std::string_view value) {
  if (row.is_object()) {
    auto it = row.find(std::string(field));
    if (it != row.end() && !it->is_null()) {
      if (!it->is_string()) return true;
      if (it->get_ref<const std::string&>() == value) return true;
    }
  }
  // Rows without a text id are offered to every id query, so the page sees and can
  // mend them instead of losing them from view.
  if (field != "id") return false;
  if (!row.is_object()) return true;
  auto id = row.find("id");
  return id == row.end() || !id->is_string();
}

Result<RowsSnapshot> query_entity_rows(EntityStore& store, std::string_view entity_name, std::string_view field,
                                       std::string_view value) {
  const std::string entity(entity_name);
  auto locked = lock_local_store(store);
  if (!locked) return fail(locked.error());
  StoreLock lock = std::move(*locked);
  const EntityCacheEntry* entry = nullptr;
  if (auto it = lock->cache.find(entity); it != lock->cache.end()) {
    entry = &it->second;
  } else {
    auto present = check_layout_entity_present(store, entity);
    if (!present) return fail(present.error());
    auto scope = classify_entity(store, entity);
    if (!scope) return fail(scope.error());
    // Every class of the flat store, and the global ones of the partitioned store,
    // are loaded whole. The partitioned layout answers its show-scoped classes from
    // the partitions that can hold the rows; until it exists they load whole too.
    auto loaded = load_entity(lock, entity);
    if (!loaded) return fail(loaded.error());
    entry = *loaded;
  }
  RowsSnapshot out;
  out.revision = entry->revision;
  for (const auto& row : entry->rows)
    if (query_row_matches(row, field, value)) out.rows.push_back(row);
  return out;
}

}  // namespace zdz::store
