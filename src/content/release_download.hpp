#pragma once
// The resumable download of one release file into the downloads folder, named by its
// digest: `<sha256>.part`, resumed with `Range: bytes=<n>-`, never written past the
// announced size, and checked against size and digest at the end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "content/content_records.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/result.hpp"
#include "media/media.hpp"

namespace zdz::content {

namespace fs = std::filesystem;

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{20'000};
  // A transfer that brings less than one byte a second for this long is given up.
  std::chrono::milliseconds stall_time{60'000};
  bool verify_tls = true;
  // For tests only, never set by the program: the authorities to trust in place of the
  // system's, and "host:port:address" entries (see `http::StreamedRequest`).
  std::string ca_file;
  std::vector<std::string> resolve;
  // The media states whose exit stops the download as a cancel does; none: only the
  // cancel stops it.
  std::shared_ptr<media::MediaStates> exit_states;
};

struct DownloadTarget {
  std::string url;
  std::string sha256;  // 64 lower-case hex digits, checked by the caller
  std::uint64_t size = 0;
  http::Headers headers;  // the token when the file lies at the service's origin
};

// Called with the bytes of the file on disk so far and its size.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The checked file `<folder>/<sha256>.part`. Failures:
//  - kInstallationStopped: `cancel` was set (before or during); the partial stays;
//  - kServiceUnreachable: no answer or the transfer broke off or stalled; the partial
//    stays for the next attempt;
//  - kServiceAnsweredHttp: a status other than 200, or 206 for a range asked;
//  - kChecksumFailed: more bytes than the size, a range answered from another offset,
//    or a whole file of the wrong size or digest; the partial is deleted;
//  - the system's text of a file operation.
Result<fs::path> download_release_file(files::FileOps& fs, const fs::path& folder,
                                       const DownloadTarget& target, const DownloadOptions& options,
                                       ReleaseCancel& cancel, const DownloadProgress& progress);

}  // namespace zdz::content
