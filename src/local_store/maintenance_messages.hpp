#pragma once
// Sentences of the store's maintenance commands and of the partitioned layout's place in
// the store service, exactly as users and tests see them.

#include <string_view>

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
