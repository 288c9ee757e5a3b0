#pragma once
// Running games: another program's windows brought into a show. Its control window is
// laid over the Producer board, its audience window drawn live in the Viewers, and a
// game can be saved on this computer and launched again. One process-wide session
// behind one lock holds it all; the system's side is the platform layer (`os::`).
//
// The commands are bound into the shell's command table. The window-event handler of
// window management calls the two hooks below on the main thread.
//
// Service state: `RunningGameState`, registered with the application; without one a
// process-wide state on the program's default platform serves.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"
#include "desktop/app.hpp"
#include "desktop/command_call.hpp"
#include "os/os.hpp"

namespace zdz::running_games {

class Session;

// The session, the launch lock and the platform they work on.
class RunningGameState {
 public:
  // `files` is the seam of the profile files (null: the system's).
  explicit RunningGameState(os::Platform platform, files::FileOps* files = nullptr);
  ~RunningGameState();
  RunningGameState(const RunningGameState&) = delete;
  RunningGameState& operator=(const RunningGameState&) = delete;

  Session& session() { return *session_; }
  files::FileOps& files() { return *files_; }

 private:
  std::unique_ptr<Session> session_;
  files::FileOps* files_;
};

// The state registered with `app`; none in an application without running games.
std::shared_ptr<RunningGameState> running_game_state(desktop::App& app);

// At start, before any game is saved: removes the temporary profile files a killed
// save left in `running-games` of the local folder before `before` (only the program's
// own `<id>.<uuid>.tmp` names, never a link). Best effort: the first failure is answered.
Result<void> remove_running_game_leftovers(desktop::App& app, std::chrono::system_clock::time_point before);

// ---- hooks of the window-event handler (main thread, never fail) ----
// A window of the program went away: `main` empties the session and gives every game's
// windows back; any other label loses its thumbnail and, when it was a target of the
// output game, ends that output.
void running_games_window_destroyed(desktop::App& app, std::string_view label);
// The Producer moved, was resized or changed scale: the hosted controls follow it.
void reposition_hosted_controls(desktop::App& app);
// Any window moved or was resized: the platform learns where our windows are.
void running_games_window_changed(desktop::App& app, std::string_view label);

// ---- display outputs of a known virtual display provider ----
struct GameDisplayOutput {
  std::string provider;
  std::string device_name;
  std::uint32_t ordinal_hint = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  Json to_json() const;
};
std::optional<std::string> display_provider_for_hardware_id(std::string_view hardware_id);
Result<std::vector<GameDisplayOutput>> game_display_list_outputs(os::DisplayInventory& displays);

// ---- commands ----
desktop::Reply running_game_windows(desktop::CommandCall& call);
desktop::Reply running_game_connect(desktop::CommandCall& call);
desktop::Reply running_game_audience(desktop::CommandCall& call);
desktop::Reply running_game_audience_display(desktop::CommandCall& call);
desktop::Reply running_game_publish(desktop::CommandCall& call);
desktop::Reply running_game_target(desktop::CommandCall& call);
desktop::Reply running_game_output(desktop::CommandCall& call);
desktop::Reply running_game_ready(desktop::CommandCall& call);
desktop::Reply running_game_park_audience(desktop::CommandCall& call);
desktop::Reply running_game_resume(desktop::CommandCall& call);
desktop::Reply running_game_disconnect(desktop::CommandCall& call);
desktop::Reply running_game_clear_show(desktop::CommandCall& call);
desktop::Reply running_game_host(desktop::CommandCall& call);
desktop::Reply running_game_view(desktop::CommandCall& call);
desktop::Reply running_game_save(desktop::CommandCall& call);
desktop::Reply running_game_profiles(desktop::CommandCall& call);
desktop::Reply running_game_forget(desktop::CommandCall& call);
desktop::Reply running_game_launch(desktop::CommandCall& call);

// ---- the game display ----
desktop::Reply game_display_status(desktop::CommandCall& call);
desktop::Reply game_display_open_device_manager(desktop::CommandCall& call);
desktop::Reply game_display_set_enabled(desktop::CommandCall& call);
desktop::Reply game_display_setup(desktop::CommandCall& call);

// The elevated modes of the process entry, on the program's default platform: enabling
// or disabling the virtual display, and its driver setup (the non-interactive one
// prints its JSON result line on `out`). Each answers the process's exit code after its
// message box (a line on standard error here).
enum class GameDisplayMode { Setup, SetupNonInteractive, Enable, Disable };
int run_game_display_mode(GameDisplayMode mode, std::FILE* out);

}  // namespace zdz::running_games
