#pragma once
// Sentences of the partitioned layout: the active layout, the storage identity, the
// index and partition files and the scoped query. Templates carry `{}` where the
// written form has a named placeholder, shown beside them.

#include <string_view>

namespace zdz::store::msg {

// Active layout
inline constexpr std::string_view kNoActivationMarker = "Partitioned storage has no valid activation marker.";
inline constexpr std::string_view kInvalidActiveMarker = "Invalid active storage marker.";

// Storage identity
inline constexpr std::string_view kDamagedIdentity = "Damaged or redirected storage identity.";
inline constexpr std::string_view kInvalidIdentity = "Invalid storage identity.";
inline constexpr std::string_view kMigratedFolderMissing =
    "A migrated storage directory is missing or redirected. Restore the verified copy before reopening.";
inline constexpr std::string_view kIdentityChanged = "Storage identity changed. Keep both copies for recovery.";
inline constexpr std::string_view kMissingIdentity = "Missing storage identity.";
inline constexpr std::string_view kIdentityReadbackFailed = "Storage identity readback failed.";

// Index and partition files
inline constexpr std::string_view kInvalidManifestPath = "Invalid partition manifest path.";
inline constexpr std::string_view kInvalidPartitionRowId = "Invalid partition row id.";
// "Invalid show identifier in {field}."
inline constexpr std::string_view kInvalidShowIdentifierIn = "Invalid show identifier in {}.";
inline constexpr std::string_view kConflictingShowIds = "Conflicting show identifiers; no migration planned.";
inline constexpr std::string_view kManifestRecordCount = "Invalid partition manifest record count.";
inline constexpr std::string_view kWrongManifestIdentity = "Wrong partition manifest identity.";
// "Missing partition file: {error}" (no full stop)
inline constexpr std::string_view kMissingPartitionFile = "Missing partition file: {}";
inline constexpr std::string_view kInvalidPartitionFileType = "Invalid partition file type.";
inline constexpr std::string_view kPartitionChecksumMismatch = "Partition content checksum mismatch.";
inline constexpr std::string_view kPartitionIdsDisagree = "Partition IDs disagree with its manifest.";
inline constexpr std::string_view kDuplicatePartition = "Duplicate partition in manifest.";
inline constexpr std::string_view kDuplicateIdAcrossPartitions = "Duplicate ID across partitions.";
inline constexpr std::string_view kOrderCountMismatch = "Partition manifest order count mismatch.";
inline constexpr std::string_view kOrderDuplicateOrUnknown = "Partition manifest contains duplicate or unknown ID.";
inline constexpr std::string_view kPartitionsDisagreeWithScopes = "Manifest partitions disagree with row scopes.";
inline constexpr std::string_view kMissingGenerationDirectory = "Missing generation directory";
// "Saved data {name} is missing from the active partitioned layout."
inline constexpr std::string_view kMissingFromLayout = "Saved data {} is missing from the active partitioned layout.";

// Pending rollback and archive work
inline constexpr std::string_view kRollbackIncomplete =
    "Rollback incomplete. Keep both builds closed and resume recovery.";
inline constexpr std::string_view kRedirectedRollbackInput = "Redirected rollback input.";
inline constexpr std::string_view kFinishArchiveRecovery = "Finish pending archive recovery first.";
inline constexpr std::string_view kInvalidPendingTransaction = "Invalid pending transaction file.";
inline constexpr std::string_view kMissingStoreParent = "Missing store parent.";

// Scoped query
inline constexpr std::string_view kInvalidScopedQuery = "Invalid local scoped query.";
inline constexpr std::string_view kMissingManifestForPartitions = "Missing manifest for existing partitions.";
inline constexpr std::string_view kDuplicateScopedRecord = "Duplicate scoped record.";
inline constexpr std::string_view kScopedManifestOmitted = "Scoped manifest omitted a record.";

}  // namespace zdz::store::msg
