// Laying a game's control window over the Producer board, following the Producer, and
// putting it back. Every step checks the control window's identity first, so a window
// that closed, or whose handle now names another window, is left alone.

#include <cmath>

#include "running_games/session.hpp"

namespace zdz::running_games {

namespace {

// The bits are 0x0010, 0x0200 and 0x4000. Placement does not activate the window or reorder its
// owner, and the request is posted to the window's own thread, so a game that has stopped
// responding does not stall the caller.
constexpr std::uint32_t kPlaceFlags = os::kNoActivate | os::kNoOwnerZOrder | os::kAsyncWindowPos;  // 0x4210

}  // namespace

// A size of zero or less is treated like a failed query, so callers get at least 1 by 1.
Result<os::ClientSize> WindowOps::client_area_size(WindowHandle window) {
  auto size = w_.client_size(window);
  if (!size || size->width <= 0 || size->height <= 0) return fail(std::string(messages::kSurfaceNotVisible));
  return *size;
}

// Turns the board's rectangle into whole client pixels. With a viewport, the factors are client
// size over viewport size and rect.scale does not affect the edges, though it must still lie in
// 0.25 to 8. A 1600 by 900 client with an 800 by 450 viewport gives 2, so x 10 and width 100
// become left 20 and right 220.
Result<ClientRect> WindowOps::board_client_rect(WindowHandle window, const BoardRect& rect) {
  auto size = client_area_size(window);
  if (!size) return fail(std::move(size.error()));
  const double w = size->width;
  const double h = size->height;
  // The finite tests are needed beside the range tests: NaN compares false with everything, so it
  // would pass `<= 0` and `> 8` alike.
  if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
      !std::isfinite(rect.height) || !std::isfinite(rect.scale) || rect.width <= 0 || rect.height <= 0 ||
      rect.scale < 0.25 || rect.scale > 8) {
    return fail(std::string(messages::kBoardUnavailable));
  }
  double sx = rect.scale;
  double sy = rect.scale;
  if (rect.viewport) {
    const auto [vw, vh] = *rect.viewport;
    if (!std::isfinite(vw) || !std::isfinite(vh) || vw <= 0 || vh <= 0)
      return fail(std::string(messages::kViewportUnavailable));
    sx = w / vw;
    sy = h / vh;
  }
  // Clamping to the client area cuts off whatever part of the board hangs over its edge.
  auto edge = [](double v, double limit) { return round_saturating(std::clamp(std::round(v), 0.0, limit)); };
  // The far edges come from the unrounded sum, not from a rounded width. At factor 1, x 10.4 and
  // width 10.4 give left 10 and right 21.
  ClientRect out{edge(rect.x * sx, w), edge(rect.y * sy, h), edge((rect.x + rect.width) * sx, w),
                 edge((rect.y + rect.height) * sy, h)};
  // A board wholly outside collapses here: at x 2000 in a client 1600 wide, both edges clamp to
  // 1600 and the width is 0.
  if (out.bottom - out.top < 2 || out.right - out.left < 2) return fail(std::string(messages::kBoardOutside));
  return out;
}

Result<void> WindowOps::restore_controls_placement(RunningGame& game) {
  if (!game.controls_placement) return {};
  if (auto done = restore_window_placement(game.controls, *game.controls_placement); !done) return done;
  // Cleared only after a successful restore, so a failed one can be tried again, and the next
  // hosting captures a fresh placement.
  game.controls_placement.reset();
  return {};
}

// Puts the controls directly below the Producer. A window that is gone counts as done.
Result<void> WindowOps::send_controls_behind_producer(const WindowIdentity& controls, WindowHandle producer) {
  if (!window_still_valid(controls)) return {};
  os::InsertAfter after = os::InsertAfter::after(producer);
  if (w_.is_minimized(producer) || !w_.is_visible(producer)) {
    // A minimized or hidden Producer gives no useful place in the order, so the controls go to the
    // very bottom.
    after = os::InsertAfter::bottom();
  } else if (w_.is_topmost(producer).value_or(false)) {
    // Inserting a window after a topmost one makes it topmost too, so the controls go to the head
    // of the normal windows instead.
    after = os::InsertAfter::no_topmost();
  }
  return set_window_z_order(controls.hwnd, after);
}

