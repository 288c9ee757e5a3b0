#pragma once
// The Local Wi-Fi service state and its close-time stop, as far as the shell needs
// them until the LAN server is built: the state records no show, since nothing can
// start one yet, so stopping stops nothing, but still tells every window the status.
//
// Threads: any thread.

#include <string_view>

#include "core/json.hpp"

namespace zdz::desktop {
class App;
}

namespace zdz::lan {

inline constexpr std::string_view kLocalWifiStatusEvent = "cvt-local-wifi-status";

// The service state, registered with the application empty.
class LocalWifiState {};

// The status of a state that records no show:
// {"running":false,"sessionId":null,"port":null,"addresses":[]}.
Json stopped_local_wifi_status();

// Does nothing when the application has no LocalWifiState registered. Otherwise stops
// the recorded show (none here) and emits `cvt-local-wifi-status` with the status to
// all windows; a failed emit is ignored. Never fails.
void stop_local_wifi(desktop::App& app);

}  // namespace zdz::lan
