// Saved games: one profile file per program in `running-games` of the local folder,
// and launching a saved game until its control window can be connected.
//
// A profile is replaced whole: written to `<id>.<uuid>.tmp`, synced, renamed over
// `<id>.json`, the folder synced; the temporary file never outlives a failure.

#include "running_games/profiles.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/files.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/folders.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "running_games/running_games.hpp"

namespace zdz::running_games {

namespace {

// Stores what is needed to find or start a game again (program path, window title and window
// class) under an id that doubles as the file name. save_profile takes these from a live control
// window; list_profiles, forget_profile and launch_profile work from the stored files. Launching
// looks for a matching open window first, starts the program when no window with that id is open,
// then polls until the window appears and connects it under the session lock. Ids from callers go
// through profile_path, which checks them before they become part of a path.
constexpr std::uint64_t kProfileLimit = 64 * 1024;
constexpr std::chrono::seconds kLaunchWait{12};
constexpr std::chrono::milliseconds kLaunchPause{250};

// Exactly 64 hexadecimal digits, so an accepted id cannot contain a separator or a dot and names a
// file directly inside the folder.
bool is_hex_id(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) { return text::hex_value(c) >= 0; });
}

// A failed stat counts as no file, so callers cannot tell a missing program from an unreadable
// one.
bool is_regular_file(files::FileOps& ops, const fs::path& path) {
  auto st = ops.stat(path);
  return st && S_ISREG(st->st_mode);
}

struct SavedWindow {
  std::optional<WindowIdentity> match;
  bool running = false;
};

// Separates two findings: running is set by any open window with this id, while match also needs
// the saved title and class. A game still showing a splash window would thus be running without a
// match, and launch_profile waits for it instead of starting a second copy.
Result<SavedWindow> find_saved_control_window(WindowOps& ops, const std::string& id, const std::string& title,
                                              const std::string& class_name) {
  auto found = ops.list_open_games();
  if (!found) return fail(std::move(found.error()));
  SavedWindow out;
  for (const WindowIdentity& w : *found) {
    if (ops.game_settings_id(w) != id) continue;
    out.running = true;
    if (w.class_name != class_name || w.title != title) continue;
    // Two windows that fit equally well leave no way to choose, so the search fails rather than
    // taking the first.
    if (out.match) return fail(std::string(messages::kSeveralCopies));
    out.match = w;
  }
  return out;
}

}  // namespace

Result<Profile> Profile::read_json(const json::Source& source) {
  Profile p;
  json::RecordReader reader(source, "Profile");
  reader.field("exe", p.exe).field("title", p.title).field("class", p.class_name);
  return reader.finish(p);
}

// The keys must stay those that read_json asks for, or saved profiles can no longer be read.
Json Profile::to_json() const { return Json{{"exe", exe}, {"title", title}, {"class", class_name}}; }

Result<fs::path> running_games_folder(files::FileOps& ops, desktop::App& app) {
  auto local = folders::local_data_dir(app.info().identifier);
  if (!local) return fail(std::move(local.error()));
  fs::path folder = *local / "running-games";
  if (auto made = files::create_folders(ops, folder, files::FolderSync::kSync); !made)
    return fail(made.error());
  return folder;
}

// The length is tested first, 64 + 1 + 36 + 4 = 105 characters, so the later index and substrings
// stay within the name.
bool is_profile_temporary_name(std::string_view name) {
  // "<id>.<uuid>.tmp", as `save_profile` names its temporary file.
  constexpr std::string_view kTemporary = ".tmp";
  constexpr std::size_t kUuidChars = 36;
  constexpr std::size_t kIdChars = 64;
  if (name.size() != kIdChars + 1 + kUuidChars + kTemporary.size() || !name.ends_with(kTemporary))
    return false;
  return is_hex_id(name.substr(0, kIdChars)) && name[kIdChars] == '.' &&
         is_canonical_uuid(name.substr(kIdChars + 1, kUuidChars));
}

Result<void> remove_running_game_leftovers(desktop::App& app, std::chrono::system_clock::time_point before) {
  auto state = running_game_state(app);
  if (!state) return {};  // nothing of running games to sweep
  auto local = folders::local_data_dir(app.info().identifier);
  if (!local) return fail(std::move(local.error()));
  // The path is joined here rather than taken from running_games_folder, so a sweep does not
  // create the folder.
  auto removed = files::remove_own_leftovers(
      state->files(), *local / "running-games",
      [](std::string_view name, bool is_folder) { return !is_folder && is_profile_temporary_name(name); },
      before);
  if (!removed) return fail(removed.error());
  return {};
}

// The id is checked before the folder is touched: a malformed one fails without creating anything,
// while a good one creates the folder if it is missing.
Result<fs::path> profile_path(files::FileOps& ops, desktop::App& app, std::string_view id) {
  if (!is_hex_id(id)) return fail(std::string(messages::kChooseSavedGame));
  auto folder = running_games_folder(ops, app);
  if (!folder) return fail(std::move(folder.error()));
  return *folder / (std::string(id) + ".json");
}

Result<Profile> read_profile(files::FileOps& ops, const fs::path& file) {
  // Only a regular file of a sensible size is opened: a FIFO would block the thread.
  auto st = ops.lstat(file);
  if (!st) return fail(st.error());
  // Because lstat does not follow links, a symbolic link is refused here too, even one leading to
  // a regular file.
  if (!S_ISREG(st->st_mode)) return fail(files::io_error_from_errno(EINVAL).message);
  if (static_cast<std::uint64_t>(st->st_size) > kProfileLimit)
    return fail(files::io_error_from_errno(EFBIG).message);
  // The limit is passed again because the file may have grown since its size was taken. A file of
  // exactly 65536 bytes passes the test above.
  auto bytes = files::read_file(ops, file, kProfileLimit);
  if (!bytes) return fail(bytes.error());
  return json::read_record<Profile>(*bytes);
}

