#include "shell/lifecycle.hpp"

namespace zdz::shell {

Result<void> setup_app(const std::vector<desktop::WindowConfig>& windows, desktop::App& app) {
  for (const auto& entry : windows) {
    auto window = desktop::WindowBuilder(app, entry).build();
    if (!window) return Failure(window.error());
  }
  return {};
}

void single_instance_callback(const std::vector<desktop::WindowConfig>&, desktop::App&,
                              const std::vector<std::string>&, const std::string&) {}

void on_window_event(desktop::Window&, desktop::WindowEvent&) {}

void run_event_handler(desktop::App&, desktop::RunEvent&) {}

desktop::SchemeResponse workshop_scheme(const desktop::SchemeRequest&) {
  desktop::SchemeResponse response;
  response.status = 404;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return response;
}

}  // namespace zdz::shell
