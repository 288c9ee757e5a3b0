#pragma once
// The program's folders, from the XDG variables and HOME alone, so a test points them
// at temporary folders by setting the environment:
//  roaming  = $XDG_DATA_HOME/<identifier>   (default ~/.local/share/<identifier>)
//  local    = $XDG_STATE_HOME/<identifier>  (default ~/.local/state/<identifier>)
//  documents = XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents
// Nothing here creates a folder.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace zdz::folders {

Result<std::filesystem::path> roaming_data_dir(std::string_view identifier);
Result<std::filesystem::path> local_data_dir(std::string_view identifier);
Result<std::filesystem::path> documents_dir();
// $XDG_RUNTIME_DIR when set and usable, else none (callers fall back to the local folder).
Result<std::filesystem::path> runtime_dir();

}  // namespace zdz::folders
