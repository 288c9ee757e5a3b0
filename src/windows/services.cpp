// The neighbours of window management.

#include "core/folders.hpp"
#include "windows/internal.hpp"

namespace zdz::windows {

namespace detail {

// Builds a new copy on every call. The hooks may stay empty, so callers test them first, as the
// Producer close does; files and local_folder are filled in below and can be used untested.
Neighbours neighbours(const desktop::App& app) {
  Neighbours out;
  std::shared_ptr<WindowServices> given = app.state<WindowServices>();
  if (given) {
    out.flush_local_store = given->flush_local_store;
    out.stop_local_wifi = given->stop_local_wifi;
    out.stop_desktop_transfer = given->stop_desktop_transfer;
    out.close_secondary_windows_task = given->close_secondary_windows_task;
    out.files = given->files;
    out.local_folder = given->local_folder;
    out.running_game_window_destroyed = given->running_game_window_destroyed;
    out.reposition_hosted_controls = given->reposition_hosted_controls;
    out.running_game_window_changed = given->running_game_window_changed;
  }
  // The pointer is not owned here, so the file operations behind it must outlive the caller's use.
  if (out.files == nullptr) out.files = &files::real_file_ops();
  if (!out.local_folder) {
    out.local_folder = [](desktop::App& a) { return folders::local_data_dir(a.info().identifier); };
  }
  return out;
}

}  // namespace detail

// Without a gate the builder comes back unchanged. A gate may refuse or return a different
// builder, so callers must continue with the result.
Result<desktop::WindowBuilder> gate_window(desktop::App& app, desktop::WindowBuilder builder) {
  std::shared_ptr<WindowServices> given = app.state<WindowServices>();
  if (!given || !given->gate_window) return builder;
  return given->gate_window(app, std::move(builder));
}

namespace detail {

// Changes the address without loading a page and keeps the current history state. It does nothing
// inside a frame. js_string supplies the quotes around the route.
std::string replace_route_script(std::string_view route) {
  return "(function(){if(window.top!==window.self)return;try{history.replaceState(history.state,\"\"," +
         js_string(route) + ");}catch(e){}})();";
}

}  // namespace detail

}  // namespace zdz::windows
