#pragma once
// A seam that kills its own process (SIGKILL, nothing flushed, nothing cleaned up) at
// its Nth call, whatever the call: a kill at a chosen step of a writer, for tests that
// run the writer in a child process and look at what stays on disk. It passes unnamed
// files on, so the writers take their unnamed-file route. Header only.

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "core/file_ops_forwarding.hpp"

namespace zdz::test_support {

namespace fs = std::filesystem;

class KillingFileOps final : public files::ForwardingFileOps {
 public:
  // Calls are numbered from 1; 0 never kills.
  explicit KillingFileOps(int kill_at, files::FileOps& inner = files::real_file_ops())
      : ForwardingFileOps(inner), kill_at_(kill_at) {}

  template <class T>
  using R = files::IoResult<T>;

  R<int> open(const fs::path& p, int flags, mode_t mode = 0644) override {
    return step(), inner().open(p, flags, mode);
  }
  R<void> close(int fd) override { return step(), inner().close(fd); }
  R<std::size_t> read(int fd, void* b, std::size_t n) override { return step(), inner().read(fd, b, n); }
  R<std::size_t> pread(int fd, void* b, std::size_t n, std::uint64_t at) override {
    return step(), inner().pread(fd, b, n, at);
  }
  R<std::size_t> write(int fd, const void* d, std::size_t n) override {
    return step(), inner().write(fd, d, n);
  }
  R<void> fsync(int fd) override { return step(), inner().fsync(fd); }
  R<void> ftruncate(int fd, std::uint64_t n) override { return step(), inner().ftruncate(fd, n); }
  R<struct stat> fstat(int fd) override { return step(), inner().fstat(fd); }
  R<struct stat> stat(const fs::path& p) override { return step(), inner().stat(p); }
  R<struct stat> lstat(const fs::path& p) override { return step(), inner().lstat(p); }
  R<void> rename(const fs::path& a, const fs::path& b) override { return step(), inner().rename(a, b); }
  R<void> rename_noreplace(const fs::path& a, const fs::path& b) override {
    return step(), inner().rename_noreplace(a, b);
  }
  R<void> link(const fs::path& a, const fs::path& b) override { return step(), inner().link(a, b); }
  R<void> unlink(const fs::path& p) override { return step(), inner().unlink(p); }
  R<void> mkdir(const fs::path& p, mode_t mode = 0755) override { return step(), inner().mkdir(p, mode); }
  R<void> rmdir(const fs::path& p) override { return step(), inner().rmdir(p); }
  R<int> open_unnamed(const fs::path& folder, mode_t mode = 0644) override {
    return step(), inner().open_unnamed(folder, mode);
  }
  R<void> link_unnamed(int fd, const fs::path& p) override { return step(), inner().link_unnamed(fd, p); }

  int calls() const { return calls_.load(); }

 private:
  void step() {
    if (++calls_ == kill_at_) ::kill(::getpid(), SIGKILL);
  }

  int kill_at_;
  std::atomic<int> calls_{0};
};

}  // namespace zdz::test_support
