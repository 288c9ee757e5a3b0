#pragma once
// The local store service's sentences, exactly as users and tests see them: the service
// itself, its maintenance commands and the partitioned layout's place in it, then what
// the two journals answer (the sentences of the cloud retry journal and the fixed
// lower-case codes of the sample journal).

#include <string_view>

namespace zdz::local_store::msg {

// The recovery state could not be reached (standard identity).
inline constexpr std::string_view kRecoveryUnavailable = "Recovery unavailable.";
inline constexpr std::string_view kInvalidEntityName = "Invalid local entity name.";
// A query names a field other than id, session_id and game_session_id, or no value.
inline constexpr std::string_view kInvalidScopedQuery = "Invalid local scoped query.";
// "Another Zideruduzu instance or a folder permission is preventing local storage: {error}"
inline constexpr std::string_view kInstanceLockRefused =
    "Another Zideruduzu instance or a folder permission is preventing local storage: {}";

}  // namespace zdz::local_store::msg

namespace zdz::local_store::msg {

inline constexpr std::string_view kLayoutLockFailed = "Local storage layout lock failed.";
inline constexpr std::string_view kUnclassifiedLayoutEntity = "Unclassified entity in active layout.";
inline constexpr std::string_view kActiveStorageDisappeared =
    "Active storage disappeared. Keep the original library intact for recovery.";
inline constexpr std::string_view kMissingLegacyLibrary = "Missing or redirected legacy library.";

inline constexpr std::string_view kOnlyProducerOpensShow = "Only Producer can open the local saving mode.";
inline constexpr std::string_view kOnlyProducerSetsLive = "Only Producer can change the local saving mode.";
inline constexpr std::string_view kOpenShowFirst = "Open a show before changing saving mode.";
inline constexpr std::string_view kRepairInMainWindow = "Open Repair Local Data in the main Producer window.";

}  // namespace zdz::local_store::msg

namespace zdz::local_store::msg {

// ---- guards of library maintenance ----
inline constexpr std::string_view kCloseOtherWindows =
    "Close all other Build B windows before managing shows.";
inline constexpr std::string_view kStopLocalWifi = "Stop Local Wi-Fi before managing shows.";
inline constexpr std::string_view kReopenBeforeShow =
    "Quit and reopen Build B. Use Diagnostics before opening a show.";
inline constexpr std::string_view kSavesBusy = "Local saves are busy or incomplete. Check storage and retry.";
// Put before an error once the writer was stopped by maintenance (note the final space).
inline constexpr std::string_view kRestartPrefix = "Quit and restart Zideruduzu before continuing. ";

}  // namespace zdz::local_store::msg

