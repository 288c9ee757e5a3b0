#pragma once
// Sentences of the storage recovery subsystem, shared by code and tests.

#include <string_view>

namespace zdz::recovery {

inline constexpr std::string_view kFinishRecoveryFirst = "Finish recovery before opening other windows.";
inline constexpr std::string_view kInvalidBrowserProfile = "Invalid browser profile.";
inline constexpr std::string_view kRedirectedRecoveryBrowser = "Redirected recovery browser.";

// Archive transaction files.
inline constexpr std::string_view kInvalidTransactionId = "Invalid transaction ID.";
inline constexpr std::string_view kExpectedRegularArchiveFile = "Expected regular archive file.";
inline constexpr std::string_view kRedirectedArchiveDirectory = "Missing or redirected archive directory.";
inline constexpr std::string_view kInvalidArchiveReceipt = "Invalid archive receipt.";
inline constexpr std::string_view kArchiveAlreadyRestored =
    "This archive was already restored; select the newer archive instead.";
inline constexpr std::string_view kInvalidRestoredReceipt = "Invalid restored archive receipt.";

// Recovery snapshot file.
inline constexpr std::string_view kFinishSyncingFirst = "Finish syncing before local show maintenance or downgrade.";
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
inline constexpr std::string_view kArchiveRoundTripRecords = "Archive round-trip did not preserve every record.";
inline constexpr std::string_view kArchiveRoundTripCollections = "Archive round-trip changed the collections.";
inline constexpr std::string_view kChooseEachShowOnce = "Choose each show to archive once.";
// "Restore would overwrite existing {class} record."
inline constexpr std::string_view kRestoreWouldOverwrite = "Restore would overwrite existing {} record.";
inline constexpr std::string_view kRestoreChangesOwnership = "Restore would change ownership of existing rows.";
inline constexpr std::string_view kShowChangedBeforeArchive = "Show changed before archive.";

// Archive transaction driver.
inline constexpr std::string_view kMissingStoreParent = "Missing store parent.";
inline constexpr std::string_view kUnsupportedArchiveTransaction = "Unsupported archive transaction.";
inline constexpr std::string_view kRestoreLineage = "Missing or unexpected restore lineage.";
inline constexpr std::string_view kOriginalArchiveChanged = "Original archive changed during restore.";
inline constexpr std::string_view kInvalidRollbackLocation = "Invalid rollback location.";
inline constexpr std::string_view kPreJournalArchive = "A pre-journal archive cannot adopt a newer retry journal.";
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

// Flat rollback export.
inline constexpr std::string_view kRollbackExportMismatch = "Rollback flat export failed exact verification.";

// Show management actions, the show library and archive all.
inline constexpr std::string_view kUntitledShow = "Untitled show";
inline constexpr std::string_view kFinishSyncingChanges = "Finish syncing changes before managing local shows.";
inline constexpr std::string_view kSignInFirst = "Sign in before managing local shows.";
inline constexpr std::string_view kShowOrAccountChanged = "Show or account changed. Review the library again.";
inline constexpr std::string_view kInvalidMaintenanceAction = "Invalid local maintenance action.";
inline constexpr std::string_view kShowAlreadyArchived = "This show already has a current archive.";
inline constexpr std::string_view kSelectCurrentArchive = "Select a current, unrestored archive.";
inline constexpr std::string_view kInvalidRollbackFolder = "Invalid rollback folder.";
inline constexpr std::string_view kShowsChanged = "Shows changed. Review the library again.";
inline constexpr std::string_view kEveryShowKept = "Every show is marked to keep. Nothing to archive.";
inline constexpr std::string_view kChosenShowAlreadyArchived = "A chosen show already has a current archive.";

// The show library commands.
inline constexpr std::string_view kOpenDiagnosticsInMain = "Open Diagnostics in the main window.";
inline constexpr std::string_view kArchivesNeedStandardProfile = "Archives require the standard desktop profile.";

}  // namespace zdz::recovery
