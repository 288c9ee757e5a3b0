// The handler of every window's events. It never blocks and never fails: the close
// task runs on the blocking pool, and whatever cannot be done is passed over. The
// running-game session's lock is taken at most once per event and released before any
// event is emitted.

#include "core/url.hpp"
#include "windows/internal.hpp"

namespace zdz::windows {

namespace {

using desktop::WindowEvent;

bool any_viewer_open(desktop::App& app) {
  for (const desktop::WindowInfo& info : app.windows()) {
    if (detail::is_viewer_label(info.label)) return true;
  }
  return false;
}

// Only the production page itself counts: its path without trailing "/" is exactly
// "/producer"; a query or fragment is no part of the path.
bool producer_on_production_route(desktop::App& app) {
  auto producer = app.get_window(kProducerLabel);
  if (!producer) return false;
  auto address = producer->url();
  if (!address) return false;
  auto parsed = url::parse(*address);
  if (!parsed) return false;
  std::string path = parsed->pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path == "/producer";
}

void close_requested(desktop::Window& window, WindowEvent& event, const detail::Neighbours& n) {
  if (window.label() != kProducerLabel) return;
  // Without the shell's close task nothing could close the Producer afterwards.
  if (!n.close_secondary_windows_task) return;
  event.prevent_close();
  desktop::App& app = window.app();
  const bool viewers = any_viewer_open(app);
  if (viewers || producer_on_production_route(app)) {
    (void)app.emit(kProducerCloseRequestEvent, Json(viewers));
    return;
  }
  app.runtime().spawn_blocking([&app, task = n.close_secondary_windows_task] { task(app); });
}

void geometry_changed(desktop::Window& window, const WindowEvent& event, const detail::Neighbours& n) {
  desktop::App& app = window.app();
  const bool producer = window.label() == kProducerLabel;
  // The hosted controls follow the Producer; any other window's new place is what the
  // running games' platform learns.
  if (producer) {
    if (n.reposition_hosted_controls) n.reposition_hosted_controls(app);
  } else if (event.kind != WindowEvent::Kind::ScaleFactorChanged && n.running_game_window_changed) {
    n.running_game_window_changed(app, window.label());
  }
  if (event.kind == WindowEvent::Kind::ScaleFactorChanged) return;
  if (auto open = app.get_window(window.label());
      open && (detail::is_viewer_label(open->label()) || open->label() == kHopperLabel)) {
    save_viewer_placement(*open);
  }
  if (producer && app.get_window(kKaraokeRemoteLabel)) (void)app.emit(kKaraokeLayoutEvent, Json(nullptr));
}

void destroyed(desktop::Window& window, const detail::Neighbours& n) {
  const std::string& label = window.label();
  if (n.running_game_window_destroyed) n.running_game_window_destroyed(window.app(), label);
  if (detail::is_viewer_label(label)) {
    (void)window.app().emit(kViewerWindowsChangedEvent, Json::array({label, false}));
  }
}

}  // namespace

void on_window_event(desktop::Window& window, desktop::WindowEvent& event) {
  detail::Neighbours n = detail::neighbours(window.app());
  switch (event.kind) {
    case WindowEvent::Kind::CloseRequested:
      close_requested(window, event, n);
      break;
    case WindowEvent::Kind::Moved:
    case WindowEvent::Kind::Resized:
    case WindowEvent::Kind::ScaleFactorChanged:
      geometry_changed(window, event, n);
      break;
    case WindowEvent::Kind::Destroyed:
      destroyed(window, n);
      break;
    default:
      break;
  }
}

}  // namespace zdz::windows
