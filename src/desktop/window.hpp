#pragma once
// Windows: the handle the program operates windows through, the builder that creates
// them, and the events they raise.
//
// Every operation runs on the main thread. Called from another thread it is posted
// there and waited for; once the event loop has stopped it fails with "The desktop
// event loop has stopped." instead of waiting. A handle names its window by label and
// stays valid when the window goes away: operations then fail with "The window {label}
// is not open." Failures of the window system come back as their own sentences.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "desktop/geometry.hpp"
#include "desktop/window_config.hpp"

namespace zdz::desktop {

class App;

// Decides whether the webview may load `url` (true) or not; called on the main thread
// for every navigation of the window's webview, also the ones the program starts.
using NavigationFilter = std::function<bool(const std::string& url)>;

enum class NewWindowAction { Deny, Allow };
// Answers the page's requests to open a new window (a link with a target, window.open).
using NewWindowHandler = std::function<NewWindowAction(const std::string& url)>;

// Everything a window is created from.
struct WindowSpec {
  WindowConfig config;
  // Run in the top-level document only, at document start, before the page's own
  // scripts and after the application's page scripts, in this order, at every load.
  std::vector<std::string> init_scripts;
  // An owned window stays above its owner, hides while the owner is minimised and is
  // destroyed together with it.
  std::optional<std::string> owner;
  NavigationFilter navigation_filter;   // none: every navigation is allowed
  NewWindowHandler new_window_handler;  // none: new-window requests are denied
};

struct WindowEvent {
  enum class Kind { CloseRequested, Moved, Resized, ScaleFactorChanged, Focused, Destroyed, FileDrop };
  Kind kind = Kind::Moved;
  PhysicalPosition position;                 // Moved: new outer position; FileDrop: where the files landed
  PhysicalSize size;                         // Resized, ScaleFactorChanged: new inner size
  double scale_factor = 1.0;                 // ScaleFactorChanged
  bool focused = false;                      // Focused: gained (true) or lost (false)
  std::vector<std::filesystem::path> paths;  // FileDrop

  // CloseRequested only: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

class Window {
 public:
  Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  App& app() const { return *app_; }

  Result<void> show();
  Result<void> hide();
  Result<void> set_focus();
  Result<void> minimize();
  Result<void> unminimize();
  Result<void> maximize();
  Result<void> unmaximize();
  Result<void> set_fullscreen(bool fullscreen);
  Result<void> set_decorations(bool decorations);
  Result<void> set_resizable(bool resizable);
  Result<void> set_always_on_top(bool on_top);
  Result<void> set_position(Position position);  // outer position
  Result<void> set_size(Size size);              // inner size
  // Starts a window move by the user's pointer (the button is down on the page).
  Result<void> start_dragging();
  // Raises the close request (the window-event handler may keep the window open);
  // when nobody prevents it the window is destroyed.
  Result<void> close();
  // Destroys the window without a close request; its owned windows go first.
  Result<void> destroy();
  // Runs `script` in the top-level document of the window's page; no result.
  Result<void> eval(const std::string& script);
  // Loads an absolute address in the window's webview (the navigation filter applies).
  Result<void> navigate(const std::string& url);

  Result<std::string> url();
  Result<std::string> title();
  Result<PhysicalPosition> outer_position();
  // Screen position of the client area (the page's top-left corner).
  Result<PhysicalPosition> inner_position();
  Result<PhysicalSize> inner_size();
  Result<PhysicalSize> outer_size();
  Result<double> scale_factor();
  // The monitor holding the window; none when it lies on no monitor.
  Result<std::optional<Monitor>> current_monitor();
  Result<bool> is_fullscreen();
  Result<bool> is_maximized();
  Result<bool> is_minimized();
  Result<bool> is_resizable();
  Result<bool> is_visible();
  Result<bool> is_focused();
  Result<bool> is_decorated();
  Result<bool> is_always_on_top();
  Result<NativeWindowHandle> native_handle();

 private:
  App* app_;
  std::string label_;
};

// Builds a window from a configuration entry; the builder may be passed through
// gates that add scripts or a browser data folder before `build`.
class WindowBuilder {
 public:
  WindowBuilder(App& app, WindowConfig config);
  WindowBuilder(App& app, std::string label, WebviewUrl url);

  WindowBuilder& url(WebviewUrl url);
  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& position(double x, double y);
  WindowBuilder& resizable(bool value);
  WindowBuilder& decorations(bool value);
  WindowBuilder& always_on_top(bool value);
  WindowBuilder& focused(bool value);
  WindowBuilder& visible(bool value);
  WindowBuilder& fullscreen(bool value);
  WindowBuilder& maximized(bool value);
  WindowBuilder& skip_taskbar(bool value);
  WindowBuilder& owner(std::string label);
  WindowBuilder& data_directory(std::filesystem::path folder);
  WindowBuilder& initialization_script(std::string script);
  WindowBuilder& on_navigation(NavigationFilter filter);
  WindowBuilder& on_new_window(NewWindowHandler handler);

  // Every attribute, for what the named setters do not cover.
  WindowConfig& config() { return spec_.config; }
  const WindowSpec& spec() const { return spec_; }

  // Creates the window (any thread; runs on the main thread). Fails when the label is
  // not valid or already open, when the owner is not open, or with the window
  // system's sentence.
  Result<Window> build() const;

 private:
  App* app_;
  WindowSpec spec_;
};

}  // namespace zdz::desktop
