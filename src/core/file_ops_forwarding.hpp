#pragma once
// A seam that passes every call to another one. Tests derive from it and override
// only the call they break; the fault-injecting and crash-simulating seams build on it.
// Thread-safe exactly as far as the inner seam is.

#include "core/files.hpp"

namespace zdz::files {

class ForwardingFileOps : public FileOps {
 public:
  // `inner` must outlive this object.
  explicit ForwardingFileOps(FileOps& inner) : inner_(inner) {}

  IoResult<int> open(const fs::path& path, int flags, mode_t mode = 0644) override {
    return inner_.open(path, flags, mode);
  }
  IoResult<void> close(int fd) override { return inner_.close(fd); }
  IoResult<std::size_t> read(int fd, void* buffer, std::size_t size) override {
    return inner_.read(fd, buffer, size);
  }
  IoResult<std::size_t> pread(int fd, void* buffer, std::size_t size, std::uint64_t offset) override {
    return inner_.pread(fd, buffer, size, offset);
  }
  IoResult<std::size_t> write(int fd, const void* data, std::size_t size) override {
    return inner_.write(fd, data, size);
  }
  IoResult<void> fsync(int fd) override { return inner_.fsync(fd); }
  IoResult<void> ftruncate(int fd, std::uint64_t size) override { return inner_.ftruncate(fd, size); }
  IoResult<struct stat> fstat(int fd) override { return inner_.fstat(fd); }
  IoResult<void> flock(int fd, int operation) override { return inner_.flock(fd, operation); }
  IoResult<struct stat> stat(const fs::path& path) override { return inner_.stat(path); }
  IoResult<struct stat> lstat(const fs::path& path) override { return inner_.lstat(path); }
  IoResult<void> rename(const fs::path& from, const fs::path& to) override { return inner_.rename(from, to); }
  IoResult<void> rename_noreplace(const fs::path& from, const fs::path& to) override {
    return inner_.rename_noreplace(from, to);
  }
  IoResult<void> link(const fs::path& existing, const fs::path& new_path) override {
    return inner_.link(existing, new_path);
  }
  IoResult<void> unlink(const fs::path& path) override { return inner_.unlink(path); }
  IoResult<void> mkdir(const fs::path& path, mode_t mode = 0755) override { return inner_.mkdir(path, mode); }
  IoResult<void> rmdir(const fs::path& path) override { return inner_.rmdir(path); }
  IoResult<std::vector<DirEntry>> list_dir(const fs::path& path) override { return inner_.list_dir(path); }
  IoResult<fs::path> canonical(const fs::path& path) override { return inner_.canonical(path); }
  // Not passed on unless a derived seam does so itself (through `inner()`): callers
  // then take their step-by-step route, through the calls a test seam watches.
  IoResult<int> open_without_links(const fs::path& path, int flags) override {
    return FileOps::open_without_links(path, flags);
  }
  // Not passed on either (see `open_without_links`): the crash-simulating seam keeps
  // track of named files only, so it and every seam that does not opt in write a named
  // temporary file instead.
  IoResult<int> open_unnamed(const fs::path& folder, mode_t mode = 0644) override {
    return FileOps::open_unnamed(folder, mode);
  }
  IoResult<void> link_unnamed(int fd, const fs::path& new_path) override {
    return FileOps::link_unnamed(fd, new_path);
  }
  IoResult<int> open_beneath(int folder_fd, const fs::path& relative, int flags) override {
    return inner_.open_beneath(folder_fd, relative, flags);
  }
  IoResult<std::uint64_t> free_space(const fs::path& path) override { return inner_.free_space(path); }

 protected:
  FileOps& inner() { return inner_; }

 private:
  FileOps& inner_;
};

}  // namespace zdz::files
