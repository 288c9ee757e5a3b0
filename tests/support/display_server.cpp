/*
 * Starts an X server as a child, learns its display number through a pipe the server writes to,
 * and ends it again by the pid kept in DisplayServer.
 */
#include "support/display_server.hpp"

#include <signal.h>
#include <unistd.h>

#include "support/spawn.hpp"

namespace zdz::test_support {

DisplayServer start_display_server(const std::vector<std::string>& command) {
  DisplayServer server;
  const std::string name = command.empty() ? std::string("the X server") : command.front();
  auto ready = cloexec_pipe();
  if (!ready) {
    server.error = "no pipe for " + name;
    return server;
  }
  auto [read_end, write_end] = *ready;
  std::vector<std::string> argv = command;
  // Placed right after the program name: with descriptor 7, "Xvfb -screen" becomes "Xvfb
  // -displayfd 7 -screen".
  argv.insert(argv.begin() + (argv.empty() ? 0 : 1), {"-displayfd", std::to_string(write_end)});
  SpawnOptions options;
  options.keep_open = {write_end};
  options.ends_with_caller = true;
  server.pid = spawn(argv, options);
  ::close(write_end);
  // Our copy of the write end is closed by now, so a server that dies early gives end of file here
  // instead of an endless wait.
  const std::string number = server.pid > 0 ? read_line(read_end) : std::string();
  ::close(read_end);
  if (number.empty()) {
    if (server.pid > 0) {
      ::kill(server.pid, SIGTERM);
      wait_for(server.pid);
    }
    server.pid = -1;
    server.error = name + " did not start (is it installed?)";
    return server;
  }
  server.display = ":" + number;
  return server;
}

DisplayServer start_xvfb(const std::string& screen) {
  return start_display_server({"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
}

void stop_display_server(DisplayServer& server) {
  // Also keeps -1 away from kill, which would signal every process we may signal.
  if (server.pid <= 0) return;
  ::kill(server.pid, SIGTERM);
  wait_for(server.pid);
  server.pid = -1;
}

}  // namespace zdz::test_support
