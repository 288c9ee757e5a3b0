#pragma once
// The Local Wi-Fi service: the show recorded while phones are hosted, its five
// commands, and what other subsystems use of it (the close-time stop, the status read
// by the show-management guards, and the revision bump of live-play writes).
//
// Threads: commands on the main thread; the operations from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "desktop/command_call.hpp"
#include "lan/lan_addresses.hpp"
#include "lan/lan_server.hpp"

namespace zdz::desktop {
class App;
}

namespace zdz::lan {

inline constexpr std::string_view kLocalWifiStatusEvent = "cvt-local-wifi-status";
inline constexpr std::uint16_t kDefaultPort = 8787;

struct LocalWifiStatus {
  bool running = false;
  std::optional<std::string> session_id;
  std::optional<std::uint16_t> port;
  std::vector<std::string> addresses;
  Json to_json() const;
};

struct LocalWifiShow {
  std::string session_id;
  std::vector<std::string> addresses;
  std::shared_ptr<LanServerShared> server;
};

// What a start needs of the world; tests swap the address source and keep the
// server on loopback.
struct LocalWifiEnv {
  std::function<std::vector<std::string>()> discover = [] { return discover_lan_addresses(); };
  std::string listen_address = "0.0.0.0";
};

class LocalWifiState {
 public:
  explicit LocalWifiState(LocalWifiEnv env = {}) : env_(std::move(env)) {}
  ~LocalWifiState();

  // Adds one to the recorded show's revision (running or not); nothing without one
  // or with a poisoned lock. Any thread.
  void bump_revision();

  PoisonableMutex& lock_for_tests() { return mutex_; }
  // The recorded show's server, if any.
  std::shared_ptr<LanServerShared> server_for_tests();

 private:
  friend struct LocalWifiAccess;
  LocalWifiEnv env_;
  PoisonableMutex mutex_;
  std::optional<LocalWifiShow> show_;  // guarded by mutex_
};

// The empty status: {"running":false,"sessionId":null,"port":null,"addresses":[]}.
Json stopped_local_wifi_status();

// The current status; read even through a poisoned lock.
LocalWifiStatus local_wifi_status(LocalWifiState& state);

// Emits "cvt-local-wifi-status" to all windows.
Result<void> emit_local_wifi_status(desktop::App& app, const LocalWifiStatus& status);

// Stops and forgets the recorded show, then emits the status. Nothing without the
// service state; never fails.
void stop_local_wifi(desktop::App& app);

// The revision bump for the local store; nothing without the service state.
void bump_local_wifi_revision(desktop::App& app);

// The commands.
desktop::Reply native_lan_start(desktop::CommandCall& call);
desktop::Reply native_lan_stop(desktop::CommandCall& call);
desktop::Reply native_lan_status(desktop::CommandCall& call);
desktop::Reply native_lan_reply(desktop::CommandCall& call);
desktop::Reply native_lan_select_address(desktop::CommandCall& call);

}  // namespace zdz::lan
