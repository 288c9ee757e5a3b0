// The game media folder scan and adoption.

#include "media/game_media.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "media/media_files.hpp"

namespace zdz::media {

// Lists the media files that a game's slots can use from folders below the media root. The scan
// command parses the slots, and scan_game_media_folders checks each folder, filters its entries by
// kind and name, inspects the matches and returns them sorted by path. A folder that can't be
// found is skipped, but any other refusal ends the scan without a partial list. Adoption is a
// separate command that passes its request on.
Result<GameMediaSlot> GameMediaSlot::read_json(const json::Source& source) {
  GameMediaSlot slot;
  json::RecordReader reader(source, "GameMediaSlot");
  // Leaving out the file names gives an empty list, which name_wanted reads as no filter.
  reader.field("module", slot.module)
      .field("slot", slot.slot)
      .field("kind", slot.kind)
      .field("folders", slot.folders)
      .optional("filenames", slot.filenames)
      .optional("unfilteredFolders", slot.unfiltered_folders);
  return reader.finish(slot);
}

Result<GameMediaScanRequest> GameMediaScanRequest::read_json(const json::Source& source) {
  GameMediaScanRequest request;
  json::RecordReader reader(source, "GameMediaScanRequest");
  reader.field("slots", request.slots);
  return reader.finish(request);
}

namespace {

constexpr std::array<std::string_view, 8> kSlotNames = {"intro_video", "video_1", "video_2", "video_3",
                                                        "theme",       "round",   "end",     "winner"};

// The text after "track:" is not examined, so "track:" alone passes too; other names must match
// the table exactly.
bool known_slot(std::string_view slot) {
  if (slot.starts_with("track:")) return true;
  return std::find(kSlotNames.begin(), kSlotNames.end(), slot) != kSlotNames.end();
}

// Expects a lower-case extension without its dot, which the scan prepares. A kind other than
// "video" or "image" is matched against the sound list.
bool kind_accepts(std::string_view kind, std::string_view extension) {
  static const std::vector<std::string_view> video = {"mp4", "m4v", "webm", "mov"};
  static const std::vector<std::string_view> image = {"png",  "jpg", "jpeg", "gif",
                                                      "webp", "svg", "avif", "bmp"};
  static const std::vector<std::string_view> sound = {"mp3", "wav", "ogg", "m4a", "aac", "flac"};
  const auto& list = kind == "video" ? video : kind == "image" ? image : sound;
  return std::find(list.begin(), list.end(), extension) != list.end();
}

// The folder is compared as the request's own text, not its checked form, so both lists must spell
// it alike. Names are compared with the whole stem: "Intro" accepts intro.mp4 but not intro2.mp4.
bool name_wanted(const GameMediaSlot& slot, const std::string& folder_entry, std::string_view stem) {
  if (slot.filenames.empty()) return true;
  if (std::find(slot.unfiltered_folders.begin(), slot.unfiltered_folders.end(), folder_entry) !=
      slot.unfiltered_folders.end()) {
    return true;
  }
  for (const auto& name : slot.filenames) {
    if (text::equals_ascii_case_insensitive(name, stem)) return true;
  }
  return false;
}

}  // namespace

Result<Json> scan_game_media_folders(const MediaApp& app, const GameMediaScanRequest& request) {
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  // The root has to exist before it can be made canonical below. This also runs for a request that
  // is refused afterwards.
  if (auto made = files::create_folders(app.fs(), *root, files::FolderSync::kSync); !made) {
    return fail(made.error());
  }
  if (request.slots.size() > kMaxGameSlots) return fail(std::string(kTooManyMediaFolders));
  std::vector<Json> found;
  // Shared by all slots, so a file that matches two of them is listed once, under the first in
  // request order.
  std::set<std::string> seen;
  for (const GameMediaSlot& slot : request.slots) {
    if (!known_slot(slot.slot)) return fail(std::string(kUnknownGameMediaSlot));
    for (const std::string& folder_entry : slot.folders) {
      // Checked before it is joined to the root, so the path used from here on is the checked
      // form.
      auto checked = check_media_subfolder(folder_entry);
      if (!checked) return fail(checked.error());
      const fs::path folder = *root / *checked;
      if (!app.fs().stat(folder)) continue;
      auto canonical_folder = app.fs().canonical(folder);
      if (!canonical_folder) return fail(canonical_folder.error());
      auto canonical_root = app.fs().canonical(*root);
      if (!canonical_root) return fail(canonical_root.error());
      // Both paths are canonical here, so a folder that is really a link to somewhere outside the
      // root is caught even though its text looked fine.
      if (!mfiles::is_within(*canonical_folder, *canonical_root))
        return fail(std::string(kGameFolderOutside));
      auto entries = app.fs().list_dir(folder);
      if (!entries) return fail(entries.error());
      const std::string folder_text = media_map_path_text(*checked);
      for (const auto& entry : *entries) {
        if (entry.is_dir || entry.is_symlink || entry.name.starts_with('.')) continue;
        // Splits at the last dot: "a.b.mp4" has the stem "a.b" and the extension "mp4". Names
        // without a dot are skipped.
        const std::size_t dot = entry.name.rfind('.');
        if (dot == std::string::npos) continue;
        if (!kind_accepts(slot.kind, text::ascii_lower(std::string_view(entry.name).substr(dot + 1))))
          continue;
        if (!name_wanted(slot, folder_entry, std::string_view(entry.name).substr(0, dot))) continue;
        const std::string relative = folder_text.empty() ? entry.name : folder_text + "/" + entry.name;
        auto relative_checked = check_media_subfolder(relative);
        if (!relative_checked) return fail(relative_checked.error());
        // The path must come through the check unchanged, or the reply would name a different file
        // from the one on disk. Running after the filters, it lets files no slot wants keep odd
        // names.
        if (media_map_path_text(*relative_checked) != relative)
          return fail(std::string(kRenameGameFile) + relative);
        // Duplicates drop out before the limit and the inspection, so they neither count as files
        // nor get inspected twice.
        if (!seen.insert(relative).second) continue;
        // Tested before adding, so exactly kMaxGameFiles files are allowed and the next new one
        // fails the scan.
        if (found.size() >= kMaxGameFiles) return fail(std::string(kTooManyGameFiles));
        auto info = inspect_media_file(app.fs(), *root, *checked / entry.name);
        if (!info) return fail(info.error());
        found.push_back(json::RecordWriter()
                            .field("module", slot.module)
                            .field("slot", slot.slot)
                            .field("relativePath", relative)
                            .field("fileName", entry.name)
                            .field("bytes", info->bytes)
                            .field("sha256", info->sha256)
                            .field("url", info->url)
                            .done());
      }
    }
  }
  // Makes the order independent of slots and directory listing. The comparison is by bytes, so
  // "Z.mp4" comes before "a.mp4".
  std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
    return a["relativePath"].get_ref<const std::string&>() < b["relativePath"].get_ref<const std::string&>();
  });
  Json reply = Json::object();
  reply["ok"] = true;
  reply["files"] = std::move(found);
  return reply;
}

desktop::Reply native_media_scan_game_folders(desktop::CommandCall& call) {
  auto request = call.arg<GameMediaScanRequest>("request");
  if (!request) return call.fail(request.error());
  return call.reply(scan_game_media_folders(media_app_for(call.app()), *request));
}

desktop::Reply native_media_adopt_game_file(desktop::CommandCall& call) {
  auto request = call.arg<GameMediaAdoptRequest>("request");
  if (!request) return call.fail(request.error());
  return call.reply(adopt_scanned_media(media_app_for(call.app()), *request));
}

}  // namespace zdz::media
