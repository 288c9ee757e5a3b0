// The media commands of the command table and the media library's view of the desktop
// application they are called in.

#include "context/content_type.hpp"
#include "core/json_record.hpp"
#include "desktop/app.hpp"
#include "desktop/messages.hpp"
#include "media/assigned_media.hpp"
#include "media/media.hpp"
#include "media/media_states.hpp"
#include "media/media_text.hpp"
#include "media/messages.hpp"
#include "media/transfer_gate.hpp"

namespace zdz::media {

using desktop::CommandCall;
using desktop::Reply;

// Answers the media commands by reading the arguments, building a MediaApp for the call and
// replying with the result of a library function. A failed argument read ends the command before
// any media work. Raw-byte chunks do their work on the blocking pool, and the file picker defers
// its reply while it goes from pool to dialog and back to the pool. A MediaApp is made anew for
// each call, so anything that must last between commands has to live in the application's managed
// state.
MediaApp media_app_for(desktop::App& app) {
  const desktop::AppInfo& info = app.info();
  // Without a managed MediaStates this passes null, and system_media_app then makes states that
  // belong to this one MediaApp and are not shared with the next command.
  MediaApp media = system_media_app(info.identifier, info.product_name, app.state<MediaStates>());
  // Only the raw pointer is kept and the handle ends with the `if`, so the application must keep
  // the object managed for as long as this MediaApp is in use. The same holds for the next two.
  if (auto seam = app.state<files::FileOps>()) media.file_ops = seam.get();
  if (auto warnings = app.state<StartupWarnings>()) media.startup_warnings = warnings.get();
  if (auto music = app.state<MusicTrackSources>()) media.music_tracks = music.get();
  // The callbacks below hold the application by pointer, so neither they nor a MediaApp containing
  // them may outlive it.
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
  media.grant_asset_file = [owner](const fs::path& file) -> Result<void> {
    return owner->asset_scope().allow_file(file);
  };
  // Waits for the job to end, which lets callers pass jobs that write to their own locals by
  // reference. The result tells only whether the pool ran the job; the job's own outcome must
  // travel through what it captured.
  media.run_blocking = [owner](std::function<void()> job) -> Result<void> {
    return owner->runtime()
        .run_blocking<void>([job = std::move(job)]() -> Result<void> {
          job();
          return {};
        })
        .get();
  };
  return media;
}

Reply native_media_initialize(CommandCall& call) {
  auto request = call.arg<MediaInitRequest>("request");
  if (!request) return call.fail(request.error());
  const MediaApp app = media_app_for(call.app());
  // The view points into `request`, which lives until the reply is made. An absent name stays
  // distinct from an empty one.
  std::optional<std::string_view> folder_name;
  if (request->folder_name) folder_name = *request->folder_name;
  return call.reply(initialize_media_folders(app, folder_name, request->folders));
}

Reply native_media_info(CommandCall& call) { return call.reply(media_info(media_app_for(call.app()))); }

Reply native_media_clear(CommandCall& call) {
  return call.reply(clear_media_library(media_app_for(call.app())));
}

Reply native_media_open(CommandCall& call) {
  auto request = call.arg<MediaPathRequest>("request");
  if (!request) return call.fail(request.error());
  return call.reply(open_media_folder(media_app_for(call.app()), *request));
}

Reply native_media_resolve(CommandCall& call) {
  auto request = call.arg<MediaPathRequest>("request");
  if (!request) return call.fail(request.error());
  return call.reply(resolve_media_request(media_app_for(call.app()), *request));
}

Reply native_media_download(CommandCall& call) {
  auto request = call.arg<MediaDownloadRequest>("request");
  if (!request) return call.fail(request.error());
  return call.reply(download_media(media_app_for(call.app()), *request));
}

Reply native_media_write_chunk(CommandCall& call) {
  auto request = call.arg<MediaWriteRequest>("request");
  if (!request) return call.fail(request.error());
  // A chunk of exactly kMaxJsonChunk bytes still passes; a larger one is refused before a MediaApp
  // is built.
  if (request->bytes.size() > kMaxJsonChunk) return call.fail(std::string(kInvalidTransfer));
  // Views the request's bytes in place, so `request` must stay alive until the transfer call
  // returns.
  const std::string_view bytes(reinterpret_cast<const char*>(request->bytes.data()), request->bytes.size());
  return call.reply(local_media_transfer(media_app_for(call.app()), request->upload_id, request->filename,
                                         request->offset, request->total, bytes));
}

namespace {

constexpr std::size_t kMaxUploadHeader = 2048;

// Reads the metadata that travels beside a raw body. A null body and an absent header give the
// same missing-metadata failure, while a header that is too long, has a forbidden character or
// does not parse is reported as invalid.
Result<MediaWriteMetadata> read_upload_header(const desktop::RawBody* body) {
  std::optional<std::string> header;
  if (body != nullptr) header = body->header("x-corva-upload");
  if (!header) return fail(std::string(kMissingImportMetadata));
  if (header->size() > kMaxUploadHeader) return fail(std::string(kInvalidImportMetadata));
  // The unsigned type matters: a byte such as 0xC3 compares as 195 and is refused as above 0x7E,
  // whatever the sign of plain char. Tab is the one control character let through.
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return fail(std::string(kInvalidImportMetadata));
  }
  auto parsed = json::parse_reporting_duplicates(*header);
  if (!parsed) return fail(std::string(kInvalidImportMetadata));
  auto metadata = MediaWriteMetadata::read_json(json::Source(*parsed));
  if (!metadata) return fail(std::string(kInvalidImportMetadata));
  return metadata;
}

}  // namespace

