#pragma once
// The sentences of the application context.

#include <string_view>

namespace zdz::context::messages {

// A framework command that the window capability does not grant: "Command {} not allowed by ACL".
inline constexpr std::string_view kNotAllowedByAcl = "Command {} not allowed by ACL";
// A grant of a folder that is no folder: "Not a folder: {path}".
inline constexpr std::string_view kNotAFolder = "Not a folder: {}";
// The app scheme found no file, not even "/index.html": "No embedded file for {path}".
inline constexpr std::string_view kNoEmbeddedFile = "No embedded file for {}";

}  // namespace zdz::context::messages
