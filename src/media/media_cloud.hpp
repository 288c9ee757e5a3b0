#pragma once
// Cloud work on a show's media: describing a source (its file, size and SHA-256, from
// the digest cache when the file is unchanged) and uploading it to signed cloud object
// storage with one streamed PUT that hashes while it sends. Both pass the media
// transfer gate where they touch the network, report `corva-media-transfer-progress`,
// and can be cancelled through the cloud transfer registry.
//
// Threads: the flows block; they run in an asynchronous command's own task, with
// resolution and metadata reads on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/url.hpp"
#include "desktop/command_call.hpp"
#include "media/assigned_media.hpp"
#include "media/media.hpp"
#include "media/transfer_gate.hpp"

namespace zdz::media {

struct MediaCloudUploadRequest {
  std::string source_url;
  std::string upload_url;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string content_type;
  std::optional<Json> native_track;
  std::optional<std::string> request_id;
  std::optional<std::string> cancel_id;
  // The object (unknown keys skipped), or an array of exactly the eight values.
  static Result<MediaCloudUploadRequest> read_json(const json::Source& source);
  static Result<MediaCloudUploadRequest> read_json(const Json& value) {
    return read_json(json::Source(value));
  }
};

// Where uploads may go, and the client settings tests need.
struct CloudUploadSettings {
  // Upload hosts must end with "." and this domain (a build setting).
  std::string endpoint_domain;
  std::chrono::milliseconds timeout{900'000};
  // For tests only, never set by the program: trust this authority file in place of
  // the system's, and send "host:port:address" entries to that address.
  std::string ca_file;
  std::vector<std::string> resolve;
};
// The settings of this build: its endpoint domain, nothing for tests.
CloudUploadSettings build_cloud_upload_settings();

// True when a query parameter's name, percent-decoded, is exactly `X-Amz-Signature`.
bool has_signature_param(const url::Url& address);

// Whether a text may stand as a header value: no control character but tab.
bool is_header_value(std::string_view value);

// What a cancellable flow is given by `run_until_cancelled`: it registers the wake-up
// that abandons the step about to wait, and answers whether the transfer is already
// cancelled (the flow then stops). Empty: the flow cannot be cancelled.
using CancelArm = std::function<bool(std::function<void()>)>;

// The local file of an assigned media source, collected on the blocking pool (the
// pool's failure text when that task fails).
Result<fs::path> resolve_transfer_source(const MediaApp& app, const MediaBackupSourceRequest& request);

// The upload: gate, address checks, source, one PUT, the checks after it.
Result<MediaPathResult> media_cloud_upload_flow(const MediaApp& app, EventSink& events,
                                                const MediaCloudUploadRequest& request,
                                                const CloudUploadSettings& settings,
                                                const CancelArm& arm = {});

// The reply of a description: {url, name, size, sha256}.
struct MediaSourceDescription {
  std::string url;
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  Json to_json() const;
};

// The description: the source resolved, then its digest from the cache or by hashing
// it, with progress "checking".
Result<MediaSourceDescription> media_describe_source_work(const MediaApp& app, EventSink& events,
                                                          const MediaBackupSourceRequest& request,
                                                          const CancelArm& arm = {});

// Asynchronous; argument `request`: MediaBackupSourceRequest. The description in the
// command's own task; with a `cancelId`, claimed and run until cancelled.
desktop::Reply native_media_describe_source(desktop::CommandCall& call);

// Asynchronous; argument `request`: MediaCloudUploadRequest. The upload in the
// command's own task; with a `cancelId`, claimed and run until cancelled.
desktop::Reply native_media_upload_cloud(desktop::CommandCall& call);

}  // namespace zdz::media
