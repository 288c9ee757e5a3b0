/*
 * Builds the fixed empty status and emits it on a stop, but only when the application has the
 * service state registered.
 */
#include "lan/local_wifi_standin.hpp"

#include "desktop/app.hpp"

namespace zdz::lan {

Json stopped_local_wifi_status() {
  Json status = Json::object();
  status["running"] = false;
  status["sessionId"] = nullptr;
  status["port"] = nullptr;
  status["addresses"] = Json::array();
  return status;
}

void stop_local_wifi(desktop::App& app) {
  if (!app.state<LocalWifiState>()) return;
  (void)app.emit(kLocalWifiStatusEvent, stopped_local_wifi_status());
}

}  // namespace zdz::lan
