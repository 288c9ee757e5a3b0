#pragma once
// The preparation of a content release: the description, the downloads, the install
// of its media and `prepared.json`. The command runs it on the blocking pool.

#include <string>

#include "content/release_descriptor.hpp"
#include "content/release_download.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace zdz::desktop {
class App;
}

namespace zdz::content {

inline constexpr const char* kServiceUrlVariable = "ZIDERUDUZU_CONTENT367_URL";
inline constexpr std::string_view kProgressEvent = "corva-content367-progress";

struct PrepareOptions {
  // The configured base address of the content service (the variable's value), or
  // null when none is set.
  const char* service_url = nullptr;
  DownloadOptions download;
  std::chrono::milliseconds description_timeout{60'000};
};

// {user, release, show, installed}, or the sentence of the first step that failed.
// One preparation at a time in the process.
Result<Json> prepare_release(desktop::App& app, const PrepareOptions& options, const std::string& token,
                             const std::string& release_id);

// Places the downloaded release in the media library: the package's media, then each
// supplemental file. The installed file records, or the sentence.
Result<Json> install_release_files(desktop::App& app, const ReleaseDescriptor& release,
                                   const fs::path& archive, const std::vector<fs::path>& media);

}  // namespace zdz::content
