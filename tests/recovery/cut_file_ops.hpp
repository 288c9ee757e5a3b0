#pragma once
// A file seam for cutting a run short: it counts the calls that change the disk or make
// it last, and lets a test fail the n-th of them or end the process right before it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/file_ops_forwarding.hpp"

namespace zdz::recovery::testing {

namespace fs = std::filesystem;

// Counts the calls that change the disk or make it last, and lets `on_call` act on the
// n-th of them (fail it, or end the process) before or instead of making it.
class CutFileOps final : public files::ForwardingFileOps {
 public:
  // Answers an errno to fail the call with, or 0 to make it.
  using OnCall = std::function<int(int nth, std::string_view op, const fs::path& path)>;
  // Without `sync`, an fsync that is let through does nothing: what a killed process or a
  // failed call leaves does not depend on it, and the tests run many times faster.
  CutFileOps(files::FileOps& inner, OnCall on_call, bool sync = true)
      : ForwardingFileOps(inner), on_call_(std::move(on_call)), sync_(sync) {}

  files::IoResult<int> open(const fs::path& path, int flags, mode_t mode = 0644) override {
    if (flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC))
      if (int e = ask("open", path)) return fail(e);
    return ForwardingFileOps::open(path, flags, mode);
  }
  files::IoResult<std::size_t> write(int fd, const void* data, std::size_t size) override {
    if (int e = ask("write", {})) return tl::unexpected(files::io_error_from_errno(e));
    return ForwardingFileOps::write(fd, data, size);
  }
  files::IoResult<void> fsync(int fd) override {
    if (int e = ask("fsync", {})) return fail(e);
    if (!sync_) return {};
    return ForwardingFileOps::fsync(fd);
  }
  files::IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    if (int e = ask("rename", to)) return fail(e);
    return ForwardingFileOps::rename(from, to);
  }
  files::IoResult<void> rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (int e = ask("rename", to)) return fail(e);
    return ForwardingFileOps::rename_noreplace(from, to);
  }
  files::IoResult<void> link(const fs::path& existing, const fs::path& new_path) override {
    if (int e = ask("link", new_path)) return fail(e);
    return ForwardingFileOps::link(existing, new_path);
  }
  files::IoResult<void> unlink(const fs::path& path) override {
    if (int e = ask("unlink", path)) return fail(e);
    return ForwardingFileOps::unlink(path);
  }
  files::IoResult<void> mkdir(const fs::path& path, mode_t mode = 0755) override {
    if (int e = ask("mkdir", path)) return fail(e);
    return ForwardingFileOps::mkdir(path, mode);
  }
  files::IoResult<void> rmdir(const fs::path& path) override {
    if (int e = ask("rmdir", path)) return fail(e);
    return ForwardingFileOps::rmdir(path);
  }
  int calls() const { return count_; }

 private:
  static tl::unexpected<files::IoError> fail(int code) {
    return tl::unexpected(files::io_error_from_errno(code));
  }
  int ask(std::string_view op, const fs::path& path) { return on_call_(++count_, op, path); }
  OnCall on_call_;
  bool sync_;
  int count_ = 0;
};

// Kills the process right before its nth write (every call made for real); with `nth`
// below zero, right before its first no-replace rename instead.
class KillAtWrite final : public files::ForwardingFileOps {
 public:
  explicit KillAtWrite(int nth) : ForwardingFileOps(files::real_file_ops()), nth_(nth) {}
  files::IoResult<std::size_t> write(int fd, const void* data, std::size_t size) override {
    if (++seen_ == nth_) ::kill(::getpid(), SIGKILL);
    return ForwardingFileOps::write(fd, data, size);
  }
  files::IoResult<void> rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (nth_ < 0) ::kill(::getpid(), SIGKILL);
    return ForwardingFileOps::rename_noreplace(from, to);
  }

 private:
  int nth_;
  int seen_ = 0;
};

// How a child run ended: on its own (with the run's success) or killed.
struct ChildEnd {
  bool finished = false;
  bool succeeded = false;
  bool killed = false;
};

// Runs `run` in a child process over a seam (without real syncs) that kills the child
// right before its k-th write.
inline ChildEnd run_killed_before_write(int k, const std::function<bool(files::FileOps&)>& run) {
  pid_t pid = ::fork();
  if (pid == 0) {
    CutFileOps cut(
        files::real_file_ops(),
        [k](int nth, std::string_view, const fs::path&) {
          if (nth == k) ::kill(::getpid(), SIGKILL);
          return 0;
        },
        false);
    ::_exit(run(cut) ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {};
  ChildEnd end;
  end.finished = WIFEXITED(status);
  end.succeeded = end.finished && WEXITSTATUS(status) == 0;
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return end;
}

}  // namespace zdz::recovery::testing