namespace zdz::local_store::msg {

// ---- cloud retry journal: requests on the open journal ----
inline constexpr std::string_view kRequiresStandardProfile =
    "Cloud retry journal requires the standard desktop profile.";
inline constexpr std::string_view kReplicaGateFailed = "Replica gate failed.";
inline constexpr std::string_view kOpenFirst = "Open the cloud retry journal before accessing it.";
inline constexpr std::string_view kRevisionConflict = "Cloud retry revision conflict; reload and replay.";
inline constexpr std::string_view kRevisionExhausted = "Cloud retry revision exhausted.";

// ---- queue validation ----
inline constexpr std::string_view kMutationNoIdentity = "Retry mutation has no identity.";
inline constexpr std::string_view kInvalidMutationRevision = "Invalid cloud mutation revision.";
inline constexpr std::string_view kDuplicateMutationIdentity = "Duplicate retry mutation identity.";
inline constexpr std::string_view kMutationMalformed = "Retry mutation is malformed.";

// ---- ID map index and consistency ----
inline constexpr std::string_view kInvalidIdMap = "Invalid ID map.";
inline constexpr std::string_view kInvalidIdBucket = "Invalid ID bucket.";
inline constexpr std::string_view kInvalidRemoteId = "Invalid remote ID.";
inline constexpr std::string_view kCreateLacksConfirmedId = "Cloud create lacks a confirmed ID.";
inline constexpr std::string_view kAmbiguousConfirmation =
    "Ambiguous cloud confirmation. Keep the pending save for review.";
inline constexpr std::string_view kCannotDiscardCloudId = "Cannot discard or change an existing cloud ID.";
inline constexpr std::string_view kMissingIdMap = "Missing ID map.";
inline constexpr std::string_view kMissingIdBucket = "Missing ID bucket.";

// ---- acknowledgement ----
inline constexpr std::string_view kMissingSubmittedMutationId = "Missing submitted mutation ID.";
inline constexpr std::string_view kNoQueuedMutation = "Acknowledgement has no corresponding queued mutation.";
inline constexpr std::string_view kMissingSubmittedRecordId = "Missing submitted record ID.";
inline constexpr std::string_view kMissingMutationRevision = "Missing mutation revision.";
inline constexpr std::string_view kAckMismatch = "Acknowledgement does not match the queued record.";
inline constexpr std::string_view kUnexpectedAckFields = "Unexpected acknowledgement fields.";
inline constexpr std::string_view kChangedCreateNeedsFollowUp =
    "A changed create requires a cleaned follow-up update.";
inline constexpr std::string_view kFollowUpNotApplicable =
    "Cannot apply a create follow-up to this mutation.";

// ---- journal file, opening and migration ----
inline constexpr std::string_view kMissingStorageRoot = "Missing cloud retry storage root.";
inline constexpr std::string_view kMissingOrRedirectedReopen =
    "Missing or redirected cloud retry data. Reopen for recovery.";
inline constexpr std::string_view kMissingOrRedirectedData = "Missing or redirected cloud retry data.";
inline constexpr std::string_view kLegacyChanged =
    "Legacy cloud saves changed after migration. Keep both copies for recovery.";
inline constexpr std::string_view kLegacyBackupVerification = "Legacy cloud backup verification failed.";
inline constexpr std::string_view kMigratedVerification = "Migrated cloud journal verification failed.";
inline constexpr std::string_view kUnreadableLegacyQueue = "Unreadable legacy cloud retry queue.";
inline constexpr std::string_view kMalformedLegacyItem = "Malformed legacy cloud retry item.";
inline constexpr std::string_view kUnreadableLegacyMap = "Unreadable legacy cloud ID map.";
inline constexpr std::string_view kNotMigrated = "Cloud retry journal is not migrated.";
inline constexpr std::string_view kJournalVerification = "Cloud retry journal verification failed.";
inline constexpr std::string_view kIdMapMalformed = "Retry ID map is malformed.";
inline constexpr std::string_view kIdMapBucketMalformed = "Retry ID map bucket is malformed.";
inline constexpr std::string_view kIdMappingMalformed = "Retry ID mapping is malformed.";

// ---- migration record for a rollback export ----
inline constexpr std::string_view kMissingRetryDirectory = "Missing or redirected retry directory.";
inline constexpr std::string_view kMissingRetryData = "Missing or redirected retry data.";
inline constexpr std::string_view kLegacyBackupNoncanonical = "Legacy backup is incomplete or noncanonical.";

// ---- request reading (the reader's complaints about a request) ----
// "unknown variant `{op}`, expected one of `open`, `snapshot`, `commit`, `acknowledge`"
inline constexpr std::string_view kUnknownRequestOp =
    "unknown variant `{}`, expected one of `open`, `snapshot`, `commit`, `acknowledge`";

// ---- sample journal: fixed codes ----
inline constexpr std::string_view kD1RequestRefused = "d1_journal_request_refused";
inline constexpr std::string_view kD1LockFailed = "d1_journal_lock_failed";
inline constexpr std::string_view kD1StorageUnavailable = "d1_journal_storage_unavailable";
inline constexpr std::string_view kD1BusyOrRecoveryRequired = "d1_journal_busy_or_recovery_required";
inline constexpr std::string_view kD1RecoveryRequired = "d1_journal_recovery_required";
inline constexpr std::string_view kD1ReadFailed = "d1_journal_read_failed";
inline constexpr std::string_view kD1Invalid = "d1_journal_invalid";
inline constexpr std::string_view kD1ContextMismatch = "d1_journal_context_mismatch";
inline constexpr std::string_view kD1Conflict = "d1_journal_conflict";
inline constexpr std::string_view kD1PatchRefused = "d1_journal_patch_refused";
inline constexpr std::string_view kD1PendingExists = "d1_pending_save_already_exists";
inline constexpr std::string_view kD1RevisionExhausted = "d1_journal_revision_exhausted";
inline constexpr std::string_view kD1BudgetExceeded = "d1_journal_budget_exceeded";
inline constexpr std::string_view kD1WriteFailed = "d1_journal_write_failed";
inline constexpr std::string_view kD1ReadbackFailed = "d1_journal_readback_failed";

}  // namespace zdz::local_store::msg
