#pragma once
// A quiet window system in memory: the backend of the unit tests and, driven by JSON
// lines, of the headless program.
//
// It keeps every window's position, size and states exactly as set (outer and inner
// geometry are the same: the virtual windows have no frame), raises Moved, Resized
// and ScaleFactorChanged for the changes the program makes, and records every
// operation, emit, delivery, dialog and opener request. A test can make any operation
// fail, once or always, for one window or all.
//
// Threads: the Backend members run on the main thread (the one in run_loop); the
// driver members (post_action, inject_failure, the snapshots, answer_dialog) may be
// called from any thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/backend.hpp"

namespace zdz::desktop::fake {

// One operation as a window system would report it: `op` is "created", "shown",
// "hidden", "focused", "minimized", "unminimized", "maximized", "unmaximized",
// "fullscreen", "decorations", "resizable", "always_on_top", "moved", "resized",
// "dragging", "eval", "navigated", "navigation_refused", "close_requested" or
// "destroyed"; `detail` holds its values (for "created": url, title, width, height,
// x, y, attributes, init_scripts, owner, data_directory).
struct FakeOperation {
  std::string op;
  std::string label;
  Json detail = Json::object();
};

struct FakeWindow {
  std::string label;
  WindowConfig config;
  std::string url;
  std::string title;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  bool visible = true;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  std::optional<std::string> owner;
  std::vector<std::string> page_scripts;
  bool program_bridge = true;  // false: an outside first page, given no script and no event
  std::vector<std::string> init_scripts;
  NativeWindowHandle handle;
  NavigationFilter navigation_filter;
  NewWindowHandler new_window_handler;
  PhysicalRect normal_bounds;  // before maximize or fullscreen
};

struct FakeSettings {
  // Default: one 1920x1080 monitor at scale 1, its work area the whole screen.
  std::vector<Monitor> monitors;
};

std::vector<Monitor> default_monitors();

// What the headless driver prints. Called on the thread of the event (main thread,
// except `emitted`, which comes from the emitting thread), with no lock held.
class FakeObserver {
 public:
  virtual ~FakeObserver() = default;
  virtual void window_operation(const FakeOperation&) {}
  virtual void emitted(const EmitRecord&) {}
  virtual void dialog_shown(const DialogRequest&) {}
  virtual void opened(const OpenRequest&) {}
  virtual void handed_over(const std::vector<std::string>& /*args*/, const std::string& /*working_folder*/) {}
  // The backend is being destroyed (on the destroying thread): once this returns, no
  // driver member may be called any more.
  virtual void backend_gone() {}
};

class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(FakeSettings settings = {});
  ~FakeBackend() override;

  // ---- driver side, any thread ----
  // Runs `action` on the main thread from the loop, after what is queued before it.
  void post_action(std::function<void(BackendHost&)> action);
  // Ends the loop at its next turn, whatever the application's handlers say.
  void force_stop();
  void set_observer(FakeObserver* observer);
  // The next call (once) or every call of `op` fails with `message`; for one window
  // when `label` is given. `op` names: create_window, destroy_window, show, hide,
  // focus, minimize, unminimize, maximize, unmaximize, set_fullscreen,
  // set_decorations, set_resizable, set_always_on_top, set_position, set_size,
  // start_dragging, eval, navigate, the queries (url, title, outer_position,
  // inner_position, inner_size, outer_size, scale_factor, current_monitor,
  // is_fullscreen, is_maximized, is_minimized, is_resizable, is_visible, is_focused,
  // is_decorated, is_always_on_top), monitors, primary_monitor, deliver_event, dialog
  // and open.
  void inject_failure(std::string op, std::string message, std::optional<std::string> label = std::nullopt,
                      bool once = true);
  void clear_failures();
  void set_monitors(std::vector<Monitor> monitors);

  std::vector<FakeOperation> operations() const;
  std::vector<EmitRecord> emits() const;
  std::vector<std::pair<std::string, std::string>> deliveries() const;  // webview, text
  std::vector<DialogRequest> dialogs_shown() const;
  std::vector<OpenRequest> opens() const;
  std::optional<FakeWindow> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;  // creation order
  void clear_records();

  // Answers the oldest open dialog, or the next one to open when none is open.
  void answer_dialog(DialogAnswer answer);
  std::size_t open_dialogs() const;

  // ---- driver side, main thread (inside an action) ----
  // A page's call from webview `webview`: the window's own webview when `window` is
  // none or the same label, else a child webview inside `window`. The page address is
  // the window's current one unless `url` is given. A webview that does not exist
  // answers "No webview labelled {} is open."
  void page_invoke(BackendHost& host, std::string command, InvokePayload payload, std::string webview,
                   std::optional<std::string> window, std::optional<std::string> url, bool top_frame,
                   Responder responder);
  // The user closes a window: the close request, which the program may prevent.
  void user_close(BackendHost& host, const std::string& label);
  // The user moves or resizes a window (outer position, inner size): the same events
  // and operations as the program's change. Nothing happens for a window not open.
  void user_move(const std::string& label, PhysicalPosition position);
  void user_resize(const std::string& label, PhysicalSize size);
  // The page replaced its own address without loading (history.replaceState).
  void page_location(const std::string& label, const std::string& url);
  // The page navigates by itself (a link): true when the filter lets it.
  bool page_navigate(const std::string& label, const std::string& url);
  // The page asks for a new window.
  NewWindowAction page_new_window(const std::string& label, const std::string& url);
  void user_drop_files(BackendHost& host, const std::string& label, std::vector<std::filesystem::path> paths,
                       PhysicalPosition position);

  // ---- Backend ----
  void attach(BackendHost& host) override;
  void register_scheme(const std::string& scheme) override;
  void run_loop() override;
  void stop_loop() override;
  void wake() override;
  Result<NativeWindowHandle> create_window(const WindowCreateRequest& request) override;
  Result<void> destroy_window(const std::string& label) override;
  Result<void> set_visible(const std::string& label, bool visible) override;
  Result<void> focus(const std::string& label) override;
  Result<void> set_minimized(const std::string& label, bool minimized) override;
  Result<void> set_maximized(const std::string& label, bool maximized) override;
  Result<void> set_fullscreen(const std::string& label, bool fullscreen) override;
  Result<void> set_decorations(const std::string& label, bool decorations) override;
  Result<void> set_resizable(const std::string& label, bool resizable) override;
  Result<void> set_always_on_top(const std::string& label, bool on_top) override;
  Result<void> set_position(const std::string& label, Position position) override;
  Result<void> set_size(const std::string& label, Size size) override;
  Result<void> start_dragging(const std::string& label) override;
  Result<void> eval(const std::string& label, const std::string& script) override;
  Result<void> navigate(const std::string& label, const std::string& url) override;
  void close_requested(const std::string& label) override;
  Result<WindowState> query(const std::string& label, WindowQuery what) override;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  void observe_emit(const EmitRecord& record) override;
  Result<void> deliver_event(const std::string& webview_label, const std::string& text) override;
  void show_dialog(DialogRequest request, std::function<void(Result<DialogAnswer>)> done) override;
  void abandon_dialogs() override;
  Result<void> open(const OpenRequest& request) override;
  void observe_handover(const std::vector<std::string>& args, const std::string& working_folder) override;

  std::vector<std::string> schemes() const;

 private:
  template <class Change>
  Result<void> change(const std::string& label, std::string_view op_name, Change change);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zdz::desktop::fake
