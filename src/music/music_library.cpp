// Scanning, matching and keeping the saved music libraries: catalog, connect, forget,
// restore, repair and resolve.
//
// Lock order: the music library lock only; nothing here takes another lock while it
// is held (the asset scope's grant is made after it is released).

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

#include "core/crypto.hpp"
#include "core/files_util.hpp"
#include "core/uuid.hpp"
#include "music/messages.hpp"
#include "music/music.hpp"
#include "music/music_internal.hpp"

namespace zdz::music {

namespace {

constexpr std::size_t kMatchSample = 64;
constexpr std::size_t kFingerprintThreads = 4;
constexpr std::size_t kFilesPerThread = 64;

std::optional<PoisonGuard> try_music_lock() {
  if (!music_library_lock().try_lock()) return std::nullopt;
  PoisonGuard guard(music_library_lock(), std::adopt_lock);
  return guard;
}

bool folder_present(files::FileOps& fs, const std::string& root) {
  if (root.empty()) return false;
  auto st = fs.stat(root);
  return st && S_ISDIR(st->st_mode);
}

struct FoundFile {
  std::string relative;  // "/" between components
  struct stat st;
};

// Every media file below `root`, without links and dot-names, sorted by path bytes.
Result<std::vector<FoundFile>> walk_library(files::FileOps& fs, const fs::path& root) {
  std::vector<FoundFile> found;
  std::size_t entries = 0;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    auto listed = fs.list_dir(folder.empty() ? root : root / folder);
    if (!listed) {
      if (folder.empty()) return fail(std::string(kCouldNotScan) + listed.error().message);
      continue;  // an unreadable subfolder's tracks read as missing
    }
    entries += listed->size();
    if (entries > kMaxScanEntries) return fail(std::string(kScanLimit));
    for (const auto& entry : *listed) {
      if (entry.is_symlink || entry.name.empty() || entry.name.front() == '.') continue;
      std::string relative = folder.empty() ? entry.name : folder + "/" + entry.name;
      if (entry.is_dir) {
        pending.push_back(std::move(relative));
        continue;
      }
      if (!has_media_extension(entry.name)) continue;
      auto st = fs.lstat(root / relative);
      if (!st || !S_ISREG(st->st_mode)) continue;
      found.push_back(FoundFile{std::move(relative), *st});
      if (found.size() > kMaxTracks) return fail(std::string(kScanLimit));
    }
  }
  std::sort(found.begin(), found.end(),
            [](const FoundFile& a, const FoundFile& b) { return a.relative < b.relative; });
  return found;
}

std::string track_id(const std::string& library_id, const std::string& relative) {
  return crypto::sha256_hex(library_id + ":" + relative);
}

std::string stem_of(const std::string& relative) { return fs::path(relative).stem().string(); }

// Availability from what is on disk now, without reading any file.
void refresh_library(files::FileOps& fs, Library& library) {
  library.online = folder_present(fs, library.root);
  for (auto& track : library.tracks) {
    if (!library.online) {
      track.availability = std::string(kDriveOffline);
      continue;
    }
    auto relative = detail::check_relative_path(track.relative_path);
    auto st = relative ? fs.lstat(fs::path(library.root) / *relative) : files::IoResult<struct stat>();
    if (!relative || !st || !S_ISREG(st->st_mode)) {
      track.availability = std::string(kMissing);
    } else if (track.availability != kMissing && track.availability != kUnreadable) {
      track.availability = std::string(kReady);
    }
  }
}

Library* find_library(std::vector<Library>& libraries, const std::string& id) {
  for (auto& library : libraries) {
    if (library.id == id) return &library;
  }
  return nullptr;
}

// Whether the folder holds the library: its root, or at least half (and one) of the
// first fingerprinted tracks of the sample, unchanged at their places.
bool folder_matches(files::FileOps& fs, const fs::path& folder, const Library& library,
                    const std::vector<Track>& sample) {
  if (!library.root.empty()) {
    if (library.root == folder.string()) return true;
    if (auto root = fs.canonical(library.root); root && *root == folder) return true;
  }
  std::size_t tried = 0, matched = 0;
  for (const auto& track : sample) {
    if (tried == kMatchSample) break;
    if (track.fingerprint.empty()) continue;
    ++tried;
    auto relative = detail::check_relative_path(track.relative_path);
    if (!relative) continue;
    const fs::path file = folder / *relative;
    auto st = fs.lstat(file);
    if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) != track.file_size) continue;
    auto print = file_fingerprint(fs, file, FingerprintMode::kQuick);
    if (print && *print == track.fingerprint) ++matched;
  }
  return matched >= 1 && 2 * matched >= tried;
}

