// The signed cloud upload of one assigned media file: one PUT whose body is the file,
// streamed in 256 KiB chunks that are hashed as they go, so success is only answered
// for exactly the bytes that were described.
//
// The request body and a cancel share two flags: `running`, which the cancel clears
// so the body gives no further byte, and `finished`, which the body sets once the
// last chunk passed the final check. The gate slot, the open file and the request
// belong to the flow and end with it on every way out.

#include <atomic>

#include "context/text.hpp"
#include "core/http.hpp"
#include "desktop/app.hpp"
#include "desktop/event_sink.hpp"
#include "media/cloud_messages.hpp"
#include "media/media_cloud.hpp"
#include "media/media_text.hpp"
#include "media/messages.hpp"
#include "media/transfer_gate.hpp"
#include "media/transfer_source.hpp"

#ifndef ZDZ_R2_ENDPOINT_DOMAIN
#define ZDZ_R2_ENDPOINT_DOMAIN "r2.cloudflarestorage.com"
#endif

namespace zdz::media {

namespace {

bool is_signed_r2_address(const url::Url& address, std::string_view domain) {
  if (address.scheme != "https") return false;
  if (!address.host || address.host->kind != url::HostKind::kDomain) return false;
  const std::string& host = address.host->text;
  const std::string suffix = "." + std::string(domain);
  if (domain.empty() || host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  if (!address.username.empty() || !address.password.empty()) return false;
  return has_signature_param(address);
}

}  // namespace

Result<MediaCloudUploadRequest> MediaCloudUploadRequest::read_json(const json::Source& source) {
  MediaCloudUploadRequest request;
  json::RecordReader reader(source, "MediaCloudUploadRequest", {.form = json::Form::kObjectOrArray});
  reader.field("sourceUrl", request.source_url)
      .field("uploadUrl", request.upload_url)
      .field("sha256", request.sha256)
      .field("bytes", request.bytes)
      .field("contentType", request.content_type)
      .optional("nativeTrack", request.native_track)
      .optional("requestId", request.request_id)
      .optional("cancelId", request.cancel_id);
  return reader.finish(request);
}

CloudUploadSettings build_cloud_upload_settings() {
  CloudUploadSettings settings;
  settings.endpoint_domain = ZDZ_R2_ENDPOINT_DOMAIN;
  return settings;
}

bool has_signature_param(const url::Url& address) {
  if (!address.query) return false;
  std::string_view rest = *address.query;
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    std::string name(pair.substr(0, pair.find('=')));
    for (char& c : name) {
      if (c == '+') c = ' ';
    }
    if (context::percent_decode(name) == "X-Amz-Signature") return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

Result<MediaPathResult> media_cloud_upload_flow(const MediaApp& app, EventSink& events,
                                                const MediaCloudUploadRequest& request,
                                                const CloudUploadSettings& settings, const CancelArm& arm) {
  const auto canceled = [] { return fail(std::string(kUploadCanceled)); };
  // Registers the wake-up of the next wait; true when the transfer is cancelled.
  const auto cancelled_with = [&arm](std::function<void()> wake) { return arm && arm(std::move(wake)); };

  auto slot = enter_cloud_transfer(app);
  if (!slot) return fail(slot.error());

  auto address = url::parse(request.upload_url);
  if (!address) return fail(std::string(kInvalidCloudUploadAddress));
  if (!is_signed_r2_address(*address, settings.endpoint_domain)) return fail(std::string(kOnlySignedR2));

  MediaBackupSourceRequest source_request;
  source_request.url = request.source_url;
  source_request.file_size_bytes = request.bytes;
  source_request.checksum_sha256 = request.sha256;
  source_request.native_track = request.native_track;
  if (cancelled_with([] {})) return canceled();
  auto path = resolve_transfer_source(app, source_request);
  if (!path) return fail(path.error());
  if (cancelled_with([] {})) return canceled();

  auto source = open_transfer_source(app, *path, request.sha256);
  if (!source) return fail(source.error());
  if (source->size != request.bytes || !text::is_hex_digest(request.sha256)) {
    return fail(std::string(kMediaSourceChanged));
  }
  // A type that would break the request head is refused before any byte goes out.
  if (!is_header_value(request.content_type)) return fail(std::string(kCloudUploadInterrupted));

  // Shared with the cancel's wake-up, which may run on another thread.
  struct Flags {
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};
    http::FetchAbort abort;
  };
  auto flags = std::make_shared<Flags>();
  flags->running = true;
  struct StopRunning {
    Flags& flags;
    ~StopRunning() { flags.running = false; }
  } stop_running{*flags};
  if (cancelled_with([flags] {
        flags->running = false;
        flags->abort.abort();
      })) {
    return canceled();
  }

  http::StreamedRequest put;
  put.method = "PUT";
  // The signature covers the path as written: the parsed form would send another one
  // for a path with dot segments. Scheme and host are the checked ones.
  put.url = "https://" + address->hostname() + (address->port ? ":" + std::to_string(*address->port) : "") +
            url::path_and_query_as_written(request.upload_url);
  put.headers = {{"Content-Type", request.content_type}};
  put.length = request.bytes;
  put.timeout = settings.timeout;
  put.ca_file = settings.ca_file;
  put.resolve = settings.resolve;
  TransferSource& open = *source;
  put.body = [&]() -> Result<std::optional<std::string>> {
    if (!flags->running) return fail(std::string(kUploadCanceled));
    auto chunk = read_source_chunk(app, open);
    if (!chunk) return fail(chunk.error());
    if (!*chunk) return std::optional<std::string>();
    if (!flags->running) return fail(std::string(kUploadCanceled));
    if (is_progress_point(open.bytes_read, open.size)) {
      emit_transfer_progress(events, request.request_id, "uploading", open.bytes_read, open.size);
    }
    if (open.final_sha256) flags->finished = true;
    return chunk;
  };
  auto status = [&] {
    ExitWatch exit_watch(app.state(), [flags] {
      flags->running = false;
      flags->abort.abort();
    });
    return http::send_streamed(put, &flags->abort);
  }();
  if (!status) {
    if (status.error().kind == http::StreamedFailure::kCancelled || !flags->running) return canceled();
    return fail(std::string(kCloudUploadInterrupted));
  }
  if (*status < 200 || *status > 299) return fail(std::string(kCloudUploadHttp) + std::to_string(*status));

  auto after = read_source_metadata(app, *path);
  if (!after) return fail(after.error());
  if (!flags->finished || static_cast<std::uint64_t>(after->st_size) != request.bytes || !open.modified_ns ||
      modified_ns_of(*after) != open.modified_ns) {
    return fail(std::string(kMediaSourceChanged));
  }
  flags->running = false;
  slot->release();
  return media_path_result(app.fs(), *path);
}

desktop::Reply native_media_upload_cloud(desktop::CommandCall& call) {
  auto request = call.arg<MediaCloudUploadRequest>("request");
  if (!request) return call.fail(request.error());
  const MediaApp app = media_app_for(call.app());
  desktop::AppEventSink events(call.app());
  const CloudUploadSettings settings = build_cloud_upload_settings();
  if (!request->cancel_id) return call.reply(media_cloud_upload_flow(app, events, *request, settings));
  auto claim = claim_cloud_transfer(app, *request->cancel_id);
  if (!claim) return call.fail(claim.error());
  return call.reply(run_until_cancelled<MediaPathResult>(claim->flag(), [&](auto& arm) {
    return media_cloud_upload_flow(app, events, *request, settings, arm);
  }));
}

}  // namespace zdz::media
