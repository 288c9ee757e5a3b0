#pragma once
// Work in a child process of the test: for state the process cannot take back (a
// process-wide flag set once, a lock left poisoned) and for kills at a chosen step.
// Header only.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace zdz::test_support {

// Runs `body` in a forked child and gives what it returned ("" when the child died
// before it answered, for instance killed on purpose).
inline std::string run_in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::string out = body();
    ssize_t ignored = ::write(pipe_fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace zdz::test_support
