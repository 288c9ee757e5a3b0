// Which folder holds the store and which file an entity command measures.

#include <cerrno>

#include "local_store/local_store.hpp"
#include "local_store/messages.hpp"
#include "local_store/service_internal.hpp"

namespace zdz::local_store {

namespace {

// Works out, from the host's identity and storage mode, which data folder is in use and where an
// entity's own file lies. The standard identity gets its folder from the recovery service, other
// identities from the roaming folder. The profile test picks between the partitioned and the flat
// path.
bool is_standard_identity(const StoreHost& host) { return host.identifier == kStandardIdentity; }

}  // namespace

// A missing recovery service or a mode that cannot be read counts as not flat, so a standard
// identity is then taken for a replica profile.
bool storage_mode_is_flat(const StoreHost& host) {
  if (host.recovery == nullptr) return false;
  auto mode = host.recovery->current_storage_mode();
  return mode && *mode == "flat";
}

bool is_replica_profile(const StoreHost& host) {
  return is_standard_identity(host) && !storage_mode_is_flat(host);
}

Result<fs::path> store_data_root(const StoreHost& host) {
  if (is_standard_identity(host)) {
    if (host.recovery == nullptr) return fail(std::string(msg::kRecoveryUnavailable));
    // Recovery has to be initialised before its folder is asked for; a failure here ends the call,
    // with no fallback to the roaming folder.
    auto ready = host.recovery->ensure_recovery_initialized();
    if (!ready) return fail(ready.error());
    return host.recovery->resolve_recovery_data_dir();
  }
  return host.roaming_data_dir();
}

std::optional<fs::path> store_root_paths(const StoreHost& host, std::string_view entity) {
  auto name = validate_entity_name(entity);
  if (!name) return std::nullopt;
  auto root = store_data_root(host);
  if (!root) return std::nullopt;
  const std::string file = store::entity_file_name(*name);
  if (is_replica_profile(host)) {
    auto table = entity_scope_table();
    auto it = table.find(*name);
    // In the partitioned layout only a class of global scope has a path here; the flat layout
    // below needs no such test.
    if (it == table.end() || it->second != EntityScope::global) return std::nullopt;
    return *root / std::string(kPartitionedStoreFolder) / store::kGlobalFolder / file;
  }
  return *root / std::string(kFlatStoreFolder) / file;
}

}  // namespace zdz::local_store
