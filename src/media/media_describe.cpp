// The description of a media source: which local file it is, its size and its
// SHA-256, answered from the digest cache while the file is unchanged.

#include <sys/stat.h>

#include <atomic>

#include "core/json_record.hpp"
#include "desktop/event_sink.hpp"
#include "media/cloud_messages.hpp"
#include "media/digest_cache.hpp"
#include "media/media_cloud.hpp"
#include "media/media_text.hpp"
#include "media/messages.hpp"
#include "media/transfer_source.hpp"

namespace zdz::media {

namespace {

// The cache key of a file whose metadata allows caching: no folder, no link, not
// empty, not older than 1970.
std::optional<DigestKey> cacheable_key(const MediaApp& app, const fs::path& path) {
  // Filled from inside the job, so an empty value afterwards means that the read never ran.
  std::optional<files::IoResult<struct stat>> named;
  auto read = [&] { named.emplace(app.fs().lstat(path)); };
  if (app.run_blocking) {
    // A pool failure here is not an error of the description: without a key the caller skips the
    // cache lookup and hashes the file.
    if (!app.run_blocking(read)) return std::nullopt;
  } else {
    read();
  }
  // The outer test covers a read that never ran, the inner one a failed lstat.
  if (!named || !*named) return std::nullopt;
  const struct stat& st = **named;
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || st.st_size <= 0) return std::nullopt;
  auto modified = modified_ns_of(st);
  if (!modified) return std::nullopt;
  // Path, size and modification time together form the key, so a file whose size or time changed
  // no longer matches its old entry.
  return DigestKey{path.string(), static_cast<std::uint64_t>(st.st_size), *modified};
}

}  // namespace

Json MediaSourceDescription::to_json() const {
  return json::RecordWriter()
      .field("url", url)
      .field("name", name)
      .field("size", size)
      .field("sha256", sha256)
      .done();
}

Result<fs::path> resolve_transfer_source(const MediaApp& app, const MediaBackupSourceRequest& request) {
  std::optional<Result<fs::path>> collected;
  // Writes to a local by reference, which relies on run_blocking returning only after the job has
  // ended.
  auto job = [&] { collected.emplace(collect_assigned_media(app, request)); };
  if (app.run_blocking) {
    auto ran = app.run_blocking(job);
    if (!ran) return fail(ran.error());
  } else {
    job();
  }
  if (!collected) return fail(std::string(kBackgroundTaskFailed));
  return std::move(*collected);
}

Result<MediaSourceDescription> media_describe_source_work(const MediaApp& app, EventSink& events,
                                                          const MediaBackupSourceRequest& request,
                                                          const CancelArm& arm) {
  const auto cancelled_with = [&arm](std::function<void()> wake) { return arm && arm(std::move(wake)); };
  const auto canceled = [] { return fail(std::string(kUploadCanceled)); };
  MediaSourceDescription out;
  out.url = request.url.value_or("");

  // The wake-up does nothing because there is no wait to abandon yet; the call serves to stop a
  // transfer that is already cancelled.
  if (cancelled_with([] {})) return canceled();
  auto path = resolve_transfer_source(app, request);
  if (!path) return fail(path.error());
  out.name = text::path_text(path->filename());
  const std::optional<fs::path> cache_file = digest_cache_path(app);

  // On a cache hit the file is never opened: one progress event reports the full size as done and
  // the stored digest is returned.
  if (auto key = cacheable_key(app, *path)) {
    if (auto cached = lookup_source_digest(app.state(), app.fs(), *key, cache_file)) {
      emit_transfer_progress(events, request.request_id, "checking", key->size, key->size);
      out.size = key->size;
      out.sha256 = std::move(*cached);
      return out;
    }
  }

  // Shared ownership keeps the flag valid for a wake-up that is still held after this function has
  // returned.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (cancelled_with([stop] { stop->store(true); })) return canceled();
  auto source = open_transfer_source(app, *path, std::nullopt);
  if (!source) return fail(source.error());
  // The chunks themselves are dropped; reading them advances bytes_read and leads to final_sha256.
  // A cancel takes effect between chunks, and an empty optional marks the end of the file.
  for (;;) {
    if (stop->load()) return canceled();
    auto chunk = read_source_chunk(app, *source);
    if (!chunk) return fail(chunk.error());
    if (!*chunk) break;
    if (is_progress_point(source->bytes_read, source->size)) {
      emit_transfer_progress(events, request.request_id, "checking", source->bytes_read, source->size);
    }
  }
  // Reaching the end without a digest is a failure, so no reply carries an empty one.
  if (!source->final_sha256) return fail(std::string(kCouldNotVerifySource));
  // The key uses the size and time held by the opened source, not those from the earlier lstat, so
  // the digest is stored under the state of the file that was read. Without a time the digest is
  // still answered, just not remembered.
  if (source->modified_ns) {
    remember_source_digest(app.state(), app.fs(),
                           DigestKey{path->string(), source->size, *source->modified_ns},
                           *source->final_sha256, cache_file);
  }
  out.size = source->size;
  out.sha256 = *source->final_sha256;
  return out;
}

desktop::Reply native_media_describe_source(desktop::CommandCall& call) {
  auto request = call.arg<MediaBackupSourceRequest>("request");
  if (!request) return call.fail(request.error());
  const MediaApp app = media_app_for(call.app());
  desktop::AppEventSink events(call.app());
  if (!request->cancel_id) return call.reply(media_describe_source_work(app, events, *request));
  // The claim stays in scope until the reply is made, since the cancellable run works with its
  // flag.
  auto claim = claim_cloud_transfer(app, *request->cancel_id);
  if (!claim) return call.fail(claim.error());
  return call.reply(run_until_cancelled<MediaSourceDescription>(
      claim->flag(), [&](auto& arm) { return media_describe_source_work(app, events, *request, arm); }));
}

}  // namespace zdz::media
