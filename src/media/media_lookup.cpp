// The producer's file lookup (a picked file adopted at the reference's target) and the
// removal of one item.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/uuid.hpp"
#include "media/media.hpp"
#include "media/media_files.hpp"
#include "media/media_text.hpp"
#include "media/messages.hpp"

namespace zdz::media {

namespace {

constexpr std::size_t kCopyBlock = 1 << 20;

// The text before the last "." of a name; the whole name when it has no "." or only
// a leading one.
std::string stem_of(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The text after the last ".", in its own case; nothing for "clip", ".hidden" or "clip.", which
// have no dot, only a leading one, or nothing after it.
std::optional<std::string> extension_of(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

// The stem comes from the request and the extension from the picked file: "shows/intro.mp4" with a
// picked "take.webm" yields the stem "intro" and the extension "webm". Missing, empty or non-UTF-8
// parts fall back to "media" and "bin".
std::string final_name_for(const MediaPathRequest& request, const fs::path& picked) {
  std::string stem = "media";
  if (request.filename) {
    std::string last = *request.filename;
    if (const std::size_t slash = last.find_last_of("/\\"); slash != std::string::npos)
      last = last.substr(slash + 1);
    std::string candidate = stem_of(last);
    if (!candidate.empty() && text::is_valid_utf8(candidate)) stem = std::move(candidate);
  }
  std::string extension = "bin";
  if (auto picked_extension = extension_of(picked.filename().string());
      picked_extension && text::is_valid_utf8(*picked_extension)) {
    extension = *picked_extension;
  }
  return clean_media_name(stem, "media") + "." + extension;
}

}  // namespace

// Checks the picked file, copies it to the target unless it already is the target, then records it
// in the map. Unlike import_local_media, it refuses when another file holds the target's name
// instead of moving that file aside.
Result<MediaPathResult> adopt_picked_media(const MediaApp& app, const MediaPathRequest& request,
                                           const fs::path& picked, const fs::path& media_root) {
  files::FileOps& fs = app.fs();
  std::optional<std::string_view> expected;
  if (request.checksum_sha256 && !request.checksum_sha256->empty()) expected = *request.checksum_sha256;
  auto st = fs.stat(picked);
  // A declared size that is absent or 0 is not compared, yet an empty picked file is refused in
  // either case. This runs before the checksum, so a wrong size costs no read of the content.
  const bool size_ok = st && S_ISREG(st->st_mode) && st->st_size > 0 &&
                       (!request.file_size_bytes || *request.file_size_bytes == 0 ||
                        *request.file_size_bytes == static_cast<std::uint64_t>(st->st_size));
  if (!size_ok || !media_file_matches(fs, picked, expected))
    return media_path_failure(kReasonSizeOrChecksumMismatch);

  const std::string address = request.url.value_or("");
  const std::string name = final_name_for(request, picked);
  std::optional<std::string_view> subfolder;
  if (request.subfolder) subfolder = *request.subfolder;
  auto target = media_target_path(media_root, subfolder, name, address);
  if (!target) return fail(target.error());
  const fs::path& destination = target->absolute;

  auto picked_canonical = fs.canonical(picked);
  auto target_canonical = fs.canonical(destination);
  // canonical fails for a path that does not exist, so a free target leaves this false and the
  // copy goes ahead.
  const bool same_file = picked_canonical && target_canonical && *picked_canonical == *target_canonical;
  if (!same_file) {
    // An early refusal that saves a pointless copy; the name is tested again under the lock, since
    // it can be taken while copying.
    if (fs.stat(destination)) return fail(std::string(kNameTakenBeforeCopy));
    if (auto made = files::create_folders(fs, media_root, files::FolderSync::kSync); !made)
      return fail(made.error());
    auto folder = mfiles::create_folder_inside(
        fs, media_root, destination.parent_path().lexically_relative(media_root), kInvalidMediaSubfolder);
    if (!folder) return fail(folder.error());
    // A fresh UUID in the name keeps two adoptions of the same target from sharing a temporary
    // file.
    const fs::path temp = destination.parent_path() /
                          (stem_of(destination.filename().string()) + "." + new_uuid_v4_text() + ".part");
    auto in = files::open_owned(fs, picked, O_RDONLY);
    if (!in) return fail(in.error());
    // Every return below that does not put the copy in place removes it.
    auto staged = files::StagedFile::create(fs, temp, O_TRUNC);
    if (!staged) return fail(staged.error());
    if (auto copied = mfiles::copy_open_file(fs, in->get(), staged->fd(), kCopyBlock); !copied)
      return fail(copied.error());
    if (auto done = staged->finish(); !done) return fail(done.error());
    // Taken only after the copy is finished, so a long copy does not keep others from the index.
    // This guard ends with the enclosing block, so the lock taken after it is a new one and not
    // nested.
    PoisonGuard lock(media_index_lock(app));
    if (lock.poisoned()) return fail(std::string(kMediaIndexBusy));
    if (fs.stat(destination)) return fail(std::string(kNameTakenDuringCopy));
    // Never over a file: one that took the name since the test above is kept.
    if (auto renamed = staged->commit(destination, files::Overwrite::kRefuse); !renamed) {
      if (renamed.error().code == EEXIST) return fail(std::string(kNameTakenDuringCopy));
      return fail(renamed.error());
    }
  }

  PoisonGuard lock(media_index_lock(app));
  if (lock.poisoned()) return fail(std::string(kMediaIndexBusy));
  MediaMap map = load_media_map(app, media_root);
  std::optional<std::string_view> asset;
  if (request.asset_key) asset = *request.asset_key;
  add_media_aliases(map, address, asset, target->relative);
  // Needs the file at its destination, as the fingerprint is built from that file's size and
  // modification time. Older verified aliases of this path are dropped.
  set_verified_entries(fs, map, target->relative, normalize_media_url(address), destination);
  if (auto saved = save_media_map(app, map); !saved) return fail(saved.error());
  clear_startup_warnings(app, destination);
  return media_path_result(fs, destination);
}

// Only works out the folder and creates nothing; create_find_folder does that. No subfolder, or
// one that checks to empty, means the media root.
Result<fs::path> find_media_folder(const fs::path& media_root, const MediaPathRequest& request) {
  if (!request.subfolder) return media_root;
  auto checked = check_media_subfolder(*request.subfolder);
  if (!checked) return fail(checked.error());
  return checked->empty() ? media_root : media_root / *checked;
}

Result<void> create_find_folder(files::FileOps& fs, const fs::path& media_root, const fs::path& folder) {
  if (auto made = files::create_folders(fs, media_root, files::FolderSync::kSync); !made)
    return fail(made.error());
  auto inside = mfiles::create_folder_inside(fs, media_root, folder.lexically_relative(media_root),
                                             kInvalidMediaSubfolder);
  if (!inside) return fail(inside.error());
  return {};
}

// Builds the request without showing it. The filter only guides the choice; adopt_picked_media
// tests the size and checksum.
desktop::DialogRequest find_media_dialog(const fs::path& folder) {
  desktop::DialogRequest dialog;
  dialog.kind = desktop::DialogKind::OpenFile;
  dialog.title = std::string(kFindDialogTitle);
  dialog.start_folder = folder;
  dialog.filter = desktop::FileFilter{std::string(kFindFilterName),
                                      {"mp4", "m4v", "webm", "mov", "mp3", "wav", "ogg", "m4a", "aac", "flac",
                                       "png", "jpg", "jpeg", "webp", "gif"}};
  return dialog;
}

// Deletes the item's file and forgets the map entries that point at it. Finding neither a file nor
// an entry is not an error: the reply then simply carries no path.
Result<MediaPathResult> remove_media(const MediaApp& app, const MediaPathRequest& request) {
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  if (!request.url || text::is_blank(*request.url)) return media_path_failure(kReasonMissingUrl);
  auto found = resolve_media_candidates(app, *root, request);
  if (!found) return fail(found.error());
  files::FileOps& fs = app.fs();

  PoisonGuard lock(media_index_lock(app));
  if (lock.poisoned()) return fail(std::string(kMediaIndexLockIsUnavailable));
  MediaMap map = load_media_map(app, *root);
  std::optional<std::string> relative;
  // A file found under the root decides the path; otherwise the map is asked, which also covers an
  // entry whose file is gone.
  if (*found && mfiles::is_within(**found, *root)) {
    relative = media_map_path_text((*found)->lexically_relative(*root));
  } else {
    std::optional<std::string_view> asset;
    if (request.asset_key) asset = *request.asset_key;
    relative = lookup_mapped_media(map, *request.url, asset);
  }
  if (!relative) return media_path_result(fs, std::nullopt);
  // The path may come from the saved map, so it is checked before being joined to the root; one
  // that is refused deletes nothing.
  if (auto cleaned = check_media_subfolder(*relative); cleaned && !cleaned->empty()) {
    // A file already gone is what removal wants; other failures leave the file, and
    // the map still forgets it, as a stale entry would only mislead.
    (void)fs.unlink(*root / *cleaned);
  }
  // Entries are compared by their stored text, so the path goes in as found and not in its cleaned
  // form. Aliases by URL and by asset key with this value go together.
  forget_media_path_entries(map, *relative);
  if (auto saved = save_media_map(app, map); !saved) return fail(saved.error());
  return media_path_result(fs, std::nullopt);
}

}  // namespace zdz::media
