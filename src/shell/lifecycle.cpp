#include "shell/lifecycle.hpp"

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
  out->close_secondary_windows_task = [&services](desktop::App& app) {
    close_secondary_windows_task(app, services);
  };
  return out;
}

}  // namespace zdz::shell
