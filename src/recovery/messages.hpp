/*
 * Gives the refusals and failures of recovery, archive and rollback one fixed wording, as
 * compile-time views of string literals that last as long as the program. The recovery commands
 * copy a view into a std::string when they fail, and that text becomes the error of the page's
 * call. Several sentences differ by only a few words because they mark different checks, so
 * merging two of them loses the difference between those checks. Not every entry is a finished
 * error: one is a pattern whose `{}` has to be filled in, and one is a plain label for a show.
 */
#pragma once
// Sentences of the storage recovery subsystem, shared by code and tests.

#include <string_view>

namespace zdz::recovery {

// The store service has no recovery state to answer with (the standard identity).
inline constexpr std::string_view kRecoveryUnavailable = "Recovery unavailable.";
// A library whose cloud retry journal was never opened cannot be managed yet.
inline constexpr std::string_view kNotMigrated = "Cloud retry journal is not migrated.";
inline constexpr std::string_view kFinishRecoveryFirst = "Finish recovery before opening other windows.";
inline constexpr std::string_view kInvalidBrowserProfile = "Invalid browser profile.";
inline constexpr std::string_view kRedirectedRecoveryBrowser = "Redirected recovery browser.";

// Archive transaction files.
inline constexpr std::string_view kInvalidTransactionId = "Invalid transaction ID.";
inline constexpr std::string_view kExpectedRegularArchiveFile = "Expected regular archive file.";
// The name mentions only the redirect, but the sentence covers a missing directory too. The other
// "Missing or redirected" texts work alike, so the text alone does not tell which of the two was
// found.
inline constexpr std::string_view kRedirectedArchiveDirectory = "Missing or redirected archive directory.";
// Worded apart from kInvalidRestoredReceipt and kInvalidCatalogueReceipt, so the text tells which
// kind of receipt did not hold.
inline constexpr std::string_view kInvalidArchiveReceipt = "Invalid archive receipt.";
inline constexpr std::string_view kArchiveAlreadyRestored =
    "This archive was already restored; select the newer archive instead.";
inline constexpr std::string_view kInvalidRestoredReceipt = "Invalid restored archive receipt.";

// Recovery snapshot file.
inline constexpr std::string_view kFinishSyncingFirst =
    "Finish syncing before local show maintenance or downgrade.";
inline constexpr std::string_view kRedirectedRetryRecoveryFile = "Missing or redirected retry recovery file.";
inline constexpr std::string_view kRetryRecoveryMismatch =
    "Retry recovery file does not match the journal and flat export.";

// Show archive image and restore.
inline constexpr std::string_view kProtectedShow = "Protected show cannot be archived or restored.";
inline constexpr std::string_view kUnknownArchiveVersion = "Unknown local archive version.";
inline constexpr std::string_view kMissingArchivedShow = "Missing archived show.";
inline constexpr std::string_view kArchiveOwnShowOnly = "Archive must contain exactly its own show.";
inline constexpr std::string_view kArchiveUnrelatedRecords = "Archive contains unrelated or global records.";
inline constexpr std::string_view kArchiveSharedLibrary = "Archive contains a shared library.";
inline constexpr std::string_view kDuplicateArchiveRecord = "Duplicate record in archive image.";
inline constexpr std::string_view kShowLibraryUnavailable = "Show library is unavailable.";
inline constexpr std::string_view kShowNotInLibrary = "Show is not present in the active library.";
inline constexpr std::string_view kMissingSourceCollection = "Missing source collection.";
inline constexpr std::string_view kArchiveDroppedEntity = "Archive dropped an entity.";
inline constexpr std::string_view kArchiveRoundTripRecords =
    "Archive round-trip did not preserve every record.";
inline constexpr std::string_view kArchiveRoundTripCollections =
    "Archive round-trip changed the collections.";
inline constexpr std::string_view kChooseEachShowOnce = "Choose each show to archive once.";
// "Restore would overwrite existing {class} record."
inline constexpr std::string_view kRestoreWouldOverwrite = "Restore would overwrite existing {} record.";
inline constexpr std::string_view kRestoreChangesOwnership =
    "Restore would change ownership of existing rows.";
inline constexpr std::string_view kShowChangedBeforeArchive = "Show changed before archive.";

// Archive transaction driver.
inline constexpr std::string_view kMissingStoreParent = "Missing store parent.";
inline constexpr std::string_view kUnsupportedArchiveTransaction = "Unsupported archive transaction.";
inline constexpr std::string_view kRestoreLineage = "Missing or unexpected restore lineage.";
inline constexpr std::string_view kOriginalArchiveChanged = "Original archive changed during restore.";
inline constexpr std::string_view kInvalidRollbackLocation = "Invalid rollback location.";
inline constexpr std::string_view kPreJournalArchive =
    "A pre-journal archive cannot adopt a newer retry journal.";
inline constexpr std::string_view kRetryStateChanged = "Retry state changed during archive recovery.";
inline constexpr std::string_view kArchivePlanChanged = "Archive or recovery snapshot changed.";
inline constexpr std::string_view kUnexpectedArchiveEdit = "Unexpected edit during archive recovery.";
inline constexpr std::string_view kMissingPlannedCollection = "Missing planned archive collection.";
inline constexpr std::string_view kArchiveReadbackMismatch = "Archive final readback mismatch.";
inline constexpr std::string_view kArchiveReceiptMismatch = "Archive receipt mismatch.";
inline constexpr std::string_view kRestoredReceiptMismatch = "Restored archive receipt mismatch.";

// Archive catalogue.
inline constexpr std::string_view kMissingOriginalReceipt = "Missing original archive receipt.";
inline constexpr std::string_view kInvalidCatalogueReceipt = "Invalid archive catalogue receipt.";
inline constexpr std::string_view kMultipleRestores = "Multiple restores for one archive.";
inline constexpr std::string_view kArchiveOtherLayout = "Archive belongs to another storage layout.";
inline constexpr std::string_view kRestoreWithoutOriginal = "Restore has no matching original archive.";
inline constexpr std::string_view kRestoreHistoryDisagrees = "Restore history and consumed marker disagree.";
inline constexpr std::string_view kMultipleActiveArchives = "Multiple active archives for one show.";

// Browser read-back records.
inline constexpr std::string_view kIncompleteReadback = "Incomplete WebView readback.";
// Answers a `queue` or `map` value that is neither text nor null. The set of members is checked
// first: {"queue": 5, "map": null} ends here, while {"queue": 5} alone already fails as
// kIncompleteReadback.
inline constexpr std::string_view kInvalidReadback = "Invalid WebView readback.";

// Recovery selection and phases.
inline constexpr std::string_view kUnexpectedRecoveryPath = "Unexpected recovery path. Keep both copies.";
inline constexpr std::string_view kRedirectedRecoveryPath = "Redirected recovery path.";
inline constexpr std::string_view kOversizedSelection = "Oversized recovery selection.";
inline constexpr std::string_view kUnreadableSelection = "Unreadable recovery selection.";
inline constexpr std::string_view kInvalidSelection = "Invalid recovery selection. Keep both copies.";
inline constexpr std::string_view kChangedSelection = "Changed recovery selection.";
inline constexpr std::string_view kSelectionReadbackFailed = "Recovery selection readback failed.";
inline constexpr std::string_view kRecoveryPlanChanged = "Recovery plan changed.";
// Not the answer of begin_recovery_task when it finds a stored selection; that one is
// kRecoveryAlreadySelected, which also tells the user to restart.
inline constexpr std::string_view kAnotherRecoverySelected = "Another recovery is selected.";
inline constexpr std::string_view kInvalidRecoveryFolder = "Invalid recovery folder.";
// Answers native_recovery_open_target when the plan loaded and matched the browser, yet no
// selection is stored. Finishing and restarting have their own sentences for an absent selection,
// kNoRecoverySelected and kNoRecoverySelection, so the text shows which command stopped.
inline constexpr std::string_view kMissingSelection = "Missing selection.";
inline constexpr std::string_view kUnreadableBinding = "Unreadable recovery binding.";
inline constexpr std::string_view kBindingDiffers = "Recovery profile binding differs.";

// Recovery verification and profile preparation.
inline constexpr std::string_view kPreparationFinished = "Recovery preparation already finished.";
inline constexpr std::string_view kVerificationClosed = "Recovery verification is closed.";
inline constexpr std::string_view kMissingRecoverySelection = "Missing recovery selection.";
inline constexpr std::string_view kRecoverySourceChanged = "Recovery source changed.";
inline constexpr std::string_view kTargetStateMismatch =
    "WebView retry queue, ID map or rollback marker did not match.";
// One of four sentences that open with "Recovery inputs changed during" and end with the step:
// preparation, readback, profile staging or profile verification. Only the ending separates them,
// so a match on the opening words takes in all four.
inline constexpr std::string_view kChangedDuringPreparation = "Recovery inputs changed during preparation.";
inline constexpr std::string_view kChangedDuringReadback = "Recovery inputs changed during readback.";
inline constexpr std::string_view kRecoveryProfilesChanged =
    "Recovery profiles changed. Keep both builds closed.";
inline constexpr std::string_view kChangedDuringStaging = "Recovery inputs changed during profile staging.";
inline constexpr std::string_view kInvalidRecoveryProfile = "Invalid recovery profile.";
inline constexpr std::string_view kRecoverySelectionChanged = "Recovery selection changed.";
inline constexpr std::string_view kMissingProfileReceipt = "Missing recovery profile receipt.";
inline constexpr std::string_view kInvalidProfileReceipt = "Invalid profile receipt.";
inline constexpr std::string_view kMismatchedProfileReceipt = "Mismatched recovery profile receipt.";
inline constexpr std::string_view kUnexpectedProfileContents = "Unexpected recovery profile contents.";
inline constexpr std::string_view kChangedDuringVerification =
    "Recovery inputs changed during profile verification.";
inline constexpr std::string_view kWrongRecoveryProfile = "Wrong native recovery profile.";

// Rollback intent and exit export.
inline constexpr std::string_view kRedirectedRollbackInput = "Redirected rollback input.";
inline constexpr std::string_view kMissingLibraryParent = "Missing library parent.";
inline constexpr std::string_view kMissingRecoveryInput = "Missing or redirected recovery input.";
inline constexpr std::string_view kMissingOriginalBackup = "Missing or redirected original backup.";
inline constexpr std::string_view kMissingRollbackStore = "Missing or redirected rollback store.";
inline constexpr std::string_view kRedirectedInstallationReceipt =
    "Missing or redirected installation receipt.";
inline constexpr std::string_view kMissingInstallationReceipt = "Missing installation receipt.";
inline constexpr std::string_view kInstallationMismatch =
    "Rollback installation identity mismatch. Keep both copies.";
inline constexpr std::string_view kInstallationChanged =
    "The installation changed during rollback verification.";
inline constexpr std::string_view kArchivesBlockRollback =
    "This library needs archive refresh exclusions that Build C cannot enforce.";
inline constexpr std::string_view kInvalidLegacyMapping = "Invalid legacy mapping.";
inline constexpr std::string_view kInvalidLegacyBucket = "Invalid legacy mapping bucket.";
inline constexpr std::string_view kMigratedRecordChanged =
    "A migrated record changed identity. Keep both copies for review.";
inline constexpr std::string_view kMissingMapping = "Missing mapping.";
inline constexpr std::string_view kMissingIdBucket = "Missing ID bucket.";
inline constexpr std::string_view kInvalidRemoteId = "Invalid remote ID.";
inline constexpr std::string_view kAmbiguousMapping = "Ambiguous legacy record mapping.";
inline constexpr std::string_view kInvalidExportIdentity = "Invalid recovery export identity.";
inline constexpr std::string_view kMissingDataParent = "Missing data parent.";
inline constexpr std::string_view kRedirectedRecoveryExport = "Missing or redirected recovery export.";
inline constexpr std::string_view kExportNoLongerMatches =
    "The recovery export no longer matches the current library.";
inline constexpr std::string_view kInvalidRollbackIntent = "Missing or invalid rollback intent.";
inline constexpr std::string_view kDamagedRollbackIntent = "Damaged rollback intent.";
inline constexpr std::string_view kUnexpectedRollbackIntent = "Unexpected rollback intent.";
inline constexpr std::string_view kExportChangedAfterBegin = "Recovery export changed after rollback began.";
inline constexpr std::string_view kLegacyRetryChanged =
    "Legacy retry data changed. Keep both copies for review.";
inline constexpr std::string_view kIntentReadbackFailed = "Rollback intent readback failed.";

// Rollback export files and rehearsal.
inline constexpr std::string_view kMissingAppDataParent = "Missing app data parent.";
inline constexpr std::string_view kMissingFlatCandidate = "Missing or redirected flat candidate.";
inline constexpr std::string_view kUnexpectedInstanceLock = "Unexpected recovery instance lock.";
inline constexpr std::string_view kExpectedRegularRecoveryFile = "Expected a regular recovery file.";
inline constexpr std::string_view kSharedRollbackFile = "Shared rollback file.";
inline constexpr std::string_view kUnexpectedRollbackFile = "Unexpected rollback file.";
inline constexpr std::string_view kRollbackCopyReadback = "Rollback copy failed exact readback.";
inline constexpr std::string_view kIncompleteRollbackCopy = "Incomplete rollback copy.";
inline constexpr std::string_view kFlatRowsDiffer = "Flat store rows differ from the current library.";
inline constexpr std::string_view kRehearsalReadback = "Recovery rows or retry identities failed readback.";
inline constexpr std::string_view kRehearsalCleanupFailed =
    "Private rehearsal cleanup failed. Keep Build C closed.";
inline constexpr std::string_view kLibraryChangedDuringRehearsal = "The library changed during rehearsal.";

// Recovery and rollback commands.
inline constexpr std::string_view kExportWindowOnly = "Open rollback export in the Build B Producer window.";
// Has the same words as kOpenDiagnosticsInMain further down. A comparison by text cannot tell the
// two apart, and an edit to one has to be made to the other if they are to stay alike.
inline constexpr std::string_view kDiagnosticsWindowOnly = "Open Diagnostics in the main window.";
// Covers two causes in begin_recovery_task: the observation carries a marker, or the open store is
// not the partitioned store inside the data folder that the input check returned.
inline constexpr std::string_view kWrongLibraryHandoff = "Wrong library or unfinished browser handoff.";
// Starts in lower case and has no full stop, unlike the sentences around it. Text comparisons need
// it exactly so.
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// Flat rollback export.
inline constexpr std::string_view kRollbackExportMismatch = "Rollback flat export failed exact verification.";

// Show management actions, the show library and archive all.
inline constexpr std::string_view kUntitledShow = "Untitled show";
// Close to kFinishSyncingFirst and kFinishSyncingRecovery, which speak of maintenance or downgrade
// and of the return to optimized storage. The ending tells the user which action is waiting for
// the sync.
inline constexpr std::string_view kFinishSyncingChanges =
    "Finish syncing changes before managing local shows.";
inline constexpr std::string_view kSignInFirst = "Sign in before managing local shows.";
inline constexpr std::string_view kShowOrAccountChanged =
    "Show or account changed. Review the library again.";
inline constexpr std::string_view kInvalidMaintenanceAction = "Invalid local maintenance action.";
// Speaks of the one show at hand, while kChosenShowAlreadyArchived speaks of one among several
// chosen shows.
inline constexpr std::string_view kShowAlreadyArchived = "This show already has a current archive.";
inline constexpr std::string_view kSelectCurrentArchive = "Select a current, unrestored archive.";
inline constexpr std::string_view kInvalidRollbackFolder = "Invalid rollback folder.";
inline constexpr std::string_view kShowsChanged = "Shows changed. Review the library again.";
inline constexpr std::string_view kEveryShowKept = "Every show is marked to keep. Nothing to archive.";
inline constexpr std::string_view kChosenShowAlreadyArchived = "A chosen show already has a current archive.";

// The show library commands.
inline constexpr std::string_view kOpenDiagnosticsInMain = "Open Diagnostics in the main window.";
inline constexpr std::string_view kArchivesNeedStandardProfile =
    "Archives require the standard desktop profile.";

// Recovery state and commands.
inline constexpr std::string_view kRecoveryInitializedTwice = "Recovery initialized twice.";
inline constexpr std::string_view kRecoveryLockFailed = "Recovery lock failed.";
// Kept apart from kRecoveryLockFailed because the observation has a lock of its own, which comes
// after the broker lock in the lock order of the recovery commands.
inline constexpr std::string_view kRecoveryObservationLockFailed = "Recovery observation lock failed.";
inline constexpr std::string_view kRecoveryNeedsVerification =
    "Recovery needs verification before opening Producer.";
inline constexpr std::string_view kMissingRecoveryProfile = "Missing recovery profile.";
inline constexpr std::string_view kOptimizedRecoveryExists =
    "Optimized recovery data already exists. Refusing an older flat selection.";
// Answers native_recovery_plan in two cases: the window is neither the main one nor the
// verification window, or recovery is not blocking windows.
inline constexpr std::string_view kRecoveryNotPending = "Recovery is not pending.";
// Used by two commands with different conditions. Beginning a recovery gives it for a wrong window
// only; opening the verification window gives it also when recovery is not blocking windows.
inline constexpr std::string_view kOpenRecoveryInMain = "Open recovery in the main window.";
// Answers the two commands meant for the verification window, verify and target finished. A call
// from the right window gets it too once recovery no longer blocks windows.
inline constexpr std::string_view kWrongRecoveryWindow = "Wrong recovery window.";
// Depends on the window label alone, so a restart can be asked for whether or not recovery is
// blocking windows.
inline constexpr std::string_view kRestartFromMain = "Restart from the main window.";
// Given when the page's read-back has a marker, or when its queue or map text differs in any
// character from the `original` pair of the plan. The comparison is of text, so even a change of
// spacing inside the stored queue counts.
inline constexpr std::string_view kOriginalBrowserChanged =
    "Original browser state changed. Keep both copies.";
// Rests on a window with the verification label being open, not on a stored phase. Once that
// window is gone, the sentence no longer applies.
inline constexpr std::string_view kRecoveryAlreadyRunning = "Recovery is already running.";
// Enforces the order of the two steps: native_recovery_open_target stores the observation of the
// original browser, and native_recovery_verify refuses until it finds one.
inline constexpr std::string_view kReadOriginalBrowserFirst = "Read the original browser first.";
// The restart command's wording for an absent selection; finish_recovery_task says
// kNoRecoverySelected instead.
inline constexpr std::string_view kNoRecoverySelection = "No recovery selection.";
// Given before a restart when the stored phase is none of preparing, prepared, flat or split, so
// that the process does not restart into a phase it does not know.
inline constexpr std::string_view kInvalidRecoveryPhase = "Invalid recovery phase.";
// The store's begin and finish.
inline constexpr std::string_view kAlreadyInRecovery = "This copy is already in recovery.";
// Any stored selection leads here, whatever its phase. No second plan is written and the first
// selection stays as it is.
inline constexpr std::string_view kRecoveryAlreadySelected = "Recovery already selected. Restart Zideruduzu.";
// One sentence for three conditions of native_local_store_finish_recovery: the call comes from the
// main window, the storage mode is flat, and exactly one window is open. An unregistered store
// state counts as not flat and ends here as well.
inline constexpr std::string_view kFinishInRecoveryLibrary =
    "Close other windows and open Diagnostics in the recovery library.";
// The first condition finish_recovery_task tests after finding the recovery state, so a hosted
// show is refused before the store is opened or the broker lock taken.
inline constexpr std::string_view kStopLocalWifiFirst = "Stop Local Wi-Fi first.";
// Comes before the test of the phase, which needs a selection to look at.
inline constexpr std::string_view kNoRecoverySelected = "No recovery selected.";
// Has two causes in finish_recovery_task: the selection is not in the flat phase, or it is, but
// the open store is not the flat store in the recovery data folder.
inline constexpr std::string_view kOpenRecoveryLibrary =
    "Open the recovery library before returning to optimized storage.";
// Means the lookup of the recovery data folder worked but found none. A lookup that fails passes
// on its own error.
inline constexpr std::string_view kMissingRecoveryRoot = "Missing recovery root.";
// Covers a marker that is present, a missing queue, and a queue whose text is anything but `[]`.
inline constexpr std::string_view kFinishSyncingRecovery =
    "Finish syncing recovery changes before returning to optimized storage.";
// Means the browser had no map text at all. An empty string is text, so it gets past this check
// and fails in parsing as kInvalidRecoveryIdMap.
inline constexpr std::string_view kMissingRecoveryIdMap = "Missing recovery identity map.";
// Covers text that does not parse, a top level that is not an object, a bucket that is not an
// object, and an ID that is not a string.
inline constexpr std::string_view kInvalidRecoveryIdMap = "Invalid recovery identity map.";
// Given only after the whole map has passed the shape checks, so it points to a well-formed map
// with at least one ID that is_remote_id does not accept.
inline constexpr std::string_view kUnconfirmedRecoveryId = "Unconfirmed recovery identity.";

}  // namespace zdz::recovery
