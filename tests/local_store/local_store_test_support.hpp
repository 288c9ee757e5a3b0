#pragma once
// Test helpers of the local store service: a pipe to signal between processes and a
// child process that holds an instance lock.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "local_store/local_store.hpp"

namespace zdz::local_store::testing {

namespace fs = std::filesystem;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void send() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  void wait() {
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
  }
};

// A child process holding the instance lock of `folder` until told to end.
inline pid_t hold_instance_lock(const fs::path& folder, Pipe& locked, Pipe& release) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = acquire_instance_lock(files::real_file_ops(), folder);
    if (!lock) ::_exit(2);
    locked.send();
    release.wait();
    ::_exit(0);
  }
  return pid;
}

}  // namespace zdz::local_store::testing
