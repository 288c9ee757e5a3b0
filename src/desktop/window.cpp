/*
 * Turns calls on a window into backend operations addressed by the window's label. A Window holds
 * no window state of its own: setters and queries pass a small function to the app's
 * window_call(), which supplies the Backend, and the answer comes back as a Result. Closing only
 * posts a request to the loop, while destroying and building go through run_on_main() to the app's
 * own window handling. WindowBuilder gathers a specification step by step and creates nothing
 * until build().
 */
#include "desktop/window.hpp"

#include <utility>

#include "desktop/app.hpp"
#include "desktop/app_impl.hpp"

namespace zdz::desktop {

namespace {

// Shared by the on/off setters. `op` points to a Backend member, so hide() becomes
// b.set_visible(label, false). The lambda borrows the parameters by reference and so must have run
// by the time window_call() returns.
Result<void> set_flag(Window& w, Result<void> (Backend::*op)(const std::string&, bool), bool value) {
  return w.app().impl().window_call<void>(w.label(), [&](Backend& b) { return (b.*op)(w.label(), value); });
}

// Shared by the getters: asks the backend for one aspect, `what`, and lets `pick` take the
// matching field out of the WindowState. The two must agree, since the code does not check that
// the field picked is the one asked for.
template <class T, class Pick>
Result<T> query(Window& w, WindowQuery what, Pick pick) {
  return w.app().impl().window_call<T>(w.label(), [&](Backend& b) -> Result<T> {
    auto state = b.query(w.label(), what);
    // The error is wrapped anew because a Result<WindowState> cannot be returned as a Result<T>.
    if (!state) return Failure(state.error());
    // `state` is local to this call and passed as non-const, so `pick` may move text out of it.
    return pick(*state);
  });
}

}  // namespace

// Opposite pairs such as show() and hide() are one backend operation with the flag reversed; no
// current state is read first, so repeating a call sends the same request again.
Result<void> Window::show() { return set_flag(*this, &Backend::set_visible, true); }
Result<void> Window::hide() { return set_flag(*this, &Backend::set_visible, false); }
Result<void> Window::minimize() { return set_flag(*this, &Backend::set_minimized, true); }
Result<void> Window::unminimize() { return set_flag(*this, &Backend::set_minimized, false); }
Result<void> Window::maximize() { return set_flag(*this, &Backend::set_maximized, true); }
Result<void> Window::unmaximize() { return set_flag(*this, &Backend::set_maximized, false); }
Result<void> Window::set_fullscreen(bool fullscreen) {
  return set_flag(*this, &Backend::set_fullscreen, fullscreen);
}
Result<void> Window::set_decorations(bool decorations) {
  return set_flag(*this, &Backend::set_decorations, decorations);
}
Result<void> Window::set_resizable(bool resizable) {
  return set_flag(*this, &Backend::set_resizable, resizable);
}
Result<void> Window::set_always_on_top(bool on_top) {
  return set_flag(*this, &Backend::set_always_on_top, on_top);
}

// Focus has no "off" counterpart, so it does not go through set_flag().
Result<void> Window::set_focus() {
  return app_->impl().window_call<void>(label_, [&](Backend& b) { return b.focus(label_); });
}

Result<void> Window::set_position(Position position) {
  return app_->impl().window_call<void>(label_, [&](Backend& b) { return b.set_position(label_, position); });
}

Result<void> Window::set_size(Size size) {
  return app_->impl().window_call<void>(label_, [&](Backend& b) { return b.set_size(label_, size); });
}

Result<void> Window::start_dragging() {
  return app_->impl().window_call<void>(label_, [&](Backend& b) { return b.start_dragging(label_); });
}

// The Result tells whether the backend took the script; a value the script computes is not
// returned.
Result<void> Window::eval(const std::string& script) {
  return app_->impl().window_call<void>(label_, [&](Backend& b) { return b.eval(label_, script); });
}

Result<void> Window::navigate(const std::string& url) {
  return app_->impl().window_call<void>(label_, [&](Backend& b) { return b.navigate(label_, url); });
}

// Asks for the window to close, as a user would. Success means that the request was posted, not
// that the window is gone; destroy() is the direct way.
Result<void> Window::close() {
  App::Impl& d = app_->impl();
  return d.window_call<void>(label_, [&](Backend& b) -> Result<void> {
    // The backend is told before the event is posted, so it knows of the request by the time the
    // handler runs.
    b.close_requested(label_);
    // The request reaches the handler from the loop, as a window system's would.
    std::string label = label_;
    // The posted task may run after this Window object is gone, so it takes a copy of the label
    // and a pointer to the app's Impl, never `this`. The Impl has to live until the task has run.
    App::Impl* impl = &d;
    d.post([impl, label] {
      WindowEvent request;
      request.kind = WindowEvent::Kind::CloseRequested;
      impl->window_event(label, std::move(request));
    });
    return {};
  });
}

// Posts no CloseRequested of its own, unlike close(). It calls the app's destroy_window() and not
// a Backend operation, and hands that result back to the caller.
Result<void> Window::destroy() {
  App::Impl& d = app_->impl();
  return app_->run_on_main<void>([&] { return d.destroy_window(label_); });
}

Result<std::string> Window::url() {
  // The query kind and the field go together here and in the getters below; a new getter needs
  // both. Text is moved out, small values are copied.
  return query<std::string>(*this, WindowQuery::Url, [](WindowState& s) { return std::move(s.url); });
}
Result<std::string> Window::title() {
  return query<std::string>(*this, WindowQuery::Title, [](WindowState& s) { return std::move(s.title); });
}
Result<PhysicalPosition> Window::outer_position() {
  return query<PhysicalPosition>(*this, WindowQuery::OuterPosition,
                                 [](WindowState& s) { return s.outer_position; });
}
Result<PhysicalPosition> Window::inner_position() {
  return query<PhysicalPosition>(*this, WindowQuery::InnerPosition,
                                 [](WindowState& s) { return s.inner_position; });
}
Result<PhysicalSize> Window::inner_size() {
  return query<PhysicalSize>(*this, WindowQuery::InnerSize, [](WindowState& s) { return s.inner_size; });
}
Result<PhysicalSize> Window::outer_size() {
  return query<PhysicalSize>(*this, WindowQuery::OuterSize, [](WindowState& s) { return s.outer_size; });
}
Result<double> Window::scale_factor() {
  return query<double>(*this, WindowQuery::ScaleFactor, [](WindowState& s) { return s.scale_factor; });
}
// Two kinds of "nothing": a failed Result means the query did not work, while a successful one
// holding an empty optional means the state names no monitor.
Result<std::optional<Monitor>> Window::current_monitor() {
  return query<std::optional<Monitor>>(*this, WindowQuery::CurrentMonitor,
                                       [](WindowState& s) { return std::move(s.monitor); });
}
// For this and the other yes/no getters, testing the Result itself only tells whether the query
// worked. A window that is not fullscreen gives a successful Result holding false, so callers must
// read the value inside.
Result<bool> Window::is_fullscreen() {
  return query<bool>(*this, WindowQuery::Fullscreen, [](WindowState& s) { return s.fullscreen; });
}
Result<bool> Window::is_maximized() {
  return query<bool>(*this, WindowQuery::Maximized, [](WindowState& s) { return s.maximized; });
}
Result<bool> Window::is_minimized() {
  return query<bool>(*this, WindowQuery::Minimized, [](WindowState& s) { return s.minimized; });
}
Result<bool> Window::is_resizable() {
  return query<bool>(*this, WindowQuery::Resizable, [](WindowState& s) { return s.resizable; });
}
Result<bool> Window::is_visible() {
  return query<bool>(*this, WindowQuery::Visible, [](WindowState& s) { return s.visible; });
}
Result<bool> Window::is_focused() {
  return query<bool>(*this, WindowQuery::Focused, [](WindowState& s) { return s.focused; });
}
Result<bool> Window::is_decorated() {
  return query<bool>(*this, WindowQuery::Decorated, [](WindowState& s) { return s.decorated; });
}
Result<bool> Window::is_always_on_top() {
  return query<bool>(*this, WindowQuery::AlwaysOnTop, [](WindowState& s) { return s.always_on_top; });
}

// Answered from the app's own record of the window, without asking the Backend. The handle is the
// one recorded at this moment, and a label without a record fails.
Result<NativeWindowHandle> Window::native_handle() {
  auto record = app_->impl().find_window(label_);
  if (!record) return fail(fmt::format(messages::kWindowNotOpen, label_));
  return record->handle;
}

// ---------------------------------------------------------------- WindowBuilder

WindowBuilder::WindowBuilder(App& app, WindowConfig config) : app_(&app) { spec_.config = std::move(config); }

// The other settings keep WindowConfig's defaults. The App is kept as a pointer, so it must
// outlive the builder.
WindowBuilder::WindowBuilder(App& app, std::string label, WebviewUrl url) : app_(&app) {
  spec_.config.label = std::move(label);
  spec_.config.url = std::move(url);
}

// This and the following setters store a value and return the builder for chaining. Nothing is
// checked here, and apart from initialization_script() a later call replaces the earlier value.
WindowBuilder& WindowBuilder::url(WebviewUrl url) {
  spec_.config.url = std::move(url);
  return *this;
}
WindowBuilder& WindowBuilder::title(std::string title) {
  spec_.config.title = std::move(title);
  return *this;
}
// Width and height are set together, so one call cannot leave half of an earlier size behind. The
// minimum size and the position work the same way.
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  spec_.config.width = width;
  spec_.config.height = height;
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  spec_.config.min_width = width;
  spec_.config.min_height = height;
  return *this;
}
WindowBuilder& WindowBuilder::position(double x, double y) {
  spec_.config.x = x;
  spec_.config.y = y;
  return *this;
}
WindowBuilder& WindowBuilder::resizable(bool value) {
  spec_.config.resizable = value;
  return *this;
}
WindowBuilder& WindowBuilder::decorations(bool value) {
  spec_.config.decorations = value;
  return *this;
}
WindowBuilder& WindowBuilder::always_on_top(bool value) {
  spec_.config.always_on_top = value;
  return *this;
}
WindowBuilder& WindowBuilder::focused(bool value) {
  spec_.config.focus = value;
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool value) {
  spec_.config.visible = value;
  return *this;
}
WindowBuilder& WindowBuilder::fullscreen(bool value) {
  spec_.config.fullscreen = value;
  return *this;
}
WindowBuilder& WindowBuilder::maximized(bool value) {
  spec_.config.maximized = value;
  return *this;
}
WindowBuilder& WindowBuilder::skip_taskbar(bool value) {
  spec_.config.skip_taskbar = value;
  return *this;
}
// Kept in the specification beside the config, and as a label, so naming an owner that is not open
// goes unnoticed at this point.
WindowBuilder& WindowBuilder::owner(std::string label) {
  spec_.owner = std::move(label);
  return *this;
}
WindowBuilder& WindowBuilder::data_directory(std::filesystem::path folder) {
  spec_.config.data_directory = std::move(folder);
  return *this;
}
// Adds to the list instead of replacing: calls with "a" and then "b" leave both, in that order.
WindowBuilder& WindowBuilder::initialization_script(std::string script) {
  spec_.init_scripts.push_back(std::move(script));
  return *this;
}
// Holds one filter, so a second call drops the first; to combine two, pass one function that asks
// both. on_new_window() behaves alike.
WindowBuilder& WindowBuilder::on_navigation(NavigationFilter filter) {
  spec_.navigation_filter = std::move(filter);
  return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHandler handler) {
  spec_.new_window_handler = std::move(handler);
  return *this;
}

// Const, so `spec_` is passed on unconsumed and the builder keeps its settings; a second build()
// would ask for the same label again. The lambda borrows `spec_` and `d`, which is sound only
// because run_on_main() has the finished Result before it returns.
Result<Window> WindowBuilder::build() const {
  App::Impl& d = app_->impl();
  return app_->run_on_main<Window>([&] { return d.create_window(spec_); });
}

}  // namespace zdz::desktop
