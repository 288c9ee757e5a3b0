#pragma once
// The shell's handlers that the assembly registers with the desktop layer: the setup
// step, the later-launch hand-over and the run-event handler (app_lifecycle.hpp), the
// window-event handler and the workshop output scheme. Until window management and
// workshop outputs are built, the last two do the least that lets the program run.

#include <string>
#include <vector>

#include "core/result.hpp"
#include "desktop/app.hpp"
#include "shell/app_lifecycle.hpp"

namespace zdz::shell {

// Main thread, for every window event.
void on_window_event(desktop::Window& window, desktop::WindowEvent& event);

// The workshop output scheme; answers 404 until workshop outputs exist.
desktop::SchemeResponse workshop_scheme(const desktop::SchemeRequest& request);

}  // namespace zdz::shell
