#pragma once
// Opening a registered local game for the Producer window and its Viewers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "local_games/local_games.hpp"

namespace zdz::local_games {

namespace fs = std::filesystem;

struct OpenedGameReply {
  std::string id;
  std::string title;
  std::string producer_url;
  std::string viewer_url;
  Json to_json() const;
};

// "http://127.0.0.1:{port}/" and the page's parts, each one path segment encoded as
// the URL standard encodes them for special schemes (upper-case hex; tab, line feed
// and carriage return dropped).
Result<std::string> local_game_page_url(std::uint16_t port, std::string_view page);

// The blocking work of an open; `id` is canonical, `registrations` the folder of the
// registration files. Holds the opened-game lock throughout.
Result<OpenedGameReply> open_registered_local_game(LocalGameState& state, const fs::path& registrations,
                                                   const std::string& id, bool from_producer);

}  // namespace zdz::local_games
