#pragma once
// The file helpers every subsystem builds on, all on the `FileOps` seam (so a test
// that fails a call of the seam fails the helper at that step).
//
// Durability: nothing written is known to last until the file has been fsynced and,
// for a new or renamed name, its folder too. `durable_replace` is the one reviewed
// way to (re)write a whole file; every rename that must last is followed by
// `fsync_dir` of each folder it touched (`durable_rename` does both).
//
// Errors keep the OS number (see `IoError`). Helpers may be called from any thread;
// two threads writing the same target at once get one whole version or the other,
// never a mix, but which one wins is theirs to order.

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/files.hpp"

namespace zdz::files {

// A descriptor owned through a seam. Closes (ignoring the result) when destroyed;
// call `close()` where the result matters (after writing). Move-only.
class OwnedFd {
 public:
  OwnedFd() = default;
  OwnedFd(FileOps& ops, int fd) : ops_(&ops), fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : ops_(other.ops_), fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports the result; the descriptor is gone either way.
  IoResult<void> close();
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  FileOps* ops_ = nullptr;
  int fd_ = -1;
};

// Opens through the seam and owns the result.
IoResult<OwnedFd> open_owned(FileOps& ops, const fs::path& path, int flags, mode_t mode = 0644);

// Writes every byte, looping over short writes and EINTR. A write that makes no
// progress fails with EIO rather than spinning. On failure some prefix may have been
// written.
IoResult<void> write_all(FileOps& ops, int fd, std::string_view bytes);

// Reads `fd` from where it stands to its end, one piece at a time into `buffer`, handing
// each piece to `take`; a read interrupted by a signal is made again. `take` answers
// either a bool (false ends the reading early, which is no failure) or an
// `IoResult<void>` (a failure ends the reading and is answered, as the read's own are).
template <typename Take>
IoResult<void> read_pieces(FileOps& ops, int fd, std::span<char> buffer, Take&& take) {
  for (;;) {
    auto n = ops.read(fd, buffer.data(), buffer.size());
    if (!n) {
      if (n.error().code == EINTR) continue;
      return tl::unexpected(n.error());
    }
    if (*n == 0) return {};
    const std::string_view piece(buffer.data(), *n);
    if constexpr (std::is_same_v<std::invoke_result_t<Take&, std::string_view>, bool>) {
      if (!take(piece)) return {};
    } else {
      if (auto went = take(piece); !went) return tl::unexpected(went.error());
    }
  }
}

// Fills `buffer` from `fd`, looping over short and interrupted reads: fewer bytes than
// asked only where the file ends.
IoResult<std::size_t> read_full(FileOps& ops, int fd, std::span<char> buffer);
// The same from `offset` on, leaving the descriptor's own position where it was.
IoResult<std::size_t> read_full_at(FileOps& ops, int fd, std::uint64_t offset, std::span<char> buffer);

// The whole file from its start. With `max_bytes`, a file longer than that fails with
// EFBIG without reading it all. The last component may be a link (see `refuse_link`).
IoResult<std::string> read_file(FileOps& ops, const fs::path& path,
                                std::optional<std::uint64_t> max_bytes = std::nullopt);

// The whole of a record file that must be a regular file of its own, at most
// `max_bytes` long: a link fails with ELOOP (never followed), a folder with EISDIR,
// any other kind of file (a FIFO, a device) with EINVAL without blocking or reading
// it, and a longer file with EFBIG without reading it all.
IoResult<std::string> read_regular_file(FileOps& ops, const fs::path& path, std::uint64_t max_bytes);

// Makes the folder's entries (new names, renames, removals) durable.
IoResult<void> fsync_dir(FileOps& ops, const fs::path& dir);
// `fsync_dir` of the folder holding `path` ("." for a bare name).
IoResult<void> fsync_parent(FileOps& ops, const fs::path& path);

// Opens a new file for writing; fails with EEXIST when the name exists, also as a
// dangling link (O_CREAT|O_EXCL never follows the last component).
IoResult<OwnedFd> create_new(FileOps& ops, const fs::path& path, mode_t mode = 0644);

// Writes every byte to the open file, fsyncs it and closes it: the one sequence that
// makes a new file's bytes last (its name lasts once its folder is synced). On failure
// the descriptor may still be open (`fd` closes it when destroyed) and the file stays
// for the caller to remove or to leave as the sign of an interrupted write.
IoResult<void> write_sync_close(FileOps& ops, OwnedFd& fd, std::string_view bytes);

// Creates `path` holding `bytes`, durably: create-new, write all, fsync, close, fsync
// the folder. EEXIST when the name exists (nothing touched). On any other failure the
// new file is removed again. An error at the final folder sync leaves the file in
// place, not known to last.
IoResult<void> write_new_file(FileOps& ops, const fs::path& path, std::string_view bytes, mode_t mode = 0644);

// Whether a helper syncs the folder holding the names it makes.
enum class FolderSync {
  kSync,  // the name lasts when the helper returns
  kSkip,  // the caller syncs the folder itself, after more steps (a staged file renamed later)
};

// `write_new_file` with the folder sync left to the caller when `sync` is kSkip: the
// bytes last, the name is not known to. The same removal of the new file on failure.
IoResult<void> write_new_file(FileOps& ops, const fs::path& path, std::string_view bytes, FolderSync sync,
                              mode_t mode = 0644);

// Creates `dir` and every missing folder above it. A name that exists as a folder, or
// as a link to one, is accepted; one that exists as anything else fails with EEXIST
// (mkdir's own answer, "File exists (os error 17)"), or ENOTDIR when it lies above.
// Another thread or process creating the same folders at the same moment is not an
// error. With FolderSync::kSync each folder it creates is synced into its parent (the
// parent's folder fsynced right after the mkdir), so a crash never loses a folder that
// files synced inside it later rely on; folders that already existed are not synced.
// On failure the folders made so far stay (all empty, harmless). An empty path is a
// no-op. Each folder it creates gets `mode` (less the umask); existing ones keep theirs.
IoResult<void> create_folders(FileOps& ops, const fs::path& dir, FolderSync sync, mode_t mode = 0755);
// The same, syncing nothing: each folder it creates is appended to `made` (outermost
// first), for a caller that syncs their parents once after a batch of writes.
IoResult<void> create_folders(FileOps& ops, const fs::path& dir, std::vector<fs::path>& made,
                              mode_t mode = 0755);
// For a `dir` that must stay inside `root`: below `root` each name on the way is taken
// only as a real folder, never as a link (not even to a folder) nor as anything else, and
// is made where it is missing, so nothing lands outside `root`. Such a name, or a `dir`
// that does not lie below `root`, fails with `refusal` as the error's text (code 0);
// another failure is the system's. `root` itself is taken as it is. A folder another
// process makes between two steps is accepted as one found.
struct InsideRoot {
  fs::path root;
  std::string_view refusal;
};
IoResult<void> create_folders(FileOps& ops, const fs::path& dir, const InsideRoot& inside, FolderSync sync,
                              mode_t mode = 0755);

// Replaces (or creates) `target` with `bytes` so that after a crash at any point the
// name holds either the old content or the new, whole:
//   a unique temporary file in the same folder (see `is_replace_temp_name`), written
//   whole, fsynced, closed, renamed over the target, then the folder fsynced.
// On a failure up to the rename the temporary file is removed and the target is
// untouched. A failed fsync is never retried: this write is lost, and calling again
// writes a fresh temporary file from `bytes`. An error from the final folder sync
// means the new content is in place but not known to last; the caller treats the
// write as failed and writes again. The new file gets `mode` (less the umask), not the
// old file's permissions. A link at `target` is replaced by a file, never followed.
IoResult<void> durable_replace(FileOps& ops, const fs::path& target, std::string_view bytes,
                               mode_t mode = 0644);

// What a caller of `durable_replace` can ask beyond the default.
struct ReplaceOptions {
  mode_t mode = 0644;
  // A fixed temporary file (a path in the target's folder) instead of a unique name, for files
  // whose folder scans know that name. A file left there by a crash is truncated and
  // rewritten; two writers of one target must then be kept apart by the caller.
  std::optional<fs::path> temp;
  // With `temp`: the name is the caller's own fresh one and must not exist yet, so whatever
  // lies there (a file, a link) is never truncated or followed; the replace fails instead.
  bool create_new = false;
  // Reads the synced temporary file back and compares it with `bytes` before the
  // rename, so a disk that drops or garbles writes never replaces good content.
  bool verify = false;
};

// The step at which a replace failed; up to kVerify the target is untouched and the
// temporary file removed, at kSyncFolder the new content is in place (not known to last).
enum class ReplaceStep { kCreate, kWrite, kReadBack, kVerify, kRename, kSyncFolder };

struct ReplaceFailure {
  ReplaceStep step = ReplaceStep::kCreate;
  // The system's error; at kVerify (the bytes read back differ) code 0 and
  // kReadBackDiffers.
  IoError error;
};

inline constexpr std::string_view kReadBackDiffers = "the file read back differs from what was written";

// `durable_replace` with options, telling at which step it failed. The same sequence:
// temporary file written whole, fsynced, closed, [read back and compared], renamed over
// the target, folder fsynced.
tl::expected<void, ReplaceFailure> durable_replace_with(FileOps& ops, const fs::path& target,
                                                        std::string_view bytes,
                                                        const ReplaceOptions& options);

// True for the names `durable_replace` gives its temporary files: ".<target>.<16 hex
// digits>.tmp". A crash can leave one behind; folder scans skip them and may remove them.
bool is_replace_temp_name(std::string_view name);

// Renames that must never replace go through the seam's `rename_noreplace` (EEXIST
// when `to` exists); the real seam falls back to this where the file system refuses
// RENAME_NOREPLACE: `link(from, to)` (EEXIST
// when `to` exists), then `unlink(from)`. Files only: where links are refused (a
// folder, EPERM) it answers `refused_code`, the rename's own refusal. If the unlink
// fails, both names remain on the same file and its error is returned.
IoResult<void> rename_noreplace_by_link(FileOps& ops, const fs::path& from, const fs::path& to,
                                        int refused_code);

enum class Overwrite { kAllow, kRefuse };

// Renames, then fsyncs the target's folder and, when it differs, the source's folder.
// With `Overwrite::kRefuse` an existing `to` fails with EEXIST and nothing changes.
IoResult<void> durable_rename(FileOps& ops, const fs::path& from, const fs::path& to, Overwrite overwrite);

// A file streamed in pieces under a temporary name beside its target, that takes the
// target's name only once it is whole and synced: written, fsynced, closed, renamed,
// and the folder fsynced. Until it is committed the temporary file is the object's: a
// failure, an early return or the end of its life removes it, so nothing half-written
// is ever left under either name. Used by one thread at a time.
class StagedFile {
 public:
  // Opens `temp` (a name of the caller's, in the target's folder) for writing.
  // `create_flags` is O_EXCL (the default: a name that exists fails with EEXIST and is
  // left alone) or O_TRUNC (a file there, left by a killed run, is emptied).
  static IoResult<StagedFile> create(FileOps& ops, fs::path temp, int create_flags = O_EXCL,
                                     mode_t mode = 0644);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() { (void)discard(); }

