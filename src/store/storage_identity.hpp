#pragma once
// The storage identity of a migrated folder F: two files holding the same UUID, the
// installed marker beside F (F's name with the extension "installed") and
// `F/.installation-id` inside it. A folder that disappears, turns into a link or is
// replaced by another copy is refused instead of being opened as if nothing happened.
//
// Each identity file holds exactly 36 bytes, the canonical lower-case hyphenated UUID,
// and must be a regular file (not a folder, not a symbolic link).
//
// Plain functions over paths; no state, no locks, any thread (callers serialize them:
// the store root is resolved under the layout lock). Errors are whole sentences
// (messages.hpp) or the system's text without the path.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/result.hpp"
#include "store/store.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

// Reading, checking and writing the identity: store.hpp.

inline constexpr std::size_t kIdentityBytes = 36;

// The installed marker of F: F with its extension set to "installed"
// (local-first-v2 -> local-first-v2.installed).
fs::path installed_marker_path(const fs::path& folder);

}  // namespace zdz::store
