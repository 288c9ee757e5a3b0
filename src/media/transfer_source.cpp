// Opening and reading a media source for a description or a cloud upload.

#include "media/transfer_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/files_result.hpp"
#include "core/page_buffer.hpp"
#include "desktop/event_sink.hpp"
#include "media/cloud_messages.hpp"
#include "media/media_text.hpp"

namespace zdz::media {

// Reads a media file in hashed chunks and vouches for it only at the end. Opening fixes the size
// and modification time in a TransferSource; each chunk read then advances its hasher and byte
// count, and the call that reaches the fixed size looks the path up again and compares before it
// hands out the last chunk. Callers open first, then read until an empty optional comes back, and
// may report progress as they go.
Result<struct stat> read_source_metadata(const MediaApp& app, const fs::path& path) {
  std::optional<files::IoResult<struct stat>> st;
  if (app.run_blocking) {
    auto ran = app.run_blocking([&] { st.emplace(app.fs().stat(path)); });
    // The lambda fills st by reference, so an empty st means it did not run, even if the pool
    // reported no error.
    if (!ran || !st) return fail(std::string(kBackgroundTaskFailed));
  } else {
    st.emplace(app.fs().stat(path));
  }
  if (!*st) return fail(st->error());
  return **st;
}

std::optional<unsigned __int128> modified_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // Widened before multiplying, so the product cannot overflow 64 bits. 2 s and 5 ns give
  // 2000000005.
  return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
}

Result<TransferSource> open_transfer_source(const MediaApp& app, const fs::path& path,
                                            std::optional<std::string> expected_sha256) {
  files::FileOps& fs = app.fs();
  // The link test looks at the name itself; the open then refuses a link that took
  // its place meanwhile.
  auto named = fs.lstat(path);
  if (!named) return fail(named.error());
  if (S_ISLNK(named->st_mode)) return fail(std::string(kAssignedMediaEmpty));
  auto fd = files::open_owned(fs, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) {
    if (fd.error().code == ELOOP) return fail(std::string(kAssignedMediaEmpty));
    return fail(fd.error());
  }
  // Asked of the descriptor rather than the path, so the type, size and time are those of the file
  // actually opened.
  auto st = fs.fstat(fd->get());
  if (!st) return fail(st.error());
  if (S_ISDIR(st->st_mode) || st->st_size <= 0) return fail(std::string(kAssignedMediaEmpty));
  TransferSource source;
  source.file = std::move(*fd);
  source.path = path;
  source.size = static_cast<std::uint64_t>(st->st_size);
  source.modified_ns = modified_ns_of(*st);
  source.expected_sha256 = std::move(expected_sha256);
  return source;
}

Result<std::optional<std::string>> read_source_chunk(const MediaApp& app, TransferSource& source) {
  // Set only after the final check, so it marks the end. A source of 600000 bytes gives chunks of
  // 262144, 262144 and 75712, and the fourth call returns none.
  if (source.final_sha256) return std::optional<std::string>();
  files::FileOps& fs = app.fs();
  const std::uint64_t want = std::min(source.size - source.bytes_read, kSourceChunkBytes);
  // Read into an aligned page buffer and copied out: the kernel's copy into the
  // string's own heap address would be the slow part of the chunk.
  PageBuffer buffer(static_cast<std::size_t>(want));
  auto filled = files::read_full(fs, source.file.get(), buffer.space());
  if (!filled) return fail(filled.error());
  if (*filled < buffer.size()) return fail(std::string(kEarlyEof));
  std::string chunk(buffer.view(*filled));
  source.hasher.update(std::string_view(chunk));
  source.bytes_read += want;
  if (source.bytes_read == source.size) {
    // Looks up the path, not the descriptor, so another file put under the same name is noticed
    // when its size or time differs.
    auto again = read_source_metadata(app, source.path);
    if (!again) return fail(again.error());
    std::string digest = source.hasher.finish_hex();
    // Testing modified_ns itself keeps two absent times from counting as equal.
    const bool same_file = static_cast<std::uint64_t>(again->st_size) == source.size && source.modified_ns &&
                           modified_ns_of(*again) == source.modified_ns;
    const bool same_digest = !source.expected_sha256 ||
                             (source.expected_sha256->size() == digest.size() &&
                              ::zdz::text::equals_ascii_case_insensitive(*source.expected_sha256, digest));
    // Failing here withholds the last chunk, so a receiver never gets the complete content of a
    // source that did not pass; earlier chunks are already out.
    if (!same_file || !same_digest) return fail(std::string(kMediaSourceChanged));
    source.final_sha256 = std::move(digest);
  }
  return std::optional<std::string>(std::move(chunk));
}

void emit_transfer_progress(EventSink& events, const std::optional<std::string>& request_id,
                            std::string_view phase, std::uint64_t loaded, std::uint64_t total) {
  Json payload = Json::object();
  // The key is present even without an id, as null.
  payload["requestId"] = request_id ? Json(*request_id) : Json(nullptr);
  payload["phase"] = phase;
  payload["loaded"] = loaded;
  payload["total"] = total;
  (void)desktop::emit_progress_event(events, kTransferProgressEvent, payload);
}

}  // namespace zdz::media
