// The reads of the start-up check that need the class table.

#include "local_store/local_store.hpp"

namespace zdz::local_store {

namespace {

store::StoreEnv env_over(files::FileOps& fs) {
  store::StoreEnv env;
  env.files = &fs;
  return env;
}

}  // namespace

Result<void> check_partitioned_entity(files::FileOps& fs, const fs::path& root, const std::string& entity) {
  return store::check_partitioned_entity(env_over(fs), root, entity, entity_class_rules());
}

Result<void> check_partitioned_store(files::FileOps& fs, const fs::path& root) {
  auto loaded = store::load_partitioned_store(env_over(fs), root, entity_scope_table());
  if (!loaded) return fail(std::move(loaded.error()));
  return {};
}

}  // namespace zdz::local_store
