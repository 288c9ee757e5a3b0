#pragma once
// Sentences of the storage recovery subsystem, shared by code and tests.

#include <string_view>

namespace zdz::recovery {

inline constexpr std::string_view kFinishRecoveryFirst = "Finish recovery before opening other windows.";
inline constexpr std::string_view kInvalidBrowserProfile = "Invalid browser profile.";
inline constexpr std::string_view kRedirectedRecoveryBrowser = "Redirected recovery browser.";

}  // namespace zdz::recovery
