/*
 * Fills the callback table through which window management reaches the store, Local Wi-Fi,
 * transfers, running games and recovery, and passes window events straight on to it.
 */
#include "shell/lifecycle.hpp"

#include "recovery/storage_recovery.hpp"
#include "running_games/running_games.hpp"
#include "windows/windows.hpp"

namespace zdz::shell {

void on_window_event(desktop::Window& window, desktop::WindowEvent& event) {
  windows::on_window_event(window, event);
}

std::shared_ptr<windows::WindowServices> window_services(const LifecycleServices& services) {
  auto out = std::make_shared<windows::WindowServices>();
  out->flush_local_store = services.flush_local_store;
  out->stop_local_wifi = services.stop_local_wifi;
  out->stop_desktop_transfer = services.stop_desktop_transfer;
  // Holds a reference to `services`, since the close task takes the whole struct; a temporary
  // passed here would dangle once this function returns.
  out->close_secondary_windows_task = [&services](desktop::App& app) {
    close_secondary_windows_task(app, services);
  };
  out->running_game_window_destroyed = running_games::running_games_window_destroyed;
  out->reposition_hosted_controls = running_games::reposition_hosted_controls;
  out->running_game_window_changed = running_games::running_games_window_changed;
  out->gate_window = recovery::apply_storage_recovery_gate;
  return out;
}

}  // namespace zdz::shell
