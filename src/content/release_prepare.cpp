// The preparation of a content release, in order: the installation lock, the id, the
// service address, the description, the downloads, the install, `prepared.json`.
//
// The bearer token goes to the service's own origin only: never through a redirect
// (none is followed), never to a media host elsewhere, and never into a file, an
// event or a sentence.

#include "content/release_prepare.hpp"

#include <fmt/format.h>

#include <mutex>

#include "content/content.hpp"
#include "content/content_internal.hpp"
#include "content/content_records.hpp"
#include "content/messages.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/http.hpp"
#include "desktop/app.hpp"

namespace zdz::content {

namespace {

// Sends the token without an origin check, because the address is built on the service base
// itself. Transport failures get their sentences here; the body is judged by
// read_release_descriptor.
Result<ReleaseDescriptor> fetch_descriptor(const PrepareOptions& options, const std::string& base,
                                           const std::string& token, const std::string& release_id) {
  http::FetchRequest request;
  // The base has lost its trailing slashes and the id holds only letters, digits, "-" and "_", so
  // the parts join without escaping and the id stays one path segment.
  request.url = base + "/v1/releases/" + release_id;
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  request.timeout = options.description_timeout;
  request.max_body_bytes = kMaxDescriptorBytes;
  request.verify_tls = options.download.verify_tls;
  request.ca_file = options.download.ca_file;
  request.resolve = options.download.resolve;
  auto answer = http::fetch_checked(request);
  if (!answer) {
    // An oversized body counts as an invalid description, the same answer the reader gives above
    // this limit, and not as a broken connection worth retrying.
    if (answer.error().kind == http::FetchFailure::kBodyTooLarge) {
      return fail(std::string(kInvalidReleaseDescription));
    }
    return fail(std::string(kServiceUnreachable));
  }
  // Other success codes, such as 204, are refused too.
  if (answer->status != 200) return fail(fmt::format(kServiceAnsweredHttp, answer->status));
  return read_release_descriptor(answer->body, release_id);
}

// The result of the emit is dropped, so a lost progress event does not stop a download.
void emit_progress(desktop::App& app, const std::string& file, std::uint64_t done, std::uint64_t total) {
  (void)app.emit(kProgressEvent,
                 Json{{"stage", "downloading"}, {"file", file}, {"done", done}, {"total", total}});
}

// Used for the archive and the media files alike; progress events name the file by its digest.
Result<fs::path> download_one(desktop::App& app, ReleaseCancel& cancel, const PrepareOptions& options,
                              const fs::path& folder, const std::string& base, const std::string& token,
                              const ReleaseFile& file) {
  DownloadTarget target;
  target.url = file.url;
  target.sha256 = file.sha256;
  target.size = file.size;
  // A file on another host, or on another port of the same host, is requested without the token.
  if (same_origin(file.url, base)) target.headers.emplace_back("Authorization", "Bearer " + token);
  const std::string name = file.sha256;
  // A copy, so that the exit states are added for this download and the caller's options stay as
  // they were.
  DownloadOptions download = options.download;
  download.exit_states = media::media_app_for(app).states;
  // The progress callback holds references to `app` and `name`, which is enough because the
  // download returns before this method does.
  return download_release_file(
      file_ops_for(app), folder, target, download, cancel,
      [&app, &name](std::uint64_t done, std::uint64_t total) { emit_progress(app, name, done, total); });
}

}  // namespace

// Each step returns its own failure at once. Finished downloads stay on disk after a later
// download fails, so the next attempt only hashes them again and fetches what is still lacking.
Result<Json> prepare_release(desktop::App& app, const PrepareOptions& options, const std::string& token,
                             const std::string& release_id) {
  auto install = app.require_state<ReleaseInstallState>();
  if (!install) return fail(install.error());
  ReleaseCancel& cancel = (*install)->cancel;
  // Held until the method returns. A second call does not wait; it is refused at once.
  std::unique_lock<std::mutex> lock((*install)->installation, std::try_to_lock);
  if (!lock.owns_lock()) return fail(std::string(kInstallationRunning));
  if (!is_release_id(release_id)) return fail(std::string(kInvalidReleaseId));
  auto base = content_service_base(options.service_url);
  if (!base) return fail(base.error());
  // Cleared only once the lock is held: a refused second call would otherwise wipe out the cancel
  // meant for the running one.
  cancel.clear();

  auto release = fetch_descriptor(options, *base, token, release_id);
  if (!release) return fail(release.error());
  // The description request is not tied to the cancel, so one that came during it is noticed here,
  // before any folder is made.
  if (cancel.cancelled()) return fail(std::string(kInstallationStopped));

  files::FileOps& fs = file_ops_for(app);
  auto downloads = content_downloads_folder(app);
  if (!downloads) return fail(downloads.error());
  if (auto made = files::create_folders(fs, *downloads, files::FolderSync::kSync); !made) {
    return fail(made.error());
  }
  auto archive = download_one(app, cancel, options, *downloads, *base, token, release->archive);
  if (!archive) return fail(archive.error());
  std::vector<fs::path> media;
  // One after the other, in the description's order, which the install relies on to match paths
  // with entries.
  for (const ReleaseFile& file : release->media) {
    auto got = download_one(app, cancel, options, *downloads, *base, token, file);
    if (!got) return fail(got.error());
    media.push_back(*std::move(got));
  }

  auto installed = install_release_files(app, *release, *archive, media);
  if (!installed) return fail(installed.error());

  // Built after the install, since it carries the records of the installed files beside the
  // digests of the archive and the show.
  PreparedRecord record{release->release_id, release->archive.sha256, release->show_sha256, now_ms(),
                        *installed};
  auto folder = content_folder(app);
  if (!folder) return fail(folder.error());
  if (auto made = files::create_folders(fs, *folder, files::FolderSync::kSync); !made) {
    return fail(made.error());
  }
  // The record is written before the downloads are deleted. If writing fails, they are still there
  // and a retry need not fetch them again.
  if (auto written =
          files::durable_replace(fs, *folder / kPreparedFileName, json::write_compact(record.to_json()));
      !written) {
    return fail(written.error());
  }
  (void)fs.unlink(*archive);
  // Failures to delete are ignored: the release is installed and recorded by then, and a leftover
  // costs only disk space.
  for (const fs::path& file : media) (void)fs.unlink(file);

  // The reply repeats the three objects from the description and adds the record just written; the
  // token is not part of it.
  return Json{{"user", release->user},
              {"release", release->release},
              {"show", release->show},
              {"installed", record.to_json()}};
}

// Both arguments are read before the work is queued, so a missing one fails without taking a pool
// thread. The downloads and the install block, hence the pool.
desktop::Reply native_content367_prepare(desktop::CommandCall& call) {
  auto token = call.arg<std::string>("token");
  if (!token) return call.fail(token.error());
  auto release_id = call.arg<std::string>("releaseId");
  if (!release_id) return call.fail(release_id.error());
  return call.on_blocking_pool(
      [token = *std::move(token), id = *std::move(release_id)](desktop::App& app) -> Result<Json> {
        PrepareOptions options;
        // An unset variable gives null, which content_service_base turns into the sentence that
        // delivery is not set up.
        options.service_url = std::getenv(kServiceUrlVariable);
        try {
          return prepare_release(app, options, token, id);
        } catch (...) {
          // A preparation that ends abnormally keeps its partial downloads; the task's
          // own failure text would say nothing to the producer.
          return fail(std::string(kInstallationStopped));
        }
      });
}

}  // namespace zdz::content
