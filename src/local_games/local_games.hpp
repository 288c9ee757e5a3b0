#pragma once
// What other subsystems use of the local games: the service state and the commands.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/sync.hpp"
#include "desktop/command_call.hpp"

namespace zdz::local_games {

class GameFileServer;

// The game opened last, with the file server of a folder game.
struct OpenedLocalGame {
  std::string id;  // canonical lower-case UUID text
  std::string title;
  std::string producer_url;
  std::string viewer_url;
  std::shared_ptr<GameFileServer> server;  // folder games only; stopped when the record goes
};

// Where a new folder game's loopback port comes from: a port the system reports free.
using PortSource = std::function<Result<std::uint16_t>()>;
Result<std::uint16_t> system_free_loopback_port();

// The service state. Two independent locks; opening never takes the registration
// lock, registering never takes the opened-game lock.
class LocalGameState {
 public:
  explicit LocalGameState(PortSource ports = system_free_loopback_port) : ports_(std::move(ports)) {}
  LocalGameState(const LocalGameState&) = delete;
  LocalGameState& operator=(const LocalGameState&) = delete;
  ~LocalGameState();

  PoisonableMutex opened_lock;
  std::optional<OpenedLocalGame> opened ZDZ_GUARDED_BY(opened_lock);
  PoisonableMutex registration_lock;

  Result<std::uint16_t> next_free_port() const { return ports_(); }

 private:
  PortSource ports_;
};

// Commands.
desktop::Reply native_local_game_list(desktop::CommandCall& call);
desktop::Reply native_local_game_choose(desktop::CommandCall& call);
desktop::Reply native_local_game_open(desktop::CommandCall& call);
desktop::Reply native_mac_local_request_permission(desktop::CommandCall& call);
desktop::Reply native_mac_local_windows(desktop::CommandCall& call);
desktop::Reply native_mac_local_choose_app(desktop::CommandCall& call);
desktop::Reply native_mac_local_open_app(desktop::CommandCall& call);
desktop::Reply native_mac_local_focus(desktop::CommandCall& call);
desktop::Reply native_mac_local_close(desktop::CommandCall& call);
desktop::Reply native_mac_local_select_audience(desktop::CommandCall& call);
desktop::Reply native_mac_local_forget_audience(desktop::CommandCall& call);

// Removes what killed registration writes left in the application's registration
// folder before `before`, at start (a missing folder is left missing).
Result<void> remove_registration_leftovers(desktop::App& app, std::chrono::system_clock::time_point before);

}  // namespace zdz::local_games
