#pragma once
// Helpers shared by the files of the music folder. Internal to it.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/result.hpp"

namespace zdz::music::detail {

namespace fs = std::filesystem;

// Whether `file` lies inside `root`, component by component (both canonical).
bool is_inside(const fs::path& root, const fs::path& file);

// A track's place inside its library: relative, with "/" or "\" between plain names,
// no "." or "..", no empty component. The path with the platform's separators, or
// kInvalidLibraryPath (kMissingFilename for a trailing separator).
Result<fs::path> check_relative_path(std::string_view text);

std::uint64_t modified_ms_of(const struct stat& st);

// A copy of `source` staged as `.<name>.<uuid>.part` in `folder`, written whole and
// synced, with the SHA-256 of what was written; `source_changed` when the source's
// size, time or identity moved while it was read. On an error nothing is left.
struct StagedCopy {
  fs::path part;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool source_changed = false;
};
files::IoResult<StagedCopy> stage_copy(files::FileOps& fs, const fs::path& source, const fs::path& folder,
                                       std::string_view name);

}  // namespace zdz::music::detail
