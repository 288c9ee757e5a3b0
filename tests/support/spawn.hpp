#pragma once
// Child programs of the tests and bench programs (servers, window managers, probes,
// screenshot tools, the built program itself): one way to start them.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zdz::test_support {

struct SpawnOptions {
  // What each of the child's standard input, output and error becomes: a descriptor of
  // the caller (-1: the caller's own stream). `quiet` sends output and error that are
  // not given to /dev/null.
  int input = -1;
  int output = -1;
  int error = -1;
  bool quiet = false;
  // Descriptors the program keeps open under their own numbers (a -displayfd pipe):
  // every other descriptor opened with O_CLOEXEC stays behind.
  std::vector<int> keep_open;
  // The whole environment of the child, "NAME=value" each; none: the caller's.
  std::optional<std::vector<std::string>> environment;
  // A process group of its own, so that the helpers it starts end with it.
  bool own_group = false;
  // Killed (SIGTERM) when the thread that started it ends, so a test that dies takes
  // its servers along.
  bool ends_with_caller = false;
};

// The caller's environment without the variables named in `without`, for
// SpawnOptions::environment.
std::vector<std::string> environment_without(const std::vector<std::string>& without);

// Starts argv[0] (looked up on PATH when it holds no "/") with `argv`. The child's pid
// once the program runs, or -1 when it could not be started (not installed, not
// executable, no process).
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Starts a program that writes the line "ready" on its standard output once it serves
// (the stand-in window manager) and waits for that line. Its pid, or -1 when it wrote
// anything else or ended first (it is then ended and waited for).
pid_t spawn_until_ready(const std::vector<std::string>& argv, SpawnOptions options = {});

// Waits for a child to end: its exit code, or 128 + the signal that ended it.
int wait_for(pid_t pid);

// Runs a program to its end; its exit code as `wait_for` gives it, or -1 when it could
// not be started.
int run_program(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// A pipe whose both ends close on exec.
std::optional<std::pair<int, int>> cloexec_pipe();

// The first line read from `fd` (without its newline), up to its end.
std::string read_line(int fd);

}  // namespace zdz::test_support
