// Installing a content release's media package and sampler files into the library.
//
// Lock order: the caller's media package lock (for a release package) before the media
// index lock, which registration takes per file; nothing else is locked here.

#include "media/release_media.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <set>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/json_record.hpp"
#include "core/uuid.hpp"
#include "desktop/event_sink.hpp"
#include "media/cloud_messages.hpp"
#include "media/media_cloud.hpp"
#include "media/media_files.hpp"
#include "media/media_package.hpp"
#include "media/media_text.hpp"
#include "media/package_files.hpp"
#include "media/package_format.hpp"
#include "media/package_messages.hpp"
#include "media/portable_path.hpp"

namespace zdz::media {

namespace {

constexpr std::string_view kReleaseUrl = "corva-local://media/{}/recording.{}";
constexpr std::string_view kExtraStagingPrefix = ".content367-extra-";
constexpr std::size_t kCopyBlock = 65536;

// Registration cleans every component by the media name rule; a path that rule would
// change would be placed under one name and registered under another.
bool keeps_media_names(std::string_view destination) {
  auto checked = check_media_subfolder(destination);
  return checked && media_map_path_text(*checked) == destination;
}

// The destination below the media root with "/" separators, or kPrefixNotFound.
Result<std::string> relative_to_root(const fs::path& destination, const fs::path& media_root) {
  if (!mfiles::is_within(destination, media_root)) return fail(std::string(kPrefixNotFound));
  return media_map_path_text(destination.lexically_relative(media_root));
}

// The extension after the file name's last dot (a leading dot starts no extension),
// when it is valid text.
std::optional<std::string> file_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!text::is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

void emit_install_progress(EventSink& events, const std::string& file, std::uint64_t done,
                           std::uint64_t total) {
  Json payload = Json::object();
  payload["stage"] = "installing";
  payload["file"] = file;
  payload["done"] = done;
  payload["total"] = total;
  (void)desktop::emit_progress_event(events, kReleaseProgressEvent, payload);
}

// A real copy (never a link: the download may be reused by its owner), synced.
Result<void> copy_file(files::FileOps& fs, const fs::path& from, const fs::path& to) {
  return mfiles::copy_file_synced(fs, from, to, O_CREAT | O_EXCL, kCopyBlock);
}

bool is_release_extension(std::string_view extension) {
  if (extension.empty() || extension.size() > 8) return false;
  for (char c : extension) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Places the staged entry and registers it under its release URL.
Result<InstalledReleaseFile> place_and_register(const MediaApp& app, const fs::path& staging,
                                                const fs::path& media_root, const Entry& entry,
                                                std::optional<std::string> url_extension) {
  auto installed = copy_package_files(app.fs(), staging, media_root, entry, entry.relative_path);
  if (!installed) return fail(installed.error());
  auto relative = relative_to_root(installed->path, media_root);
  if (!relative) return fail(relative.error());
  if (!url_extension) {
    url_extension = file_extension(installed->path);
    if (!url_extension) return fail(std::string(kMediaExtensionMissing));
    *url_extension = text::ascii_lower(*url_extension);
  }
  InstalledReleaseFile record;
  record.sha256 = entry.sha256;
  record.size = entry.bytes;
  record.path = *relative;
  record.url = fmt::format(kReleaseUrl, entry.sha256, *url_extension);
  record.reused = installed->reused;
  auto adopted = adopt_scanned_media(app, GameMediaAdoptRequest{record.path, entry.sha256, record.url});
  if (!adopted) return fail(adopted.error());
  return record;
}

}  // namespace

Json InstalledReleaseFile::to_json() const {
  return json::RecordWriter()
      .field("sha256", sha256)
      .field("size", size)
      .field("path", path)
      .field("url", url)
      .field("reused", reused)
      .done();
}

Result<Json> install_release_media(const MediaApp& app, EventSink& events, const fs::path& package_zip,
                                   const fs::path& staging, const fs::path& media_root,
                                   const Json& manifest) {
  auto inventory = import_media_package(app.fs(), package_zip, staging);
  if (!inventory) return fail(inventory.error());
  if (!inventory->missing.empty()) return fail(std::string(kReleaseMissingMedia));
  // Every name that registration would change is refused before anything is placed.
  for (const Entry& entry : inventory->files) {
    if (!keeps_media_names(entry.relative_path))
      return fail(std::string(kUnsafePortablePath) + entry.relative_path);
  }

  const std::uint64_t total = inventory->files.size();
  std::set<std::string> installed;
  Json files = Json::array();
  for (std::uint64_t i = 0; i < total; ++i) {
    const Entry& entry = inventory->files[i];
    emit_install_progress(events, entry.relative_path, i, total);
    if (installed.count(entry.sha256) != 0) continue;
    auto record = place_and_register(app, staging, media_root, entry, std::nullopt);
    if (!record) return fail(record.error());
    installed.insert(entry.sha256);
    files.push_back(record->to_json());
  }
  Json assignments = nullptr;
  if (manifest.is_object()) {
    if (auto it = manifest.find("assignments"); it != manifest.end()) assignments = *it;
  }
  Json out = Json::object();
  out["ok"] = true;
  out["files"] = std::move(files);
  out["uniqueFiles"] = installed.size();
  out["assignments"] = std::move(assignments);
  return out;
}

Result<Json> install_release_media(desktop::App& app, const fs::path& package_zip, const fs::path& staging,
                                   const fs::path& media_root, const Json& manifest) {
  desktop::AppEventSink events(app);
  return install_release_media(media_app_for(app), events, package_zip, staging, media_root, manifest);
}

Result<InstalledReleaseFile> install_release_sampler_file(const MediaApp& app, const fs::path& downloaded,
                                                          std::string_view sha256, std::string_view extension,
                                                          std::uint64_t size) {
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  // The digest and the extension become path components: checked before any path is
  // built from them.
  if (!text::is_hex_digest(sha256) || !is_release_extension(extension)) {
    return fail(std::string(kInvalidReleaseMediaFile));
  }
  const std::string target = fmt::format("Shared/Sampler/{}.{}", sha256, extension);
  if (auto portable = validate_portable_path(target); !portable) return fail(portable.error());
  if (!keeps_media_names(target)) return fail(std::string(kUnsafePortablePath) + target);

  files::FileOps& fs = app.fs();
  const fs::path staging = *root / (std::string(kExtraStagingPrefix) + new_uuid_v4_text());
  const fs::path staged = staging / fs::path(target);
  if (!staged.has_parent_path()) return fail(std::string(kMissingFileParent));
  if (auto made = files::create_folders(fs, staged.parent_path(), files::FolderSync::kSkip); !made) {
    return fail(made.error());
  }
  // From here the staging folder is removed however the install ends.
  struct RemoveStaging {
    files::FileOps& fs;
    fs::path folder;
    ~RemoveStaging() { remove_folder_tree(fs, folder); }
  } remove_staging{fs, staging};

  if (auto copied = copy_file(fs, downloaded, staged); !copied) return fail(copied.error());
  const Entry entry{target, std::string(sha256), size, {}};
  return place_and_register(app, staging, *root, entry, std::string(extension));
}

Result<InstalledReleaseFile> install_release_sampler_file(desktop::App& app, const fs::path& downloaded,
                                                          std::string_view sha256, std::string_view extension,
                                                          std::uint64_t size) {
  return install_release_sampler_file(media_app_for(app), downloaded, sha256, extension, size);
}

}  // namespace zdz::media
