/*
 * Prefers the runtime folder, which ignores `identifier`; otherwise the local data folder's
 * result, failure included, is passed on.
 */
#include "core/folders.hpp"
#include "desktop/single_instance.hpp"

namespace zdz::desktop {

Result<std::filesystem::path> default_single_instance_folder(std::string_view identifier) {
  if (auto runtime = folders::runtime_dir()) return *runtime;
  return folders::local_data_dir(identifier);
}

}  // namespace zdz::desktop
