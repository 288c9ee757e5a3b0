// The digest cache of media sources, in memory and in its append-only file.
//
// Lock order: the cache lock is taken alone; nothing else is locked while it is held.

#include "media/digest_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <unordered_map>

#include "core/files_util.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "media/media_states.hpp"
#include "media/media_text.hpp"

namespace zdz::media {

namespace {

// Past this the file is not read at all: 20,000 lines of long paths stay far below.
constexpr std::uint64_t kMaxCacheFileBytes = 64ull << 20;

struct DigestLine {
  std::string p;
  std::uint64_t s = 0;
  unsigned __int128 m = 0;
  std::string d;
  static Result<DigestLine> read_json(const json::Source& source) {
    DigestLine line;
    json::RecordReader reader(source, "DigestLine", {.form = json::Form::kObjectOrArray});
    reader.field("p", line.p).field("s", line.s).field("m", line.m).field("d", line.d);
    return reader.finish(line);
  }
};

// Reads the file into the map, under the lock.
void load_cache_file(files::FileOps& fs, SourceDigestState& c, const fs::path& file) {
  auto bytes = files::read_file(fs, file, kMaxCacheFileBytes);
  if (!bytes || !text::is_valid_utf8(*bytes)) return;
  const std::string_view all = *bytes;
  std::size_t lines = 0;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = all.find('\n', at);
    const std::size_t stop = end == std::string_view::npos ? all.size() : end;
    std::string_view line = all.substr(at, stop - at);
    at = end == std::string_view::npos ? all.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lines;
    if (c.entries.size() > kMaxDigestEntries - 1) break;
    if (auto parsed = parse_digest_line(line))
      c.entries.insert_or_assign(std::move(parsed->first), std::move(parsed->second));
  }
  if (lines > kMaxDigestEntries) {
    c.entries.clear();
    (void)fs.unlink(file);
  }
}

// Appends one line with one write; a file whose last byte is no line feed (a torn
// line of a crash) gets one first, in the same write, so the damage stays one line.
void append_line(files::FileOps& fs, const fs::path& file, std::string line) {
  if (!files::create_folders(fs, file.parent_path(), files::FolderSync::kSkip)) return;
  auto fd = files::open_owned(fs, file, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (!fd) return;
  if (auto st = fs.fstat(fd->get()); st && st->st_size > 0) {
    char last = '\n';
    auto got = fs.pread(fd->get(), &last, 1, static_cast<std::uint64_t>(st->st_size - 1));
    if (got && *got == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  auto wrote = fs.write(fd->get(), line.data(), line.size());
  (void)wrote;
  (void)fd->close();
}

}  // namespace

std::size_t DigestKeyHash::operator()(const DigestKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.path);
  const auto mix = [&h](std::uint64_t v) {
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  };
  mix(key.size);
  mix(static_cast<std::uint64_t>(key.modified_ns));
  mix(static_cast<std::uint64_t>(key.modified_ns >> 64));
  return h;
}

std::optional<fs::path> digest_cache_path(const MediaApp& app) {
  if (!app.local_data_dir) return std::nullopt;
  auto local = app.local_data_dir();
  if (!local) return std::nullopt;
  return *local / kMediaStateFolder / kDigestCacheName;
}

std::optional<std::pair<DigestKey, std::string>> parse_digest_line(std::string_view line) {
  auto parsed = json::parse_reporting_duplicates(line, {.keep_number_text = true});
  if (!parsed) return std::nullopt;
  auto record = DigestLine::read_json(json::Source(*parsed));
  if (!record || !text::is_hex_digest(record->d)) return std::nullopt;
  return std::make_pair(DigestKey{std::move(record->p), record->s, record->m}, text::ascii_lower(record->d));
}

std::optional<std::string> digest_line_text(const DigestKey& key, std::string_view digest) {
  if (!text::is_valid_utf8(key.path)) return std::nullopt;
  std::string out = "{\"p\":";
  out += json::write_compact(Json(key.path));
  out += ",\"s\":" + std::to_string(key.size);
  out += ",\"m\":" + json::u128_text(key.modified_ns);
  out += ",\"d\":";
  out += json::write_compact(Json(std::string(digest)));
  out += "}\n";
  return out;
}

// The guard of `lock()` holds the cache; the analysis cannot follow it.
std::optional<std::string> lookup_source_digest(MediaStates& states, files::FileOps& fs, const DigestKey& key,
                                                const std::optional<fs::path>& cache_file) {
  SourceDigestState& c = states.source_digests;
  PoisonGuard lock(*c.mutex);
  if (lock.poisoned()) return std::nullopt;
  if (cache_file && c.loaded.insert(*cache_file).second) load_cache_file(fs, c, *cache_file);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  return it->second;
}

void remember_source_digest(MediaStates& states, files::FileOps& fs, const DigestKey& key,
                            std::string_view digest, const std::optional<fs::path>& cache_file) {
  SourceDigestState& c = states.source_digests;
  PoisonGuard lock(*c.mutex);
  if (lock.poisoned()) return;
  if (c.entries.size() > kMaxDigestEntries - 1) {
    c.entries.clear();
    if (cache_file) (void)fs.unlink(*cache_file);
  }
  c.entries.insert_or_assign(key, std::string(digest));
  if (!cache_file) return;
  if (auto line = digest_line_text(key, digest)) append_line(fs, *cache_file, std::move(*line));
}

PoisonableMutex& digest_cache_lock(MediaStates& states) { return *states.source_digests.mutex; }

std::size_t digest_cache_entries(MediaStates& states) {
  SourceDigestState& c = states.source_digests;
  PoisonGuard lock(*c.mutex);
  return c.entries.size();
}

void reset_digest_cache(MediaStates& states) {
  SourceDigestState& c = states.source_digests;
  {
    PoisonGuard lock(*c.mutex);
    c.entries.clear();
    c.loaded.clear();
  }
  // Only tests call this, with no description running.
  c.mutex = std::make_unique<PoisonableMutex>();
}

}  // namespace zdz::media
