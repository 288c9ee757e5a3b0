/*
 * Opens a registered local game and makes it the one current game. The registration leads to the
 * descriptor, and the two must agree on the identity before a folder game gets its file server or
 * an installed game is contacted. The new game is built apart from the shared state and replaces
 * the old one as the last step, so a failed open leaves the current game as it was.
 */
#include "local_games/local_game_open.hpp"

#include <fmt/format.h>

#include "core/json_record.hpp"
#include "local_games/installed_connection.hpp"
#include "local_games/local_game_descriptor.hpp"
#include "local_games/local_game_files.hpp"
#include "local_games/local_game_registrations.hpp"
#include "local_games/messages.hpp"

// Lock order: `LocalGameState::opened_lock` alone; it is held across the reads, the
// server start with its bind retries, the signed exchange and the stop of the server
// it replaces, so two opens never interleave.

namespace zdz::local_games {
namespace {

// Percent-encodes one path segment byte by byte: "My Game.html" becomes "My%20Game.html". Encoding
// "%" and "?" matters for the file server, which cuts the target at "?" and decodes once; a
// literal "%" in a file name would otherwise be read as an escape.
void encode_segment(std::string& out, std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : segment) {
    // Plain char may be signed, and a negative value would break both the range tests and the
    // table index. As an unsigned byte, 0xC3 gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\t' || byte == '\n' || byte == '\r') continue;
    const bool encode =
        byte <= 0x20 || byte >= 0x7F || std::string_view("\"#%/<>?\\`{}").find(c) != std::string_view::npos;
    if (encode) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
}

OpenedGameReply reply_of(const OpenedLocalGame& game) {
  return OpenedGameReply{game.id, game.title, game.producer_url, game.viewer_url};
}

}  // namespace

Json OpenedGameReply::to_json() const {
  return json::RecordWriter()
      .field("id", id)
      .field("title", title)
      .field("producerUrl", producer_url)
      .field("viewerUrl", viewer_url)
      .done();
}

Result<std::string> local_game_page_url(std::uint16_t port, std::string_view page) {
  std::string url = fmt::format("http://127.0.0.1:{}/", port);
  std::size_t start = 0;
  bool first = true;
  while (start <= page.size()) {
    const std::size_t slash = std::min(page.find('/', start), page.size());
    if (!first) url.push_back('/');
    encode_segment(url, page.substr(start, slash - start));
    first = false;
    start = slash + 1;
  }
  return url;
}

Result<OpenedGameReply> open_registered_local_game(LocalGameState& state, const fs::path& registrations,
                                                   const std::string& id, bool from_producer) {
  PoisonGuard guard(state.opened_lock);
  if (guard.poisoned()) return messages::refuse(messages::kGameUnavailable);
  auto& opened = state.opened;

  const bool current = opened && opened->id == id;
  // A folder game that is already open answers from memory, without reading its files again. An
  // installed game has no server here, so reopening it repeats the signed exchange.
  if (current && opened->server) return reply_of(*opened);
  // Only the producer may switch games; any other caller can just reopen the current one.
  if (!current && !from_producer) return messages::refuse(messages::kSelectInProducerFirst);

  auto registration = read_registration(registrations / (id + ".json"));
  if (!registration) return fail(std::move(registration.error()));
  // The file is found by its name, so the id written inside must agree with it; a copied or
  // renamed registration is refused.
  if (registration->id != id) return messages::refuse(messages::kRegistrationDoesNotMatch);
  auto descriptor = read_game_descriptor(fs::path(registration->descriptor));
  if (!descriptor) return fail(std::move(descriptor.error()));

  OpenedLocalGame next;
  next.id = id;
  if (auto* folder = std::get_if<FolderDescriptor>(&*descriptor)) {
    // A stored key means that an installed game was registered. A folder descriptor now in its
    // place is a different identity.
    if (registration->public_key) return messages::refuse(messages::kOpenIdentityChanged);
    if (!registration->port) return messages::refuse(messages::kReRegisterFolder);
    auto server = GameFileServer::start(folder->folder, *registration->port);
    if (!server) return fail(std::move(server.error()));
    // A page address that cannot be made stops the server just started, with `server`.
    auto producer = local_game_page_url(*registration->port, folder->producer);
    if (!producer) return fail(std::move(producer.error()));
    auto viewer = local_game_page_url(*registration->port, folder->viewer);
    if (!viewer) return fail(std::move(viewer.error()));
    next.title = folder->title;
    next.producer_url = *std::move(producer);
    next.viewer_url = *std::move(viewer);
    next.server = std::move(*server);
  } else {
    const auto& installed = std::get<InstalledDescriptor>(*descriptor);
    // Comparing the text is enough, because validation accepted only the one base64 spelling of
    // the key's bytes.
    if (!registration->public_key || *registration->public_key != installed.public_key) {
      return messages::refuse(messages::kOpenIdentityChanged);
    }
    auto connection = connect_installed_game(installed);
    if (!connection) return fail(std::move(connection.error()));
    next.title = std::move(connection->title);
    next.producer_url = std::move(connection->producer_url);
    next.viewer_url = std::move(connection->viewer_url);
  }

  // The reply is copied out before `next` is moved from.
  const OpenedGameReply reply = reply_of(next);
  // The old game is set aside so that the new one is in place before the old server stops.
  std::optional<OpenedLocalGame> previous = std::move(opened);
  opened = std::move(next);
  // The previous game's server stops here, its streams cut within a second.
  previous.reset();
  return reply;
}

}  // namespace zdz::local_games
