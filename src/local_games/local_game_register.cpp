/*
 * Turns a game descriptor file picked in a dialog into a saved registration, or finds the one it
 * already has. The picked path is made canonical first, because that path is what tells a game
 * apart among the saved registrations. Then the descriptor and the saved registrations are read,
 * and a new entry gets a fresh id plus either a port of its own (folder game) or the installed
 * game's public key. Both reads and the write belong in one hold of the lock: two registrations at
 * once could otherwise miss each other and save the same descriptor or port twice.
 */
#include "local_games/local_game_register.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "core/files.hpp"
#include "core/files_result.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "desktop/app.hpp"
#include "desktop/services.hpp"
#include "local_games/local_game_descriptor.hpp"
#include "local_games/messages.hpp"

// Lock order: `LocalGameState::registration_lock` alone; the dialog is shown before it
// is taken, and everything from the descriptor read to the written file under it.

namespace zdz::local_games {
namespace {

constexpr int kPortTries = 64;

// Asks the state's port source until it gives a port that no saved registration holds. A game that
// is not running leaves its port free for the system, so the source can offer one that is already
// promised: with 50001 registered and the source giving 50001 and then 50002, the second try
// returns 50002. A failing source ends the search at once.
Result<std::uint16_t> reserve_port(const LocalGameState& state,
                                   const std::vector<Registration>& registrations) {
  std::set<std::uint16_t> taken;
  for (const auto& registration : registrations) {
    if (registration.port) taken.insert(*registration.port);
  }
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    auto port = state.next_free_port();
    if (!port) return fail(std::move(port.error()));
    if (!taken.contains(*port)) return *port;
  }
  return messages::refuse(messages::kNoPortAvailable);
}

}  // namespace

Result<std::uint16_t> system_free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(files::io_error_from_errno(errno).message);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port at bind; getsockname then writes that port into
  // address, in network byte order.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved before the close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    return fail(files::io_error_from_errno(code).message);
  }
  ::close(fd);
  return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

Result<LocalGameEntry> register_chosen_descriptor(
    LocalGameState& state, const std::function<Result<fs::path>()>& folder_of_registrations,
    const fs::path& chosen) {
  auto canonical = files::real_file_ops().canonical(chosen);
  if (!canonical) return fail(canonical.error());
  PoisonGuard guard(state.registration_lock);
  if (guard.poisoned()) return messages::refuse(messages::kRegistrationUnavailable);
  auto registrations = folder_of_registrations();
  if (!registrations) return fail(std::move(registrations.error()));

  auto descriptor = read_game_descriptor(*canonical);
  if (!descriptor) return fail(std::move(descriptor.error()));
  auto listed = list_local_game_registrations(*registrations);
  if (!listed) return fail(std::move(listed.error()));

  const auto* folder = std::get_if<FolderDescriptor>(&*descriptor);
  const auto* installed = std::get_if<InstalledDescriptor>(&*descriptor);
  const std::string title = folder ? std::string(text::trim_white_space(folder->title)) : installed->title;
  for (const auto& registration : *listed) {
    if (!same_path(fs::path(registration.descriptor), *canonical)) continue;
    // A known descriptor keeps its registration only while the game is of the same kind: a folder
    // game must have no saved key, an installed game exactly the key its file gives now. The saved
    // title is not updated; the answer carries the title just read.
    const bool keeps = folder ? !registration.public_key
                              : registration.public_key && *registration.public_key == installed->public_key;
    if (!keeps) return messages::refuse(messages::kRegisteredIdentityChanged);
    return LocalGameEntry{registration.id, title};
  }

  Registration fresh;
  fresh.id = new_uuid_v4_text();
  fresh.title = title;
  fresh.descriptor = canonical->string();
  if (folder) {
    auto port = reserve_port(state, *listed);
    if (!port) return fail(std::move(port.error()));
    fresh.port = *port;
  } else {
    fresh.public_key = installed->public_key;
  }
  if (auto written = write_registration(*registrations, fresh); !written)
    return fail(std::move(written.error()));
  return LocalGameEntry{fresh.id, fresh.title};
}

Result<std::optional<LocalGameEntry>> register_local_game(desktop::App& app, LocalGameState& state) {
  desktop::DialogRequest request;
  request.kind = desktop::DialogKind::OpenFile;
  request.title = std::string(messages::kDialogTitle);
  request.filter = desktop::FileFilter{std::string(messages::kDialogFilterName), {"json"}};
  auto chosen = app.open_file_dialog(std::move(request));
  if (!chosen) return fail(std::move(chosen.error()));
  if (!*chosen) return std::optional<LocalGameEntry>();
  auto entry = register_chosen_descriptor(
      state, [&app] { return registered_local_games_folder(app); }, **chosen);
  if (!entry) return fail(std::move(entry.error()));
  return std::optional<LocalGameEntry>(*std::move(entry));
}

}  // namespace zdz::local_games
