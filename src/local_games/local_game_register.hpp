#pragma once
// Registering a local game from the descriptor the producer picks.

#include <filesystem>
#include <functional>
#include <optional>

#include "core/result.hpp"
#include "local_games/local_game_registrations.hpp"
#include "local_games/local_games.hpp"

namespace zdz::desktop {
class App;
}

namespace zdz::local_games {

// After the dialog: registers the descriptor at `chosen` in the folder `registrations`
// gives, or answers the registration it already has. Holds the registration lock from
// before the folder is asked for to the end.
Result<LocalGameEntry> register_chosen_descriptor(
    LocalGameState& state, const std::function<Result<std::filesystem::path>()>& registrations,
    const std::filesystem::path& chosen);

// The whole blocking body: the dialog, then the above. None when the dialog was closed
// without a choice.
Result<std::optional<LocalGameEntry>> register_local_game(desktop::App& app, LocalGameState& state);

}  // namespace zdz::local_games
