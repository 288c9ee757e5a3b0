// The neighbours of window management and the stand-in running-game session.

#include "core/folders.hpp"
#include "lan/local_wifi_standin.hpp"
#include "local_store/local_store.hpp"
#include "windows/internal.hpp"

namespace zdz::windows {

Result<void> RunningGames::lock_running_games(const std::function<void(RunningGameSession&)>& step) {
  auto guard = mutex_.lock();
  if (!guard) return fail(std::string(kRunningGameLockFailed));
  step(session_);
  return {};
}

Result<void> RunningGames::position_game_controls(RunningGame&, const desktop::PhysicalRect&,
                                                  const std::vector<desktop::NativeWindowHandle>&) {
  // No game window of another program can be hosted by this session.
  return {};
}

void RunningGames::reset_running_game_outputs(RunningGame& game) {
  game.output_live = false;
  game.target_viewers.clear();
  for (auto it = game.thumbnails.begin(); it != game.thumbnails.end();) {
    if (it->first == kProducerLabel) {
      ++it;
      continue;
    }
    unregister_thumbnail(it->second);
    it = game.thumbnails.erase(it);
  }
}

// The desktop compositor's thumbnails have no counterpart here.
void RunningGames::unregister_thumbnail(ThumbnailHandle) {}

namespace detail {

Neighbours neighbours(const desktop::App& app) {
  static const auto process_session = std::make_shared<RunningGames>();
  Neighbours out;
  std::shared_ptr<WindowServices> given = app.state<WindowServices>();
  if (given) {
    out.flush_local_store = given->flush_local_store;
    out.stop_local_wifi = given->stop_local_wifi;
    out.close_secondary_windows_task = given->close_secondary_windows_task;
    out.files = given->files;
    out.local_folder = given->local_folder;
    out.running_games = given->running_games;
  }
  if (!out.flush_local_store) {
    out.flush_local_store = [](desktop::App& a) { return local_store::flush_local_store_blocking(a); };
  }
  if (!out.stop_local_wifi) out.stop_local_wifi = [](desktop::App& a) { lan::stop_local_wifi(a); };
  if (out.files == nullptr) out.files = &files::real_file_ops();
  if (!out.local_folder) {
    out.local_folder = [](desktop::App& a) { return folders::local_data_dir(a.info().identifier); };
  }
  if (!out.running_games) out.running_games = process_session;
  return out;
}

std::string replace_route_script(std::string_view route) {
  return "(function(){if(window.top!==window.self)return;try{history.replaceState(history.state,\"\"," +
         js_string(route) + ");}catch(e){}})();";
}

}  // namespace detail

}  // namespace zdz::windows
