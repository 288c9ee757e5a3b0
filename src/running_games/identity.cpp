// Finding other programs' windows, their settings id, and connecting one as a game.

#include <array>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "os/messages.hpp"
#include "running_games/session.hpp"

namespace zdz::running_games {

namespace {

// The desktop's own windows and hosts that are never a game.
constexpr std::array<std::string_view, 12> kExcludedClasses = {"#32768",
                                                               "Progman",
                                                               "WorkerW",
                                                               "Shell_TrayWnd",
                                                               "TaskSwitcherWnd",
                                                               "tooltips_class32",
                                                               "ConsoleWindowClass",
                                                               "TaskListThumbnailWnd",
                                                               "MultitaskingViewFrame",
                                                               "Shell_SecondaryTrayWnd",
                                                               "Credential Dialog Xaml Host",
                                                               "CASCADIA_HOSTING_WINDOW_CLASS"};

// A title of nothing but white space counts as no title.
bool has_text(std::string_view title) { return !text::trim_white_space(title).empty(); }

}  // namespace

// Filters the system's windows down to those that could be a game. Windows without a title pass
// through, because list_game_windows decides whether a title is needed.
Result<std::vector<WindowIdentity>> WindowOps::list_open_games() {
  auto handles = w_.enumerate();
  if (!handles) {
    // A system without other programs' windows says so; any other failure is the
    // listing's own.
    if (handles.error() == os::messages::kWindowsUnavailable) return fail(std::move(handles.error()));
    // The system's own error is replaced by one general sentence.
    return fail(std::string(messages::kListFailed));
  }
  const std::uint32_t self = w_.this_process_id();
  const WindowHandle shell = w_.shell_window();
  const std::vector<os::WindowFacts> facts = w_.describe(*handles);
  std::vector<WindowIdentity> out;
  // Handles and facts belong together by position, so the loop stops at the end of the shorter
  // list.
  for (std::size_t i = 0; i < handles->size() && i < facts.size(); ++i) {
    const WindowHandle h = (*handles)[i];
    const os::WindowFacts& f = facts[i];
    if (!f.visible) continue;
    // An unknown cloaked state or affinity does not exclude a window, whereas a missing owner,
    // class name or title does.
    if (f.cloaked && *f.cloaked) continue;
    if (!f.owner || f.owner->thread_id == 0 || f.owner->process_id == 0 || f.owner->process_id == self)
      continue;
    if (h == shell) continue;
    // A nonzero display affinity means the window restricts capture of its content.
    if (f.affinity && *f.affinity != 0) continue;
    if (!f.class_name || f.class_name->empty()) continue;
    // Class names are matched exactly, letter case included.
    if (std::find(kExcludedClasses.begin(), kExcludedClasses.end(), *f.class_name) != kExcludedClasses.end())
      continue;
    // A window gone between two questions is simply no longer listed.
    if (!f.title) continue;
    out.push_back(WindowIdentity{*f.title, *f.class_name, h, f.owner->process_id, f.owner->thread_id});
  }
  return out;
}

// The id is the SHA-256 of the program's lower-cased path. It stays the same between runs and
// whatever the path's letter case, all windows of one program share it, and moving the program to
// another folder changes it.
std::optional<std::string> WindowOps::game_settings_id(const WindowIdentity& window) {
  if (!window_still_valid(window)) return std::nullopt;
  auto path = w_.program_path(window.process_id);
  if (!path || path->empty()) return std::nullopt;
  return crypto::sha256_hex(text::to_lower(text::path_to_text_lossy(*path)));
}

// settingsId is null when the window has gone or its program path cannot be read; the rest of the
// entry is still filled.
Json WindowOps::running_game_entry(const RunningGame& game) {
  auto settings = game_settings_id(game.controls);
  return Json{{"id", game.id},
              {"title", game.controls.title},
              {"settingsId", settings ? Json(*settings) : Json(nullptr)},
              {"audienceParked", game.parked.has_value()}};
}

Result<Json> WindowOps::connect_running_window(RunningGameSession& session, const WindowIdentity& window) {
  if (!window_still_valid(window)) return fail(std::string(messages::kClosedBeforeConnect));
  // Both refusals come before the sweep below, so a refused call leaves the session unchanged.
  if (!has_text(window.title)) return fail(std::string(messages::kChooseTitled));
  // Games whose controls have gone are removed first, so the comparison that follows meets only
  // live ones. erase returns the next position, which is why only the valid branch advances.
  for (auto it = session.games.begin(); it != session.games.end();) {
    if (window_still_valid(it->second.controls)) {
      ++it;
      continue;
    }
    // Must come before the erase, which destroys the game.
    drop_running_game(it->second);
    it = session.games.erase(it);
  }
  for (const auto& [id, game] : session.games) {
    // Connecting the same window twice returns the existing entry and its id instead of adding a
    // second game.
    if (same_window(game.controls, window)) return running_game_entry(game);
  }
  RunningGame game;
  game.id = new_uuid_v4_text();
  game.controls = window;
  // A separate copy, so the key does not refer into the object being moved.
  const std::string id = game.id;
  auto& stored = session.games.emplace(id, std::move(game)).first->second;
  return running_game_entry(stored);
}

// The listing of `running_game_windows`, under the lock.
Result<Json> list_game_windows(WindowOps& ops, RunningGameSession& session,
                               const std::optional<std::string>& game_id) {
  // Selects the mode. With a game id, the reply holds the other windows of that game's process,
  // titled or not; without one, it holds the titled windows of every program.
  std::optional<WindowIdentity> controls;
  if (game_id) {
    auto game = find_running_game(session, *game_id);
    if (!game) return fail(std::move(game.error()));
    if (!ops.window_still_valid((*game)->controls)) return fail(std::string(messages::kGameClosed));
    controls = (*game)->controls;
  }
  auto found = ops.list_open_games();
  if (!found) return fail(std::move(found.error()));
  // Forgets ids of windows that are no longer open, so a stale id cannot lead to a window that
  // later receives the same handle.
  for (auto it = session.windows.begin(); it != session.windows.end();) {
    const bool seen = std::any_of(found->begin(), found->end(),
                                  [&](const WindowIdentity& w) { return same_window(w, it->second); });
    it = seen ? std::next(it) : session.windows.erase(it);
  }
  // Looks up by handle the ids given out earlier, so a window keeps its id from one listing to the
  // next.
  std::map<WindowHandle, std::string> ids;
  for (const auto& [id, identity] : session.windows) ids.emplace(identity.hwnd, id);
  Json reply = Json::array();
  for (const WindowIdentity& w : *found) {
    const bool listed =
        controls ? (w.process_id == controls->process_id && w.hwnd != controls->hwnd) : has_text(w.title);
    if (!listed) continue;
    auto known = ids.find(w.hwnd);
    std::string id = known != ids.end() ? known->second : new_uuid_v4_text();
    // The prefix already contains the opening bracket: class name Board gives "Untitled window
    // (Board)". This arises only when listing for a game, as the other mode demands a title.
    std::string label =
        has_text(w.title) ? w.title : std::string(messages::kUntitledPrefix) + w.class_name + ")";
    // Overwrites a known entry too, so a title changed since the last listing is taken over.
    session.windows.insert_or_assign(id, w);
    reply.push_back(Json{{"id", id}, {"title", label}});
  }
  return reply;
}

}  // namespace zdz::running_games
