// The unnamed-file writer.

#include "core/files_unnamed.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace zdz::files {

IoResult<UnnamedFile> UnnamedFile::create(FileOps& ops, const fs::path& folder, const fs::path& fallback,
                                          mode_t mode) {
  auto unnamed = ops.open_unnamed(folder, mode);
  if (unnamed) return UnnamedFile(ops, OwnedFd(ops, *unnamed), fallback, true);
  if (unnamed.error().code != EOPNOTSUPP) return tl::unexpected(unnamed.error());
  auto named = create_new(ops, fallback, mode);
  if (!named) return tl::unexpected(named.error());
  UnnamedFile file(ops, std::move(*named), fallback, false);
  // Set only once `create_new` has succeeded, because it lets the destructor unlink `fallback`.
  // When that call fails with EEXIST, the file lying there belongs to someone else and stays.
  file.named_ = true;
  return file;
}

// The source is left with `named_` false and `published_` true, so its destructor unlinks nothing
// while the new object still uses the name.
UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept
    : ops_(other.ops_),
      fd_(std::move(other.fd_)),
      fallback_(std::move(other.fallback_)),
      unnamed_(other.unnamed_),
      named_(std::exchange(other.named_, false)),
      published_(std::exchange(other.published_, true)) {}

UnnamedFile::~UnnamedFile() {
  if (fd_) (void)fd_.close();
  if (named_ && !published_) (void)ops_->unlink(fallback_);
}

IoResult<void> UnnamedFile::finish(const fs::path& name) {
  if (auto synced = ops_->fsync(fd_.get()); !synced) return synced;
  // A named file closes before its rename, so an error reported by the close stops the publish
  // while the target is still untouched.
  if (!unnamed_) return fd_.close();
  // The descriptor names the file until it is linked, so it closes after that.
  if (auto linked = ops_->link_unnamed(fd_.get(), name); !linked) return linked;
  // From here the destructor has a name to remove if the following rename fails. `publish_new`
  // links an unnamed file straight at the target, so this stays false there.
  if (name == fallback_) named_ = true;
  return {};
}

IoResult<void> UnnamedFile::placed(const fs::path& target) {
  // The flags change before the close and the folder sync, since the file already has its final
  // name. If either fails, the destructor must not unlink, and `published()` must tell the caller
  // how far it got.
  published_ = true;
  named_ = false;
  if (fd_) {
    if (auto closed = fd_.close(); !closed) return closed;
  }
  return fsync_parent(*ops_, target);
}

IoResult<void> UnnamedFile::publish_new(const fs::path& target) {
  if (unnamed_) {
    if (auto done = finish(target); !done) return done;
  } else {
    if (auto done = finish(fallback_); !done) return done;
    if (auto moved = ops_->rename_noreplace(fallback_, target); !moved) return moved;
  }
  return placed(target);
}

IoResult<void> UnnamedFile::publish_replace(const fs::path& target) {
  // Nothing runs between the link and the rename: the name of that instant is the one
  // a kill could leave.
  if (auto done = finish(fallback_); !done) return done;
  if (auto moved = ops_->rename(fallback_, target); !moved) return moved;
  return placed(target);
}

tl::expected<void, ReplaceFailure> durable_replace_unnamed(FileOps& ops, const fs::path& target,
                                                           std::string_view bytes,
                                                           const ReplaceOptions& options) {
  auto failed = [](ReplaceStep step, IoError error) {
    return tl::unexpected(ReplaceFailure{step, std::move(error)});
  };
  // Checked before anything is opened: even the unnamed route needs this name for its link and
  // rename.
  if (!options.temp) return failed(ReplaceStep::kCreate, io_error_from_errno(EINVAL));
  auto unnamed = ops.open_unnamed(target.parent_path(), options.mode);
  if (!unnamed) {
    if (unnamed.error().code == EOPNOTSUPP) return durable_replace_with(ops, target, bytes, options);
    return failed(ReplaceStep::kCreate, unnamed.error());
  }
  UnnamedFile file(ops, OwnedFd(ops, *unnamed), *options.temp, true);
  if (auto wrote = write_all(ops, file.fd(), bytes); !wrote)
    return failed(ReplaceStep::kWrite, wrote.error());
  if (auto synced = ops.fsync(file.fd()); !synced) return failed(ReplaceStep::kWrite, synced.error());
  if (options.verify) {
    // Read back through the same descriptor: the unnamed file has no path to open.
    std::string back(bytes.size(), '\0');
    auto at = read_full_at(ops, file.fd(), 0, back);
    if (!at) return failed(ReplaceStep::kReadBack, at.error());
    auto st = ops.fstat(file.fd());
    if (!st) return failed(ReplaceStep::kReadBack, st.error());
    // The read stops at `bytes.size()`, so the size must be checked too. With 10 bytes written and
    // 12 in the file, the first 10 compare equal and only `st_size` shows the difference.
    if (*at != bytes.size() || static_cast<std::uint64_t>(st->st_size) != bytes.size() ||
        std::memcmp(back.data(), bytes.data(), bytes.size()) != 0) {
      return failed(ReplaceStep::kVerify, IoError{0, std::string(kReadBackDiffers)});
    }
  }
  if (auto published = file.publish_replace(target); !published) {
    // Up to the rename the target is untouched; after it only the folder sync failed.
    return failed(file.published() ? ReplaceStep::kSyncFolder : ReplaceStep::kRename, published.error());
  }
  return {};
}

}  // namespace zdz::files
