// The system's side of the file seam: thin wrappers over the POSIX calls.
//
// Calls that the kernel may interrupt before doing anything (open, read, write,
// flock, ftruncate, rename, ...) are retried on EINTR here, so no caller needs a loop
// of its own. `close` and `fsync` are never retried: after a failed close the
// descriptor is gone on Linux (a retry could close someone else's), and a failed
// fsync must surface, not be papered over.

#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/files_util.hpp"

namespace zdz::files {

IoError io_error_from_errno(int code) {
  // The untranslated English text: sentences that quote it are compared exactly, and
  // a GUI toolkit may switch the process's message locale at any time.
  const char* text = ::strerrordesc_np(code);
  std::string message = text != nullptr ? fmt::format("{} (os error {})", text, code)
                                        : fmt::format("Unknown error {} (os error {})", code, code);
  return IoError{code, std::move(message)};
}

IoResult<int> FileOps::open_without_links(const fs::path&, int) {
  return tl::unexpected(io_error_from_errno(ENOSYS));
}

IoResult<int> FileOps::open_unnamed(const fs::path&, mode_t) {
  return tl::unexpected(io_error_from_errno(EOPNOTSUPP));
}

IoResult<void> FileOps::link_unnamed(int, const fs::path&) {
  return tl::unexpected(io_error_from_errno(EOPNOTSUPP));
}

IoResult<int> FileOps::open_beneath(int, const fs::path&, int) {
  return tl::unexpected(io_error_from_errno(ENOSYS));
}

namespace {

tl::unexpected<IoError> last_error() { return tl::unexpected(io_error_from_errno(errno)); }

// Runs `call` until it stops failing with EINTR.
template <class Call>
auto retry_eintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// A read-only open of a named pipe waits until some other process opens it for writing,
// so a pipe planted where a file is expected would hold the calling thread for ever. Such
// opens are made without waiting; every descriptor but a pipe's then goes back to
// blocking reads, and a pipe's reads end at once (nothing written: end of file). A folder
// open (O_DIRECTORY: the folder syncs of every durable write) never reaches a pipe, and
// O_PATH opens nothing, so both pay nothing for this.
bool may_wait_for_a_writer(int flags) {
  return (flags & O_ACCMODE) == O_RDONLY && (flags & (O_NONBLOCK | O_DIRECTORY | O_PATH)) == 0;
}

int open_flags_for(int flags) {
  if (may_wait_for_a_writer(flags)) flags |= O_NONBLOCK;
  return flags | O_CLOEXEC;
}

IoResult<int> finish_open(int fd, int asked) {
  if (!may_wait_for_a_writer(asked)) return fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) return fd;
  // The status flags back as the caller asked them: F_SETFL takes only those bits.
  if (::fcntl(fd, F_SETFL, asked) == -1) {
    const int code = errno;
    ::close(fd);
    return tl::unexpected(io_error_from_errno(code));
  }
  return fd;
}

class RealFileOps final : public FileOps {
 public:
  IoResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    int fd = retry_eintr([&] { return ::open(path.c_str(), open_flags_for(flags), mode); });
    if (fd < 0) return last_error();
    return finish_open(fd, flags);
  }

