#pragma once
// The store's sentences, exactly as users and tests see them. Templates carry `{}` where
// the written form has a named placeholder, shown beside them.

#include <string_view>

namespace zdz::store::msg {

// Identifiers
inline constexpr std::string_view kInvalidLogicalShowId = "Invalid logical show identifier.";

// Locks
inline constexpr std::string_view kMissingEntityDirectory = "Missing entity directory";
inline constexpr std::string_view kMissingEntityName = "Missing entity name";
// "Cannot lock {path}: {error}"
inline constexpr std::string_view kCannotLock = "Cannot lock {}: {}";

// Durable files
inline constexpr std::string_view kStagedVerificationFailed = "Staged entity file failed verification.";
inline constexpr std::string_view kMissingStagedDirectory = "Missing staged file directory";
inline constexpr std::string_view kExpectedSiblings = "Expected sibling store files.";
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
inline constexpr std::string_view kMissingEntityFilename = "Missing entity filename";

// Writer
inline constexpr std::string_view kStoreLockFailed = "Local store lock failed";
inline constexpr std::string_view kWriterStopped =
    "Local maintenance stopped this writer. Quit and restart Zideruduzu.";
// "Unclassified local entity: {name}."
inline constexpr std::string_view kUnclassifiedEntity = "Unclassified local entity: {}.";
// "Saved data {name} is missing from the active partitioned layout."
inline constexpr std::string_view kMissingFromLayout = "Saved data {} is missing from the active partitioned layout.";
inline constexpr std::string_view kCommitUnconfirmed =
    "Partition commit could not be confirmed; close and reopen before using this entity.";

// Mutations
inline constexpr std::string_view kStoreClosing = "Local store is closing; retry after reopening Producer.";
inline constexpr std::string_view kInvalidPatch = "Invalid patch";
inline constexpr std::string_view kInvalidConditions = "Invalid conditions";
inline constexpr std::string_view kRecordUnavailable = "Record unavailable";
inline constexpr std::string_view kInvalidRecord = "Invalid record";
inline constexpr std::string_view kRevisionExhausted = "Local store revision exhausted";

}  // namespace zdz::store::msg
