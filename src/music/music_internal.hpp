#pragma once
// Helpers shared by the files of the music folder. Internal to it.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/files.hpp"
#include "core/files_util.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "music/music.hpp"

namespace zdz::music::detail {

namespace fs = std::filesystem;

// Whether `file` lies inside `root`, component by component (both canonical).
bool is_inside(const fs::path& root, const fs::path& file);

// A track's place inside its library: relative, with "/" or "\" between plain names,
// no "." or "..", no empty component. The path with the platform's separators, or
// kInvalidLibraryPath (kMissingFilename for a trailing separator).
Result<fs::path> check_relative_path(std::string_view text);

std::uint64_t modified_ms_of(const struct stat& st);
// The last change of the file's status or content, which no tagger can set back.
std::uint64_t changed_ns_of(const struct stat& st);

// Whether `folder` is where a file system is mounted: its parent lies on another
// device, or is the folder itself.
bool is_mount_point(files::FileOps& fs, const fs::path& folder);

// The files whose leftover temporaries one application already swept.
class SweptFiles {
 public:
  // True the first time it is asked for `file`, false after.
  bool first_time(const fs::path& file) ZDZ_EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::set<fs::path> swept_ ZDZ_GUARDED_BY(mutex_);
};

// Removes the temporaries a killed durable replace of `file_name` left in `folder`, the
// first time `swept` is asked for that folder and name. The caller holds the lock that
// every replace of that file holds.
void sweep_replace_temporaries_once(SweptFiles& swept, files::FileOps& fs, const fs::path& folder,
                                    std::string_view file_name);

// What tells a file replaced or rewritten from the one read before, without reading it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_s = 0, modified_ns = 0;
  std::int64_t changed_s = 0, changed_ns = 0;
  static FileStamp of(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};

// The one parsed form of a file, kept while the file keeps its stamp; readers share it
// without copying. One file at a time: the file of the last reader.
template <class T>
class StampedCache {
 public:
  std::shared_ptr<const T> find(const files::FileOps* ops, const fs::path& path, const FileStamp& stamp) {
    MutexLock lock(mutex_);
    if (value_ && ops_ == ops && path_ == path && stamp_ == stamp) return value_;
    return nullptr;
  }
  void put(const files::FileOps* ops, const fs::path& path, const FileStamp& stamp,
           std::shared_ptr<const T> value) {
    MutexLock lock(mutex_);
    ops_ = ops;
    path_ = path;
    stamp_ = stamp;
    value_ = std::move(value);
  }
  void forget() {
    MutexLock lock(mutex_);
    value_.reset();
  }

 private:
  Mutex mutex_;
  const files::FileOps* ops_ ZDZ_GUARDED_BY(mutex_) = nullptr;
  fs::path path_ ZDZ_GUARDED_BY(mutex_);
  FileStamp stamp_ ZDZ_GUARDED_BY(mutex_);
  std::shared_ptr<const T> value_ ZDZ_GUARDED_BY(mutex_);
};

// A copy of `source` staged as `.<uuid>.part` in `folder` (a short name, whatever the
// final name's length), written whole and
// synced, with the SHA-256 of what was written; `source_changed` when the source's
// size, time or identity moved while it was read. On an error nothing is left, nor
// when the copy goes without being committed.
struct StagedCopy {
  files::StagedFile file;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool source_changed = false;
};
files::IoResult<StagedCopy> stage_copy(files::FileOps& fs, const fs::path& source, const fs::path& folder);

// The saved libraries as last read or written, with their tracks indexed, so that a
// resolve costs the same at 20 tracks and at 50,000.
struct TrackRef {
  std::size_t library = 0;
  std::size_t track = 0;
};
struct LibrariesSnapshot {
  std::vector<Library> libraries;
  std::unordered_map<std::string, std::vector<TrackRef>> by_track_id;  // in file order
  std::unordered_map<std::string, std::vector<TrackRef>> by_path;      // relative paths
  explicit LibrariesSnapshot(std::vector<Library> all);
};
// Parsed again only when the file's stamp moved; errors as load_music_libraries.
Result<std::shared_ptr<const LibrariesSnapshot>> load_libraries_snapshot(const MusicApp& app);

// The cached VirtualDJ catalog as last read or written, with its tracks indexed by id
// (the first list that holds one wins), so a resolve does not read the whole cache again.
struct CatalogSnapshot {
  VdjCatalog catalog;
  std::unordered_map<std::string, const VdjTrack*> by_id;
  CatalogSnapshot(const CatalogSnapshot&) = delete;
  CatalogSnapshot& operator=(const CatalogSnapshot&) = delete;
  explicit CatalogSnapshot(VdjCatalog all);
};

}  // namespace zdz::music::detail

namespace zdz::music {

// What the music library keeps for one application: its two locks, the parsed forms of
// its two files and the files already swept. Another application in the same process
// has its own, so nothing read through one is answered to the other.
struct MusicState {
  PoisonableMutex library_lock;
  PoisonableMutex virtualdj_lock;
  detail::StampedCache<detail::LibrariesSnapshot> libraries;
  detail::StampedCache<detail::CatalogSnapshot> catalog;
  detail::SweptFiles swept;
};

}  // namespace zdz::music
