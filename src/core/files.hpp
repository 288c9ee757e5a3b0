#pragma once
// Every file operation of the program goes through one seam, `FileOps`, so that a test
// can fail any call on purpose (ENOSPC, EIO, a short write) or simulate a crash.
//
// Errors carry the OS error number, because callers decide on it (EEXIST, ENOENT),
// and a message of the form "No such file or directory (os error 2)" that sentences
// quote.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace zdz::files {

namespace fs = std::filesystem;

struct IoError {
  int code = 0;         // errno; 0 for a failure that is not the system's
  std::string message;  // "No such file or directory (os error 2)"
};

template <class T>
using IoResult = tl::expected<T, IoError>;

IoError io_error_from_errno(int code);

struct DirEntry {
  std::string name;     // the entry's own name, never "." or ".."
  bool is_dir = false;  // as lstat sees it: a link to a folder is not a folder
  bool is_symlink = false;
};

// The seam. Production code takes a `FileOps&`; `real_file_ops()` is the system.
// Every call may be made from any thread.
class FileOps {
 public:
  virtual ~FileOps() = default;

  // The descriptor is always close-on-exec (O_CLOEXEC is added to `flags`).
  virtual IoResult<int> open(const fs::path& path, int flags, mode_t mode = 0644) = 0;
  virtual IoResult<void> close(int fd) = 0;
  virtual IoResult<std::size_t> read(int fd, void* buffer, std::size_t size) = 0;
  virtual IoResult<std::size_t> pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) = 0;
  // One write call: may write fewer bytes than asked.
  virtual IoResult<std::size_t> write(int fd, const void* data, std::size_t size) = 0;
  virtual IoResult<void> fsync(int fd) = 0;
  virtual IoResult<void> ftruncate(int fd, std::uint64_t size) = 0;
  virtual IoResult<struct stat> fstat(int fd) = 0;
  virtual IoResult<void> flock(int fd, int operation) = 0;

  virtual IoResult<struct stat> stat(const fs::path& path) = 0;
  virtual IoResult<struct stat> lstat(const fs::path& path) = 0;
  virtual IoResult<void> rename(const fs::path& from, const fs::path& to) = 0;
  // Fails with EEXIST when `to` exists. Where the file system refuses RENAME_NOREPLACE,
  // a file is moved by link + unlink instead (see files_util.hpp).
  virtual IoResult<void> rename_noreplace(const fs::path& from, const fs::path& to) = 0;
  virtual IoResult<void> link(const fs::path& existing, const fs::path& new_path) = 0;
  virtual IoResult<void> unlink(const fs::path& path) = 0;
  virtual IoResult<void> mkdir(const fs::path& path, mode_t mode = 0755) = 0;
  virtual IoResult<void> rmdir(const fs::path& path) = 0;
  // Sorted by name (bytes).
  virtual IoResult<std::vector<DirEntry>> list_dir(const fs::path& path) = 0;
  virtual IoResult<fs::path> canonical(const fs::path& path) = 0;
  // `open` of a path none of whose components is a symbolic link, checked by the system
  // in the same call (ELOOP when one is), so an absolute path without "." or ".." that
  // opens is its own canonical form. ENOSYS where the system cannot promise that (the
  // default); the caller then resolves the path with `canonical` and opens it.
  virtual IoResult<int> open_without_links(const fs::path& path, int flags);
  // A new file without a name in the folder `folder` (O_TMPFILE), open for reading and
  // writing: a process killed while writing it leaves nothing behind. EOPNOTSUPP where
  // the file system or the seam has none (the default); the caller then writes a named
  // temporary file instead.
  virtual IoResult<int> open_unnamed(const fs::path& folder, mode_t mode = 0644);
  // Gives a file opened by `open_unnamed` the name `new_path`; EEXIST when it is taken
  // (nothing is replaced). EOPNOTSUPP by default.
  virtual IoResult<void> link_unnamed(int fd, const fs::path& new_path);
  // `open` of `relative` (no leading "/", no "." or ".." part) beneath the folder open
  // as `folder_fd`, where the system keeps every step of the walk inside that folder in
  // the same call: a link is followed only while it stays beneath (never an absolute
  // one), else EXDEV or ELOOP. Where the system has no such call, the walk goes part by
  // part from the folder and follows no link at all (ELOOP, ENOTDIR), so a path that was
  // resolved to its canonical form beforehand still opens. ENOSYS by default.
  virtual IoResult<int> open_beneath(int folder_fd, const fs::path& relative, int flags);
  // Bytes available to this user (f_bavail * f_frsize).
  virtual IoResult<std::uint64_t> free_space(const fs::path& path) = 0;
};

FileOps& real_file_ops();

// The walk `real_file_ops().open_beneath` takes where the system has no call of its
// own for it: one part at a time from `folder_fd`, no link followed (ELOOP, or ENOTDIR
// for a folder on the way), "." and ".." refused (EXDEV). Here so that the route is tested on systems that
// never take it.
IoResult<int> open_beneath_step_by_step(int folder_fd, const fs::path& relative, int flags);

}  // namespace zdz::files
