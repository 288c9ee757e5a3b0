// The process entry's switch rule for the game-display modes, and the hand-over to
// them.

#include "running_games/running_games.hpp"
#include "shell/entry.hpp"

namespace zdz::shell {

// The arguments come without the program name, which process_main drops. A switch counts only when
// it is the sole argument and matches exactly; with anything beside it the result is None and the
// normal start follows.
DisplaySwitch display_switch(const std::vector<std::string>& args) {
  if (args.size() != 1) return DisplaySwitch::None;
  const std::string& a = args[0];
  if (a == "--corva-setup-game-display") return DisplaySwitch::Setup;
  if (a == "--corva-setup-game-display-ci") return DisplaySwitch::SetupNonInteractive;
  if (a == "--corva-enable-game-display") return DisplaySwitch::Enable;
  if (a == "--corva-disable-game-display") return DisplaySwitch::Disable;
  return DisplaySwitch::None;
}

int run_display_mode(DisplaySwitch mode, std::FILE* out) {
  using running_games::GameDisplayMode;
  switch (mode) {
    case DisplaySwitch::Setup:
      return running_games::run_game_display_mode(GameDisplayMode::Setup, out);
    case DisplaySwitch::SetupNonInteractive:
      return running_games::run_game_display_mode(GameDisplayMode::SetupNonInteractive, out);
    case DisplaySwitch::Enable:
      return running_games::run_game_display_mode(GameDisplayMode::Enable, out);
    case DisplaySwitch::Disable:
      return running_games::run_game_display_mode(GameDisplayMode::Disable, out);
    case DisplaySwitch::None:
      break;
  }
  // Reached for None, which process_main filters out beforehand. A caller that passes it anyway
  // gets 1, and no display mode is run.
  return 1;
}

}  // namespace zdz::shell
