// The running process's side of a later launch: bring the Producer window forward, or
// reopen the store for writing and rebuild the window when it is gone (for example
// after a failed exit flush left the process running without windows).

#include <utility>

#include "shell/app_lifecycle.hpp"
#include "windows/windows.hpp"

namespace zdz::shell {

namespace {

void bring_forward(desktop::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

std::optional<desktop::Window> rebuild_producer(const std::vector<desktop::WindowConfig>& windows,
                                                desktop::App& app) {
  for (const desktop::WindowConfig& entry : windows) {
    if (entry.label != kProducerLabel) continue;
    auto gated = windows::gate_window(app, desktop::WindowBuilder(app, entry));
    if (!gated) return std::nullopt;
    auto window = gated->build();
    if (!window) return std::nullopt;
    return *std::move(window);
  }
  return std::nullopt;
}

}  // namespace

void single_instance_callback(const std::vector<desktop::WindowConfig>& windows, desktop::App& app,
                              const LifecycleServices& services) {
  std::optional<desktop::Window> producer = app.get_window(kProducerLabel);
  if (!producer) {
    // The last flush left the writer marked closing; the new window must be able to
    // save again. A store that cannot be locked stays as it is, and so does the
    // process: without a writable store there is no Producer window to offer.
    if (auto reset = services.reset_local_store(app)) {
      if (!*reset) return;
      services.emit_local_store_health(app);
    }
    producer = rebuild_producer(windows, app);
    if (!producer) return;
  }
  bring_forward(*producer);
}

void single_instance_callback(const std::vector<desktop::WindowConfig>& windows, desktop::App& app,
                              const std::vector<std::string>&, const std::string&) {
  single_instance_callback(windows, app, program_lifecycle_services());
}

}  // namespace zdz::shell
