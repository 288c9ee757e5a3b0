/*
 * Holds the store's error sentences as compile-time string views, so that the code refers to a
 * sentence by its constant. The repair and layout code copies a plain sentence into a std::string
 * and hands it to fail(); one with {} has to be filled in first. The views point at string
 * literals and stay valid for the whole run, and being inline they can be included from many
 * source files. Several sentences differ from a near twin by one word or a full stop, so an edit
 * to one must not be carried over to the other unchecked.
 */
#pragma once
// The store's sentences, exactly as users and tests see them: the entity files and the
// writer, then the partitioned layout (the active layout, the storage identity, the index
// and partition files, the migration, repairs and the scoped query). Templates carry `{}`
// where the written form has a named placeholder, shown beside them.

#include <string_view>

namespace zdz::store::msg {

// Identifiers
inline constexpr std::string_view kInvalidLogicalShowId = "Invalid logical show identifier.";

// Locks
inline constexpr std::string_view kMissingEntityDirectory = "Missing entity directory";
// restore_entity_file returns this when the path has no stem, as with "/data/", after the check
// for a healthy file and before anything is written.
inline constexpr std::string_view kMissingEntityName = "Missing entity name";
// "Cannot lock {path}: {error}"
inline constexpr std::string_view kCannotLock = "Cannot lock {}: {}";

// Durable files
inline constexpr std::string_view kStagedVerificationFailed = "Staged entity file failed verification.";
inline constexpr std::string_view kMissingStagedDirectory = "Missing staged file directory";
inline constexpr std::string_view kExpectedSiblings = "Expected sibling store files.";
// This and the next sentence form a pair, so the error tells which of the two paths lacks its
// filename.
inline constexpr std::string_view kMissingStagedFilename = "Missing staged filename";
inline constexpr std::string_view kMissingDestinationFilename = "Missing destination filename";
// "Atomic store replacement failed: {error}"
inline constexpr std::string_view kAtomicReplaceFailed = "Atomic store replacement failed: {}";

// Reading
// "Cannot read {path}: {error}"
inline constexpr std::string_view kCannotRead = "Cannot read {}: {}";
// "Saved data {path} is unreadable: {reason}."
inline constexpr std::string_view kSavedDataUnreadable = "Saved data {} is unreadable: {}.";
// "Saved data {path} is missing and recovery files exist."
inline constexpr std::string_view kSavedDataMissing = "Saved data {} is missing and recovery files exist.";
// "Repair {path} before saving."
inline constexpr std::string_view kRepairBeforeSaving = "Repair {} before saving.";
inline constexpr std::string_view kMissingStoreDirectory = "Missing store directory";
// Speaks of a filename where kMissingEntityName speaks of a name; the two are separate errors.
inline constexpr std::string_view kMissingEntityFilename = "Missing entity filename";

// Writer
inline constexpr std::string_view kStoreLockFailed = "Local store lock failed";
// Has no placeholder, and it tells the user what to do: a stopped writer is left by restarting,
// not by retrying.
inline constexpr std::string_view kWriterStopped =
    "Local maintenance stopped this writer. Quit and restart Zideruduzu.";
// "Unclassified local entity: {name}."
inline constexpr std::string_view kUnclassifiedEntity = "Unclassified local entity: {}.";
// "Saved data {name} is missing from the active partitioned layout."
inline constexpr std::string_view kMissingFromLayout =
    "Saved data {} is missing from the active partitioned layout.";
// Reports an unknown result rather than a failed save: the commit may or may not have taken
// effect, hence the advice to reopen before using the entity.
inline constexpr std::string_view kCommitUnconfirmed =
    "Partition commit could not be confirmed; close and reopen before using this entity.";

// Mutations
inline constexpr std::string_view kStoreClosing = "Local store is closing; retry after reopening Producer.";
// This sentence and the next three have no full stop, unlike most of their neighbours, and
// comparisons of the exact text depend on that.
inline constexpr std::string_view kInvalidPatch = "Invalid patch";
inline constexpr std::string_view kInvalidConditions = "Invalid conditions";
inline constexpr std::string_view kRecordUnavailable = "Record unavailable";
inline constexpr std::string_view kInvalidRecord = "Invalid record";
// repair_entity returns this when the entity's counter stands at 2^64 - 1, because one more step
// would wrap it to 0.
inline constexpr std::string_view kRevisionExhausted = "Local store revision exhausted";

}  // namespace zdz::store::msg

