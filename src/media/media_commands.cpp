// The media commands of the command table and the media library's view of the desktop
// application they are called in.

#include "context/content_type.hpp"
#include "desktop/app.hpp"
#include "media/media.hpp"

namespace zdz::media {

using desktop::CommandCall;
using desktop::Reply;

MediaApp media_app_for(desktop::App& app) {
  const desktop::AppInfo& info = app.info();
  MediaApp media = system_media_app(info.identifier, info.product_name);
  if (auto seam = app.state<files::FileOps>()) media.file_ops = seam.get();
  if (auto warnings = app.state<StartupWarnings>()) media.startup_warnings = warnings.get();
  desktop::App* owner = &app;
  media.bundled_assets = [owner](std::string_view path) -> std::optional<BundledAsset> {
    auto bytes = owner->embedded_asset(path);
    if (!bytes) return std::nullopt;
    return BundledAsset{std::move(*bytes), context::content_type_for_name(path)};
  };
  media.reveal_folder = [owner](const fs::path& folder) -> Result<void> {
    // Where the file manager cannot select the folder in its parent, it is asked to
    // open the folder itself; only that second answer is reported.
    if (auto revealed = owner->reveal_path(folder)) return {};
    return owner->open_path(folder);
  };
  return media;
}

Reply native_media_initialize(CommandCall& call) {
  auto request = call.arg<MediaInitRequest>("request");
  if (!request) return call.fail(request.error());
  const MediaApp app = media_app_for(call.app());
  std::optional<std::string_view> folder_name;
  if (request->folder_name) folder_name = *request->folder_name;
  return call.reply(initialize_media_folders(app, folder_name, request->folders));
}

Reply native_media_info(CommandCall& call) { return call.reply(media_info(media_app_for(call.app()))); }

Reply native_media_clear(CommandCall& call) { return call.reply(clear_media_library(media_app_for(call.app()))); }

Reply native_media_open(CommandCall& call) {
  auto request = call.arg<MediaPathRequest>("request");
  if (!request) return call.fail(request.error());
  return call.reply(open_media_folder(media_app_for(call.app()), *request));
}

}  // namespace zdz::media
