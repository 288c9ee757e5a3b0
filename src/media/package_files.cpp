// Package file placement and the checked hash, link-or-copy and free-space helpers.

#include "media/package_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "core/crypto.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/page_buffer.hpp"
#include "core/text.hpp"
#include "core/zip.hpp"
#include "media/media_files.hpp"
#include "media/media_hash.hpp"
#include "media/package_format.hpp"
#include "media/portable_path.hpp"

namespace zdz::media {

namespace {

// Hashes files, checks free space and places files at new names without replacing what is there.
// copy_package_files drives the rest: it tries the wanted name and then numbered alternates,
// refuses links on the way, hashes a regular file already at the name to see whether it can be
// reused, and otherwise hands the source to link_or_copy_file. That tries a hard link first and
// falls back to a space check plus copy_to_new_file. Links are checked before folders are created,
// and folders are created before their real location is resolved, so the order inside the loop
// matters.
constexpr std::size_t kCopyBlock = 8192;

}  // namespace

Result<CheckedFileDigest> hash_file_checked(files::FileOps& fs, const fs::path& path) {
  auto fd = files::open_owned(fs, path, O_RDONLY);
  if (!fd) return fail(fd.error());
  auto before = fs.fstat(fd->get());
  if (!before) return fail(before.error());
  // SHA-256, CRC-32 and the byte count are fed from the same pieces in one pass, so all three
  // describe the same bytes.
  crypto::Sha256 sha;
  std::uint32_t crc = 0;
  std::uint64_t count = 0;
  std::string block(hash::kReadBlock, '\0');
  auto read = files::read_pieces(fs, fd->get(), block, [&](std::string_view piece) {
    sha.update(piece);
    crc = zip::crc32_update(crc, piece);
    count += piece.size();
    return true;
  });
  if (!read) return fail(read.error());
  auto after = fs.fstat(fd->get());
  if (!after) return fail(after.error());
  // An empty file fails here even if nothing touched it. The count catches growth or truncation
  // during the read: a file of 100 bytes at opening that yields 120 is refused. The time catches a
  // rewrite that keeps the size.
  const bool changed = count == 0 || count != static_cast<std::uint64_t>(before->st_size) ||
                       before->st_size != after->st_size ||
                       mfiles::timespec_ns(before->st_mtim) != mfiles::timespec_ns(after->st_mtim);
  if (changed) return fail(std::string(kFileChangedDuringTransfer));
  return CheckedFileDigest{static_cast<std::uint64_t>(before->st_size), sha.finish_hex(), crc};
}

Result<void> ensure_free_space(files::FileOps& fs, const fs::path& path, std::uint64_t bytes) {
  fs::path folder = path;
  for (;;) {
    // The destination usually does not exist yet, so the walk climbs to a folder that does: for
    // /m/a/b.wav with only /m present it tries /m/a/b.wav, /m/a, then /m. A regular file on the
    // way is passed over like a missing name.
    if (auto st = fs.stat(folder); st && S_ISDIR(st->st_mode)) break;
    // Ends the climb at the file system root, or at the empty path that a relative path such as
    // a/b finally shrinks to.
    if (!folder.has_relative_path() || folder.parent_path() == folder || folder.empty()) {
      return fail(std::string(kMissingDestinationDirectory));
    }
    folder = folder.parent_path();
  }
  auto available = fs.free_space(folder);
  if (!available) return fail(available.error());
  if (*available < bytes) {
    return fail(
        fmt::format(fmt::runtime(kNotEnoughFreeSpace), bytes, text::path_to_text_lossy(folder), *available));
  }
  return {};
}

Result<void> copy_to_new_file(files::FileOps& fs, const fs::path& source, const fs::path& destination) {
  // Creation stays outside the cleanup below: if the name is already taken, this returns before
  // the unlink, which would otherwise delete somebody else's file.
  auto out = files::create_new(fs, destination);
  if (!out) return fail(out.error());
  // The lambda gathers every failure after creation into one result, so a single place closes and
  // removes the partial file.
  auto copy = [&]() -> files::IoResult<void> {
    auto in = files::open_owned(fs, source, O_RDONLY);
    if (!in) return tl::unexpected(in.error());
    PageBuffer buffer(kCopyBlock);
    auto copied = files::read_pieces(fs, in->get(), buffer.space(), [&](std::string_view piece) {
      return files::write_all(fs, out->get(), piece);
    });
    if (!copied) return copied;
    if (auto synced = fs.fsync(out->get()); !synced) return synced;
    // The close result counts as part of the copy, since an error may surface only at closing.
    return out->close();
  }();
  if (!copy) {
    out->close();
    (void)fs.unlink(destination);
    return fail(copy.error());
  }
  return {};
}

Result<void> link_or_copy_file(files::FileOps& fs, const fs::path& source, const fs::path& destination) {
  // A name whose folder could not be synced is not known to last: it is taken back,
  // so a failure never leaves a destination behind.
  auto synced_or_removed = [&]() -> Result<void> {
    if (auto synced = files::fsync_parent(fs, destination); !synced) {
      (void)fs.unlink(destination);
      return fail(synced.error());
    }
    return {};
  };
  // A hard link cannot cross file systems and does not replace an existing name. Whatever the
  // reason for the failure, the copy path is tried next and reports its own error.
  if (fs.link(source, destination)) return synced_or_removed();
  auto st = fs.stat(source);
  if (!st) return fail(st.error());
  if (auto space = ensure_free_space(fs, destination, static_cast<std::uint64_t>(st->st_size)); !space)
    return space;
  // No unlink is needed on this failure, because copy_to_new_file removes its own partial file.
  if (auto copied = copy_to_new_file(fs, source, destination); !copied) return copied;
  return synced_or_removed();
}

namespace {

// A link anywhere between the candidate and the media root would let a package write
// where the producer never looked; folders that cannot be read are left to the
// canonical check below.
Result<void> refuse_linked_folders(files::FileOps& fs, const fs::path& candidate,
                                   const fs::path& media_root) {
  fs::path folder = candidate.parent_path();
  // Stops below media_root, so the root itself may be a link. The comparison is on path text, and
  // the up == folder test ends the walk if the root is never met.
  while (!folder.empty() && folder != media_root) {
    if (auto st = fs.lstat(folder); st && S_ISLNK(st->st_mode)) {
      return fail(std::string(kLinkedPackageDestination));
    }
    const fs::path up = folder.parent_path();
    if (up == folder) break;
    folder = up;
  }
  return {};
}

}  // namespace

Result<InstalledPackageFile> copy_package_files(files::FileOps& fs, const fs::path& staging,
                                                const fs::path& media_root, const Entry& entry,
                                                std::string_view destination) {
  // Joining an absolute path with / would discard the base folder, so both texts are validated
  // before they are joined.
  if (auto ok = validate_portable_path(entry.relative_path); !ok) return fail(ok.error());
  if (auto ok = validate_portable_path(destination); !ok) return fail(ok.error());
  const fs::path target = media_root / fs::path(std::string(destination));
  const fs::path source = staging / fs::path(entry.relative_path);
  fs::path candidate = target;
  // The first round uses the target itself; number is read only when an alternate is built, so the
  // first alternate is 2.
  for (std::uint64_t number = 2;; ++number) {
    if (auto linked = refuse_linked_folders(fs, candidate, media_root); !linked) return fail(linked.error());
    if (!fs.stat(candidate)) {
      const fs::path parent = candidate.parent_path();
      if (parent.empty()) return fail(std::string(kMissingDestinationParent));
      if (auto made = files::create_folders(fs, parent, files::FolderSync::kSync); !made) {
        return fail(made.error());
      }
      // Both sides are resolved before the comparison, so a media root reached through a link
      // still contains its own folders. The parent must exist for this, hence the folder creation
      // above.
      auto canonical_parent = fs.canonical(parent);
      if (!canonical_parent) return fail(canonical_parent.error());
      auto canonical_root = fs.canonical(media_root);
      if (!canonical_root) return fail(canonical_root.error());
      if (!mfiles::is_within(*canonical_parent, *canonical_root)) {
        return fail(std::string(kDestinationOutsideMedia));
      }
      // If another writer takes the name after the stat above, the placement fails and so does the
      // call; it does not go on to the next alternate.
      if (auto placed = link_or_copy_file(fs, source, candidate); !placed) return fail(placed.error());
      return InstalledPackageFile{candidate, false};
    }
    // stat above followed links; lstat looks at the name itself, so a link to an identical file is
    // refused and not reused.
    auto own = fs.lstat(candidate);
    if (!own) return fail(own.error());
    if (S_ISLNK(own->st_mode)) return fail(std::string(kLinkedPackageDestination));
    if (S_ISREG(own->st_mode)) {
      auto digest = hash_file_checked(fs, candidate);
      // A failed hash is not an error here: a file that is unreadable, empty or changing just
      // counts as different, and the next alternate is tried.
      if (digest && digest->bytes == entry.bytes && digest->sha256 == entry.sha256) {
        return InstalledPackageFile{candidate, true};
      }
    }
    if (!target.has_parent_path()) return fail(std::string(kMissingDestinationParent));
    if (!target.has_filename()) return fail(std::string(kMissingFilename));
    // Built from target, not from the previous candidate, so alternates do not nest: shows/a.wav
    // leads to shows/Alternate Copies/2/a.wav, then shows/Alternate Copies/3/a.wav.
    candidate = target.parent_path() / "Alternate Copies" / std::to_string(number) / target.filename();
  }
}

}  // namespace zdz::media
