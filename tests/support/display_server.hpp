#pragma once
// X servers of the tests and bench programs: Xvfb, or Xorg with the dummy driver where
// several monitors matter. Each takes the first free display number and says it
// through -displayfd once it accepts connections, so parallel tests never collide.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zdz::test_support {

struct DisplayServer {
  pid_t pid = -1;
  std::string display;  // ":N" once it accepts connections
  std::string error;    // why it did not start; empty when it did
};

// Starts the X server `command` (its program and arguments; "-displayfd" is added) and
// waits until it accepts connections. The server ends with the thread that started it.
DisplayServer start_display_server(const std::vector<std::string>& command);

// Xvfb with one screen of `screen` ("WIDTHxHEIGHTxDEPTH"), no TCP, and no reset when
// its last client leaves.
DisplayServer start_xvfb(const std::string& screen = "1280x800x24");

// Ends the server (SIGTERM) and waits for it.
void stop_display_server(DisplayServer& server);

}  // namespace zdz::test_support
