// Parking the audience window behind its one Viewer, and putting it back.

#include <chrono>

#include "running_games/session.hpp"

namespace zdz::running_games {

namespace {

// Moves a game's audience window until its top left corner meets the Viewer's, then waits for it
// to arrive. park_audience requires the game to hold the session's output and to have one target,
// and keeps in game.parked the record that move_audience_window returns. That record holds the
// placement from before the move, which unparking spends. While game.parked is set, another
// request to park changes nothing.
constexpr int kArrivalChecks = 35;
constexpr std::chrono::milliseconds kArrivalPause{20};
constexpr std::int32_t kArrivalSlack = 2;
// No-size and no-z-order make the zero sizes and the insert-after argument of the move ignored;
// being asynchronous, the call returns before the window has moved.
constexpr std::uint32_t kMoveFlags =
    os::kAsyncWindowPos | os::kNoOwnerZOrder | os::kNoActivate | os::kNoZOrder | os::kNoSize;  // 0x4215

}  // namespace

Result<ParkedAudience> WindowOps::move_audience_window(const WindowIdentity& audience,
                                                       ViewerPriority& viewer) {
  if (!window_of_this_process(viewer.hwnd) || !w_.is_visible(viewer.hwnd) || w_.is_minimized(viewer.hwnd) ||
      !window_presentable(audience)) {
    return fail(std::string(messages::kRestoreViewerFirst));
  }
  auto viewer_rect = w_.window_rect(viewer.hwnd);
  if (!viewer_rect) return fail(std::string(messages::kViewerNotLocated));
  // Captured before the move, because the old position cannot be read afterwards.
  auto placement = capture_window_placement(audience);
  if (!placement) return fail(std::move(placement.error()));
  if (auto raised = raise_viewer_above_audience(viewer, audience.hwnd); !raised)
    return fail(std::move(raised.error()));
  ParkedAudience record{audience, *placement};
  if (w_.set_position(audience.hwnd, os::InsertAfter::top(), viewer_rect->left, viewer_rect->top, 0, 0,
                      kMoveFlags)) {
    // At most 35 checks with 20 ms pauses, about 0.7 s in total.
    for (int check = 0; check < kArrivalChecks; ++check) {
      if (window_presentable(audience)) {
        auto at = w_.window_rect(audience.hwnd);
        // With the Viewer's left edge at 100, anything from 98 to 102 counts as arrived.
        if (at && std::abs(at->left - viewer_rect->left) <= kArrivalSlack &&
            std::abs(at->top - viewer_rect->top) <= kArrivalSlack) {
          if (auto kept = keep_viewer_above_audience(viewer, audience); !kept) {
            release_audience_output(record);
            return fail(std::move(kept.error()));
          }
          return record;
        }
      }
      sleeper().sleep(kArrivalPause);
    }
  }
  release_audience_output(record);
  return fail(std::string(messages::kAudienceDidNotMove));
}

Result<void> park_audience(WindowOps& ops, RunningGameSession& session, const std::string& game_id,
                           bool parked) {
  if (session.output_game_id != game_id) return fail(std::string(messages::kShowOnViewerFirst));
  auto found = find_running_game(session, game_id);
  if (!found) return fail(std::move(found.error()));
  RunningGame& game = **found;
  if (!parked) {
    if (game.parked) {
      // A failure returns with game.parked still set, so the placement remains for another try.
      if (auto spent = ops.spend_placement(game.parked->window, game.parked->placement); !spent) return spent;
    }
    game.parked.reset();
    return {};
  }
  if (game.parked) return {};
  if (game.audience_display || game.targets.size() != 1)
    return fail(std::string(messages::kParkNeedsOneViewer));
  if (auto checked = ops.check_audience_output(game); !checked) return checked;
  if (game.viewer_priority.empty()) return fail(std::string(messages::kWaitForViewer));
  auto moved = ops.move_audience_window(*game.audience, game.viewer_priority.begin()->second);
  if (!moved) return fail(std::move(moved.error()));
  game.parked = std::move(*moved);
  return {};
}

}  // namespace zdz::running_games
