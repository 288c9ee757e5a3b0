#pragma once
// The process entry and the assembly of the application.
//
// `process_main` looks at the command line once: exactly one argument equal to one of
// the four game-display switches (byte for byte) runs that display-driver mode, which
// gives the exit code; any other command line runs the application: the context is
// built on a thread with an 8 MiB stack (exit code 101 when that fails), the
// browser-arguments variable is prepared, the window list is taken out of the
// configuration (a copy is kept for the single-instance hand-over), the services and
// handlers are registered in their fixed order, the application is built (a later
// launch hands over here and ends with 0) and its loop runs on the main thread.
//
// The desktop is chosen by ZIDERUDUZU_DESKTOP: "headless" drives the program through
// JSON lines on standard input and output (docs/headless-protocol.md). Without it the
// program opens its windows on the display (DISPLAY or WAYLAND_DISPLAY) with GTK and
// WebKitGTK, its browser data in the local application-data folder's "webview"
// folder; without a display, or in a build without GTK, it ends with code 1 and a
// sentence on standard error saying how to run it. A restart of the windowed program
// starts the same executable again in this process once the application has ended.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/embedded_tables.hpp"

namespace zdz::shell {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
inline constexpr int kContextFailedExitCode = 101;
inline constexpr std::string_view kBrowserArgumentsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kAutoplayFlag = "--autoplay-policy=no-user-gesture-required";
inline constexpr std::string_view kAutoplayTest = "--autoplay-policy=";

enum class DisplaySwitch { None, Setup, SetupNonInteractive, Enable, Disable };

// The switch when `args` (the arguments after the program path) is exactly one of
// the four, spelled exactly; None for any other command line.
DisplaySwitch display_switch(const std::vector<std::string>& args);

// The game-display mode of a switch, on the program's default platform; answers the
// exit code. The non-interactive setup prints its JSON result line on `out`; the
// others' message boxes are lines on standard error. A system without the virtual
// display driver answers that it is not available, with code 1.
int run_display_mode(DisplaySwitch mode, std::FILE* out);

// The new value of the browser-arguments variable given its current one (null when
// unset), or none to leave it alone: a value that is not valid UTF-8 counts as empty;
// one holding "--autoplay-policy=" anywhere stays; otherwise the old value, one blank
// and the autoplay flag, untrimmed.
std::optional<std::string> browser_arguments_update(const char* current);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it. Answers
// the sentence "unable to create thread with 8MiB stack: …" when the thread cannot be
// made.
std::optional<std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

// The program: the arguments as main received them and the embedded front end to
// serve; answers the exit code.
int process_main(int argc, char** argv, context::EmbeddedTables (*frontend)());

}  // namespace zdz::shell
