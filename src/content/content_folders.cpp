/*
 * Resolves the folders that hold content files from the application's identifier, and sweeps two
 * of them for leftovers at start. Release records sit under the roaming folder and partial
 * downloads under the local one. The sweep of both goes through one file seam, so a registered
 * substitute sees the deletions too. It reports no failure: a folder that can't be resolved or
 * listed is passed over.
 */
#include <sys/stat.h>

#include "content/content.hpp"
#include "content/content_internal.hpp"
#include "content/messages.hpp"
#include "core/files_util.hpp"
#include "core/folders.hpp"
#include "desktop/app.hpp"
#include "media/media.hpp"

namespace zdz::content {

files::FileOps& file_ops_for(desktop::App& app) {
  if (auto seam = app.state<files::FileOps>()) return *seam;
  return files::real_file_ops();
}

Result<fs::path> local_folder(desktop::App& app) {
  auto local = folders::local_data_dir(app.info().identifier);
  if (!local) return fail(std::string(kContentFolderUnavailable) + local.error());
  return *local;
}

Result<fs::path> content_folder(desktop::App& app) {
  auto roaming = folders::roaming_data_dir(app.info().identifier);
  if (!roaming) return fail(std::string(kContentFolderUnavailable) + roaming.error());
  return *roaming / kContentFolderName;
}

Result<fs::path> content_downloads_folder(desktop::App& app) {
  auto local = local_folder(app);
  if (!local) return local;
  return *local / kDownloadsFolderName;
}

void remove_staged_leftovers(desktop::App& app, std::chrono::system_clock::time_point before) {
  media::remove_staged_leftovers(media::media_app_for(app), before);
  files::FileOps& fs = file_ops_for(app);
  // The release records are replaced whole; a killed replace leaves its temporary.
  if (auto folder = content_folder(app)) (void)files::remove_replace_temp_leftovers(fs, *folder, before);
  // Reached even when the records folder above could not be resolved, since the two sweeps don't
  // depend on each other.
  auto downloads = content_downloads_folder(app);
  if (!downloads) return;
  auto entries = fs.list_dir(*downloads);
  if (!entries) return;
  for (const files::DirEntry& entry : *entries) {
    // The listing only narrows by kind and name; size and age come from the lstat below. A `.part`
    // file of 0 bytes changed before `before` goes, one of 1 byte stays.
    if (entry.is_dir || entry.is_symlink || !entry.name.ends_with(".part")) continue;
    const fs::path path = *downloads / entry.name;
    // An empty partial file is no start to resume from.
    if (auto st = fs.lstat(path);
        st && S_ISREG(st->st_mode) && st->st_size == 0 && files::changed_before(*st, before)) {
      (void)fs.unlink(path);
    }
  }
}

}  // namespace zdz::content
