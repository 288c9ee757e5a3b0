#pragma once
// The local store service: which folder holds the store, the entity name rule, the
// entity class table, the instance lock that keeps a second process away from the same
// storage, and the recovery services the store opening relies on.
//
// Until the partitioned layout exists every identity keeps the flat store in
// <data root>/local-first: `is_replica_profile` answers false, so the file sizes the
// entity commands report and the layout in use agree.
//
// Threads: every function may be called from any thread; file work blocks, so callers
// run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/files_util.hpp"
#include "core/result.hpp"

namespace zdz::local_store {

namespace fs = std::filesystem;

// The application identifier of the standard build; other identifiers keep their own
// store and take the instance lock instead of the recovery gate.
inline constexpr std::string_view kStandardIdentity = "com.zideruduzu.desktop";

inline constexpr std::string_view kFlatStoreFolder = "local-first";
inline constexpr std::string_view kPartitionedStoreFolder = "local-first-v2";
inline constexpr std::string_view kInstanceLockFile = ".zideruduzu-instance.lock";

// ---------------------------------------------------------------------------------------
// Entity classes

// Scope codes of the class table: 0 global (one file for the whole library), 1 per
// show by "game_session_id", 4 per show by "game_session_id" else "session_id".
using EntityScope = std::uint8_t;
inline constexpr EntityScope kGlobalScope = 0;

// A new copy of the fixed table of the 120 entity classes, ordered by the bytes of
// their names (case-sensitive: "team" is not "Team").
std::map<std::string, EntityScope> entity_scope_table();

// The name without Unicode white space around it when that is 1 to 96 bytes of A-Z,
// a-z, 0-9, "-" and "_"; otherwise "Invalid local entity name.".
Result<std::string> validate_entity_name(std::string_view name);

// ---------------------------------------------------------------------------------------
// The instance lock

// The exclusive hold of <folder>/.zideruduzu-instance.lock, for as long as this value
// lives (and the process runs). Move-only.
class InstanceLock {
 public:
  explicit InstanceLock(files::FileLock lock) : lock_(std::move(lock)) {}
  bool held() const { return lock_.held(); }

 private:
  files::FileLock lock_;
};

// Opens (creating it when missing, never writing it) the instance lock file of
// `folder` and locks it without waiting. "Another Zideruduzu instance or a folder
// permission is preventing local storage: {system text}" when another holder has it
// or the file cannot be opened; nothing stays open then.
Result<InstanceLock> acquire_instance_lock(files::FileOps& fs, const fs::path& folder);

// ---------------------------------------------------------------------------------------
// Recovery services

// What the store service relies on of the storage recovery subsystem.
class RecoveryServices {
 public:
  virtual ~RecoveryServices() = default;
  // The one-time start-up initialisation of the recovery state (data folder, selection,
  // instance lock); every call, the first included, answers the same outcome.
  virtual Result<void> ensure_recovery_initialized() = 0;
  // The phase of the recovery selection captured at start-up ("preparing", "prepared",
  // "flat", "split"), or none; the same answer for the whole run.
  virtual std::optional<std::string> current_storage_mode() = 0;
  // The store's data folder, resolved once per run and kept (folder or sentence).
  virtual Result<fs::path> resolve_recovery_data_dir() = 0;
};

// The services of an installation that has never been in recovery: no selection, the
// data folder is the roaming folder, and the initialisation takes the instance lock of
// <roaming>/local-first once (creating the folder) and keeps it for the life of the
// returned object. `roaming_data_dir` is asked once.
std::unique_ptr<RecoveryServices> never_recovered_services(files::FileOps& fs,
                                                           std::function<Result<fs::path>()> roaming_data_dir);

// ---------------------------------------------------------------------------------------
// Folders of the store

// What the store service needs of the application. The shell fills it in.
struct StoreHost {
  std::string identifier;
  // The roaming application-data folder of the identifier, or the resolver's sentence.
  std::function<Result<fs::path>()> roaming_data_dir;
  // Required for the standard identity; unused for the others.
  RecoveryServices* recovery = nullptr;
  files::FileOps* files = &files::real_file_ops();
};

// True when the recovery selection captured at start-up exists and its phase is "flat".
bool storage_mode_is_flat(const StoreHost& host);

// Whether the store is the partitioned one. False on every identity until the
// partitioned layout exists.
bool is_replica_profile(const StoreHost& host);

// The data folder of the store: for the standard identity the recovery state's folder
// (after its initialisation), for the others the roaming folder.
Result<fs::path> store_data_root(const StoreHost& host);

// The file whose size the entity commands report, when the class lives in one file:
// <data root>/local-first/<trimmed name>.json. None for an invalid name or when the
// data root cannot be found. Touches nothing on disk.
std::optional<fs::path> store_root_paths(const StoreHost& host, std::string_view entity);

}  // namespace zdz::local_store
