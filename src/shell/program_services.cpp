// The program's bindings of the lifecycle to its neighbours.
//
// The local store service state does not exist in this build yet, so no store is ever
// opened in this process: the flush then has nothing to save and succeeds, and the
// hand-over has no store to reset. The store gate admits the process.

#include "lan/local_wifi_standin.hpp"
#include "shell/app_lifecycle.hpp"
#include "shell/panic_log.hpp"

namespace zdz::shell {

const LifecycleServices& program_lifecycle_services() {
  static const LifecycleServices services{
      .storage_gate = [](desktop::App&) -> Result<void> { return {}; },
      .flush_local_store = [](desktop::App&) -> Result<void> { return {}; },
      .reset_local_store = [](desktop::App&) -> std::optional<Result<void>> { return std::nullopt; },
      .emit_local_store_health = [](desktop::App&) {},
      .stop_local_wifi = [](desktop::App& app) { lan::stop_local_wifi(app); },
      .install_panic_log = [](std::string_view identifier) { install_panic_log(identifier); },
  };
  return services;
}

}  // namespace zdz::shell