  IoResult<int> open_without_links(const fs::path& path, int flags) override {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(open_flags_for(flags));
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd =
        retry_eintr([&] { return ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how); });
    if (fd >= 0) return finish_open(static_cast<int>(fd), flags);
    // An older kernel, or a sandbox that filters the call: the caller's own resolution
    // is the answer there.
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG) {
      return tl::unexpected(io_error_from_errno(ENOSYS));
    }
    return last_error();
  }

  IoResult<int> open_beneath(int folder_fd, const fs::path& relative, int flags) override {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(open_flags_for(flags));
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd =
        retry_eintr([&] { return ::syscall(SYS_openat2, folder_fd, relative.c_str(), &how, sizeof how); });
    if (fd >= 0) return finish_open(static_cast<int>(fd), flags);
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
      return open_beneath_step_by_step(folder_fd, relative, flags);
    }
    return last_error();
  }

  IoResult<void> close(int fd) override {
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
  }

  IoResult<std::size_t> read(int fd, void* buffer, std::size_t size) override {
    ssize_t n = retry_eintr([&] { return ::read(fd, buffer, size); });
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  IoResult<std::size_t> pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) override {
    ssize_t n = retry_eintr([&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  IoResult<std::size_t> write(int fd, const void* data, std::size_t size) override {
    ssize_t n = retry_eintr([&] { return ::write(fd, data, size); });
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  IoResult<void> fsync(int fd) override {
    if (::fsync(fd) != 0) return last_error();
    return {};
  }

  IoResult<void> ftruncate(int fd, std::uint64_t size) override {
    if (retry_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) != 0) return last_error();
    return {};
  }

  IoResult<struct stat> fstat(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    return st;
  }

  IoResult<void> flock(int fd, int operation) override {
    if (retry_eintr([&] { return ::flock(fd, operation); }) != 0) return last_error();
    return {};
  }

  IoResult<struct stat> stat(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return st;
  }

  IoResult<struct stat> lstat(const fs::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    return st;
  }

  IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    if (retry_eintr([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) return last_error();
    return {};
  }

  IoResult<void> rename_noreplace(const fs::path& from, const fs::path& to) override {
    int rc = retry_eintr(
        [&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE); });
    if (rc == 0) return {};
    int code = errno;
    // Some file systems (and old kernels) refuse the flag itself; a hard link refuses an
    // existing name just as well, so the promise holds there too.
    if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP) {
      return rename_noreplace_by_link(*this, from, to, code);
    }
    return tl::unexpected(io_error_from_errno(code));
  }

  IoResult<void> link(const fs::path& existing, const fs::path& new_path) override {
    if (retry_eintr([&] { return ::link(existing.c_str(), new_path.c_str()); }) != 0) return last_error();
    return {};
  }

  IoResult<int> open_unnamed(const fs::path& folder, mode_t mode) override {
    const int fd = retry_eintr([&] { return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
    if (fd >= 0) return fd;
    // The file systems without unnamed files answer with one of these; the caller's
    // named temporary file is the answer there.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return tl::unexpected(io_error_from_errno(EOPNOTSUPP));
    }
    return last_error();
  }

  IoResult<void> link_unnamed(int fd, const fs::path& new_path) override {
    // The descriptor's own entry in /proc names the unnamed file; linking it without
    // AT_EMPTY_PATH needs no privilege.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (retry_eintr([&] {
          return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, new_path.c_str(), AT_SYMLINK_FOLLOW);
        }) != 0) {
      return last_error();
    }
    return {};
  }

  IoResult<void> unlink(const fs::path& path) override {
    if (retry_eintr([&] { return ::unlink(path.c_str()); }) != 0) return last_error();
    return {};
  }

  IoResult<void> mkdir(const fs::path& path, mode_t mode) override {
    if (retry_eintr([&] { return ::mkdir(path.c_str(), mode); }) != 0) return last_error();
    return {};
  }

  IoResult<void> rmdir(const fs::path& path) override {
    if (retry_eintr([&] { return ::rmdir(path.c_str()); }) != 0) return last_error();
    return {};
  }

  IoResult<std::vector<DirEntry>> list_dir(const fs::path& path) override {
    int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return last_error();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      auto error = last_error();
      ::close(fd);
      return error;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    std::vector<DirEntry> entries;
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) return last_error();
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        // Classify as lstat does: a link is a link, whatever it points at.
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed while we listed
          return last_error();
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      entries.push_back(DirEntry{std::move(name), type == DT_DIR, type == DT_LNK});
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  IoResult<fs::path> canonical(const fs::path& path) override {
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), ::free);
    if (!resolved) return last_error();
    return fs::path(resolved.get());
  }

  IoResult<std::uint64_t> free_space(const fs::path& path) override {
    struct statvfs st {};
    if (retry_eintr([&] { return ::statvfs(path.c_str(), &st); }) != 0) return last_error();
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  }
};

}  // namespace

IoResult<int> open_beneath_step_by_step(int folder_fd, const fs::path& relative, int flags) {
  const std::string& text = relative.native();
  if (text.empty() || text.front() == '/') return tl::unexpected(io_error_from_errno(EXDEV));
  int at = folder_fd;
  // Each folder on the way is held only until the next step has been opened from it.
  const auto let_go = [&](int fd) {
    if (fd != folder_fd) ::close(fd);
  };
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string part =
        text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") {
      let_go(at);
      return tl::unexpected(io_error_from_errno(EXDEV));
    }
    if (slash == std::string::npos) {
      const int fd =
          retry_eintr([&] { return ::openat(at, part.c_str(), open_flags_for(flags | O_NOFOLLOW), 0); });
      const int code = errno;
      let_go(at);
      if (fd < 0) return tl::unexpected(io_error_from_errno(code));
      return finish_open(fd, flags);
    }
    const int next = retry_eintr(
        [&] { return ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    const int code = errno;
    let_go(at);
    // O_PATH with O_NOFOLLOW would open a link itself; O_DIRECTORY refuses it (ENOTDIR).
    if (next < 0) return tl::unexpected(io_error_from_errno(code));
    at = next;
    start = slash + 1;
  }
}

FileOps& real_file_ops() {
  static RealFileOps ops;
  return ops;
}

}  // namespace zdz::files
