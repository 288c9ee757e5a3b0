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
// (partition_messages.hpp) or the system's text without the path.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/result.hpp"

namespace zdz::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kInstallationIdName = ".installation-id";
inline constexpr std::size_t kIdentityBytes = 36;

// The path's own metadata (a final link is not followed), or nothing when the path does
// not exist; other failures give the system's text.
Result<std::optional<struct stat>> lstat_if_exists(files::FileOps& fs, const fs::path& path);

// The installed marker of F: F with its extension set to "installed"
// (local-first-v2 -> local-first-v2.installed).
fs::path installed_marker_path(const fs::path& folder);

// Nothing when the file does not exist, else its 36-byte UUID text. A folder, a link or
// another size: "Damaged or redirected storage identity."; text that is not the
// canonical form: "Invalid storage identity.".
Result<std::optional<std::string>> read_storage_identity(files::FileOps& fs, const fs::path& identity_file);

// Whether F is present as the copy its marker names: false when neither F nor its
// marker exists; true for a real directory without marker, or with a marker equal to
// its inner file. Refuses a missing F that has a marker, and an F that is a file or a
// link ("A migrated storage directory is missing or redirected. ..."), and a real F
// whose inner file is missing or differs ("Storage identity changed. ...").
Result<bool> check_storage_identity(files::FileOps& fs, const fs::path& folder);

// Completes the identity of the real directory F: reuses an existing inner file (else
// writes a new UUID v4 into it first), then writes the marker with the same text, each
// through the store's verified durable write; then checks the pair. A present marker is
// only checked, never rewritten. Idempotent on a healthy folder.
Result<void> write_storage_identity(files::FileOps& fs, const fs::path& folder);

}  // namespace zdz::store
