// The media map: its file, its key forms, the one-entry parse cache and the media
// index lock.
//
// Lock order: the media index lock, then the map cache lock. The cache lock is taken
// only inside `read_map_through_cache`, after the file is open and stamped.

#include <fcntl.h>

#include <cerrno>

#include "core/files_result.hpp"
#include "media/media.hpp"
#include "media/media_files.hpp"
#include "media/media_states.hpp"
#include "media/media_text.hpp"
#include "media/messages.hpp"

namespace zdz::media {

namespace {

constexpr std::size_t kMapReadBlock = 8192;

MediaMapSnapshot empty_snapshot() { return std::make_shared<const MediaMap>(); }

// The map of one JSON object of string values; nothing for anything else.
std::optional<MediaMap> parse_map(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  MediaMap map;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return std::nullopt;
    map.insert_or_assign(key, value.get<std::string>());
  }
  return map;
}

// The parsed map of `path` when the cache holds it for exactly this stamp. A stamp
// read by path serves as well as one read from an open descriptor: either names the
// inode and its last change at that moment, and nothing is read from the file.
std::optional<MediaMapSnapshot> cached_map(MapCacheState& cache, const fs::path& path,
                                           const FileStamp& stamp) {
  PoisonGuard lock(cache.mutex);
  if (lock.poisoned()) return std::nullopt;
  if (cache.entry && cache.entry->path == path && cache.entry->stamp == stamp) return cache.entry->map;
  return std::nullopt;
}

// The cache lock is held through the guard that `lock()` hands out, which the
// analysis cannot follow.
MediaMapSnapshot read_map_through_cache(MapCacheState& cache, files::FileOps& fs, const fs::path& path) {
  auto fd = fs.open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return empty_snapshot();
  files::OwnedFd guard(fs, *fd);
  const auto before = file_stamp_of(fs, *fd);
  if (!before) return empty_snapshot();

  PoisonGuard lock(cache.mutex);
  if (lock.poisoned()) return empty_snapshot();
  // Held through the parse, so two readers never parse at once.
  if (cache.entry && cache.entry->path == path && cache.entry->stamp == *before) return cache.entry->map;

  auto text = mfiles::read_rest(fs, *fd, kMapReadBlock);
  if (!text) return empty_snapshot();
  auto map = parse_map(*text);
  if (!map) return empty_snapshot();
  const auto after = file_stamp_of(fs, *fd);
  if (!after || *after != *before) return empty_snapshot();  // changed while it was read
  auto snapshot = std::make_shared<const MediaMap>(std::move(*map));
  cache.entry = MapCacheEntry{path, *before, snapshot};
  return snapshot;
}

}  // namespace

std::optional<FileStamp> file_stamp_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  FileStamp stamp;
  stamp.volume_serial = static_cast<std::uint64_t>(st.st_dev);
  const auto ino = static_cast<std::uint64_t>(st.st_ino);
  stamp.file_index_high = static_cast<std::uint32_t>(ino >> 32);
  stamp.file_index_low = static_cast<std::uint32_t>(ino & 0xFFFFFFFFu);
  stamp.creation_time_ns = mfiles::timespec_ns(st.st_ctim);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.last_write_time_ns = mfiles::timespec_ns(st.st_mtim);
  stamp.created_ns = stamp.creation_time_ns;
  return stamp;
}

std::optional<FileStamp> file_stamp_of(files::FileOps& fs, int fd) {
  auto st = fs.fstat(fd);
  if (!st) return std::nullopt;
  return file_stamp_of(*st);
}

std::string normalize_media_url(std::string_view address) {
  std::string_view s = text::trim(address);
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  constexpr std::string_view kAmp = "&amp;";
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i, kAmp.size()) == kAmp) {
      out.push_back('&');
      i += kAmp.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  if (auto hash = out.find('#'); hash != std::string::npos) out.resize(hash);
  if (auto query = out.find('?'); query != std::string::npos) out.resize(query);
  if (text::starts_with(out, "http://")) out.replace(0, 7, "https://");
  return out;
}

std::string url_key(std::string_view address) { return "url::" + normalize_media_url(address); }

std::string asset_key(std::string_view asset) {
  std::string key = "asset::";
  for (char c : text::trim(asset)) key.push_back(c == '\\' ? '/' : c);
  return key;
}

std::string verified_alias_key(std::string_view relative_path, std::string_view normalized_address) {
  std::string key = "verified-source-alias::";
  key += relative_path;
  key += "::";
  key += normalized_address;
  return key;
}

