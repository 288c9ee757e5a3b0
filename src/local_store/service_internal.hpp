#pragma once
// Inside the local store service: helpers its sources share.

#include <filesystem>

#include "core/files.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/result.hpp"

namespace zdz::local_store {

// Creates a folder with its missing parents through the seam (core's helper); the
// system's text on a failure. An existing folder is no failure; new folders are not
// synced into their parents.
inline Result<void> create_folders(files::FileOps& fs, const std::filesystem::path& dir) {
  auto made = files::create_folders(fs, dir, files::FolderSync::kSkip);
  if (!made) return fail(made.error());
  return {};
}

}  // namespace zdz::local_store
