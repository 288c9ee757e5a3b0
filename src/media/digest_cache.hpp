#pragma once
// The digest cache of media sources: what was learnt by hashing a file, keyed by its
// full path, size and modification time, so an unchanged file is never hashed twice.
// One map per application (at most 20,000 entries, cleared whole when full, held in its
// `MediaStates`), filled from
// `media-state/digests-v1.jsonl` in the local application-data folder the first time
// a look-up needs it, and appended to, one line per digest.
//
// Threads: any. One lock guards the map and the set of files already read; it is held
// through a load and an append (so lines never interleave), never while a file is
// hashed. A poisoned lock skips the cache: nothing here ever fails.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/files.hpp"
#include "core/sync.hpp"
#include "media/media.hpp"

namespace zdz::media {

inline constexpr std::string_view kDigestCacheName = "digests-v1.jsonl";
inline constexpr std::size_t kMaxDigestEntries = 20000;

struct DigestKey {
  std::string path;                   // the file's full path, as its bytes
  std::uint64_t size = 0;             // bytes
  unsigned __int128 modified_ns = 0;  // nanoseconds since 1970-01-01 UTC
  bool operator==(const DigestKey&) const = default;
};

// `media-state/digests-v1.jsonl` in the local application-data folder; none when that
// folder cannot be told (the cache then lives in memory only).
std::optional<fs::path> digest_cache_path(const MediaApp& app);

// One line of the file: an object {p, s, m, d} (other keys skipped) or the array of
// the four, whitespace around it allowed. None for a line to skip: not such a value,
// an `m` beyond 128 bits, a `d` that is not 64 hexadecimal digits. `d` comes back in
// lower case.
std::optional<std::pair<DigestKey, std::string>> parse_digest_line(std::string_view line);
// The compact line of a key with keys in the order p, s, m, d and its line feed; none
// for a path that is not valid UTF-8.
std::optional<std::string> digest_line_text(const DigestKey& key, std::string_view digest);

// The cached digest of the key, reading `cache_file` first when these states have not
// read it yet (even when that read fails, it is not tried again). A file of more than
// 20,000 lines is deleted and the map emptied.
std::optional<std::string> lookup_source_digest(MediaStates& states, files::FileOps& fs, const DigestKey& key,
                                                const std::optional<fs::path>& cache_file);

// Stores the digest in memory and, with a cache file and a UTF-8 path, appends its
// line. A map of 20,000 entries is emptied first and the file deleted.
void remember_source_digest(MediaStates& states, files::FileOps& fs, const DigestKey& key,
                            std::string_view digest, const std::optional<fs::path>& cache_file);

// For tests: the lock, the number of entries, and a fresh start (map and read files
// forgotten, the lock usable again).
PoisonableMutex& digest_cache_lock(MediaStates& states);
std::size_t digest_cache_entries(MediaStates& states);
void reset_digest_cache(MediaStates& states);

}  // namespace zdz::media
