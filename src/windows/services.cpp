// The neighbours of window management.

#include "core/folders.hpp"
#include "lan/local_wifi.hpp"
#include "local_store/local_store.hpp"
#include "running_games/running_games.hpp"
#include "windows/internal.hpp"

namespace zdz::windows {

namespace detail {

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
  if (!out.flush_local_store) {
    out.flush_local_store = [](desktop::App& a) { return local_store::flush_local_store_blocking(a); };
  }
  if (!out.stop_local_wifi) out.stop_local_wifi = [](desktop::App& a) { lan::stop_local_wifi(a); };
  if (out.files == nullptr) out.files = &files::real_file_ops();
  if (!out.local_folder) {
    out.local_folder = [](desktop::App& a) { return folders::local_data_dir(a.info().identifier); };
  }
  if (!out.running_game_window_destroyed)
    out.running_game_window_destroyed = running_games::running_games_window_destroyed;
  if (!out.reposition_hosted_controls)
    out.reposition_hosted_controls = running_games::reposition_hosted_controls;
  if (!out.running_game_window_changed)
    out.running_game_window_changed = running_games::running_games_window_changed;
  return out;
}

std::string replace_route_script(std::string_view route) {
  return "(function(){if(window.top!==window.self)return;try{history.replaceState(history.state,\"\"," +
         js_string(route) + ");}catch(e){}})();";
}

}  // namespace detail

}  // namespace zdz::windows
