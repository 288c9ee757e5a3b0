// The query of the entity commands: the rows of one class that match one field, under
// the store lock: from the writer cache, or for a show-scoped class of the partitioned
// layout that is not cached, from the partitions that can hold the rows.
//
// Lock order: the store lock, then (while loading a class) its file lock in .locks. The
// partition reads of a scoped query happen under the store lock and take no file lock.

#include "store/partition_files.hpp"
#include "store/store_state.hpp"

namespace zdz::store {

Result<RowsSnapshot> query_entity_rows(EntityStore& store, std::string_view entity_name,
                                       std::string_view field, std::string_view value) {
  const std::string entity(entity_name);
  StoreLock lock(store);
  if (auto running = ensure_writer_running(lock); !running) return fail(running.error());
  const EntityCacheEntry* entry = nullptr;
  if (auto it = lock->cache.find(entity); it != lock->cache.end()) {
    entry = &it->second;
  } else {
    auto present = check_layout_entity_present(store, entity);
    if (!present) return fail(present.error());
    auto scope = classify_entity(store, entity);
    if (!scope) return fail(scope.error());
    if (is_show_scoped(*scope)) {
      // A show-scoped class is not loaded whole for a query: only the partitions that
      // can hold the rows are read, and the class stays out of the cache.
      auto rows = scoped_manifest_query(store.files(), store.root(), entity, *scope, field, value);
      if (!rows) return fail(rows.error());
      auto rev = lock->revisions.find(entity);
      return RowsSnapshot{std::move(*rows), rev == lock->revisions.end() ? 0 : rev->second};
    }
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