  // The open file, until `finish`.
  int fd() const { return fd_.get(); }
  const fs::path& temp() const { return temp_; }
  bool committed() const { return committed_; }

  // Writes every byte (`write_all`).
  IoResult<void> write(std::string_view bytes);
  // Syncs and closes the file, which stays under its temporary name: its bytes last and
  // can be checked before it is put in place. Once done, it is not done again.
  IoResult<void> finish();
  // `finish`, then renames the temporary file to `target` (with `Overwrite::kRefuse` an
  // existing target fails with EEXIST and stays as it is) and syncs the folders
  // (`durable_rename`). A failure up to the rename removes the temporary file; at the
  // folder sync the file is already at `target` (committed, not known to last).
  IoResult<void> commit(const fs::path& target, Overwrite overwrite);
  // Closes and removes the temporary file now, answering the removal's result; nothing
  // to do once committed or discarded.
  IoResult<void> discard();

 private:
  StagedFile(FileOps& ops, OwnedFd fd, fs::path temp)
      : ops_(&ops), fd_(std::move(fd)), temp_(std::move(temp)) {}

  FileOps* ops_;
  OwnedFd fd_;
  fs::path temp_;
  bool finished_ = false;
  bool committed_ = false;
  bool moved_from_ = false;
};

// True when `path` itself (not what a link points to) is a folder. False when it is
// anything else or does not exist; other failures are errors.
IoResult<bool> is_real_directory(FileOps& ops, const fs::path& path);

// Refuses a path whose final component is a symbolic link: ELOOP ("Too many levels of
// symbolic links (os error 40)"). A missing path passes (the caller's next step decides).
// Links in earlier components are not checked; callers that must stay inside a folder
// compare canonical paths.
IoResult<void> refuse_link(FileOps& ops, const fs::path& path);

// What a removal of many names does when one of them fails.
enum class RemoveErrors {
  kStop,       // nothing more is removed; the failure is answered
  kKeepGoing,  // everything else that can go goes (a best-effort clean-up); the first failure is answered
};

// Removes `path` and, when it is a folder, everything below it. A link, wherever it
// lies, is removed as a name and never followed. A missing path is nothing to do.
IoResult<void> remove_recursively(FileOps& ops, const fs::path& path,
                                  RemoveErrors errors = RemoveErrors::kStop);

// Whether the entry `st` describes was last modified before `before`.
bool changed_before(const struct stat& st, std::chrono::system_clock::time_point before);

// Removes from `folder` what a killed run of this program left there under names of
// its own (a temporary file, a staging folder): every regular file or folder whose name
// `is_own` accepts and that was last modified before `older_than`, with all a folder
// holds (an entry changed since is work of this run). A link or special file is never
// removed or followed, whatever its name. A missing folder is nothing to do. A failed
// removal does not stop the others; the first one is answered.
IoResult<void> remove_own_leftovers(
    FileOps& ops, const fs::path& folder,
    const std::function<bool(std::string_view name, bool is_folder)>& is_own,
    std::chrono::system_clock::time_point older_than = std::chrono::system_clock::time_point::max());

// `remove_own_leftovers` of the temporary files `durable_replace` names
// (`is_replace_temp_name`) directly in `folder`.
IoResult<void> remove_replace_temp_leftovers(FileOps& ops, const fs::path& folder,
                                             std::chrono::system_clock::time_point older_than);

// An exclusive lock on one file, held while the object lives.
//
// It is `flock(LOCK_EX)` on a descriptor of its own, never a `fcntl` record lock: a
// flock belongs to the open file, so a second `FileLock` on the same file excludes the
// first whether it is taken by another thread of this process or by another process,
// and closing some other descriptor of the file does not drop it. Lock a file kept for
// the purpose, not one that `durable_replace` swaps out (the lock stays with the old
// file). The lock file is created when missing (mode 0644) and never removed; a link as
// lock file is refused (ELOOP).
class FileLock {
 public:
  // Waits as long as it takes for the lock (for ever if this thread already holds a
  // FileLock on the same file).
  static IoResult<FileLock> acquire(FileOps& ops, const fs::path& path);
  // Does not wait: an empty optional when someone else holds the lock.
  static IoResult<std::optional<FileLock>> try_acquire(FileOps& ops, const fs::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;

  // Releases now (closing the descriptor releases the lock in any case).
  void release();
  bool held() const { return static_cast<bool>(fd_); }
  // The locked file's descriptor (read-write), for a holder that records itself in it.
  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

}  // namespace zdz::files
