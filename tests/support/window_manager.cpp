#include "support/window_manager.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "support/spawn.hpp"
#include "support/wait.hpp"

namespace zdz::test_support {

namespace {

// The command line of each real window manager. xfwm4 keeps its settings behind a
// session bus, so it gets a private one; none reaches the user's desktop.
std::optional<std::vector<std::string>> command_of(const std::string& name) {
  if (name == "openbox") return std::vector<std::string>{"openbox", "--sm-disable"};
  if (name == "xfwm4") {
    return std::vector<std::string>{"dbus-run-session", "--", "xfwm4", "--compositor=off",
                                    "--sm-client-disable"};
  }
  if (name == "fluxbox") return std::vector<std::string>{"fluxbox"};
  return std::nullopt;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool manages_screen() {
  std::string out;
  if (FILE* pipe = ::popen("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out.find("window id #") != std::string::npos;
}

}  // namespace

std::optional<std::string> real_window_manager() {
  const char* name = std::getenv("ZDZ_TEST_WM");
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

std::optional<std::string> window_manager_missing(const std::string& name) {
  auto command = command_of(name);
  if (!command) return "No window manager is known as " + name + ".";
  for (const std::string& program : *command) {
    if (program != "--" && program[0] != '-' && !on_path(program)) {
      return program + " is not installed, so the tests under " + name +
             " are skipped (scripts/install-deps.sh installs it).";
    }
  }
  if (!on_path("xprop")) return "xprop is not installed, so the tests under " + name + " are skipped.";
  return std::nullopt;
}

StartedWindowManager start_window_manager(const std::string& name) {
  StartedWindowManager started;
  if (auto missing = window_manager_missing(name)) {
    started.error = *missing;
    return started;
  }
  SpawnOptions options;
  options.quiet = true;  // its chatter stays out of the test's output
  options.own_group = true;
  options.ends_with_caller = true;
  const pid_t pid = spawn(*command_of(name), options);
  if (pid < 0) {
    started.error = "no fork for " + name;
    return started;
  }
  started.group = pid;
  bool ended = false;
  const bool managed = wait_until(
      [&] {
        if (manages_screen()) return true;
        int status = 0;
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        return ended;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  if (ended) {
    started.group = -1;
    started.error = name + " ended before it managed the screen.";
    return started;
  }
  if (!managed) {
    started.error = name + " did not manage the screen within 20 seconds.";
    return started;
  }
  // It has claimed the screen; the windows already there are being adopted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return started;
}

void stop_window_manager(StartedWindowManager& started) {
  if (started.group <= 0) return;
  ::kill(-started.group, SIGTERM);
  // fluxbox at times outlives SIGTERM (it lingers over the server's last requests):
  // given a few seconds, it is killed, so no test run waits on it to its time limit.
  const bool ended = wait_until([&] { return ::waitpid(started.group, nullptr, WNOHANG) == started.group; },
                                std::chrono::seconds(5), std::chrono::milliseconds(20));
  if (!ended) {
    ::kill(-started.group, SIGKILL);
    ::waitpid(started.group, nullptr, 0);
  }
  started.group = -1;
}

}  // namespace zdz::test_support
