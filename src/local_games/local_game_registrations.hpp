#pragma once
// Registration files of local games: one "{id}.json" per game in the local folder's
// "registered-local-games", written through "{id}.tmp", and their listing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace zdz::desktop {
class App;
}

namespace zdz::local_games {

namespace fs = std::filesystem;

inline constexpr std::string_view kRegistrationFolderName = "registered-local-games";

struct Registration {
  std::string id;
  std::string title;
  std::string descriptor;                 // canonical path of the descriptor file
  std::optional<std::uint16_t> port;      // folder games
  std::optional<std::string> public_key;  // installed games: "publicKey" as written

  static Result<Registration> read_json(const json::Source& source);
  Json to_json() const;
};

struct LocalGameEntry {
  std::string id;
  std::string title;
  Json to_json() const;
};

// The registration folder of the application's local folder, created when missing.
Result<fs::path> registered_local_games_folder(const std::string& identifier,
                                               files::FileOps& ops = files::real_file_ops());
Result<fs::path> registered_local_games_folder(desktop::App& app);

Result<Registration> read_registration(const fs::path& path, files::FileOps& ops = files::real_file_ops());

// Writes "{id}.json" durably through "{id}.tmp"; on failure neither is left behind.
Result<void> write_registration(const fs::path& folder, const Registration& registration,
                                files::FileOps& ops = files::real_file_ops());

// Every registration, sorted by lower-case title then id; the first unreadable or
// inconsistent file fails the whole listing.
Result<std::vector<Registration>> list_local_game_registrations(const fs::path& folder,
                                                                files::FileOps& ops = files::real_file_ops());

// True for a file name the listing takes: "<uuid in any of its four forms>.json".
bool is_registration_file_name(std::string_view name);

// Removes the "<uuid>.tmp" files a write killed before its rename left in `folder`
// when last changed before `before` (never a link, never another name). Best effort:
// the first failure is answered.
Result<void> remove_registration_leftovers(
    const fs::path& folder, files::FileOps& ops = files::real_file_ops(),
    std::chrono::system_clock::time_point before = std::chrono::system_clock::time_point::max());

}  // namespace zdz::local_games
