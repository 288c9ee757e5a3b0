// Chunked local uploads: chunks appended to `User Content/<uploadId>/upload.part`, the
// last one renamed to the file's cleaned name and registered under its local address.
//
// One lock per upload folder covers the size check, the append and the last chunk's
// rename, so a chunk delivered twice at once appends once and the other delivery is
// told the offset moved. Different uploads meet only at the media index lock.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/sync.hpp"
#include "core/uuid.hpp"
#include "media/media.hpp"
#include "media/media_files.hpp"
#include "media/media_states.hpp"
#include "media/media_text.hpp"
#include "media/messages.hpp"

namespace zdz::media {

namespace {

constexpr std::string_view kUserContent = "User Content";
constexpr std::string_view kPartialName = "upload.part";

}  // namespace

std::shared_ptr<std::mutex> UploadLocks::lock_for(const std::string& key) {
  MutexLock guard(mutex_);
  // Forget folders nobody works on any more, so the table stays small.
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks_[key];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

Result<MediaWriteRequest> MediaWriteRequest::read_json(const json::Source& source) {
  MediaWriteRequest request;
  json::RecordReader reader(source, "MediaWriteRequest", {.form = json::Form::kObject});
  reader.field("uploadId", request.upload_id)
      .field("filename", request.filename)
      .field("offset", request.offset)
      .field("total", request.total)
      .field("bytes", request.bytes);
  return reader.finish(request);
}

Result<MediaWriteMetadata> MediaWriteMetadata::read_json(const json::Source& source) {
  MediaWriteMetadata metadata;
  json::RecordReader reader(source, "MediaWriteMetadata", {.form = json::Form::kObject});
  reader.field("uploadId", metadata.upload_id)
      .field("filename", metadata.filename)
      .field("offset", metadata.offset)
      .field("total", metadata.total);
  return reader.finish(metadata);
}

Result<MediaCancelRequest> MediaCancelRequest::read_json(const json::Source& source) {
  MediaCancelRequest request;
  json::RecordReader reader(source, "MediaCancelRequest", {.form = json::Form::kObject});
  reader.field("uploadId", request.upload_id);
  return reader.finish(request);
}

Result<std::uint64_t> check_transfer_chunk(std::uint64_t offset, std::uint64_t total, std::uint64_t length) {
  const std::uint64_t end = offset + length;
  if (end < offset || end > total || total == 0 || length < 1 || length > kMaxTransferChunk) {
    return fail(std::string(kInvalidTransfer));
  }
  return end;
}

Result<MediaPathResult> local_media_transfer(const MediaApp& app, std::string_view upload_id,
                                             std::string_view filename, std::uint64_t offset,
                                             std::uint64_t total, std::string_view bytes) {
  auto end = check_transfer_chunk(offset, total, bytes.size());
  if (!end) return fail(end.error());
  if (!parse_uuid(upload_id)) return fail(std::string(kInvalidTransfer));
  files::FileOps& fs = app.fs();
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  if (auto made = files::create_folders(fs, *root, files::FolderSync::kSync); !made)
    return fail(made.error());
  auto folder = mfiles::create_folder_inside(fs, *root, fs::path(kUserContent) / std::string(upload_id),
                                             kInvalidMediaSubfolder);
  if (!folder) return fail(folder.error());
  const std::string final_name = clean_media_name(filename, "media.bin");
  if (final_name == kPartialName) return fail(std::string(kChooseAnotherFilename));
  const fs::path partial = *folder / kPartialName;
  const fs::path final_file = *folder / final_name;

  auto lock_handle = app.state().uploads.lock_for(folder->string());
  std::unique_lock<std::mutex> upload_lock(*lock_handle);
  const int flags =
      offset == 0 ? (O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_APPEND | O_CLOEXEC);
  auto fd = files::open_owned(fs, partial, flags, 0644);
  if (!fd) return fail(fd.error());
  auto st = fs.fstat(fd->get());
  if (!st) return fail(st.error());
  if (static_cast<std::uint64_t>(st->st_size) != offset) return fail(std::string(kTransferOffsetChanged));
  // A chunk that fails once its bytes went in (a disk that filled up mid-chunk, a flush
  // that failed) is cut back off, so the file ends where the caller last had confirmed
  // and the same chunk can be sent again once there is room.
  auto refuse_chunk = [&](std::string message) -> Result<MediaPathResult> {
    if (auto cut = fs.ftruncate(fd->get(), offset); cut) (void)fs.fsync(fd->get());
    return fail(std::move(message));
  };
  if (auto wrote = files::write_all(fs, fd->get(), bytes); !wrote) return refuse_chunk(wrote.error().message);
  if (*end < total) {
    if (auto closed = fd->close(); !closed) return fail(closed.error());
    return media_path_result(fs, std::nullopt);
  }
  if (auto synced = fs.fsync(fd->get()); !synced) return refuse_chunk(synced.error().message);
  auto whole = fs.fstat(fd->get());
  if (!whole) return refuse_chunk(whole.error().message);
  // Only a partial file of exactly `total` bytes becomes the upload's file.
  if (static_cast<std::uint64_t>(whole->st_size) != total) return fail(std::string(kTransferOffsetChanged));
  if (auto closed = fd->close(); !closed) return fail(closed.error());
  // A second upload under the same identifier replaces the first one's file.
  if (auto renamed = files::durable_rename(fs, partial, final_file, files::Overwrite::kAllow); !renamed) {
    return fail(renamed.error());
  }
  upload_lock.unlock();

  const std::string address = "corva-local://media/" + std::string(upload_id) + "/" + final_name;
  const std::string relative = media_map_path_text(final_file.lexically_relative(*root));
  {
    PoisonGuard lock(media_index_lock(app));
    if (lock.poisoned()) return fail(std::string(kMediaIndexLockUnavailable));
    MediaMap map = load_media_map(app, *root);
    add_media_aliases(map, address, std::nullopt, relative);
    set_verified_entries(fs, map, relative, normalize_media_url(address), final_file);
    if (auto saved = save_media_map(app, map); !saved) return fail(saved.error());
  }
  return media_path_result(fs, final_file);
}

Result<MediaPathResult> cancel_local_upload(const MediaApp& app, const MediaCancelRequest& request) {
  if (!parse_uuid(request.upload_id)) return fail(std::string(kInvalidImportIdentity));
  auto root = media_root_dir(app);
  if (!root) return fail(root.error());
  files::FileOps& fs = app.fs();
  const fs::path folder = *root / kUserContent / request.upload_id;
  const fs::path partial = folder / kPartialName;
  // Only an upload folder that really lies inside the library is touched.
  auto canonical_root = fs.canonical(*root);
  auto canonical_folder = fs.canonical(folder);
  if (!canonical_root || !canonical_folder || !mfiles::is_within(*canonical_folder, *canonical_root) ||
      *canonical_folder != *canonical_root / kUserContent / request.upload_id) {
    return media_path_result(fs, std::nullopt);
  }
  auto lock_handle = app.state().uploads.lock_for(folder.string());
  std::lock_guard<std::mutex> upload_lock(*lock_handle);
  if (auto st = fs.lstat(partial); st && S_ISREG(st->st_mode)) {
    if (auto removed = fs.unlink(partial); !removed) return fail(removed.error());
  }
  if (auto st = fs.lstat(folder); st && S_ISDIR(st->st_mode)) {
    auto entries = fs.list_dir(folder);
    if (!entries) return fail(entries.error());
    if (entries->empty()) {
      if (auto removed = fs.rmdir(folder); !removed) return fail(removed.error());
    }
  }
  return media_path_result(fs, std::nullopt);
}

}  // namespace zdz::media
