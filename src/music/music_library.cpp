// Scanning, matching and keeping the saved music libraries: catalog, connect, forget,
// restore, repair and resolve.
//
// Lock order: the music library lock, then briefly the set of swept folders or the
// parsed file's cache lock; nothing else is taken while it is held (the asset scope's
// grant is made after it is released). Resolve takes only the cache lock, briefly.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/crypto.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "music/messages.hpp"
#include "music/music.hpp"
#include "music/music_internal.hpp"

namespace zdz::music {

namespace {

constexpr std::size_t kMatchSample = 64;
constexpr std::size_t kFingerprintThreads = 4;
constexpr std::size_t kFilesPerThread = 64;

// The temporaries a killed save left in music-state are removed by the first job that
// holds the lock after the program started: only a save under this lock writes them.
void sweep_once(const MusicApp& app) {
  if (auto file = libraries_file(app))
    detail::sweep_replace_temporaries_once(app.state->swept, app.fs(), file->parent_path(),
                                           kLibrariesFileName);
}

std::optional<PoisonGuard> try_music_lock(const MusicApp& app) {
  if (!music_library_lock(app).try_lock()) return std::nullopt;
  PoisonGuard guard(music_library_lock(app), std::adopt_lock);
  sweep_once(app);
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
      if (folder.empty()) return fail(kCouldNotScan, listed.error());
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

std::string stem_of(const std::string& relative) {
  return text::utf8_lossy(fs::path(relative).stem().string());
}

bool track_file_present(files::FileOps& fs, const Library& library, const Track& track) {
  auto relative = detail::check_relative_path(track.relative_path);
  if (!relative) return false;
  auto st = fs.lstat(fs::path(library.root) / *relative);
  return st && S_ISREG(st->st_mode);
}

// Whether the library's drive is away, even where its root is still a folder: an
// unplugged drive leaves its fixed mount point behind as an empty folder of the disk
// below, where every track would read missing and a rescan would save them so. The
// root is away when it is no folder; when it was a mount point and is none now; or
// when it lies on another device than at the last scan (or none was recorded) and
// holds none of its tracks. A drive that came back under another device number with
// its files is the library, online.
bool library_offline(files::FileOps& fs, const Library& library) {
  if (library.root.empty()) return true;
  auto st = fs.stat(library.root);
  if (!st || !S_ISDIR(st->st_mode)) return true;
  if (library.mount_point && !detail::is_mount_point(fs, library.root)) return true;
  if (library.device != 0 && library.device == static_cast<std::uint64_t>(st->st_dev)) return false;
  if (library.tracks.empty()) return false;
  return std::none_of(library.tracks.begin(), library.tracks.end(),
                      [&](const Track& track) { return track_file_present(fs, library, track); });
}

// Availability from what is on disk now, without reading any file.
void refresh_library(files::FileOps& fs, Library& library) {
  library.online = !library_offline(fs, library);
  for (auto& track : library.tracks) {
    if (!library.online) {
      track.availability = std::string(kDriveOffline);
      continue;
    }
    if (!track_file_present(fs, library, track)) {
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

bool is_own_root(files::FileOps& fs, const fs::path& folder, const Library& library) {
  if (library.root.empty()) return false;
  if (library.root == folder.string()) return true;
  auto root = fs.canonical(library.root);
  return root && *root == folder;
}

// Whether the folder holds the tracks of the sample: at least half (and one) of its
// first fingerprinted tracks, unchanged at their places.
bool tracks_match(files::FileOps& fs, const fs::path& folder, const std::vector<Track>& sample) {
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

// Only a library whose own folder is away may move to a folder that holds its tracks:
// a backup copy, or a folder with half of the files, beside a library that is there
// is a library of its own.
bool may_move_to(files::FileOps& fs, const fs::path& folder, const Library& library,
                 const std::vector<Track>& sample) {
  return tracks_match(fs, folder, sample) && library_offline(fs, library);
}

Library new_library(std::string id, const fs::path& folder) {
  Library fresh;
  fresh.id = std::move(id);
  fresh.name = text::utf8_lossy(folder.filename().string());
  return fresh;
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
  const std::size_t helpers = std::min<std::size_t>(
      {kFingerprintThreads - 1, which.size() / kFilesPerThread, std::thread::hardware_concurrency()});
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  for (auto& thread : threads) thread.join();
}

}  // namespace

Result<void> rescan_library(files::FileOps& fs, Library& library) {
  const fs::path root(library.root);
  auto root_stat = fs.stat(root);
  if (!root_stat) return fail(kCouldNotScan, root_stat.error());
  auto found = walk_library(fs, root);
  if (!found) return fail(found.error());
  std::map<std::string, const Track*> previous;
  for (const auto& track : library.tracks) previous.emplace(track.relative_path, &track);
  std::set<std::string> present;
  std::vector<Track> tracks;
  std::vector<std::size_t> to_fingerprint;
  std::vector<std::size_t> new_files;  // paths this library did not know
  tracks.reserve(found->size());
  for (const auto& file : *found) {
    auto old = previous.find(file.relative);
    const Track* known = old != previous.end() ? old->second : nullptr;
    Track track;
    // The id only depends on the library and the path, so a known track keeps its own.
    if (known && known->library_id == library.id && !known->id.empty()) track.id = known->id;
    track.title = stem_of(file.relative);
    track.source = std::string(kTrackSource);
    track.file_name = text::utf8_lossy(fs::path(file.relative).filename().string());
    track.library_id = library.id;
    track.relative_path = file.relative;
    track.file_size = static_cast<std::uint64_t>(file.st.st_size);
    track.modified_ms = detail::modified_ms_of(file.st);
    track.changed_ns = detail::changed_ns_of(file.st);
    track.inode = static_cast<std::uint64_t>(file.st.st_ino);
    track.local_path = text::utf8_lossy((root / fs::path(file.relative)).string());
    track.availability = std::string(kReady);
    // A tagger may write in place and set the modification time back; the change time
    // moves on every write and cannot be set, and a file replaced has another inode.
    if (known && known->file_size == track.file_size && known->modified_ms == track.modified_ms &&
        known->changed_ns == track.changed_ns && known->inode == track.inode && !known->fingerprint.empty()) {
      track.fingerprint = known->fingerprint;
    } else {
      to_fingerprint.push_back(tracks.size());
    }
    if (!known) new_files.push_back(tracks.size());
    present.insert(file.relative);
    tracks.push_back(std::move(track));
  }
  fingerprint_tracks(fs, root, tracks, to_fingerprint);
  std::vector<std::string> forgotten;
  for (const auto& path : library.forgotten) {
    // A forgotten file that came back is a track again.
    if (!present.count(path)) forgotten.push_back(path);
  }
  std::vector<const Track*> gone;
  for (const auto& old : library.tracks) {
    if (present.count(old.relative_path)) continue;
    if (std::find(forgotten.begin(), forgotten.end(), old.relative_path) != forgotten.end()) continue;
    present.insert(old.relative_path);
    gone.push_back(&old);
  }

  // A file moved or renamed inside the library is the same track: a gone track and a
  // new file with the same size and quick fingerprint, when each is the other's only
  // match.
  using Print = std::pair<std::uint64_t, std::string>;
  std::map<Print, std::vector<const Track*>> gone_by_print;
  for (const Track* old : gone) {
    if (!old->fingerprint.empty() && !old->id.empty() && old->library_id == library.id)
      gone_by_print[{old->file_size, old->fingerprint}].push_back(old);
  }
  std::map<Print, std::vector<std::size_t>> new_by_print;
  for (std::size_t i : gone_by_print.empty() ? std::vector<std::size_t>{} : new_files) {
    const Track& track = tracks[i];
    if (track.availability == kReady && !track.fingerprint.empty())
      new_by_print[{track.file_size, track.fingerprint}].push_back(i);
  }
  std::set<const Track*> moved;
  for (const auto& [print, olds] : gone_by_print) {
    auto candidates = new_by_print.find(print);
    if (olds.size() != 1 || candidates == new_by_print.end() || candidates->second.size() != 1) continue;
    tracks[candidates->second.front()].id = olds.front()->id;
    moved.insert(olds.front());
  }
  for (const Track* old : gone) {
    if (moved.count(old)) continue;
    Track missing = *old;
    missing.availability = std::string(kMissing);
    tracks.push_back(std::move(missing));
  }

  // New files get the id of their path, unless a moved track already carries it.
  if (std::any_of(tracks.begin(), tracks.end(), [](const Track& track) { return track.id.empty(); })) {
    std::unordered_set<std::string> used;
    used.reserve(2 * tracks.size());
    for (const auto& track : tracks) {
      if (!track.id.empty()) used.insert(track.id);
    }
    for (auto& track : tracks) {
      if (!track.id.empty()) continue;
      track.id = track_id(library.id, track.relative_path);
      for (unsigned n = 1; used.count(track.id); ++n)
        track.id = track_id(library.id, track.relative_path + "#" + std::to_string(n));
      used.insert(track.id);
    }
  }

  std::sort(tracks.begin(), tracks.end(),
            [](const Track& a, const Track& b) { return a.relative_path < b.relative_path; });
  library.tracks = std::move(tracks);
  library.forgotten = std::move(forgotten);
  library.online = true;
  library.device = static_cast<std::uint64_t>(root_stat->st_dev);
  library.mount_point = detail::is_mount_point(fs, root);
  return {};
}

Result<std::vector<Library>> music_catalog(const MusicApp& app, bool rescan) {
  auto guard = try_music_lock(app);
  if (!guard) return fail(std::string(kBusy));
  auto libraries = load_music_libraries(app);
  if (!libraries) return libraries;
  std::vector<Library> to_save;
  for (auto& library : *libraries) {
    if (!rescan) {
      refresh_library(app.fs(), library);
      continue;
    }
    if (library_offline(app.fs(), library)) {
      // Its tracks are saved as they were: they are away with their drive, not gone.
      to_save.push_back(library);
      to_save.back().online = false;
      refresh_library(app.fs(), library);
      continue;
    }
    auto scanned = rescan_library(app.fs(), library);
    if (!scanned && scanned.error() == kScanLimit) return fail(scanned.error());
    // A folder that cannot be listed now keeps its tracks as they were last seen.
    if (!scanned) refresh_library(app.fs(), library);
    to_save.push_back(library);
  }
  if (rescan) {
    if (auto saved = save_music_libraries(app, to_save); !saved) return fail(saved.error());
  }
  return libraries;
}

Result<Library> connect_music_folder(const MusicApp& app, const fs::path& chosen,
                                     const std::optional<std::string>& library_id,
                                     const std::optional<std::vector<Track>>& expected_tracks) {
  auto guard = try_music_lock(app);
  if (!guard) return fail(std::string(kBusy));
  auto canonical = app.fs().canonical(chosen);
  if (!canonical || !folder_present(app.fs(), canonical->string())) return fail(std::string(kNotAFolder));
  const fs::path folder = *canonical;
  auto libraries = load_music_libraries(app);
  if (!libraries) return fail(libraries.error());

  Library* target = nullptr;
  if (library_id) {
    target = find_library(*libraries, *library_id);
    Library fresh = new_library(*library_id, folder);
    const Library& candidate = target ? *target : fresh;
    const std::vector<Track>& sample = expected_tracks ? *expected_tracks : candidate.tracks;
    if (!target || !is_own_root(app.fs(), folder, *target)) {
      if (!tracks_match(app.fs(), folder, sample)) return fail(std::string(kDoesNotMatch));
      if (target && !library_offline(app.fs(), *target)) {
        // The library is there in its own folder: this folder is another library.
        fresh = new_library(new_uuid_v4_text(), folder);
        target = nullptr;
      }
    }
    if (!target) {
      libraries->push_back(std::move(fresh));
      target = &libraries->back();
    }
  } else {
    // The library whose folder this is, else the one away whose tracks lie here.
    for (auto& library : *libraries) {
      if (is_own_root(app.fs(), folder, library)) {
        target = &library;
        break;
      }
    }
    if (!target) {
      std::vector<Library*> matches;
      for (auto& library : *libraries) {
        if (may_move_to(app.fs(), folder, library, library.tracks)) matches.push_back(&library);
      }
      if (matches.size() > 1) return fail(std::string(kSeveralMatch));
      if (matches.size() == 1) target = matches.front();
    }
    if (!target) {
      libraries->push_back(new_library(new_uuid_v4_text(), folder));
      target = &libraries->back();
    }
  }
  Library scanned = *target;
  if (is_own_root(app.fs(), folder, scanned) && library_offline(app.fs(), scanned)) {
    // The empty mount point of an unplugged drive: its tracks wait for the drive.
    refresh_library(app.fs(), scanned);
    return scanned;
  }
  scanned.root = folder.string();
  if (auto done = rescan_library(app.fs(), scanned); !done) return fail(done.error());
  *target = scanned;
  if (auto saved = save_music_libraries(app, *libraries); !saved) return fail(saved.error());
  return scanned;
}

Result<void> forget_music_library(const MusicApp& app, const std::string& library_id) {
  auto guard = try_music_lock(app);
  if (!guard) return fail(std::string(kBusy));
  auto libraries = load_music_libraries(app);
  if (!libraries) return fail(libraries.error());
  std::erase_if(*libraries, [&](const Library& library) { return library.id == library_id; });
  return save_music_libraries(app, *libraries);
}

Result<void> restore_music_libraries(const MusicApp& app, const std::vector<Library>& given) {
  auto guard = try_music_lock(app);
  if (!guard) return fail(std::string(kBusy));
  auto libraries = load_music_libraries(app);
  if (!libraries) return fail(libraries.error());
  bool added = false;
  for (const auto& library : given) {
    if (library.id.empty() || !fs::path(library.root).is_absolute()) continue;
    if (find_library(*libraries, library.id)) continue;
    // A backup may come from another computer, whose device numbers and mount points
    // say nothing here: only the folder and its tracks tell.
    Library given_here = library;
    given_here.device = 0;
    given_here.mount_point = false;
    Library restored = given_here;
    if (library_offline(app.fs(), restored) || !rescan_library(app.fs(), restored)) {
      // Offline, or too large to scan here: the backup's tracks, as they stand now.
      restored = given_here;
      refresh_library(app.fs(), restored);
    }
    libraries->push_back(std::move(restored));
    added = true;
  }
  if (!added) return {};
  return save_music_libraries(app, *libraries);
}

Result<std::optional<std::string>> resolve_registered_track_file(const MusicApp& app, const Track& given) {
  auto snapshot = detail::load_libraries_snapshot(app);
  if (!snapshot) return fail(snapshot.error());
  const detail::LibrariesSnapshot& saved = **snapshot;
  std::size_t library_index = saved.libraries.size();
  for (std::size_t i = 0; i < saved.libraries.size(); ++i) {
    if (saved.libraries[i].id == given.library_id) {
      library_index = i;
      break;
    }
  }
  if (library_index == saved.libraries.size()) return std::optional<std::string>();
  const Library* library = &saved.libraries[library_index];
  // By id, else by path: the first ready track of the library that matches the given one.
  auto find_in = [&](const auto& index, const std::string& key) -> const Track* {
    auto found = index.find(key);
    if (found == index.end()) return nullptr;
    for (const auto& ref : found->second) {
      if (ref.library != library_index) continue;
      const Track& track = library->tracks[ref.track];
      if (track.availability == kReady && track_matches(given, track)) return &track;
    }
    return nullptr;
  };
  const Track* registered = find_in(saved.by_track_id, given.id);
  if (!registered) registered = find_in(saved.by_path, given.relative_path);
  if (!registered) return std::optional<std::string>();
  auto root = library->root.empty()
                  ? files::IoResult<fs::path>(tl::unexpected(files::io_error_from_errno(ENOENT)))
                  : app.fs().canonical(library->root);
  if (!root) return fail(std::string(kDriveOfflineMissing));
  auto relative = detail::check_relative_path(registered->relative_path);
  if (!relative) return std::optional<std::string>();
  auto file = app.fs().canonical(*root / *relative);
  if (!file) {
    // Not the track's file alone but its drive: say so, as for a root that is gone.
    if (library_offline(app.fs(), *library)) return fail(std::string(kDriveOfflineMissing));
    return std::optional<std::string>();
  }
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

Result<bool> repair_music_track(const MusicApp& app, const std::string& library_id,
                                const std::string& relative_path, bool forget, const PickFile& pick) {
  auto guard = try_music_lock(app);
  if (!guard) return fail(std::string(kBusy));
  files::FileOps& fs = app.fs();
  auto libraries = load_music_libraries(app);
  if (!libraries) return fail(libraries.error());
  Library* library = find_library(*libraries, library_id);
  if (!library) return fail(std::string(kReconnectLibrary));
  if (library_offline(fs, *library)) return fail(std::string(kReconnectDrive));
  auto relative = detail::check_relative_path(relative_path);
  if (!relative) return fail(relative.error());
  auto track = std::find_if(library->tracks.begin(), library->tracks.end(),
                            [&](const Track& t) { return t.relative_path == relative_path; });
  if (track == library->tracks.end()) {
    // A page knows a name that is not UTF-8 by its readable form only.
    auto readable = [&](const Track& t) { return text::utf8_lossy(t.relative_path) == relative_path; };
    if (std::count_if(library->tracks.begin(), library->tracks.end(), readable) == 1)
      track = std::find_if(library->tracks.begin(), library->tracks.end(), readable);
  }
  if (track == library->tracks.end()) return fail(std::string(kRescanFirst));
  const std::string exact_path = track->relative_path;
  relative = detail::check_relative_path(exact_path);
  if (!relative) return fail(relative.error());

  if (forget) {
    if (std::find(library->forgotten.begin(), library->forgotten.end(), exact_path) ==
        library->forgotten.end())
      library->forgotten.push_back(exact_path);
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

  auto staged = detail::stage_copy(fs, source, *folder);
  if (!staged) return fail(kRepairFailed, staged.error());
  auto copy_print = file_fingerprint(fs, staged->file.temp(), FingerprintMode::kQuick);
  if (staged->source_changed || staged->bytes != wanted.file_size || !copy_print ||
      *copy_print != wanted.fingerprint) {
    return fail(std::string(kChangedWhileCopying));
  }
  // Only an unreadable file is ever replaced; a name that appeared meanwhile is kept.
  auto moved =
      staged->file.commit(target, replace_unreadable ? files::Overwrite::kAllow : files::Overwrite::kRefuse);
  if (!moved) {
    if (moved.error().code == EEXIST) return fail(std::string(kOccupied));
    return fail(kRepairFailed, moved.error());
  }

  if (auto scanned = rescan_library(fs, *library); !scanned) return fail(scanned.error());
  if (auto saved = save_music_libraries(app, *libraries); !saved) return fail(saved.error());
  return true;
}

}  // namespace zdz::music
