#pragma once
// The shell's handlers that the assembly registers with the desktop layer: the setup
// step, the later-launch hand-over and the run-event handler (app_lifecycle.hpp), the
// window-event handler and the workshop output scheme.

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "desktop/app.hpp"
#include "shell/app_lifecycle.hpp"

namespace zdz::windows {
struct WindowServices;
}

namespace zdz::shell {

// Main thread, for every window event: window management's handler.
void on_window_event(desktop::Window& window, desktop::WindowEvent& event);

// What window management uses of the shell and its neighbours: the store flush and the
// Local Wi-Fi stop of `services`, the close task over them, and the running games' part
// in window events. `services` must outlive the application.
std::shared_ptr<windows::WindowServices> window_services(const LifecycleServices& services);

}  // namespace zdz::shell
