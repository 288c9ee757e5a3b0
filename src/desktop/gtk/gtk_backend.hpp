#pragma once
// The desktop layer on GTK 3 and WebKitGTK 4.1: real windows with webviews, the
// application's schemes on every browser context, the command bridge, the window
// events, monitors, native dialogs, the opener, and the loopback media server in
// front of the asset scheme.
//
// What the layer asks and GTK cannot give is left out, each named here:
//  - window effects, shadows, transparency, the theme, capture protection and the
//    window class name of a configuration entry have no effect;
//  - a page's request for a new window is handed to the window's handler, but no
//    webview window opens, whatever it answers;
//  - X11 scales every monitor alike (GDK_SCALE): the scale factor is the display's.
//
// Units: the layer's logical values are GTK's own; physical values are GTK's times
// the scale factor, with positions relative to the primary monitor's top-left corner.
//
// Besides the window system's own requests, SIGTERM, SIGINT and SIGHUP arrive as exit
// requests while the loop runs, so a logout or a terminal's Ctrl+C passes the
// program's exit gate (and its last save) instead of killing it.
//
// Main thread only (the thread that made the backend), except `wake`.

#include <filesystem>
#include <memory>

#include "core/result.hpp"
#include "desktop/backend.hpp"

namespace zdz::desktop::gtk {

struct GtkBackendOptions {
  // The browser data folder of every window that names none of its own.
  std::filesystem::path data_folder;
};

// Initialises GTK on the calling thread and makes the backend. Fails when no display
// is named or the named one cannot be opened.
Result<std::unique_ptr<Backend>> make_gtk_backend(GtkBackendOptions options);

}  // namespace zdz::desktop::gtk