namespace zdz::store::msg {

// Active layout
inline constexpr std::string_view kNoActivationMarker = "Partitioned storage has no valid activation marker.";
// For a marker that was read and parsed but has a wrong version, state or backup folder name. A
// marker that cannot be read gets kNoActivationMarker instead.
inline constexpr std::string_view kInvalidActiveMarker = "Invalid active storage marker.";

// Storage identity
inline constexpr std::string_view kDamagedIdentity = "Damaged or redirected storage identity.";
inline constexpr std::string_view kInvalidIdentity = "Invalid storage identity.";
inline constexpr std::string_view kMigratedFolderMissing =
    "A migrated storage directory is missing or redirected. Restore the verified copy before reopening.";
inline constexpr std::string_view kIdentityChanged =
    "Storage identity changed. Keep both copies for recovery.";
inline constexpr std::string_view kMissingIdentity = "Missing storage identity.";
inline constexpr std::string_view kIdentityReadbackFailed = "Storage identity readback failed.";

// Index and partition files
inline constexpr std::string_view kInvalidManifestPath = "Invalid partition manifest path.";
inline constexpr std::string_view kInvalidPartitionRowId = "Invalid partition row id.";
// "Invalid show identifier in {field}."
inline constexpr std::string_view kInvalidShowIdentifierIn = "Invalid show identifier in {}.";
inline constexpr std::string_view kConflictingShowIds = "Conflicting show identifiers; no migration planned.";
// Concerns the number of records; a wrong length of the order list has its own sentence,
// kOrderCountMismatch.
inline constexpr std::string_view kManifestRecordCount = "Invalid partition manifest record count.";
inline constexpr std::string_view kWrongManifestIdentity = "Wrong partition manifest identity.";
// "Missing partition file: {error}" (no full stop)
inline constexpr std::string_view kMissingPartitionFile = "Missing partition file: {}";
inline constexpr std::string_view kInvalidPartitionFileType = "Invalid partition file type.";
// Concerns the content of a partition file, while the next sentence concerns the IDs found in it.
inline constexpr std::string_view kPartitionChecksumMismatch = "Partition content checksum mismatch.";
inline constexpr std::string_view kPartitionIdsDisagree = "Partition IDs disagree with its manifest.";
// Here the same partition is listed twice. The next sentence covers one row ID in two different
// partitions, such as "a" in the global partition and again in a show's.
inline constexpr std::string_view kDuplicatePartition = "Duplicate partition in manifest.";
inline constexpr std::string_view kDuplicateIdAcrossPartitions = "Duplicate ID across partitions.";
inline constexpr std::string_view kOrderCountMismatch = "Partition manifest order count mismatch.";
inline constexpr std::string_view kOrderDuplicateOrUnknown =
    "Partition manifest contains duplicate or unknown ID.";
inline constexpr std::string_view kPartitionsDisagreeWithScopes =
    "Manifest partitions disagree with row scopes.";
inline constexpr std::string_view kMissingGenerationDirectory = "Missing generation directory";

// Partitioned saving and loading
inline constexpr std::string_view kMissingPartitionMembership = "Missing partition membership.";
inline constexpr std::string_view kMissingPartitionDirectory = "Missing partition directory.";
// restore_partition_manifest returns this first of all, before it builds a path or takes the index
// lock.
inline constexpr std::string_view kInvalidPartitionEntity = "Invalid partition entity.";
// Close to kMissingManifestForPartitions in the scoped query section, which says "partitions"
// instead of "partition generations".
inline constexpr std::string_view kMissingManifestForGenerations =
    "Missing manifest for existing partition generations.";
inline constexpr std::string_view kPartitionedDirectoriesMissing =
    "Partitioned storage directories are missing.";
inline constexpr std::string_view kLayoutReferencesUnknownEntity =
    "Active layout references an unknown entity.";
inline constexpr std::string_view kInvalidActiveFilename = "Invalid active filename.";
// "Unexpected active entity: {name}."
inline constexpr std::string_view kUnexpectedActiveEntity = "Unexpected active entity: {}.";
// Asks for a reopen because a save based on an outdated manifest could drop what changed since.
inline constexpr std::string_view kManifestChanged =
    "Partition manifest changed; reopen store before saving.";

// Migration
inline constexpr std::string_view kMigrationNeedsRealFlatStore =
    "Migration requires a real flat-store directory.";
inline constexpr std::string_view kMissingAppDataParent = "Missing app data parent.";
inline constexpr std::string_view kUnexpectedFlatDirectory =
    "Unexpected directory or link in the flat store; refusing migration.";
inline constexpr std::string_view kNoncanonicalFlatJson =
    "Noncanonical flat JSON filename; refusing migration.";
inline constexpr std::string_view kInvalidFlatEntityFilename = "Invalid flat entity filename.";
// "Unclassified flat entity: {name}."
inline constexpr std::string_view kUnclassifiedFlatEntity = "Unclassified flat entity: {}.";
inline constexpr std::string_view kFlatInventoryChanged = "Flat store inventory changed.";
inline constexpr std::string_view kFlatChangedOrBackupIncomplete =
    "The flat store changed or the backup is incomplete; migration stopped.";
inline constexpr std::string_view kFlatBackupBytesDiffer =
    "Flat-store backup byte verification failed; migration stopped.";
inline constexpr std::string_view kMissingDataParent = "Missing data parent.";
// The ending "no migration planned", shared with the next sentence and kConflictingShowIds, tells
// the user that planning itself was refused.
inline constexpr std::string_view kMissingRecordId = "Missing or invalid record id; no migration planned.";
inline constexpr std::string_view kCaseCollision = "Case-insensitive path collision; no migration planned.";
inline constexpr std::string_view kDuplicateGameSessionId = "Duplicate GameSession ID.";
inline constexpr std::string_view kInvalidEntityPathComponent = "Invalid entity path component.";
// "Unclassified entity: {name}."
inline constexpr std::string_view kUnclassifiedPlanEntity = "Unclassified entity: {}.";
inline constexpr std::string_view kGameSessionMustStayGlobal = "GameSession must stay a single global file.";
// "Duplicate record id in {name}."
inline constexpr std::string_view kDuplicateRecordIdIn = "Duplicate record id in {}.";
inline constexpr std::string_view kMissingPartitionParent = "Missing partition parent.";
inline constexpr std::string_view kUnexpectedStagedLink = "Unexpected link or special file in staged store.";
inline constexpr std::string_view kUnexpectedStagedPartition = "Missing or unexpected staged partition.";
inline constexpr std::string_view kMissingStagedPartition = "Missing staged partition.";
inline constexpr std::string_view kStagedSplitMismatch =
    "Staged split does not exactly match the original rows and partitions.";
inline constexpr std::string_view kStagingMarkerReadbackFailed = "Staging marker readback failed.";
inline constexpr std::string_view kActiveDirectoriesMissing =
    "Active partitioned storage directories are missing.";
inline constexpr std::string_view kSeedMismatch =
    "Partitioned writer seed did not match the original records.";
inline constexpr std::string_view kMissingBackupFolderName = "Missing backup folder name.";
inline constexpr std::string_view kActivationReadbackFailed = "Activation marker readback failed.";

// Repair and checkpoints
inline constexpr std::string_view kFlushBeforeRepair = "Flush pending changes before repairing this entity.";
// From restore_entity_file, when there are not two folder levels above the file to place the
// recovery folder in. Nothing has been written at that point.
inline constexpr std::string_view kMissingRecoveryDirectory = "Missing recovery directory";
// The same words with a full stop, from restore_partition_manifest, when the target of a copy has
// no parent folder. Exact comparisons tell the two apart.
inline constexpr std::string_view kMissingRecoveryDirectoryDot = "Missing recovery directory.";
// original.bin could not be read back or differs from the damaged bytes. The live file has not
// been touched yet.
inline constexpr std::string_view kRecoveryCopyFailed = "Recovery copy failed verification.";
// Comes after the live file was replaced, when it reads back differently from the restored
// content. By then the recovery folder is complete, with the old bytes if there were any.
inline constexpr std::string_view kRestoredEntityFailed = "Restored entity failed verification.";
// The store root has no usable parent, as with "/" or a bare relative name. It is reported after
// the search for a backup but before any folder is made.
inline constexpr std::string_view kMissingRecoveryParent = "Missing recovery parent.";
// The manifest repair's counterpart to kRecoveryCopyFailed, raised for any of the copied index,
// backup or partition files while the live index is still the old one.
inline constexpr std::string_view kRecoveryBytesFailed = "Recovery byte verification failed.";
// Compares row counts, not bytes: a backup that loaded 120 rows and rereads as 118 ends here, with
// the index already replaced.
inline constexpr std::string_view kPartitionRecoveryCountMismatch =
    "Partition recovery readback count mismatch.";
// The text lacks the full stop of kMissingStoreParent. write_checkpoint returns it only when going
// live, after the pending entities were saved, and also records it as a flush failure.
inline constexpr std::string_view kMissingCheckpointParent = "Missing store parent";

// Pending rollback and archive work
inline constexpr std::string_view kRollbackIncomplete =
    "Rollback incomplete. Keep both builds closed and resume recovery.";
inline constexpr std::string_view kRedirectedRollbackInput = "Redirected rollback input.";
inline constexpr std::string_view kFinishArchiveRecovery = "Finish pending archive recovery first.";
inline constexpr std::string_view kInvalidPendingTransaction = "Invalid pending transaction file.";
// One of several parent errors in this header; the others speak of app data, data, partition and
// recovery parents, so the wording shows which step failed.
inline constexpr std::string_view kMissingStoreParent = "Missing store parent.";

// Scoped query
inline constexpr std::string_view kInvalidScopedQuery = "Invalid local scoped query.";
inline constexpr std::string_view kMissingManifestForPartitions = "Missing manifest for existing partitions.";
inline constexpr std::string_view kDuplicateScopedRecord = "Duplicate scoped record.";
inline constexpr std::string_view kScopedManifestOmitted = "Scoped manifest omitted a record.";

}  // namespace zdz::store::msg
