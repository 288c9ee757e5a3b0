#pragma once
// The local store service's sentences, exactly as users and tests see them.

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
