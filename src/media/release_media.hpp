#pragma once
// The landing of a content release's media in the media library: the release's media
// package (already compared with the assigned release by content delivery) and its
// supplemental sampler files are placed in the media folder, registered in the media
// map under "corva-local://media/<digest>/recording.<ext>", and reported back.
//
// Threads: both block; content delivery calls them on a blocking thread, holding the
// media package lock around `install_release_media`. Registration takes the media
// index lock per file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/app.hpp"
#include "media/media.hpp"

namespace zdz::media {

// One placed file: {sha256, size, path, url, reused}.
struct InstalledReleaseFile {
  std::string sha256;
  std::uint64_t size = 0;
  std::string path;  // below the media root, "/" between components
  std::string url;
  bool reused = false;  // an identical file was already there
  Json to_json() const;
};

// Verifies the package into `staging` (an existing, empty folder below the media root,
// which the caller removes afterwards), places and registers one file per digest in
// entry order, with `corva-content367-progress` for every entry. The result
// {"ok": true, "files", "uniqueFiles", "assignments"} (`assignments` of the manifest,
// or null), or the first failure's sentence; files registered before a failure stay.
Result<Json> install_release_media(const MediaApp& app, EventSink& events, const fs::path& package_zip,
                                   const fs::path& staging, const fs::path& media_root, const Json& manifest);
Result<Json> install_release_media(desktop::App& app, const fs::path& package_zip, const fs::path& staging,
                                   const fs::path& media_root, const Json& manifest);

// Copies one downloaded file to "Shared/Sampler/<sha256>.<extension>" (or its first
// free or identical alternate copy) through a staging folder of its own, and registers
// it. The digest must be 64 hexadecimal digits and the extension 1 to 8 ASCII letters
// or digits. The downloaded file stays where it is.
Result<InstalledReleaseFile> install_release_sampler_file(const MediaApp& app, const fs::path& downloaded,
                                                          std::string_view sha256, std::string_view extension,
                                                          std::uint64_t size);
Result<InstalledReleaseFile> install_release_sampler_file(desktop::App& app, const fs::path& downloaded,
                                                          std::string_view sha256, std::string_view extension,
                                                          std::uint64_t size);

}  // namespace zdz::media