Result<Json> save_profile(files::FileOps& ops, desktop::App& app, WindowOps& windows,
                          const WindowIdentity& controls) {
  auto id = windows.game_settings_id(controls);
  if (!id) return fail(std::string(messages::kCannotIdentify));
  auto program = windows.windows().program_path(controls.process_id);
  // Programs here have no extension to check; an absolute, existing, executable
  // regular file is what can be started again.
  if (!program || !program->is_absolute() || !is_regular_file(ops, *program) ||
      ::access(program->c_str(), X_OK) != 0) {
    return fail(std::string(messages::kProgramNotLocated));
  }
  auto target = profile_path(ops, app, *id);
  if (!target) return fail(std::move(target.error()));
  // Title and class are stored as they are now; launch_profile later compares both for exact
  // equality.
  const Profile profile{text::path_to_text_lossy(*program), controls.title, controls.class_name};
  files::ReplaceOptions options;
  // The temporary file sits in the target's own folder, since a rename replaces a file in one step
  // only within one file system. The fresh uuid keeps two saves of the same game from sharing a
  // name.
  options.temp = target->parent_path() / (*id + "." + new_uuid_v4_text() + ".tmp");
  if (auto written =
          files::durable_replace_with(ops, *target, json::write_compact(profile.to_json()), options);
      !written) {
    // Up to the rename the helper has removed the temporary file; after it the new
    // profile is in place but its name not known to last, which the caller hears.
    std::error_code ignored;
    fs::remove(*options.temp, ignored);
    return fail(written.error().error);
  }
  return Json{{"id", *id}, {"title", controls.title}};
}

// Answers the id and title of the saved games that can still be started. A profile that cannot be
// read, or whose program is gone, is skipped without failing the list; its file stays on disk.
Result<Json> list_profiles(files::FileOps& ops, desktop::App& app) {
  auto folder = running_games_folder(ops, app);
  if (!folder) return fail(std::move(folder.error()));
  auto entries = ops.list_dir(*folder);
  if (!entries) return fail(entries.error());
  struct Listed {
    std::string id;
    std::string title;
  };
  std::vector<Listed> listed;
  for (const files::DirEntry& entry : *entries) {
    const fs::path name(entry.name);
    if (name.extension() != ".json" || !text::is_valid_utf8(entry.name)) continue;
    auto profile = read_profile(ops, *folder / name);
    if (!profile || !is_regular_file(ops, profile->exe)) continue;
    listed.push_back({text::utf8_lossy(name.stem().string()), profile->title});
  }
  // Compares lowercased titles, so "alpha" comes before "Beta"; equal titles keep the order in
  // which the folder listed them.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    return text::to_lower(a.title) < text::to_lower(b.title);
  });
  Json reply = Json::array();
  for (const Listed& l : listed) reply.push_back(Json{{"id", l.id}, {"title", l.title}});
  return reply;
}

Result<void> forget_profile(files::FileOps& ops, desktop::App& app, std::string_view id) {
  auto target = profile_path(ops, app, id);
  if (!target) return fail(std::move(target.error()));
  if (auto removed = ops.unlink(*target); !removed) return fail(removed.error());
  // The removal is in the folder's entry, so the folder is synced to make it last. If that fails,
  // the caller gets an error although the file is already unlinked.
  if (auto synced = files::fsync_parent(ops, *target); !synced) return fail(synced.error());
  return {};
}

Result<Json> launch_profile(files::FileOps& ops, desktop::App& app, Session& session, const std::string& id) {
  // Held until the return, so launches run one at a time: a second request for the same game
  // searches after the first has finished and can find its window.
  PoisonGuard launch_guard(session.launch_lock());
  if (launch_guard.poisoned()) return fail(std::string(messages::kLaunchLockFailed));
  WindowOps& windows = session.ops();
  auto target = profile_path(ops, app, id);
  if (!target) return fail(std::move(target.error()));
  auto profile = read_profile(ops, *target);
  if (!profile) return fail(std::move(profile.error()));
  if (!is_regular_file(ops, profile->exe)) return fail(std::string(messages::kGameMoved));
  auto found = find_saved_control_window(windows, id, profile->title, profile->class_name);
  if (!found) return fail(std::move(found.error()));
  if (!found->match) {
    if (!found->running) {
      const fs::path program(profile->exe);
      std::optional<fs::path> folder;
      // The program's own folder is handed to the launcher along with its path.
      if (program.has_parent_path()) folder = program.parent_path();
      if (auto started = windows.launcher().launch(program, folder); !started) {
        return fail(fmt::format(fmt::runtime(messages::kCannotOpenSaved), started.error()));
      }
    }
    // The wait starts after the launch call has returned. It uses the monotonic clock, so a change
    // of the system time neither shortens nor stretches it.
    const auto deadline = windows.clock().monotonic_now() + kLaunchWait;
    while (!found->match) {
      // The deadline is tested before the pause, so a search still follows the last one: a check
      // at 11.9 s sleeps to about 12.15 s, and a window found then is accepted.
      if (windows.clock().monotonic_now() >= deadline)
        return fail(std::string(messages::kControlWindowTimeout));
      windows.sleeper().sleep(kLaunchPause);
      found = find_saved_control_window(windows, id, profile->title, profile->class_name);
      if (!found) return fail(std::move(found.error()));
    }
  }
  const WindowIdentity match = *found->match;
  // The session lock is taken only now, so the wait of several seconds does not hold up other work
  // on the session.
  return session.lock_running_games(
      [&](RunningGameSession& s) -> Result<Json> { return windows.connect_running_window(s, match); });
}

}  // namespace zdz::running_games
