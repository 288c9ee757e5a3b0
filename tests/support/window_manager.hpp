#pragma once
// The window managers the real-window tests run under. Without ZDZ_TEST_WM in the
// environment a binary runs under the stand-in window manager of tests/desktop_gtk;
// with it (openbox, xfwm4 or fluxbox) under that real one, which users run, started on
// the test's own display with its settings in the test's own HOME. Each test binary
// is registered once per row of that table (see tests/real_wm.cmake).

#include <sys/types.h>

#include <optional>
#include <string>

namespace zdz::test_support {

// The real window manager ZDZ_TEST_WM names; none for the stand-in one.
std::optional<std::string> real_window_manager();

// Why the named window manager cannot run here, as a sentence for the skipped tests;
// none when it can.
std::optional<std::string> window_manager_missing(const std::string& name);

struct StartedWindowManager {
  pid_t group = -1;   // its process group (a real one may start helpers)
  std::string error;  // empty when it manages the screen
};

// Starts the named real window manager on $DISPLAY and waits (at most 20 s) until it
// manages the screen (it has set _NET_SUPPORTING_WM_CHECK). The caller ends it with
// `stop_window_manager`.
StartedWindowManager start_window_manager(const std::string& name);
void stop_window_manager(StartedWindowManager& started);

}  // namespace zdz::test_support
