#pragma once
// What a window system gives the layer: the seam between the App (above, one
// implementation) and the backends (fake, headless, GTK). Only the layer and its
// backends include this header.
//
// Threads: every member runs on the main thread, except `wake`, `observe_emit` and
// `serve` of the host, which any thread may call. Backends never call the program's
// handlers themselves; they report to their BackendHost, which does.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/command_call.hpp"
#include "desktop/geometry.hpp"
#include "desktop/scheme.hpp"
#include "desktop/services.hpp"
#include "desktop/window.hpp"

namespace zdz::desktop {

// The App as its backend sees it.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // Once, when the loop runs.
  virtual void loop_ready() = 0;
  // Runs what other threads queued for the main thread; call when woken.
  virtual void run_main_jobs() = 0;
  // An event of a window: the user's doing, or the consequence of an operation (a
  // move, a resize). Deliver it from the loop, never from inside an operation.
  virtual void window_event(const std::string& label, WindowEvent event) = 0;
  // A window went away without the program destroying it.
  virtual void window_gone(const std::string& label) = 0;
  // A page's call.
  virtual void invoke(InvokeRequest request) = 0;
  // The window system asks the application to end (no code).
  virtual void exit_requested() = 0;
  // A webview's request to one of the registered schemes; none when no handler
  // serves that scheme. Any thread.
  virtual std::optional<SchemeResponse> serve(const std::string& scheme, const SchemeRequest& request) = 0;
};

// What the App hands the backend to create a window.
struct WindowCreateRequest {
  WindowSpec spec;
  std::string page_url;                   // the absolute address to load first
  std::vector<std::string> page_scripts;  // the application's, before spec.init_scripts
  // False when the first page is an outside address: the window gets no page script of
  // the program (neither these nor spec.init_scripts), no command bridge and no events.
  bool program_bridge = true;
};

enum class WindowQuery {
  Url,
  Title,
  OuterPosition,
  InnerPosition,
  InnerSize,
  OuterSize,
  ScaleFactor,
  CurrentMonitor,
  Fullscreen,
  Maximized,
  Minimized,
  Resizable,
  Visible,
  Focused,
  Decorated,
  AlwaysOnTop
};

// A window's state; a backend fills at least the member a query asks for.
struct WindowState {
  std::string url;
  std::string title;
  PhysicalPosition outer_position;
  PhysicalPosition inner_position;
  PhysicalSize inner_size;
  PhysicalSize outer_size;
  double scale_factor = 1.0;
  std::optional<Monitor> monitor;
  bool fullscreen = false;
  bool maximized = false;
  bool minimized = false;
  bool resizable = true;
  bool visible = true;
  bool focused = false;
  bool decorated = true;
  bool always_on_top = false;
};

// An emit as the App performs it: to every webview ("*") or to one label.
struct EmitRecord {
  std::string target;
  std::string event;
  Json payload;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual void attach(BackendHost& host) = 0;
  // Called before the loop for every scheme the application serves.
  virtual void register_scheme(const std::string& scheme) = 0;
  // Runs the loop on the calling thread: calls host.loop_ready() once, then runs until
  // stop_loop. Returns when it has stopped.
  virtual void run_loop() = 0;
  virtual void stop_loop() = 0;
  // Any thread: makes the loop call host.run_main_jobs() soon.
  virtual void wake() = 0;

  virtual Result<NativeWindowHandle> create_window(const WindowCreateRequest& request) = 0;
  // Removes the window now; reports nothing back.
  virtual Result<void> destroy_window(const std::string& label) = 0;
  virtual Result<void> set_visible(const std::string& label, bool visible) = 0;
  virtual Result<void> focus(const std::string& label) = 0;
  virtual Result<void> set_minimized(const std::string& label, bool minimized) = 0;
  virtual Result<void> set_maximized(const std::string& label, bool maximized) = 0;
  virtual Result<void> set_fullscreen(const std::string& label, bool fullscreen) = 0;
  virtual Result<void> set_decorations(const std::string& label, bool decorations) = 0;
  virtual Result<void> set_resizable(const std::string& label, bool resizable) = 0;
  virtual Result<void> set_always_on_top(const std::string& label, bool on_top) = 0;
  virtual Result<void> set_position(const std::string& label, Position position) = 0;
  virtual Result<void> set_size(const std::string& label, Size size) = 0;
  virtual Result<void> start_dragging(const std::string& label) = 0;
  virtual Result<void> eval(const std::string& label, const std::string& script) = 0;
  virtual Result<void> navigate(const std::string& label, const std::string& url) = 0;
  // Announces that the program asked to close the window (before the close request
  // reaches the handler); for backends that report every operation.
  virtual void close_requested(const std::string& label) = 0;
  virtual Result<WindowState> query(const std::string& label, WindowQuery what) = 0;

  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  // Any thread, at the moment of the emit, before delivery.
  virtual void observe_emit(const EmitRecord& record) = 0;
  // Hands one event text ({"event","payload","id"}) to a webview's page.
  virtual Result<void> deliver_event(const std::string& webview_label, const std::string& text) = 0;

  // Shows a dialog; `done` runs on the main thread with the answer, or with a failure
  // when the dialog is abandoned.
  virtual void show_dialog(DialogRequest request, std::function<void(Result<DialogAnswer>)> done) = 0;
  // Abandons every open dialog (the program is ending): each `done` gets a failure.
  virtual void abandon_dialogs() = 0;
  virtual Result<void> open(const OpenRequest& request) = 0;
  // A later launch handed over (before the program's callback runs); for backends
  // that report what happens.
  virtual void observe_handover(const std::vector<std::string>& args, const std::string& working_folder) = 0;
};

}  // namespace zdz::desktop
