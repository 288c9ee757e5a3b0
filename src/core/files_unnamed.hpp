#pragma once
// Files that get their name only once they are whole, for folders the user chose: a
// process killed while writing leaves nothing there, not even a temporary name that
// nobody will ever clean up.
//
// The file is written without a name (`FileOps::open_unnamed`) and linked in when
// complete. Where the file system or the seam has no unnamed files, a named temporary
// file stands in, as every writer did before, and is removed on every failure.
//
// Objects are used by one thread at a time.

#include <string_view>

#include "core/files_util.hpp"

namespace zdz::files {

class UnnamedFile {
 public:
  // A new file for the folder `folder`: unnamed where it can be, else `fallback` (a
  // fresh name in that folder, created exclusively, EEXIST when it exists).
  static IoResult<UnnamedFile> create(FileOps& ops, const fs::path& folder, const fs::path& fallback,
                                      mode_t mode = 0644);
  UnnamedFile(UnnamedFile&& other) noexcept;
  UnnamedFile& operator=(UnnamedFile&&) = delete;
  UnnamedFile(const UnnamedFile&) = delete;
  UnnamedFile& operator=(const UnnamedFile&) = delete;
  // An unpublished file goes: the unnamed one with its descriptor, the named one by
  // unlink.
  ~UnnamedFile();

  int fd() const { return fd_.get(); }
  bool is_unnamed() const { return unnamed_; }
  // Whether the file is at its target (a failure of a publish after this is the
  // folder sync's).
  bool published() const { return published_; }
  // The stand-in's name (also where an unnamed file is linked for an instant by
  // `publish_replace`).
  const fs::path& fallback() const { return fallback_; }

  // Syncs and closes the file, gives it the name `target` without replacing anything
  // (EEXIST when the name is taken; the file is then dropped), and syncs the folder.
  IoResult<void> publish_new(const fs::path& target);
  // Syncs and closes the file, puts it at `target` replacing what is there, and syncs
  // the folder. An unnamed file is linked at `fallback` and renamed over `target` in
  // two calls with nothing written in between.
  IoResult<void> publish_replace(const fs::path& target);

 private:
  friend tl::expected<void, ReplaceFailure> durable_replace_unnamed(FileOps&, const fs::path&,
                                                                    std::string_view, const ReplaceOptions&);
  UnnamedFile(FileOps& ops, OwnedFd fd, fs::path fallback, bool unnamed)
      : ops_(&ops), fd_(std::move(fd)), fallback_(std::move(fallback)), unnamed_(unnamed) {}
  // Syncs; then links an unnamed file at `name` (its descriptor stays open until the
  // publish is done) or closes a named one.
  IoResult<void> finish(const fs::path& name);
  // The file is at `target`: closes it and syncs the folder.
  IoResult<void> placed(const fs::path& target);

  FileOps* ops_;
  OwnedFd fd_;
  fs::path fallback_;
  bool unnamed_;
  bool named_ = false;      // `fallback` holds this file now (the named stand-in, or linked)
  bool published_ = false;  // the file is at its target: nothing to remove
};

// `durable_replace_with` for a folder the user chose: the bytes go into an unnamed file
// that replaces `target` when whole. `options.temp` is required: the stand-in's name
// where unnamed files are not available (then exactly `durable_replace_with`), and the
// name of the instant between link and rename otherwise. `options.verify` reads the
// synced file back before it is put in place.
tl::expected<void, ReplaceFailure> durable_replace_unnamed(FileOps& ops, const fs::path& target,
                                                           std::string_view bytes,
                                                           const ReplaceOptions& options);

}  // namespace zdz::files
