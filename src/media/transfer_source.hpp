#pragma once
// The reader of a media source shared by descriptions and cloud uploads: the file is
// opened with its checks, read in fixed 256 KiB chunks while it is hashed, and at its
// end checked once more against the size and modification time it had when it was
// opened (and an expected digest), so what was read is known to be the file as it is.
//
// Threads: a TransferSource belongs to one command at a time.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/crypto.hpp"
#include "core/event_sink.hpp"
#include "core/files_util.hpp"
#include "core/result.hpp"
#include "media/media.hpp"

namespace zdz::media {

inline constexpr std::uint64_t kSourceChunkBytes = 262144;
inline constexpr std::uint64_t kProgressStepBytes = 1048576;

struct TransferSource {
  files::OwnedFd file;
  fs::path path;
  std::uint64_t size = 0;
  // Nanoseconds since 1970 at opening; none for a time before 1970.
  std::optional<unsigned __int128> modified_ns;
  crypto::Sha256 hasher;
  std::uint64_t bytes_read = 0;
  std::optional<std::string> expected_sha256;  // either case
  std::optional<std::string> final_sha256;     // lower case, once read whole and checked
};

// Nanoseconds since 1970 of a file's modification time; none before 1970.
std::optional<unsigned __int128> modified_ns_of(const struct stat& st);

// The metadata of `path` (links followed), read on the blocking pool where the app has
// one; the system's text, or kBackgroundTaskFailed when the pool task failed.
Result<struct stat> read_source_metadata(const MediaApp& app, const fs::path& path);

// Opens the file and reads its metadata. The system's text for a failure to open or
// read it; kAssignedMediaEmpty for a folder, a link or an empty file.
Result<TransferSource> open_transfer_source(const MediaApp& app, const fs::path& path,
                                            std::optional<std::string> expected_sha256);

// The next chunk (min(rest, 256 KiB) bytes, read whole), none at the end. The last
// chunk is handed out only after the final check: kMediaSourceChanged when the size or
// time changed or the expected digest differs, kEarlyEof for a file cut short.
Result<std::optional<std::string>> read_source_chunk(const MediaApp& app, TransferSource& source);

// Whether progress is reported after `loaded` of `total` bytes: at every whole MiB and
// at the end.
constexpr bool is_progress_point(std::uint64_t loaded, std::uint64_t total) {
  return loaded == total || loaded % kProgressStepBytes == 0;
}

// Sends one `corva-media-transfer-progress` event; a failure is ignored.
void emit_transfer_progress(EventSink& events, const std::optional<std::string>& request_id,
                            std::string_view phase, std::uint64_t loaded, std::uint64_t total);

}  // namespace zdz::media