// Fingerprints the listed tracks, a few files at a time: hashing, not reading, is what
// a first scan of files in the page cache waits for.
void fingerprint_tracks(files::FileOps& fs, const fs::path& root, std::vector<Track>& tracks,
                        const std::vector<std::size_t>& which) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < which.size(); i = next++) {
      Track& track = tracks[which[i]];
      if (auto print = file_fingerprint(fs, root / fs::path(track.relative_path), FingerprintMode::kQuick)) {
        track.fingerprint = *print;
      } else {
        track.availability = std::string(kUnreadable);
      }
    }
  };
  const std::size_t helpers =
      std::min<std::size_t>({kFingerprintThreads - 1, which.size() / kFilesPerThread, std::thread::hardware_concurrency()});
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  for (auto& thread : threads) thread.join();
}

}  // namespace

Result<void> rescan_library(files::FileOps& fs, Library& library) {
  const fs::path root(library.root);
  auto found = walk_library(fs, root);
  if (!found) return fail(found.error());
  std::map<std::string, const Track*> previous;
  for (const auto& track : library.tracks) previous.emplace(track.relative_path, &track);
  std::set<std::string> present;
  std::vector<Track> tracks;
  std::vector<std::size_t> to_fingerprint;
  tracks.reserve(found->size());
  for (const auto& file : *found) {
    auto old = previous.find(file.relative);
    Track track;
    // The id only depends on the library and the path, so a known track keeps its own.
    track.id = old != previous.end() && old->second->library_id == library.id && !old->second->id.empty()
                   ? old->second->id
                   : track_id(library.id, file.relative);
    track.title = stem_of(file.relative);
    track.source = std::string(kTrackSource);
    track.file_name = fs::path(file.relative).filename().string();
    track.library_id = library.id;
    track.relative_path = file.relative;
    track.file_size = static_cast<std::uint64_t>(file.st.st_size);
    track.modified_ms = detail::modified_ms_of(file.st);
    track.local_path = (root / fs::path(file.relative)).string();
    track.availability = std::string(kReady);
    if (old != previous.end() && old->second->file_size == track.file_size &&
        old->second->modified_ms == track.modified_ms && !old->second->fingerprint.empty()) {
      track.fingerprint = old->second->fingerprint;
    } else {
      to_fingerprint.push_back(tracks.size());
    }
    present.insert(file.relative);
    tracks.push_back(std::move(track));
  }
  fingerprint_tracks(fs, root, tracks, to_fingerprint);
  std::vector<std::string> forgotten;
  for (const auto& path : library.forgotten) {
    // A forgotten file that came back is a track again.
    if (!present.count(path)) forgotten.push_back(path);
  }
  for (const auto& old : library.tracks) {
    if (present.count(old.relative_path)) continue;
    if (std::find(forgotten.begin(), forgotten.end(), old.relative_path) != forgotten.end()) continue;
    Track gone = old;
    gone.availability = std::string(kMissing);
    present.insert(old.relative_path);
    tracks.push_back(std::move(gone));
  }
  std::sort(tracks.begin(), tracks.end(),
            [](const Track& a, const Track& b) { return a.relative_path < b.relative_path; });
  library.tracks = std::move(tracks);
  library.forgotten = std::move(forgotten);
  library.online = true;
  return {};
}

Result<std::vector<Library>> music_catalog(const MusicApp& app, bool rescan) {
  auto guard = try_music_lock();
  if (!guard) return fail(std::string(kBusy));
  auto libraries = load_music_libraries(app);
  if (!libraries) return libraries;
  for (auto& library : *libraries) {
    if (rescan && folder_present(app.fs(), library.root)) {
      auto scanned = rescan_library(app.fs(), library);
      if (!scanned && scanned.error() == kScanLimit) return fail(scanned.error());
      // A folder that cannot be listed now keeps its tracks as they were last seen.
      if (!scanned) refresh_library(app.fs(), library);
    } else {
      refresh_library(app.fs(), library);
    }
  }
  if (rescan) {
    if (auto saved = save_music_libraries(app, *libraries); !saved) return fail(saved.error());
  }
  return libraries;
}

