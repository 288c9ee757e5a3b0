#pragma once
// What the start-up check needs of the rest of the program: the desktop layer's
// folders and version, the media library, the local store service, the entity files
// and the storage recovery. The program's implementation forwards to those
// subsystems; tests give a fake.
//
// Contract for implementers: every member may be called from the check thread and from
// the async workers, at the same time; none may take the start-up report's lock.
// Every error is the owning subsystem's sentence, kept exactly.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"

namespace zdz::shell {

// One class of the store's class table and its scope code (0 global, 1 per show, 4 the
// points-session scope).
struct EntityClassScope {
  std::string name;
  std::uint8_t scope = 0;
};

// What the check uses of the active layout of a partitioned store.
struct ActiveLayoutSummary {
  std::set<std::string> initial_entities;
};

// A hold of the store's remembered-layout lock; the lock is released when the hold is
// destroyed. Lives on the thread that took it.
class StoreLayoutHold {
 public:
  virtual ~StoreLayoutHold() = default;
  // Whether the store service remembers an active root worked out in this process.
  virtual bool remembers_active_root() const = 0;
};

class StartupServices {
 public:
  virtual ~StartupServices() = default;

  // The seam every file operation of the check goes through.
  virtual files::FileOps& file_ops() = 0;

  // ---- desktop layer ----
  // The local application-data folder of the identifier; the error is the resolver's.
  virtual Result<std::filesystem::path> local_data_dir() = 0;
  // The application version of the built-in configuration ("0.2.496").
  virtual std::string app_version() = 0;

  // ---- media library ----
  // The media folder of this build; creates nothing.
  virtual Result<std::filesystem::path> media_root_dir() = 0;
  // Creates the media folder of this build and brings the media map up to date (no
  // sub-folders, no folder name); only success or failure is used.
  virtual Result<void> initialize_media_folders() = 0;

  // ---- local store service ----
  virtual Result<void> storage_gate() = 0;
  // True when the store uses the partitioned layout.
  virtual bool is_replica_profile() = 0;
  virtual Result<std::filesystem::path> store_data_root() = 0;
  // The root of the active store; may split the flat library first. Takes the layout
  // lock itself, so it must not be called while a `StoreLayoutHold` is alive.
  virtual Result<std::filesystem::path> active_store_root() = 0;
  // Forgets a remembered layout failure. Only tries the layout lock: does nothing when
  // it is busy or poisoned. Called with the start-up report's lock held.
  virtual void forget_layout_failure() = 0;
  // Waits for the layout lock; the store's sentence when it is poisoned.
  virtual Result<std::unique_ptr<StoreLayoutHold>> lock_store_layout() = 0;
  // The class table in ascending byte order of the name.
  virtual std::vector<EntityClassScope> entity_scope_table() = 0;

  // ---- entity files (reads only) ----
  // Reads one entity file; the rows are dropped. A missing file reads as no rows
  // unless recovery files of it exist.
  virtual Result<void> read_entity_rows(const std::filesystem::path& file) = 0;
  virtual Result<ActiveLayoutSummary> read_active_layout(const std::filesystem::path& root) = 0;
  virtual Result<void> check_active_entity_file(const std::filesystem::path& root, const std::string& entity,
                                                bool partitioned,
                                                const std::set<std::string>& initial_entities) = 0;
  virtual Result<void> read_partitioned_entity(const std::filesystem::path& root,
                                               const std::string& entity) = 0;
  // Loads every class that the active layout names, with the class table; drops it.
  virtual Result<void> load_partitioned_store(const std::filesystem::path& root) = 0;
  // Nothing when the marker does not exist, else the identity it holds.
  virtual Result<std::optional<std::string>> read_storage_identity(const std::filesystem::path& marker) = 0;
  virtual Result<bool> check_storage_identity(const std::filesystem::path& folder) = 0;
  // The entry's own attributes without following a link; nothing when it is missing.
  virtual Result<std::optional<struct stat>> lstat_if_exists(const std::filesystem::path& path) = 0;

  // ---- storage recovery (reads only) ----
  virtual Result<void> refuse_while_exit_pending(const std::filesystem::path& data_root) = 0;
  virtual Result<void> refuse_while_archive_pending(const std::filesystem::path& data_root) = 0;
};

}  // namespace zdz::shell
