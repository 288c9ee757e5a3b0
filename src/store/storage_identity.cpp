// The storage identity pair of a migrated folder.

#include "store/storage_identity.hpp"

#include <cerrno>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/uuid.hpp"
#include "store/messages.hpp"
#include "store/store.hpp"

namespace zdz::store {

// Ties a folder to a marker file beside it by keeping one UUID text in both, so a missing or
// exchanged folder can be noticed. Reads start with lstat_if_exists, which turns absence into an
// empty optional and leaves other failures as errors. check_storage_identity compares the two
// reads; write_storage_identity fills in what is absent, inner file before marker, and ends with
// that same check. Nothing is cached between calls.
Result<std::optional<struct stat>> lstat_if_exists(files::FileOps& fs, const fs::path& path) {
  auto st = fs.lstat(path);
  if (st) return std::optional<struct stat>(*st);
  // A path whose folder is a file does not exist either.
  if (st.error().code == ENOENT || st.error().code == ENOTDIR) return std::optional<struct stat>{};
  return fail(st.error());
}

fs::path installed_marker_path(const fs::path& folder) {
  fs::path marker = folder;
  // Replaces whatever follows the last dot, so folders a.x and a.y would share the marker
  // a.installed.
  marker.replace_extension(kInstalledExtension);
  return marker;
}

Result<std::optional<std::string>> read_storage_identity(files::FileOps& fs, const fs::path& identity_file) {
  auto st = lstat_if_exists(fs, identity_file);
  if (!st) return fail(std::move(st.error()));
  if (!*st) return std::optional<std::string>{};
  const auto& meta = **st;
  // The metadata describes a link itself, so a link is refused before the read could follow it,
  // and a file of another size is never loaded.
  if (S_ISDIR(meta.st_mode) || S_ISLNK(meta.st_mode) || meta.st_size != static_cast<off_t>(kIdentityBytes))
    return fail(std::string(msg::kDamagedIdentity));
  auto bytes = files::read_file(fs, identity_file);
  if (!bytes) return fail(bytes.error());
  auto parsed = parse_uuid(*bytes);
  // Only text equal to its own re-rendering passes, because the pair is later compared as text,
  // not as UUID values.
  if (!parsed || parsed->uuid.to_string() != *bytes) return fail(std::string(msg::kInvalidIdentity));
  return std::optional<std::string>(std::move(*bytes));
}

Result<bool> check_storage_identity(files::FileOps& fs, const fs::path& folder) {
  auto marker = read_storage_identity(fs, installed_marker_path(folder));
  if (!marker) return fail(std::move(marker.error()));
  auto st = lstat_if_exists(fs, folder);
  if (!st) return fail(std::move(st.error()));
  if (!*st) {
    if (!*marker) return false;
    return fail(std::string(msg::kMigratedFolderMissing));
  }
  if (!S_ISDIR((*st)->st_mode)) return fail(std::string(msg::kMigratedFolderMissing));
  if (!*marker) return true;
  auto inner = read_storage_identity(fs, folder / kInstallationIdName);
  if (!inner) return fail(std::move(inner.error()));
  if (!*inner || **inner != **marker) return fail(std::string(msg::kIdentityChanged));
  return true;
}

Result<void> write_storage_identity(files::FileOps& fs, const fs::path& folder) {
  const fs::path marker_path = installed_marker_path(folder);
  const fs::path inner_path = folder / kInstallationIdName;
  auto marker_meta = lstat_if_exists(fs, marker_path);
  if (!marker_meta) return fail(std::move(marker_meta.error()));
  // With a marker present nothing is written, so a lost inner file fails the final check instead
  // of getting a new identity.
  if (!*marker_meta) {
    // The inner file first: a crash between the two writes leaves a folder that checks
    // as present and whose next write completes the pair with the same UUID.
    auto inner = read_storage_identity(fs, inner_path);
    if (!inner) return fail(std::move(inner.error()));
    if (!*inner) {
      if (auto w = write_staged_verified(fs, inner_path, new_uuid_v4_text()); !w) return w;
    }
    // The marker is copied from what the disk now holds, whether the inner file was found or just
    // written.
    auto again = read_storage_identity(fs, inner_path);
    if (!again) return fail(std::move(again.error()));
    if (!*again) return fail(std::string(msg::kMissingIdentity));
    if (auto w = write_staged_verified(fs, marker_path, **again); !w) return w;
  }
  auto marker = read_storage_identity(fs, marker_path);
  if (!marker) return fail(std::move(marker.error()));
  if (!*marker) return fail(std::string(msg::kIdentityReadbackFailed));
  auto present = check_storage_identity(fs, folder);
  if (!present) return fail(std::move(present.error()));
  if (!*present) return fail(std::string(msg::kIdentityReadbackFailed));
  return {};
}

}  // namespace zdz::store
