// Writing a package ZIP: every member measured, copied and measured again, the
// inventory last, through a temporary file that is published without overwriting.

#include <fcntl.h>

#include <set>

#include "core/files_result.hpp"
#include "core/files_unnamed.hpp"
#include "core/files_util.hpp"
#include "core/page_buffer.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "core/zip.hpp"
#include "desktop/event_sink.hpp"
#include "media/media_package.hpp"
#include "media/package_files.hpp"
#include "media/package_messages.hpp"
#include "media/portable_path.hpp"

namespace zdz::media {

namespace {

constexpr std::size_t kPackBlock = 262144;

// Copies the source into the open member; the system's text on failure.
Result<void> copy_into(files::FileOps& fs, zip::StoredZipWriter& writer, const fs::path& source) {
  // The source is opened by path again, apart from the two hashing passes, so it may have been
  // replaced in between; `write_members` compares the measurements for that reason.
  auto in = files::open_owned(fs, source, O_RDONLY);
  if (!in) return fail(in.error());
  PageBuffer buffer(kPackBlock);
  auto copied = files::read_pieces(fs, in->get(), buffer.space(),
                                   [&](std::string_view piece) { return writer.write(piece); });
  if (!copied) return fail(copied.error());
  return {};
}

// Size and CRC must be known when a member begins, so each source is hashed first and then read
// again to copy it. The inventory comes last because its entries are made from those measurements.
// The returned manifest is the one written into the archive.
Result<Manifest> write_members(files::FileOps& fs, EventSink* events, int fd,
                               const std::vector<PackageFileRecord>& items,
                               const std::vector<std::string>& missing, const std::optional<Json>& show_setup,
                               const PackageWriteOptions& options) {
  zip::StoredZipWriter writer(fs, fd, options.zip64_threshold);
  Manifest inventory;
  inventory.format = std::string(kInventoryFormat);
  inventory.missing = missing;
  inventory.show_setup = show_setup;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PackageFileRecord& item = items[i];
    if (events != nullptr) {
      Json payload = Json::object();
      payload["stage"] = kStageCreatingZip;
      payload["done"] = i;
      payload["total"] = items.size();
      payload["label"] = item.relative_path;
      (void)desktop::emit_progress_event(*events, kProgressEvent, payload);
    }
    if (auto ok = check_portable_path(item.relative_path); !ok) return fail(ok.error());
    // Compared in lower case, stricter than the importer: "Snare.wav" and "snare.wav" would become
    // one file on a file system that ignores case.
    if (!seen.insert(text::to_lower(item.relative_path)).second) return fail(std::string(kSamePortablePath));
    auto before = hash_stable_file(fs, item.source);
    if (!before) return fail(before.error());
    if (before->bytes > kMaxPackageFileBytes)
      return fail(std::string(kPackageFileTooLarge) + item.relative_path);
    const std::string name = std::string(kPortableMemberPrefix) + item.relative_path;
    if (auto begun = writer.begin_member(name, before->bytes, before->crc32); !begun) {
      return fail(begun.error());
    }
    if (auto copied = copy_into(fs, writer, item.source); !copied) return fail(copied.error());
    const bool same_bytes = writer.end_member();
    auto after = hash_stable_file(fs, item.source);
    // The copy must match the announced size and CRC, and a second hash must equal the first. A
    // source that can no longer be hashed counts as changed too, so its own error is not passed
    // on.
    if (!same_bytes || !after || after->bytes != before->bytes || after->sha256 != before->sha256) {
      return fail(std::string(kMediaChangedWhilePacking));
    }
    inventory.files.push_back(Entry{item.relative_path, before->sha256, before->bytes, item.references});
  }
  const std::string text = json::write_compact(inventory.to_json());
  // The same limit the importer applies to a descriptor, so a package too large to be read back is
  // not produced.
  if (text.size() > kMaxDescriptorBytes) return fail(std::string(kInventoryLimit));
  if (auto begun = writer.begin_member(kInventoryMember, text.size(), zip::crc32_update(0, text)); !begun) {
    return fail(begun.error());
  }
  if (auto put = writer.write(text); !put) return fail(put.error());
  // The result can be ignored here: the text was measured and written from the same string in
  // memory.
  writer.end_member();
  if (auto done = writer.finish(); !done) return fail(done.error());
  return inventory;
}

}  // namespace

Result<Manifest> media_package_write_zip(files::FileOps& fs, EventSink* events, const fs::path& destination,
                                         const std::vector<PackageFileRecord>& items,
                                         const std::vector<std::string>& missing,
                                         const std::optional<Json>& show_setup, PackageWriteOptions options) {
  // Spares the user a long export that could not be published. It uses lstat, so even a dangling
  // symbolic link counts as taken. A file that appears later is caught when publishing, which does
  // not overwrite either.
  if (fs.lstat(destination)) return fail(std::string(kDestinationExists));
  // What the importer refuses is never written.
  if (items.size() > kMaxExportItems) return fail(std::string(kTooManyAssignedMedia));
  // Placed in the destination's own folder so that publishing stays within one file system.
  const fs::path temporary = destination.parent_path() / (Uuid::new_v4().to_string() + ".part");
  // The folder is the user's: an unnamed file leaves nothing there when the export is
  // killed; where there are none, the named `.part` file stands in.
  auto out = files::UnnamedFile::create(fs, destination.parent_path(), temporary);
  if (!out) return fail(out.error());
  auto result = [&]() -> Result<Manifest> {
    auto inventory = write_members(fs, events, out->fd(), items, missing, show_setup, options);
    if (!inventory) return inventory;
    if (out->is_unnamed()) {
      if (auto published = out->publish_new(destination); !published) {
        // A name whose folder could not be synced is not known to last: it is taken back.
        if (out->published()) (void)fs.unlink(destination);
        return fail(published.error());
      }
      return inventory;
    }
    // The contents are synced before the final name appears, so after a crash that name does not
    // stand for an incomplete archive.
    if (auto synced = fs.fsync(out->fd()); !synced) return fail(synced.error());
    if (auto published = publish_without_overwrite(fs, temporary, destination); !published) {
      return fail(published.error());
    }
    return inventory;
  }();
  return result;
}

}  // namespace zdz::media
