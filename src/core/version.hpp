#pragma once
#include <string_view>

namespace zdz {
// Filled by the build from the project's version.
std::string_view program_version();
}  // namespace zdz
