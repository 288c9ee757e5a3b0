#pragma once
// Media package jobs: reading and verifying a package into a staging folder, importing
// it into the media library, writing a package ZIP, and exporting a show's media.
//
// Threads: the jobs block their caller for the whole run; the commands run them on
// the blocking pool. At most one job (import, export, release install) runs at a
// time: each holds the media package lock, which is only ever tried.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "desktop/command_call.hpp"
#include "media/assigned_media.hpp"
#include "media/media.hpp"
#include "media/package_format.hpp"

namespace zdz::media {

namespace fs = std::filesystem;

// The application's media package lock. Take it with `try_media_package_lock`.
PoisonableMutex& media_package_lock(const MediaApp& app);
// The guard, or kPackageBusy when another job holds it or it was left poisoned.
Result<PoisonGuard> try_media_package_lock(const MediaApp& app);

// Reads the package ZIP at `package` and verifies every file of it into `staging`
// (an existing, empty folder), at its relative path: member count, descriptor,
// inventory or manifest, member headers (no repeated name, no link), companions,
// free space, then each file copied, flushed, sized and hashed. The package's
// Manifest (a manifest converted), or the first failure's sentence; files already
// extracted stay for the caller to remove.
Result<Manifest> import_media_package(files::FileOps& fs, const fs::path& package, const fs::path& staging);

// Removes a folder and everything in it without following links; failures are passed
// over (what remains stays).
void remove_folder_tree(files::FileOps& fs, const fs::path& folder);

// The import work on a verified package: the whole command after its dialog, with the
// media root and the staging folder made and removed here. The reply
// {ok, added, reused, missing, mediaRefs, showSetup, message}.
Result<Json> import_package_file(const MediaApp& app, EventSink* events, const fs::path& package,
                                 bool require_show);

// One file of a package to write.
struct PackageFileRecord {
  fs::path source;                      // canonical absolute path
  std::string relative_path;            // "/"-separated package path
  std::vector<std::string> references;  // media URLs, no duplicates
};

// Test hook of the writer: the size above which ZIP64 fields are written.
struct PackageWriteOptions {
  std::uint64_t zip64_threshold = 0xFFFFFFFFULL;
};

// Writes the package ZIP at `destination`, which must not exist
// (kDestinationExists): members in item order, each measured, copied and measured
// again, the inventory last; through "<uuid>.part" beside the destination, fsynced,
// then published without overwriting; the temporary name is deleted in every outcome.
// The inventory as written, or the first failure's sentence.
Result<Manifest> media_package_write_zip(files::FileOps& fs, EventSink* events, const fs::path& destination,
                                         const std::vector<PackageFileRecord>& items,
                                         const std::vector<std::string>& missing,
                                         const std::optional<Json>& show_setup,
                                         PackageWriteOptions options = {});

// The export's argument: {items, showSetup?} or [items, showSetup].
struct MediaPackageRequest {
  std::vector<MediaBackupSourceRequest> items;
  std::optional<Json> show_setup;  // null reads as absent
  static Result<MediaPackageRequest> read_json(const json::Source& source);
};

inline constexpr std::size_t kMaxExportItems = 20'000;

// Asynchronous; argument `request` (optional; {requireShow}). Dialog, verify, install,
// register. {canceled: true} when the dialog is closed.
desktop::Reply native_media_import_package(desktop::CommandCall& call);
// Asynchronous; argument `request`: MediaPackageRequest. Dialog, collect, write.
desktop::Reply native_media_export_package(desktop::CommandCall& call);

}  // namespace zdz::media