// Lays the controls over the board without activating them. `others` holds windows to be passed
// over when looking for the place in the stacking order.
Result<void> WindowOps::position_game_controls(RunningGame& game, WindowHandle producer,
                                               const BoardRect& rect, const std::set<WindowHandle>& others) {
  const WindowIdentity& controls = game.controls;
  if (!window_still_valid(controls)) return fail(std::string(messages::kControlsClosed));
  // A Producer out of sight is not an error at this point: controls already hosted go behind it,
  // and controls never hosted are left untouched.
  if (w_.is_minimized(producer) || !w_.is_visible(producer)) {
    if (game.controls_placement) return send_controls_behind_producer(controls, producer);
    return {};
  }
  // Captured once, before the first move. Capturing on later calls would record the hosted
  // position as the game's own.
  if (!game.controls_placement) {
    auto captured = capture_window_placement(controls);
    if (!captured) return fail(std::move(captured.error()));
    game.controls_placement = *captured;
  }
  // From here a failure first gives the window its own placement back.
  auto failed = [&](std::string sentence) -> Result<void> {
    // If the restore fails, its error is returned and the sentence that led here is dropped.
    if (auto restored = restore_controls_placement(game); !restored) return restored;
    return fail(std::move(sentence));
  };
  // Either window may have changed since the first checks. From now on a failure must go through
  // `failed`, because a placement is held.
  if (!window_still_valid(controls)) return failed(std::string(messages::kControlWindowClosed));
  if (w_.is_minimized(producer) || !w_.is_visible(producer))
    return failed(std::string(messages::kRestoreProducer));
  auto board = board_client_rect(producer, rect);
  if (!board) return failed(std::move(board.error()));
  auto corner = w_.client_to_screen(producer, os::ScreenPoint{board->left, board->top});
  if (!corner) return failed(std::string(messages::kBoardPositionUnavailable));
  // Topmost controls would float over unrelated programs whenever the Producer is not in front.
  if (w_.is_topmost(controls.hwnd).value_or(false)) {
    if (auto done = set_window_z_order(controls.hwnd, os::InsertAfter::no_topmost()); !done)
      return failed(done.error());
  }
  os::InsertAfter after = os::InsertAfter::top();
  std::uint32_t flags = kPlaceFlags;
  if (w_.foreground() == producer) {
    if (lies_above(controls.hwnd, producer)) {
      // Through the topmost band and back lifts it above the normal windows without
      // activating it.
      if (auto done = set_window_z_order(controls.hwnd, os::InsertAfter::topmost()); !done)
        return failed(done.error());
      // The final placement call also ends the short stay in the topmost band.
      after = os::InsertAfter::no_topmost();
    }
  } else {
    // With another window in front, the controls belong just above the Producer and no higher. The
    // walk goes upward to the nearest window not in `others`, and the controls are inserted below
    // it. With A, then one of the others, then the Producer, A is found.
    WindowHandle at = producer;
    WindowHandle found = 0;
    // The bound ends the walk even if windows are restacked during it and the top is never
    // reached.
    for (int step = 0; step < 2048; ++step) {
      at = w_.window_above(at);
      if (at == 0) break;
      if (others.count(at) != 0) continue;
      found = at;
      break;
    }
    if (found != 0) {
      if (w_.is_topmost(found).value_or(false)) {
        // Following a topmost window would make the controls topmost, so they take the top of the
        // normal windows. The same value stands when nothing was found above.
        after = os::InsertAfter::top();
      } else {
        after = os::InsertAfter::after(found);
        // The controls are already in their place, and a window cannot be inserted after itself,
        // so the order is left alone.
        if (found == controls.hwnd) flags |= os::kNoZOrder;
      }
    }
  }
  // Position and size are meant for a window in its normal state, so it leaves the maximized or
  // minimized state first, without taking the focus.
  if (w_.is_maximized(controls.hwnd) || w_.is_minimized(controls.hwnd))
    (void)w_.show_no_activate(controls.hwnd);
  // The corner is in screen coordinates, while the size comes from the client rectangle. As the
  // request may be posted, success does not mean that the window has moved yet.
  if (!w_.set_position(controls.hwnd, after, corner->x, corner->y, board->right - board->left,
                       board->bottom - board->top, flags)) {
    return failed(std::string(messages::kPositionRefused));
  }
  return {};
}

// Ends hosting by sending the controls behind the Producer they were last laid over. The saved
// placement is kept for restore_controls_placement. If the restacking fails, last_host_rect stays
// too, so the call can be repeated.
Result<void> WindowOps::release_hosted_controls(RunningGame& game) {
  if (game.last_host_rect) {
    if (game.controls_placement && window_still_valid(game.controls)) {
      if (auto done = send_controls_behind_producer(game.controls, game.last_host_rect->first); !done)
        return done;
    }
    game.last_host_rect.reset();
  }
  game.moving_flag = false;
  return {};
}

