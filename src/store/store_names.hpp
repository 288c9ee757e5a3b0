#pragma once
// The store's names on disk: every folder, file, prefix and extension it writes or
// looks for in the data folder and inside its own. Stored files, earlier versions and
// the recovery tools rely on each byte of them, so each is spelt here once and every
// room that names one of these files takes it from here.

#include <string>
#include <string_view>

namespace zdz::store {

// ---- in the data folder, beside the store

inline constexpr std::string_view kFlatFolderName = "local-first";
inline constexpr std::string_view kPartitionedFolderName = "local-first-v2";
// A split being staged: the prefix, then a fresh id.
inline constexpr std::string_view kSplitStagingPrefix = "local-first-split-staging-";
// The flat store kept after a split: the prefix, then a fresh id.
inline constexpr std::string_view kBackupFolderPrefix = "local-first-before-split-";
inline constexpr std::string_view kExitPendingFile = "local-first-exit-pending.json";
inline constexpr std::string_view kArchivePendingFile = "local-first-archive-pending.json";
inline constexpr std::string_view kRecoveryFolder = "local-first-recovery";
inline constexpr std::string_view kCheckpointsFolder = "local-first-checkpoints";
inline constexpr std::string_view kInstanceLockFile = ".zideruduzu-instance.lock";
inline constexpr std::string_view kInstallationIdName = ".installation-id";
// The installed marker of a file: the file with this extension.
inline constexpr std::string_view kInstalledExtension = ".installed";

// ---- inside the partitioned store

inline constexpr std::string_view kLayoutFileName = "layout.json";
inline constexpr std::string_view kGlobalFolder = "global";
inline constexpr std::string_view kIndexFolder = "index";
inline constexpr std::string_view kShowsFolder = "shows";
inline constexpr std::string_view kLocksFolder = ".locks";
// The layout file of a staged split while it is written.
inline constexpr std::string_view kLayoutStagingFile = ".layout-staging.tmp";

// ---- one entity's files

inline constexpr std::string_view kEntityExtension = ".json";
// The extensions that replace an entity file's own: its two backups, newest first, and
// its temporary.
inline constexpr std::string_view kFirstBackupExtension = "json.bak";
inline constexpr std::string_view kSecondBackupExtension = "json.bak.1";
inline constexpr std::string_view kTemporaryExtension = "json.tmp";
inline constexpr std::string_view kTemporarySuffix = ".tmp";
// "json.<id>.tmp": a temporary of one writer, which another writer's never meets.
inline std::string staged_temporary_extension(std::string_view id) {
  return "json." + std::string(id) + std::string(kTemporarySuffix);
}

// "<Class>.json": an entity's file in the flat store, in `global` and `index`.
inline std::string entity_file_name(std::string_view entity) {
  return std::string(entity) + std::string(kEntityExtension);
}
// "<Class>.<generation>.json": one part of a partitioned entity in its show folder.
inline std::string part_file_name(std::string_view entity, std::string_view generation) {
  return std::string(entity) + "." + std::string(generation) + std::string(kEntityExtension);
}

// ---- a repair's folder

inline constexpr std::string_view kReceiptFile = "receipt.json";
inline constexpr std::string_view kCheckpointFile = "checkpoint.json";

}  // namespace zdz::store
