#pragma once
// Saved games and launching them. Inside this module only.

#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "desktop/app.hpp"
#include "running_games/session.hpp"

namespace zdz::running_games {

namespace fs = std::filesystem;

struct Profile {
  std::string exe;
  std::string title;
  std::string class_name;
  static Result<Profile> read_json(const json::Source& source);
  Json to_json() const;
};

// `running-games` in the local folder, created when missing.
Result<fs::path> running_games_folder(files::FileOps& ops, desktop::App& app);
// `<id>.json` there; "Choose a game saved on this computer." unless 64 hexadecimal digits.
// True for the temporary name a profile save writes through: "<id>.<uuid>.tmp".
bool is_profile_temporary_name(std::string_view name);
Result<fs::path> profile_path(files::FileOps& ops, desktop::App& app, std::string_view id);
Result<Profile> read_profile(files::FileOps& ops, const fs::path& file);

Result<Json> save_profile(files::FileOps& ops, desktop::App& app, WindowOps& windows,
                          const WindowIdentity& controls);
Result<Json> list_profiles(files::FileOps& ops, desktop::App& app);
Result<void> forget_profile(files::FileOps& ops, desktop::App& app, std::string_view id);
// Blocking: waits up to 12 s for the control window.
Result<Json> launch_profile(files::FileOps& ops, desktop::App& app, Session& session, const std::string& id);

}  // namespace zdz::running_games