// Tells whether the window's size differs from the board's, in board units. At scale 2 a window
// 640 wide measures 320; against a board width of 300 that is reported.
std::optional<std::pair<std::int32_t, std::int32_t>> WindowOps::moved_controls_size(
    const WindowIdentity& controls, const BoardRect& rect) {
  if (!window_presentable(controls) || w_.is_maximized(controls.hwnd)) return std::nullopt;
  auto r = w_.window_rect(controls.hwnd);
  if (!r) return std::nullopt;
  // Widening to double before subtracting avoids integer overflow with extreme coordinates.
  const std::int32_t w = round_saturating((static_cast<double>(r->right) - r->left) / rect.scale);
  const std::int32_t h = round_saturating((static_cast<double>(r->bottom) - r->top) / rect.scale);
  // Up to 2 units of difference are put down to rounding and not reported as a resize.
  if (std::abs(w - rect.width) > 2 || std::abs(h - rect.height) > 2) return std::pair{w, h};
  return std::nullopt;
}

// The command's work under the lock: null, or the size the user just gave the window.
Result<Json> host_game(WindowOps& ops, RunningGameSession& session, const std::string& game_id,
                       const std::optional<BoardRect>& rect, WindowHandle producer) {
  // No rectangle means stop hosting. An unknown game id is accepted and also answers null.
  if (!rect) {
    if (auto it = session.games.find(game_id); it != session.games.end()) {
      if (auto done = ops.release_hosted_controls(it->second); !done) return fail(std::move(done.error()));
    }
    // Another game may have taken over the board since, and its hosting must not be ended by this
    // call.
    if (session.hosted_game_id == game_id) session.hosted_game_id.reset();
    return Json(nullptr);
  }
  auto it = session.games.find(game_id);
  if (it == session.games.end() || !ops.window_still_valid(it->second.controls)) {
    return fail(std::string(messages::kControlsClosed));
  }
  // One game is hosted at a time. The previous one is released first, and if that fails the new
  // one is not laid.
  if (session.hosted_game_id && *session.hosted_game_id != game_id) {
    if (auto previous = session.games.find(*session.hosted_game_id); previous != session.games.end()) {
      if (auto done = ops.release_hosted_controls(previous->second); !done)
        return fail(std::move(done.error()));
    }
  }
  const std::set<WindowHandle> others = other_control_windows(session, game_id);
  RunningGame& game = it->second;
  if (rect->pinned) {
    // A pinned window goes straight to its placement: neither a drag in progress nor a changed
    // size is considered.
    game.moving_flag = false;
  } else if (ops.windows().in_move_loop(game.controls.hwnd, game.controls.thread_id)) {
    // While the user drags or sizes the window it is left alone. The flag lets the first call
    // after the drag look at the new size.
    game.moving_flag = true;
    return Json(nullptr);
  } else {
    const bool was_moving = game.moving_flag;
    // Cleared before the size is read, so one drag yields at most one report.
    game.moving_flag = false;
    if (was_moving) {
      if (auto size = ops.moved_controls_size(game.controls, *rect)) {
        // Returns without placing, so the window keeps the user's size until the next call. After
        // a plain move no size comes back, and the placement below puts the window back on the
        // board.
        return Json{{"width", size->first}, {"height", size->second}};
      }
    }
  }
  if (auto placed = ops.position_game_controls(game, producer, *rect, others); !placed)
    return fail(std::move(placed.error()));
  // Recorded only after a successful placement, since reposition_in_session replays exactly these
  // values.
  game.last_host_rect = std::pair{producer, *rect};
  session.hosted_game_id = game_id;
  return Json(nullptr);
}

// Repeats the last placement of the hosted game, and does nothing without a hosted game or a
// recorded rectangle. A failure is not reported to the caller.
void reposition_in_session(WindowOps& ops, RunningGameSession& session) {
  if (!session.hosted_game_id) return;
  const std::set<WindowHandle> others = other_control_windows(session, *session.hosted_game_id);
  auto it = session.games.find(*session.hosted_game_id);
  if (it == session.games.end() || !it->second.last_host_rect) return;
  const auto [producer, rect] = *it->second.last_host_rect;
  (void)ops.position_game_controls(it->second, producer, rect, others);
}

}  // namespace zdz::running_games
