#pragma once
// The signed connection to an installed game: a fresh challenge on its loopback port,
// answered with its two page paths signed by the key of its descriptor.

#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "local_games/local_game_descriptor.hpp"

namespace zdz::local_games {

struct SignedSurfaces {
  std::string producer;
  std::string viewer;
  std::string signature;
  static Result<SignedSurfaces> read_json(const json::Source& source);
};

struct InstalledGameConnection {
  std::string title;
  std::string producer_url;
  std::string viewer_url;
};

// 1 to 1024 bytes from "/", no "//", no "." or ".." segment, letters, digits and
// "/-._~" only.
bool game_page_path_is_valid(std::string_view path);

// "Corva local game v1\n{challenge}\n{port}\n{producer}\n{viewer}", no final line feed.
std::string signed_text(std::string_view challenge, std::uint16_t port, std::string_view producer,
                        std::string_view viewer);

// Asks the running game for its pages and checks the signature. At most about three
// seconds of network wait; blocking.
Result<InstalledGameConnection> connect_installed_game(const InstalledDescriptor& descriptor);

}  // namespace zdz::local_games