Result<Library> connect_music_folder(const MusicApp& app, const fs::path& chosen,
                                     const std::optional<std::string>& library_id,
                                     const std::optional<std::vector<Track>>& expected_tracks) {
  auto guard = try_music_lock();
  if (!guard) return fail(std::string(kBusy));
  auto canonical = app.fs().canonical(chosen);
  if (!canonical || !folder_present(app.fs(), canonical->string())) return fail(std::string(kNotAFolder));
  const fs::path folder = *canonical;
  auto libraries = load_music_libraries(app);
  if (!libraries) return fail(libraries.error());

  Library chosen_library;
  Library* target = nullptr;
  if (library_id) {
    target = find_library(*libraries, *library_id);
    Library fresh;
    fresh.id = *library_id;
    fresh.name = folder.filename().string();
    const Library& candidate = target ? *target : fresh;
    const std::vector<Track>& sample = expected_tracks ? *expected_tracks : candidate.tracks;
    if (!folder_matches(app.fs(), folder, candidate, sample)) return fail(std::string(kDoesNotMatch));
    if (!target) {
      libraries->push_back(std::move(fresh));
      target = &libraries->back();
    }
  } else {
    std::vector<Library*> matches;
    for (auto& library : *libraries) {
      if (folder_matches(app.fs(), folder, library, library.tracks)) matches.push_back(&library);
    }
    if (matches.size() > 1) return fail(std::string(kSeveralMatch));
    if (matches.size() == 1) {
      target = matches.front();
    } else {
      Library fresh;
      fresh.id = new_uuid_v4_text();
      fresh.name = folder.filename().string();
      libraries->push_back(std::move(fresh));
      target = &libraries->back();
    }
  }
  Library scanned = *target;
  scanned.root = folder.string();
  if (auto done = rescan_library(app.fs(), scanned); !done) return fail(done.error());
  *target = scanned;
  if (auto saved = save_music_libraries(app, *libraries); !saved) return fail(saved.error());
  return scanned;
}

Result<void> forget_music_library(const MusicApp& app, const std::string& library_id) {
  auto guard = try_music_lock();
  if (!guard) return fail(std::string(kBusy));
  auto libraries = load_music_libraries(app);
  if (!libraries) return fail(libraries.error());
  std::erase_if(*libraries, [&](const Library& library) { return library.id == library_id; });
  return save_music_libraries(app, *libraries);
}

Result<void> restore_music_libraries(const MusicApp& app, const std::vector<Library>& given) {
  auto guard = try_music_lock();
  if (!guard) return fail(std::string(kBusy));
  auto libraries = load_music_libraries(app);
  if (!libraries) return fail(libraries.error());
  bool added = false;
  for (const auto& library : given) {
    if (library.id.empty() || !fs::path(library.root).is_absolute()) continue;
    if (find_library(*libraries, library.id)) continue;
    Library restored = library;
    if (!folder_present(app.fs(), restored.root) || !rescan_library(app.fs(), restored)) {
      // Offline, or too large to scan here: the backup's tracks, as they stand now.
      restored = library;
      refresh_library(app.fs(), restored);
    }
    libraries->push_back(std::move(restored));
    added = true;
  }
  if (!added) return {};
  return save_music_libraries(app, *libraries);
}

Result<std::optional<std::string>> resolve_registered_track_file(const MusicApp& app, const Track& given) {
  auto libraries = load_music_libraries(app);
  if (!libraries) return fail(libraries.error());
  const Library* library = find_library(*libraries, given.library_id);
  if (!library) return std::optional<std::string>();
  const Track* registered = nullptr;
  for (const auto& track : library->tracks) {
    if (track.id == given.id && track.availability == kReady && track_matches(given, track)) {
      registered = &track;
      break;
    }
  }
  if (!registered) {
    for (const auto& track : library->tracks) {
      if (track.relative_path == given.relative_path && track.availability == kReady &&
          track_matches(given, track)) {
        registered = &track;
        break;
      }
    }
  }
  if (!registered) return std::optional<std::string>();
  auto root = library->root.empty() ? files::IoResult<fs::path>(tl::unexpected(files::io_error_from_errno(ENOENT)))
                                    : app.fs().canonical(library->root);
  if (!root) return fail(std::string(kDriveOfflineMissing));
  auto relative = detail::check_relative_path(registered->relative_path);
  if (!relative) return std::optional<std::string>();
  auto file = app.fs().canonical(*root / *relative);
  if (!file) return std::optional<std::string>();
  auto st = app.fs().stat(*file);
  if (!detail::is_inside(*root, *file) || !st || !S_ISREG(st->st_mode) || !track_matches(given, *registered))
    return std::optional<std::string>();
  if (!given.fingerprint.empty()) {
    auto print = file_fingerprint(app.fs(), *file, FingerprintMode::kQuick);
    if (!print || *print != given.fingerprint) return std::optional<std::string>();
  }
  // Only this file, never the whole library folder: a folder grant would open a
  // whole drive to every page until the program ends.
  if (auto allowed = app.allow_file(*file); !allowed) return fail(allowed.error());
  return std::optional<std::string>(file->string());
}