std::optional<std::string> file_fingerprint_key(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return std::to_string(static_cast<std::uint64_t>(st.st_size)) + ":" +
         std::to_string(static_cast<std::uint64_t>(mfiles::timespec_ns(st.st_mtim)));
}

std::optional<std::string> file_fingerprint_key(files::FileOps& fs, const fs::path& path) {
  auto st = fs.stat(path);
  if (!st) return std::nullopt;
  return file_fingerprint_key(*st);
}

Result<fs::path> media_map_path(const MediaApp& app) {
  auto local = app.local_data_dir();
  if (!local) return fail(std::string(kLocalDataUnavailable) + local.error());
  return *local / kMediaStateFolder / kMediaMapFileName;
}

MediaMapSnapshot media_map_for_app(const MediaApp& app, const fs::path& media_root) {
  return media_map_for_app(app, media_root, media_map_path(app));
}

MediaMapSnapshot media_map_for_app(const MediaApp& app, const fs::path& media_root,
                                   const Result<fs::path>& path) {
  files::FileOps& fs = app.fs();
  MapCacheState& cache = app.state().map_cache;
  if (path) {
    if (auto st = fs.stat(*path)) {
      if (auto stamp = file_stamp_of(*st)) {
        if (auto cached = cached_map(cache, *path, *stamp)) return std::move(*cached);
      }
      return read_map_through_cache(cache, fs, *path);
    }
  }
  // Older builds kept the map inside the media root; only the standard build reads it,
  // and only until its own map file exists.
  if (app.identifier == kStandardIdentifier)
    return read_map_through_cache(cache, fs, media_root / kMediaMapFileName);
  return empty_snapshot();
}

MediaMap load_media_map(const MediaApp& app, const fs::path& media_root) {
  return *media_map_for_app(app, media_root);
}

std::string media_map_text(const MediaMap& map) {
  Json object = Json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return json::write_pretty(object);
}

Result<void> save_media_map(const MediaApp& app, const MediaMap& map) {
  auto path = media_map_path(app);
  if (!path) return fail(path.error());
  const fs::path folder = path->parent_path();
  if (folder.empty()) return fail(std::string(kMediaStateNoParent));
  files::FileOps& fs = app.fs();
  if (auto made = files::create_folders(fs, folder, files::FolderSync::kSync); !made)
    return fail(made.error());
  // The fixed temporary name is the one the map's folder scans know.
  files::ReplaceOptions options;
  options.temp = folder / kMediaMapTempName;
  if (auto replaced = files::durable_replace_with(fs, *path, media_map_text(map), options); !replaced)
    return fail(replaced.error().error);
  return {};
}

void add_media_aliases(MediaMap& map, std::string_view source_address, std::optional<std::string_view> asset,
                       std::string_view relative_path) {
  const std::string value(relative_path);
  map.insert_or_assign(std::string(source_address), value);
  map.insert_or_assign(url_key(source_address), value);
  if (asset && !text::is_blank(*asset)) map.insert_or_assign(asset_key(*asset), value);
}

void set_verified_entries(files::FileOps& fs, MediaMap& map, std::string_view relative_path,
                          std::string_view source, const fs::path& absolute_path) {
  const std::string alias_prefix = "verified-source-alias::" + std::string(relative_path) + "::";
  for (auto it = map.lower_bound(alias_prefix);
       it != map.end() && text::starts_with(it->first, alias_prefix);) {
    it = map.erase(it);
  }
  map.insert_or_assign("verified-source::" + std::string(relative_path), std::string(source));
  if (auto fingerprint = file_fingerprint_key(fs, absolute_path)) {
    map.insert_or_assign("verified-file::" + std::string(relative_path), *fingerprint);
  }
}

std::optional<std::string> lookup_mapped_media(const MediaMap& map, std::string_view address,
                                               std::optional<std::string_view> asset) {
  if (auto it = map.find(std::string(address)); it != map.end()) return it->second;
  if (auto it = map.find(url_key(address)); it != map.end()) return it->second;
  if (asset && !text::is_blank(*asset)) {
    if (auto it = map.find(asset_key(*asset)); it != map.end()) return it->second;
  }
  return std::nullopt;
}

void forget_media_path_entries(MediaMap& map, std::string_view relative_path) {
  std::erase_if(map, [&](const auto& member) { return member.second == relative_path; });
}

PoisonableMutex& media_index_lock(const MediaApp& app) { return app.state().index_lock; }

}  // namespace zdz::media
