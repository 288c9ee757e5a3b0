#pragma once
// The shell's handlers that the assembly registers with the desktop layer. Until the
// shell's start-up and shutdown work is built, they do the least that lets the
// program run: the setup step opens the configured windows, the rest does nothing.

#include <string>
#include <vector>

#include "core/result.hpp"
#include "desktop/app.hpp"

namespace zdz::shell {

// Main thread, once, when the loop is ready: creates the configured windows in
// their configured order, each from its entry as it stands. The first failure is the
// setup's failure.
Result<void> setup_app(const std::vector<desktop::WindowConfig>& windows, desktop::App& app);

// Main thread, once per later launch of the program (its arguments and working
// folder); holds the copy of the configured windows.
void single_instance_callback(const std::vector<desktop::WindowConfig>& windows, desktop::App& app,
                              const std::vector<std::string>& args, const std::string& working_folder);

// Main thread, for every window event.
void on_window_event(desktop::Window& window, desktop::WindowEvent& event);

// Main thread, for every run event (ready, exit requested, exit).
void run_event_handler(desktop::App& app, desktop::RunEvent& event);

// The workshop output scheme; answers 404 until workshop outputs exist.
desktop::SchemeResponse workshop_scheme(const desktop::SchemeRequest& request);

}  // namespace zdz::shell
