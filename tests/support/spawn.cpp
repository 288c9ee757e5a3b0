/*
 * Starts child programs by fork and exec and reports how they started and ended. spawn does the
 * work: it prepares all memory, forks, lets the child set up its streams, and learns of a failed
 * exec through a close-on-exec pipe. run_program and spawn_until_ready build on it, the first by
 * waiting for the exit code, the second by reading one line of the child's output. A pid that is
 * returned still has to be reaped by the caller, with wait_for or waitpid.
 */
#include "support/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace zdz::test_support {

namespace {

// In the child between fork and exec only async-signal-safe calls: the callers' test
// binaries run threads that may hold any lock at the moment of the fork.
bool become(int from, int to, int null_flags, bool quiet) {
  // A negative `from` without `quiet` counts as success and leaves the inherited stream as it is.
  if (from < 0 && quiet) from = ::open("/dev/null", null_flags);
  if (from < 0) return !quiet;
  // dup2 onto the same number would do nothing and leave close-on-exec set, so the flag is cleared
  // here; a real dup2 copy starts without it.
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) >= 0;
}

}  // namespace

std::vector<std::string> environment_without(const std::vector<std::string>& without) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // "PATH=/bin" gives "PATH"; the comparison is on the whole name, so dropping "PATH" keeps
    // "PATH_X".
    const std::string name = text.substr(0, text.find('='));
    bool dropped = false;
    for (const std::string& drop : without) dropped = dropped || drop == name;
    if (!dropped) out.push_back(text);
  }
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return -1;
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // These pointers borrow from `argv`, which must stay unchanged until the exec.
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (options.environment) {
    for (const std::string& entry : *options.environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
  }
  char** envp = options.environment ? env.data() : environ;
  const bool on_path = argv[0].find('/') == std::string::npos;

  // The child reports a failed exec through this pipe; a successful one closes it.
  auto failed = cloexec_pipe();
  if (!failed) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(failed->first);
    if (options.own_group) ::setpgid(0, 0);
    if (options.ends_with_caller) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The chain stops at the first failure, so errno still names that step when it is sent below.
    bool ready = become(options.input, STDIN_FILENO, O_RDONLY, false) &&
                 become(options.output, STDOUT_FILENO, O_WRONLY, options.quiet) &&
                 become(options.error, STDERR_FILENO, O_WRONLY, options.quiet);
    for (int fd : options.keep_open) ready = ready && ::fcntl(fd, F_SETFD, 0) == 0;
    if (ready && on_path) {
      ::execvpe(args[0], args.data(), envp);
    } else if (ready) {
      ::execve(args[0], args.data(), envp);
    }
    const int code = errno;
    (void)!::write(failed->second, &code, sizeof code);
    ::_exit(127);
  }
  ::close(failed->second);
  if (pid < 0) {
    ::close(failed->first);
    return -1;
  }
  // Set on both sides of the fork, so the group exists whichever process runs first.
  if (options.own_group) ::setpgid(pid, pid);
  int code = 0;
  ssize_t got = 0;
  // End of file (0) means the exec closed the pipe; an errno's bytes mean the start failed, and
  // that child is reaped here.
  do {
    got = ::read(failed->first, &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(failed->first);
  if (got > 0) {
    wait_for(pid);
    return -1;
  }
  return pid;
}

pid_t spawn_until_ready(const std::vector<std::string>& argv, SpawnOptions options) {
  auto ready = cloexec_pipe();
  if (!ready) return -1;
  options.output = ready->second;
  const pid_t pid = spawn(argv, options);
  ::close(ready->second);
  // The caller's write end is closed first; otherwise a child that ends silently would never give
  // end of file.
  const std::string line = pid > 0 ? read_line(ready->first) : std::string();
  ::close(ready->first);
  if (line == "ready") return pid;
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    wait_for(pid);
  }
  return -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_program(const std::vector<std::string>& argv, const SpawnOptions& options) {
  const pid_t pid = spawn(argv, options);
  return pid < 0 ? -1 : wait_for(pid);
}

std::optional<std::pair<int, int>> cloexec_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return std::pair{fds[0], fds[1]};
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    // One byte at a time, so nothing after the newline is taken from the descriptor.
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace zdz::test_support
