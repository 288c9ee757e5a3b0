// Importing a local file named by its path into the media library.
//
// Lock order: the media index lock only, taken after the copy is complete, for the
// replacement of the target and the map change.

#include <sys/stat.h>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "media/game_media.hpp"
#include "media/messages.hpp"
#include "media/package_files.hpp"

namespace zdz::media {

// No defaults are set here: import_local_media takes an unset moveFile as false and an unset
// filename as the source's own name.
Result<MediaImportRequest> MediaImportRequest::read_json(const json::Source& source) {
  MediaImportRequest request;
  json::RecordReader reader(source, "MediaImportRequest");
  reader.field("sourcePath", request.source_path)
      .optional("subfolder", request.subfolder)
      .optional("filename", request.filename)
      .optional("moveFile", request.move_file);
  return reader.finish(request);
}

namespace {

// The target's name with its extension replaced by `suffix` (appended after a dot
// when it has none).
fs::path beside(const fs::path& target, const std::string& suffix) {
  // Only the last extension goes: "clip.v2.mp4" with the suffix "x.part" gives "clip.v2.x.part" in
  // the same folder.
  return target.parent_path() / (target.stem().string() + "." + suffix);
}

// Puts the finished copy at the target under the index lock. An old file is first renamed aside
// and kept under its "unverified-" name, since neither rename overwrites; then the map loses the
// entries whose value is this path, as they were made for the old file.
Result<void> replace_target(const MediaApp& app, const fs::path& root, const fs::path& temporary,
                            const fs::path& target, const std::string& relative) {
  PoisonGuard lock(media_index_lock(app));
  if (lock.poisoned()) return fail(std::string(kMediaIndexLockIsUnavailable));
  MediaMap map = load_media_map(app, root);
  std::optional<fs::path> aside;
  // lstat sees a symbolic link itself, so even a dangling link at the target counts as holding the
  // name and is moved aside.
  if (app.fs().lstat(target)) {
    aside = beside(target, "unverified-" + Uuid::new_v4().to_string());
    if (auto moved = app.fs().rename_noreplace(target, *aside); !moved) return fail(moved.error());
  }
  // Never over a file that appeared meanwhile; a failed move puts the old file back.
  if (auto placed = app.fs().rename_noreplace(temporary, target); !placed) {
    if (aside) (void)app.fs().rename_noreplace(*aside, target);
    return fail(placed.error());
  }
  // The folder is synced before the map is saved, so the saved map does not run ahead of the
  // rename on disk.
  if (auto synced = files::fsync_parent(app.fs(), target); !synced) return fail(synced.error());
  forget_media_path_entries(map, relative);
  if (auto saved = save_media_map(app, map); !saved) return fail(saved.error());
  return {};
}

}  // namespace

Result<MediaPathResult> import_local_media(const MediaApp& app, const MediaImportRequest& request) {
  const fs::path source = request.source_path;
  auto st = app.fs().stat(source);
  if (request.source_path.empty() || !st || !S_ISREG(st->st_mode))
    return media_path_failure(kReasonSourceMissing);
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  std::string name = "media.bin";
  if (request.filename) {
    name = *request.filename;
  } else if (const std::string own = source.filename().string(); text::is_valid_utf8(own)) {
    name = own;
  }
  std::optional<std::string_view> subfolder;
  if (request.subfolder) subfolder = *request.subfolder;
  auto location = media_target_path(*root, subfolder, std::string_view(name), "");
  if (!location) return fail(location.error());
  const fs::path target = location->absolute;
  if (auto made = files::create_folders(app.fs(), target.parent_path(), files::FolderSync::kSync); !made) {
    return fail(made.error());
  }
  auto canonical_source = app.fs().canonical(source);
  auto canonical_target = app.fs().canonical(target);
  // The source already is the target, so nothing is copied or deleted, even with moveFile set;
  // going on could end with the unlink below removing the file just placed. A target that does not
  // exist has no canonical path and passes on to the copy.
  if (canonical_source && canonical_target && *canonical_source == *canonical_target) {
    return media_path_result(app.fs(), target);
  }
  const fs::path temporary = beside(target, Uuid::new_v4().to_string() + ".part");
  if (auto copied = copy_to_new_file(app.fs(), source, temporary); !copied) return fail(copied.error());
  // The temporary name is unlinked whatever the outcome; after a success it has already been
  // renamed away, so the ignored error means nothing.
  auto replaced = replace_target(app, *root, temporary, target, location->relative);
  (void)app.fs().unlink(temporary);
  if (!replaced) return fail(replaced.error());
  if (request.move_file.value_or(false)) {
    // The source goes last, once the target and the map are in place; a failure here is reported
    // although the import itself has taken effect.
    if (auto removed = app.fs().unlink(source); !removed) return fail(removed.error());
  }
  if (auto placed = app.fs().stat(target); placed && S_ISREG(placed->st_mode) && placed->st_size > 0) {
    clear_startup_warnings(app, target);
  }
  return media_path_result(app.fs(), target);
}

desktop::Reply native_media_import(desktop::CommandCall& call) {
  auto request = call.arg<MediaImportRequest>("request");
  if (!request) return call.fail(request.error());
  return call.reply(import_local_media(media_app_for(call.app()), *request));
}

}  // namespace zdz::media
