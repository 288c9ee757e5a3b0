#include "recovery/storage_recovery.hpp"

#include "core/folders.hpp"

namespace zdz::recovery::storage_recovery {

Host default_host(std::string identifier) {
  Host host;
  host.identifier = identifier;
  host.roaming_data_dir = [identifier]() { return folders::roaming_data_dir(identifier); };
  host.local_data_dir = [identifier]() { return folders::local_data_dir(identifier); };
  return host;
}

}  // namespace zdz::recovery::storage_recovery
