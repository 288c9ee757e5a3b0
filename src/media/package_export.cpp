// Exporting a show's assigned media as a portable package: each item resolved to one
// local file (or a sample taken from the embedded front end), files merged by their
// canonical path, each given a unique package path, then the package written.
//
// Lock order: the media package lock for the whole command; resolution takes the
// media index lock inside, per item.

#include <fmt/format.h>
#include <sys/stat.h>

#include <set>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "desktop/app.hpp"
#include "desktop/event_sink.hpp"
#include "media/media_files.hpp"
#include "media/media_package.hpp"
#include "media/package_messages.hpp"
#include "media/portable_path.hpp"

namespace zdz::media {

Result<MediaPackageRequest> MediaPackageRequest::read_json(const json::Source& source) {
  MediaPackageRequest request;
  json::RecordReader reader(
      source, "MediaPackageRequest",
      {.form = json::Form::kObjectOrArray, .array_length = json::ArrayLength::kTrailingDefaults});
  // The order matters for the array form: `showSetup` comes last because only trailing elements
  // may be left out.
  reader.field("items", request.items).optional("showSetup", request.show_setup);
  return reader.finish(request);
}

namespace {

// The asset path of a root-relative front-end address: up to "?" or "#", without the
// leading slashes.
std::string asset_path_of(std::string_view url) {
  // Without `?` or `#` the search gives `npos` and the whole address is kept.
  // `/sounds/bell.mp3?v=2` becomes `sounds/bell.mp3`.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

// An embedded asset is a sample medium only with content and a type that is no page.
std::optional<BundledAsset> usable_embedded_asset(std::optional<BundledAsset> asset) {
  if (!asset || asset->bytes.empty() || asset->mime_type.starts_with("text/")) return std::nullopt;
  return asset;
}

// Tells `add_item` that a file is named by a digest, so its own name is no use to a reader of the
// package.
bool is_hash_name(std::string_view stem) {
  if (stem.size() != 64) return false;
  for (char c : stem) {
    if (text::hex_value(c) < 0) return false;
  }
  return true;
}

// Only references the importer takes: an empty one (an item without address) or
// another scheme would make the whole package refused there.
void add_reference(std::vector<std::string>& references, const std::string& reference) {
  if (!is_package_reference(reference)) return;
  for (const auto& known : references) {
    if (known == reference) return;
  }
  // Appending keeps the order of first appearance, so an item's own address stays ahead of those
  // found in the media map.
  references.push_back(reference);
}

// Carries out one export and is meant for a single `run`, since the records, missing messages and
// used paths pile up across items. It keeps references to the application and the request, which
// must outlive it.
class Exporter {
 public:
  Exporter(const MediaApp& app, EventSink* events, const MediaPackageRequest& request)
      : app_(app), events_(events), request_(request) {}

  Result<Json> run(const fs::path& destination) {
    auto root = media_root_dir(app_);
    if (!root) return fail(root.error());
    root_ = *root;
    if (auto made = files::create_folders(app_.fs(), root_, files::FolderSync::kSync); !made) {
      return fail(made.error());
    }
    // The staging folder lies under the media root, so a sample written there passes the same
    // inside-the-library test as other files. The random name keeps exports apart.
    staging_ = root_ / (".portable-bundled-" + Uuid::new_v4().to_string());
    auto result = collect_and_write(destination);
    // Runs after success and failure alike, and only once the package is written, because records
    // may name staged samples as their source.
    remove_folder_tree(app_.fs(), staging_);
    return result;
  }

 private:
  Result<Json> collect_and_write(const fs::path& destination) {
    auto canonical_root = app_.fs().canonical(root_);
    if (!canonical_root) return fail(canonical_root.error());
    // Files are compared in canonical form, so the root must be too; a root reached through a
    // symbolic link would otherwise make its own files look outside.
    canonical_root_ = *canonical_root;
    map_ = load_media_map(app_, root_);
    for (std::size_t i = 0; i < request_.items.size(); ++i) {
      // An error from one item ends the whole export; a file that is merely not found is noted in
      // `missing_` instead.
      if (auto added = add_item(i); !added) return fail(added.error());
    }
    auto inventory =
        media_package_write_zip(app_.fs(), events_, destination, records_, missing_, request_.show_setup);
    if (!inventory) return fail(inventory.error());
    auto st = app_.fs().stat(destination);
    if (!st) return fail(st.error());
    Json reply = Json::object();
    // A package with missing files is still written and reported, with `ok` false and the messages
    // in `missing`.
    reply["ok"] = missing_.empty();
    reply["path"] = text::path_to_text_lossy(destination);
    reply["files"] = inventory->files.size();
    reply["missing"] = missing_;
    reply["bytes"] = static_cast<std::uint64_t>(st->st_size);
    return reply;
  }

  // `done` counts the items before this one: with five items the reports run from 0 to 4. The
  // label is null for an item without a filename.
  void progress(std::size_t i, const MediaBackupSourceRequest& item) {
    if (events_ == nullptr) return;
    Json payload = Json::object();
    payload["stage"] = kStageChecking;
    payload["done"] = i;
    payload["total"] = request_.items.size();
    payload["label"] = item.filename ? Json(*item.filename) : Json();
    (void)desktop::emit_progress_event(*events_, kProgressEvent, payload);
  }

  // The embedded sample behind a front-end address, written into the staging folder.
  Result<std::optional<fs::path>> bundled_sample(std::size_t i, const MediaBackupSourceRequest& item) {
    // The caller has already checked that the item has an address.
    const std::string& url = *item.url;
    const std::string asset_path = asset_path_of(url);
    // A refused path means no sample rather than an error, so the item ends up among the missing.
    if (!check_media_subfolder(asset_path)) return std::optional<fs::path>();
    // The embedded files are keyed by their root-relative address.
    auto asset = usable_embedded_asset(read_bundled_asset(app_, "/" + asset_path));
    if (!asset) return std::optional<fs::path>();
    std::optional<std::string_view> filename;
    if (item.filename) filename = *item.filename;
    const std::string name = media_file_name_from_url(url, filename);
    // One folder per item index keeps equal names apart: items 3 and 7 may both stage a
    // `bell.mp3`.
    const fs::path folder = staging_ / std::to_string(i);
    if (auto made = files::create_folders(app_.fs(), folder, files::FolderSync::kSkip); !made) {
      return fail(made.error());
    }
    const fs::path file = folder / name;
    if (auto written = files::write_new_file(app_.fs(), file, asset->bytes); !written) {
      return fail(written.error());
    }
    return std::optional<fs::path>(file);
  }

  // Finds the item's file, collects the addresses that refer to it, then either extends the record
  // of the same file or adds a new one under a free package path.
  Result<void> add_item(std::size_t i) {
    const MediaBackupSourceRequest& item = request_.items[i];
    progress(i, item);
    std::optional<fs::path> file;
    const bool music = names_music_track(item.native_track);
    if (music) {
      // A failed collection leaves `file` empty, so a music item can still become a sample or be
      // listed as missing, whereas a failed resolution below ends the export.
      if (auto collected = collect_assigned_media(app_, item)) file = *collected;
    } else {
      auto found = resolve_media_candidates(app_, root_, media_path_request_of(item));
      if (!found) return fail(found.error());
      file = *found;
    }
    // An address starting with `//` names another host, not a front-end asset, so it is excluded.
    if (!file && request_.show_setup && item.url && item.url->starts_with("/") &&
        !item.url->starts_with("//")) {
      auto sample = bundled_sample(i, item);
      if (!sample) return fail(sample.error());
      file = *sample;
    }
    if (!file) {
      missing_.push_back(fmt::format(fmt::runtime(kLocalFileMissing), item.filename.value_or("media")));
      return {};
    }
    auto canonical = app_.fs().canonical(*file);
    if (!canonical) return fail(canonical.error());
    const bool inside = mfiles::is_within(*canonical, canonical_root_);
    // Only music tracks may come from outside the media root.
    if (!music && !inside) return fail(std::string(kSourceOutsideMedia));
    // Outside the root there is no relative path, and the empty text skips the media map search
    // below.
    const std::string relative =
        inside ? media_map_path_text(canonical->lexically_relative(canonical_root_)) : "";

    std::vector<std::string> references;
    add_reference(references, normalize_media_url(item.url.value_or("")));
    if (!relative.empty()) {
      for (const auto& [key, value] : map_) {
        if (!key.starts_with("url::")) continue;
        std::string stored = value;
        for (char& c : stored) {
          if (c == '\\') c = '/';
        }
        // Stored paths may use backslashes or another letter case, so both differences are
        // levelled before comparing.
        if (!text::equals_ascii_case_insensitive(stored, relative)) continue;
        const std::string address = key.substr(5);
        // A map entry with the right path is not enough: its address is left out unless the
        // verified records also match this file.
        if (!verified_records_match(app_.fs(), map_, relative, normalize_media_url(address), *canonical))
          continue;
        add_reference(references, address);
      }
    }
    for (PackageFileRecord& record : records_) {
      // A file already recorded is not packed twice. It keeps the path the first item gave it,
      // even if this item names another subfolder.
      if (record.source == *canonical) {
        for (const auto& reference : references) add_reference(record.references, reference);
        return {};
      }
    }

    std::string name = canonical->has_filename() ? canonical->filename().string() : std::string("media");
    std::optional<std::string_view> filename;
    if (item.filename) filename = *item.filename;
    if (is_hash_name(fs::path(name).stem().string())) {
      name = media_file_name_from_url(item.url.value_or(""), filename);
    } else {
      name = clean_media_name(name, "media.bin");
    }
    // An empty subfolder would make a path with a leading "/", refused by the
    // portable path rule: it counts as none.
    const std::string subfolder_text = item.subfolder && !text::trim_white_space(*item.subfolder).empty()
                                           ? *item.subfolder
                                           : std::string(kSharedAudioFolder);
    auto subfolder = check_media_subfolder(subfolder_text);
    if (!subfolder) return fail(subfolder.error());
    const std::string folder = media_map_path_text(*subfolder);
    std::string package_path = folder + "/" + name;
    // Paths are compared in lower case, so `Bell.mp3` and `bell.mp3` cannot clash where letter
    // case is ignored. In folder `Audio`, a second `bell.mp3` goes to `Audio/Alternate
    // Copies/2/bell.mp3` and a third to `Audio/Alternate Copies/3/bell.mp3`.
    for (std::uint64_t k = 2; used_.contains(text::to_lower(package_path)); ++k) {
      package_path = fmt::format("{}/Alternate Copies/{}/{}", folder, k, name);
    }
    // Checked on the finished path, since the alternate folders make it longer than the parts
    // checked so far.
    if (auto ok = validate_portable_path(package_path); !ok) return fail(ok.error());
    used_.insert(text::to_lower(package_path));
    records_.push_back(PackageFileRecord{*canonical, package_path, std::move(references)});
    return {};
  }

  const MediaApp& app_;
  EventSink* events_;
  const MediaPackageRequest& request_;
  fs::path root_;
  fs::path canonical_root_;
  fs::path staging_;
  MediaMap map_;
  // No two records share a canonical source or, ignoring case, a package path.
  std::vector<PackageFileRecord> records_;
  std::vector<std::string> missing_;
  // Lower-case forms of the package paths given out so far.
  std::set<std::string> used_;
};

}  // namespace

// The request is moved into the task, which must own it because it runs on the blocking pool,
// where waiting for the dialog and copying files may take long.
desktop::Reply native_media_export_package(desktop::CommandCall& call) {
  auto request = call.arg<MediaPackageRequest>("request");
  if (!request) return call.fail(request.error());
  return call.on_blocking_pool([request = *std::move(request)](desktop::App& app) -> Result<Json> {
    const MediaApp media = media_app_for(app);
    // The guard lives until the task returns, so it covers the open dialog as well as the writing.
    auto guard = try_media_package_lock(media);
    if (!guard) return fail(guard.error());
    // Checked before the dialog, so nobody picks a destination for an export that is then refused.
    if (request.items.size() > kMaxExportItems) return fail(std::string(kTooManyAssignedMedia));
    desktop::DialogRequest dialog;
    dialog.kind = desktop::DialogKind::SaveFile;
    dialog.title = std::string(request.show_setup ? kExportShowTitle : kExportMediaTitle);
    dialog.file_name = std::string(request.show_setup ? kExportShowName : kExportMediaName);
    dialog.filter = desktop::FileFilter{std::string(kZipFilterName), {std::string(kZipExtension)}};
    auto chosen = app.save_file_dialog(std::move(dialog));
    if (!chosen) return fail(chosen.error());
    // Closing the dialog without a choice is a successful reply, with `canceled` and no `ok`
    // field.
    if (!*chosen) return Json{{"canceled", true}};
    desktop::AppEventSink events(app);
    return Exporter(media, &events, request).run(**chosen);
  });
}

}  // namespace zdz::media
