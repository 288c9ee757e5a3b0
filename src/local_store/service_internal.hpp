#pragma once
// Inside the local store service: helpers its sources share.

#include <filesystem>

#include "core/files.hpp"
#include "core/result.hpp"

namespace zdz::local_store {

// Creates a folder with its missing parents through the seam; the system's text on a
// failure. An existing folder is no failure.
Result<void> create_folders(files::FileOps& fs, const std::filesystem::path& dir);

}  // namespace zdz::local_store