Result<bool> repair_music_track(const MusicApp& app, const std::string& library_id, const std::string& relative_path,
                                bool forget, const PickFile& pick) {
  auto guard = try_music_lock();
  if (!guard) return fail(std::string(kBusy));
  files::FileOps& fs = app.fs();
  auto libraries = load_music_libraries(app);
  if (!libraries) return fail(libraries.error());
  Library* library = find_library(*libraries, library_id);
  if (!library) return fail(std::string(kReconnectLibrary));
  if (!folder_present(fs, library->root)) return fail(std::string(kReconnectDrive));
  auto relative = detail::check_relative_path(relative_path);
  if (!relative) return fail(relative.error());
  auto track = std::find_if(library->tracks.begin(), library->tracks.end(),
                            [&](const Track& t) { return t.relative_path == relative_path; });
  if (track == library->tracks.end()) return fail(std::string(kRescanFirst));

  if (forget) {
    if (std::find(library->forgotten.begin(), library->forgotten.end(), relative_path) == library->forgotten.end())
      library->forgotten.push_back(relative_path);
    library->tracks.erase(track);
    if (auto saved = save_music_libraries(app, *libraries); !saved) return fail(saved.error());
    return true;
  }
  const Track wanted = *track;

  auto root = fs.canonical(library->root);
  if (!root) return fail(std::string(kReconnectDrive));
  const fs::path destination = *root / *relative;
  auto folder = fs.canonical(destination.parent_path());
  if (!folder) return fail(std::string(kInvalidFolder));
  auto folder_stat = fs.stat(*folder);
  if (!folder_stat || !S_ISDIR(folder_stat->st_mode)) return fail(std::string(kInvalidFolder));
  if (!detail::is_inside(*root, *folder)) return fail(std::string(kOutsideLibrary));
  const fs::path target = *folder / destination.filename();

  bool replace_unreadable = false;
  if (auto st = fs.lstat(target); st) {
    if (!S_ISREG(st->st_mode)) return fail(std::string(kNotRegularFile));
    auto print = file_fingerprint(fs, target, FingerprintMode::kQuick);
    if (print) {
      if (!wanted.fingerprint.empty() && *print == wanted.fingerprint &&
          static_cast<std::uint64_t>(st->st_size) == wanted.file_size)
        return true;
      return fail(std::string(kOccupied));
    }
    replace_unreadable = true;
  } else if (st.error().code != ENOENT) {
    return fail(std::string(kNotRegularFile));
  }

  auto picked = pick();
  if (!picked) return fail(picked.error());
  if (!*picked) return false;
  const fs::path source = **picked;
  auto source_stat = fs.stat(source);
  auto source_print = file_fingerprint(fs, source, FingerprintMode::kQuick);
  if (wanted.fingerprint.empty() || !source_stat || !S_ISREG(source_stat->st_mode) ||
      static_cast<std::uint64_t>(source_stat->st_size) != wanted.file_size || !source_print ||
      *source_print != wanted.fingerprint)
    return fail(std::string(kNotOriginal));

  auto staged = detail::stage_copy(fs, source, *folder, target.filename().string());
  if (!staged) return fail(std::string(kRepairFailed) + staged.error().message);
  auto copy_print = file_fingerprint(fs, staged->part, FingerprintMode::kQuick);
  if (staged->source_changed || staged->bytes != wanted.file_size || !copy_print ||
      *copy_print != wanted.fingerprint) {
    (void)fs.unlink(staged->part);
    return fail(std::string(kChangedWhileCopying));
  }
  // Only an unreadable file is ever replaced; a name that appeared meanwhile is kept.
  auto moved = replace_unreadable ? fs.rename(staged->part, target) : fs.rename_noreplace(staged->part, target);
  if (!moved) {
    (void)fs.unlink(staged->part);
    if (moved.error().code == EEXIST) return fail(std::string(kOccupied));
    return fail(std::string(kRepairFailed) + moved.error().message);
  }
  if (auto synced = files::fsync_dir(fs, *folder); !synced)
    return fail(std::string(kRepairFailed) + synced.error().message);

  if (auto scanned = rescan_library(fs, *library); !scanned) return fail(scanned.error());
  if (auto saved = save_music_libraries(app, *libraries); !saved) return fail(saved.error());
  return true;
}

}  // namespace zdz::music
