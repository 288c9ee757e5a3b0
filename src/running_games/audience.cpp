// The audience window, its check, and the output to the Viewers.

#include "core/text.hpp"
#include "running_games/session.hpp"

namespace zdz::running_games {

Result<void> WindowOps::check_audience_output(const RunningGame& game) {
  if (!game.audience) return fail(std::string(messages::kSelectAudience));
  if (window_still_valid(game.controls) && window_presentable(*game.audience)) {
    // Without a stored display name the window may be on any display. With one, it must still be
    // there, ignoring ASCII case; a display name that cannot be read counts as a lost audience.
    if (!game.audience_display) return {};
    auto display = window_display_name(game.audience->hwnd);
    if (display && text::equals_ascii_case_insensitive(*display, *game.audience_display)) return {};
  }
  return fail(std::string(messages::kAudienceLost));
}

Result<void> WindowOps::set_audience_window(RunningGame& game, const WindowIdentity& window,
                                            std::optional<std::string> display) {
  // The audience must belong to the same process as the controls window but be a different window.
  // These tests come before any change, so a refused choice leaves the game's present audience and
  // outputs as they were.
  if (!window_still_valid(game.controls) || window.process_id != game.controls.process_id ||
      window.hwnd == game.controls.hwnd || !window_presentable(window)) {
    return fail(std::string(messages::kChooseSeparate));
  }
  // Outputs and thumbnails made for the previous audience are cleared before the new window is
  // recorded.
  reset_running_game_outputs(game);
  clear_game_thumbnails(game);
  game.audience = window;
  game.audience_display = std::move(display);
  return {};
}

// The single presentable window of the game on the named display.
Result<WindowIdentity> audience_on_display(WindowOps& ops, const RunningGame& game,
                                           const std::string& device_name) {
  auto found = ops.list_open_games();
  if (!found) return fail(std::move(found.error()));
  std::optional<WindowIdentity> match;
  for (const WindowIdentity& w : *found) {
    if (w.process_id != game.controls.process_id || w.hwnd == game.controls.hwnd ||
        !ops.window_presentable(w))
      continue;
    auto display = ops.window_display_name(w.hwnd);
    if (!display || !text::equals_ascii_case_insensitive(*display, device_name)) continue;
    // A second match is an error, not a choice of the first, because nothing here could tell which
    // of the two is meant.
    if (match) return fail(std::string(messages::kSeveralOnDisplay));
    match = w;
  }
  if (!match) return fail(std::string(messages::kNoWindowOnDisplay));
  return *match;
}

Result<void> target_game(WindowOps& ops, RunningGameSession& session, const std::string& game_id,
                         const std::vector<std::string>& labels, const std::string& session_id) {
  auto found = find_running_game(session, game_id);
  if (!found) return fail(std::move(found.error()));
  RunningGame& game = **found;
  const bool all_viewers =
      std::all_of(labels.begin(), labels.end(), [](const std::string& l) { return is_viewer_label(l); });
  // The empty list needs its own test, since `std::all_of` is true for no labels at all.
  if (!game.live || labels.empty() || !all_viewers) return fail(std::string(messages::kSelectViewerOutput));
  if (auto checked = ops.check_audience_output(game); !checked) return checked;
  std::set<std::string> targets(labels.begin(), labels.end());
  // Compared as sets, so a new order or a repeated label does not count as a change and leaves a
  // parked output in place.
  if (targets != game.targets && game.parked) {
    ops.release_audience_output(*game.parked);
    game.parked.reset();
  }
  game.targets = targets;
  // `erase` returns the next entry, so the iterator is advanced by hand only when an entry is
  // kept. The thumbnail loop below works the same way.
  for (auto it = game.viewer_priority.begin(); it != game.viewer_priority.end();) {
    if (targets.count(it->first) != 0) {
      ++it;
      continue;
    }
    (void)ops.lower_viewer(it->second);
    it = game.viewer_priority.erase(it);
  }
  for (auto it = game.thumbnails.begin(); it != game.thumbnails.end();) {
    // The Producer's own thumbnail survives a change of targets although it is not a Viewer label.
    if (it->first == kProducerLabel || targets.count(it->first) != 0) {
      ++it;
      continue;
    }
    ops.thumbnails().unregister(it->second.handle);
    it = game.thumbnails.erase(it);
  }
  game.session_id = session_id;
  // Copied before being overwritten, so that a different game that had the output can be reset.
  // That game stays in the session.
  std::optional<std::string> previous = session.output_game_id;
  session.output_game_id = game_id;
  if (previous && *previous != game_id) {
    if (auto other = session.games.find(*previous); other != session.games.end()) {
      ops.reset_running_game_outputs(other->second);
    }
  }
  return {};
}

// A null answer means there is nothing to show. A lost audience also gives null, after the outputs
// and thumbnails are cleared, whereas `output_ready` reports the same loss as an error.
Result<Json> output_for_viewer(WindowOps& ops, RunningGameSession& session, const std::string& label) {
  if (!session.output_game_id) return Json(nullptr);
  auto it = session.games.find(*session.output_game_id);
  if (it == session.games.end() || it->second.targets.count(label) == 0) return Json(nullptr);
  RunningGame& game = it->second;
  if (!game.live) return Json(nullptr);
  if (!ops.check_audience_output(game)) {
    ops.reset_running_game_outputs(game);
    ops.clear_game_thumbnails(game);
    return Json(nullptr);
  }
  if (auto entry = game.viewer_priority.find(label); entry != game.viewer_priority.end() && game.audience) {
    // Repeated each time a Viewer with a priority entry asks for its output. A failure here fails
    // the call instead of answering null.
    if (auto kept = ops.keep_viewer_above_audience(entry->second, *game.audience); !kept)
      return fail(std::move(kept.error()));
  }
  return Json{{"gameId", game.id}, {"sessionId", game.session_id}};
}

Result<bool> output_ready(WindowOps& ops, RunningGameSession& session, const std::string& game_id,
                          bool established) {
  // Also false when no game has the output, because an empty optional equals no id.
  if (session.output_game_id != game_id) return false;
  auto found = find_running_game(session, game_id);
  if (!found) return fail(std::move(found.error()));
  RunningGame& game = **found;
  if (!game.live) return fail(std::string(messages::kOutputEnded));
  if (auto checked = ops.check_audience_output(game); !checked) {
    ops.reset_running_game_outputs(game);
    ops.clear_game_thumbnails(game);
    return fail(std::move(checked.error()));
  }
  // Without this, the `std::all_of` below would call a game with no targets ready.
  if (game.targets.empty()) return false;
  // `established` skips only the thumbnail count; the live and audience checks above have already
  // been made. Otherwise, targets {a, b} with a thumbnail for a alone are not ready.
  if (established) return true;
  return std::all_of(game.targets.begin(), game.targets.end(),
                     [&](const std::string& label) { return game.thumbnails.count(label) != 0; });
}

}  // namespace zdz::running_games
