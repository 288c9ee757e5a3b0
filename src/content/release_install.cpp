// The install of a downloaded release into the media library: under the media package
// lock, the package's media through a staging folder of the media root (removed on
// every way out), then each supplemental file into the shared sampler folder.

#include <optional>
#include <string>

#include "content/content_internal.hpp"
#include "content/messages.hpp"
#include "content/release_prepare.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/uuid.hpp"
#include "core/zip.hpp"
#include "desktop/app.hpp"
#include "media/media.hpp"
#include "media/media_package.hpp"
#include "media/package_format.hpp"
#include "media/release_media.hpp"

namespace zdz::content {

namespace {

// The package's own manifest, as the package reader picks it: the Complete Show
// manifest when there is one, else the Studio manifest; null when neither can be read
// (the install then refuses the package with its own sentence).
Json package_manifest(const fs::path& archive) {
  auto zip = zip::ZipReader::open(archive);
  if (!zip) return nullptr;
  std::optional<std::uint64_t> at = zip->find(media::kShowManifestMember);
  if (!at) at = zip->find(media::kStudioManifestMember);
  if (!at) return nullptr;
  auto info = zip->member(*at);
  if (!info || info->size > media::kMaxDescriptorBytes) return nullptr;
  auto member = zip->open_member(*at);
  if (!member) return nullptr;
  std::string text;
  char buffer[65536];
  while (true) {
    auto n = member->read(buffer, sizeof(buffer));
    if (!n) return nullptr;
    if (*n == 0) break;
    text.append(buffer, *n);
    if (text.size() > media::kMaxDescriptorBytes) return nullptr;
  }
  auto parsed = json::parse(text);
  return parsed ? *parsed : Json(nullptr);
}

// Removes the staging folder however the install ends.
struct StagingFolder {
  files::FileOps& fs;
  fs::path path;
  ~StagingFolder() { media::remove_folder_tree(fs, path); }
};

}  // namespace

Result<Json> install_release_files(desktop::App& app, const ReleaseDescriptor& release,
                                   const fs::path& archive, const std::vector<fs::path>& media_files) {
  const media::MediaApp media_app = media::media_app_for(app);
  files::FileOps& fs = media_app.fs();
  auto guard = media::try_media_package_lock(media_app);
  if (!guard) return fail(guard.error());
  auto root = media::media_root_dir(media_app);
  if (!root) return fail(root.error());
  if (auto made = files::create_folders(fs, *root, files::FolderSync::kSync); !made)
    return fail(made.error());
  Json files = Json::array();
  {
    const fs::path staging_path = *root / (".content367-stage-" + new_uuid_v4_text());
    if (auto made = fs.mkdir(staging_path); !made) return fail(made.error());
    StagingFolder staging{fs, staging_path};
    auto installed =
        media::install_release_media(app, archive, staging_path, *root, package_manifest(archive));
    if (!installed) {
      // The archive matched the release's digest, so a download would bring the same
      // refused package again: it is not kept for a resume.
      (void)fs.unlink(archive);
      return fail(installed.error());
    }
    for (const Json& record : (*installed)["files"]) files.push_back(record);
  }
  for (std::size_t i = 0; i < media_files.size(); ++i) {
    const ReleaseFile& file = release.media[i];
    auto record =
        media::install_release_sampler_file(app, media_files[i], file.sha256, file.extension, file.size);
    if (!record) return fail(record.error());
    files.push_back(record->to_json());
  }
  return files;
}

}  // namespace zdz::content