Reply native_media_write_bytes(CommandCall& call) {
  const desktop::RawBody* body = call.body();
  auto metadata = read_upload_header(body);
  if (!metadata) return call.fail(metadata.error());
  if (body == nullptr) return call.fail(std::string(kImportRequiresBytes));
  // Checked before the job is queued, so a chunk with a bad offset, total or size is answered at
  // once without taking a worker.
  if (auto chunk = check_transfer_chunk(metadata->offset, metadata->total, body->bytes.size()); !chunk) {
    return call.fail(chunk.error());
  }
  // The job owns its metadata and bytes instead of pointing at `body`, because it runs apart from
  // this function. The MediaApp is built inside it from the application it is given.
  return call.on_blocking_pool([metadata = *std::move(metadata), bytes = body->bytes](desktop::App& app) {
    return local_media_transfer(media_app_for(app), metadata.upload_id, metadata.filename, metadata.offset,
                                metadata.total, bytes);
  });
}

Reply native_media_cancel_upload(CommandCall& call) {
  auto request = call.arg<MediaCancelRequest>("request");
  if (!request) return call.fail(request.error());
  return call.reply(cancel_local_upload(media_app_for(call.app()), *request));
}

namespace {

// The find command's reply, answered once: a dialog callback dropped without an
// answer (the window system went away) answers that the picker closed.
struct FindReply {
  desktop::PendingReply pending;
  bool answered = false;
  // Runs when the last callback sharing this object is gone. Every path that answers, or hands the
  // answer on, must set `answered` first, or the reply would be given twice.
  ~FindReply() {
    if (!answered) pending.fail(std::string(kPickerClosed));
  }
};

}  // namespace

Reply native_media_find_file(CommandCall& call) {
  auto request = call.arg<MediaPathRequest>("request");
  if (!request) return call.fail(request.error());
  // A missing or blank address is a successful reply carrying a failure reason, not a failed
  // command.
  if (!request->url || text::is_blank(*request->url)) return call.ok(media_path_failure(kReasonMissingUrl));
  const MediaApp media = media_app_for(call.app());
  auto root = media_root_dir(media);
  if (!root) return call.fail(root.error());
  auto folder = find_media_folder(*root, *request);
  if (!folder) return call.fail(folder.error());

  // `reply` is returned now, while `pending` is kept in the shared state and answered later by
  // whichever callback finishes the work.
  auto [pending, reply] = call.defer();
  auto state = std::make_shared<FindReply>();
  state->pending = std::move(pending);
  desktop::App* app = &call.app();
  // The folder is made on the blocking pool; the dialog then runs on the main thread
  // and holds no worker while the producer looks for the file.
  app->runtime().spawn_blocking(
      [app, state, request = *request, root = *root, folder = *folder] {
        const MediaApp media = media_app_for(*app);
        if (auto made = create_find_folder(media.fs(), root, folder); !made) {
          state->answered = true;
          state->pending.fail(made.error());
          return;
        }
        app->show_dialog_async(
            find_media_dialog(folder), [app, state, request, root](Result<desktop::DialogAnswer> answer) {
              if (!answer) {
                state->answered = true;
                // An abandoned dialog and a stopped loop both mean that the picker went away, so
                // they share one message; other errors keep their own text.
                const bool closed = answer.error() == desktop::messages::kDialogAbandoned ||
                                    answer.error() == desktop::messages::kLoopStopped;
                state->pending.fail(closed ? std::string(kPickerClosed) : answer.error());
                return;
              }
              // An answer without a path means nothing was picked, which is replied as an ordinary
              // result with the cancelled reason.
              if (!answer->path) {
                state->answered = true;
                state->pending.ok(media_path_failure(kReasonCancelled).to_json());
                return;
              }
              // Set before the job is queued because the job or its failure handler answers from
              // here on and neither sets the flag. Left false, it would make the destructor answer
              // again.
              state->answered = true;
              // The picked file is adopted on the blocking pool, so the dialog's callback returns
              // without waiting for that work.
              app->runtime().spawn_blocking(
                  [app, state, request, root, picked = *answer->path] {
                    state->pending.reply(adopt_picked_media(media_app_for(*app), request, picked, root));
                  },
                  [state](std::string failure) { state->pending.fail(std::move(failure)); });
            });
      },
      [state](std::string failure) {
        // Reached when the pool reports that the first job failed; the flag keeps the destructor
        // from adding a second answer.
        state->answered = true;
        state->pending.fail(std::move(failure));
      });
  return reply;
}

Reply native_media_remove(CommandCall& call) {
  auto request = call.arg<MediaPathRequest>("request");
  if (!request) return call.fail(request.error());
  return call.reply(remove_media(media_app_for(call.app()), *request));
}

Reply native_playback_set(CommandCall& call) {
  auto active = call.arg<bool>("active");
  if (!active) return call.fail(active.error());
  return call.reply(set_local_playback_testing(media_app_for(call.app()), *active));
}

Reply native_prepare_cloud_transfer(CommandCall& call) {
  return call.reply(prepare_cloud_transfer(media_app_for(call.app())));
}

Reply native_cancel_cloud_transfer(CommandCall& call) {
  auto id = call.arg<std::string>("id");
  if (!id) return call.fail(id.error());
  return call.reply(cancel_cloud_transfer(media_app_for(call.app()), *id));
}

}  // namespace zdz::media
