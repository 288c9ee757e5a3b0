#include "content/content.hpp"
#include "content/content_internal.hpp"
#include "content/messages.hpp"
#include "core/folders.hpp"
#include "desktop/app.hpp"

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

}  // namespace zdz::content
