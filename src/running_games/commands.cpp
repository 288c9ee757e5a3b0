// The running-game commands: arguments, the caller rule (before the lock), the lock,
// the work of their Part's file, and events after the lock is released.

#include "core/json_record.hpp"
#include "core/text.hpp"
#include "os/simulated_world.hpp"
#include "running_games/profiles.hpp"
#include "running_games/session.hpp"

namespace zdz::running_games {

namespace {

using desktop::CommandCall;
using desktop::Reply;

// The caller's label, when it is the Producer.
Result<void> producer_caller(CommandCall& call) {
  auto label = call.window_label();
  if (!label) return fail(std::move(label.error()));
  if (*label != kProducerLabel) return fail(std::string(messages::kProducerOnly));
  return {};
}

Result<WindowHandle> caller_handle(CommandCall& call) {
  auto window = call.window();
  if (!window) return fail(std::move(window.error()));
  auto handle = window->native_handle();
  if (!handle) return fail(std::move(handle.error()));
  return handle->value;
}

// Tells the platform about our windows before handing out the session, so a command that starts
// here works with current positions. Call it before taking the lock, as the commands below do.
Session& session_of(CommandCall& call, RunningGameState& state) {
  Session& session = state.session();
  note_own_windows(call.app(), session);
  return session;
}

// `var` names the declared variable and `type` is a template argument: neither can
// stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZDZ_ARG(var, type, key)   \
  auto var = call.arg<type>(key); \
  if (!var) return call.fail(std::move(var.error()));

// The application's running-games state as `var`, or the call fails naming it.
#define ZDZ_RUNNING_STATE(var)                                        \
  auto var##_found = call.state<RunningGameState>();                  \
  if (!var##_found) return call.fail(std::move(var##_found.error())); \
  std::shared_ptr<RunningGameState> var = std::move(*var##_found)
// NOLINTEND(bugprone-macro-parentheses)

#define ZDZ_PRODUCER()                                  \
  if (auto caller_ = producer_caller(call); !caller_) { \
    return call.fail(std::move(caller_.error()));       \
  }

}  // namespace

// Where the platform cannot ask about our windows itself, tell it what the desktop
// reports now (main thread only: these are the desktop's own calls).
void note_own_windows(desktop::App& app, Session& session) {
  const os::Platform& p = session.platform();
  // Does nothing where the platform has no such hook. Off the main thread it also returns, and the
  // platform keeps what it was last told.
  if (!p.note_own_window || !app.on_main_thread()) return;
  for (const desktop::WindowInfo& info : app.windows()) {
    auto window = app.get_window(info.label);
    // A window listed a moment ago may no longer be found; it is skipped without stopping the
    // others.
    if (!window) continue;
    auto outer = window->outer_position();
    auto outer_size = window->outer_size();
    auto inner = window->inner_position();
    auto inner_size = window->inner_size();
    // If any one of the four readings fails, the whole window is skipped, so the platform is not
    // given a half-filled rectangle.
    if (!outer || !outer_size || !inner || !inner_size) continue;
    // Position and size become edges: a window at (100, 50) measuring 800 by 600 gives 100, 50,
    // 900, 650.
    const os::ScreenRect rect{outer->x, outer->y, outer->x + static_cast<std::int32_t>(outer_size->width),
                              outer->y + static_cast<std::int32_t>(outer_size->height)};
    os::ScreenRect insets{inner->x - outer->x, inner->y - outer->y, 0, 0};
    // The right inset is what remains of the width after the inner area and the left inset; the
    // bottom follows the same way. With an outer width of 800, an inner width of 784 and a left
    // inset of 8, the right inset is 8. The casts keep the subtraction signed.
    insets.right = static_cast<std::int32_t>(outer_size->width) -
                   static_cast<std::int32_t>(inner_size->width) - insets.left;
    insets.bottom = static_cast<std::int32_t>(outer_size->height) -
                    static_cast<std::int32_t>(inner_size->height) - insets.top;
    // Kept under the label so that `running_games_window_destroyed` can still find the handle once
    // the window itself is gone.
    session.note_handle(info.label, info.handle.value);
    // States that cannot be read fall back to an ordinary window: visible, not minimized and not
    // always on top.
    p.note_own_window(info.handle.value, rect, insets, window->is_visible().value_or(true),
                      window->is_minimized().value_or(false), window->is_always_on_top().value_or(false));
  }
}

// May be null when the application has no running-games state. The hooks at the end of the file
// test for that and return, whereas a command fails its call.
std::shared_ptr<RunningGameState> running_game_state(desktop::App& app) {
  return app.state<RunningGameState>();
}

Reply running_game_windows(CommandCall& call) {
  auto game_id = call.optional_arg<std::string>("gameId");
  if (!game_id) return call.fail(std::move(game_id.error()));
  ZDZ_PRODUCER();
  // Declares `state` as a shared pointer that lives until the function returns, which keeps the
  // session reference taken from it usable throughout.
  ZDZ_RUNNING_STATE(state);
  Session& s = session_of(call, *state);
  return call.reply(s.lock_running_games(
      [&](RunningGameSession& session) { return list_game_windows(s.ops(), session, *game_id); }));
}

Reply running_game_connect(CommandCall& call) {
  // Returns from the command if the argument cannot be read. Afterwards `window_id` is a checked
  // Result, which is why it is used as `*window_id`.
  ZDZ_ARG(window_id, std::string, "windowId");
  ZDZ_PRODUCER();
  ZDZ_RUNNING_STATE(state);
  Session& s = session_of(call, *state);
  return call.reply(s.lock_running_games([&](RunningGameSession& session) -> Result<Json> {
    // The caller names a window by an id from `session.windows`, not by a handle. An unknown id
    // and a window that has since become invalid get the same request to refresh.
    auto it = session.windows.find(*window_id);
    if (it == session.windows.end() || !s.ops().window_still_valid(it->second)) {
      return fail(std::string(messages::kRefreshWindows));
    }
    // Copied because `connect_running_window` is given the whole session; a reference into
    // `session.windows` would dangle if its entry were removed.
    const WindowIdentity copy = it->second;
    return s.ops().connect_running_window(session, copy);
  }));
}

Reply running_game_audience(CommandCall& call) {
  ZDZ_ARG(game_id, std::string, "gameId");
  ZDZ_ARG(window_id, std::string, "windowId");
  ZDZ_PRODUCER();
  ZDZ_RUNNING_STATE(state);
  Session& s = session_of(call, *state);
  return call.reply(s.lock_running_games([&](RunningGameSession& session) -> Result<void> {
    auto it = session.windows.find(*window_id);
    // Only the id is checked here. Whether the window can serve as the audience is decided by
    // `set_audience_window`.
    if (it == session.windows.end()) return fail(std::string(messages::kRefreshAudience));
    const WindowIdentity copy = it->second;
    auto game = find_running_game(session, *game_id);
    if (!game) return fail(std::move(game.error()));
    // No display name is stored for a window chosen directly, so later audience checks do not tie
    // it to a display.
    return s.ops().set_audience_window(**game, copy, std::nullopt);
  }));
}

Reply running_game_audience_display(CommandCall& call) {
  ZDZ_ARG(game_id, std::string, "gameId");
  ZDZ_ARG(device_name, std::string, "deviceName");
  ZDZ_PRODUCER();
  ZDZ_RUNNING_STATE(state);
  Session& s = session_of(call, *state);
  // The outputs are asked before the lock: the display side takes its time.
  auto outputs = game_display_list_outputs(s.ops().displays());
  // A failed listing counts as an unknown display, so both cases give the same message and the
  // session is left untouched.
  const bool known =
      outputs && std::any_of(outputs->begin(), outputs->end(), [&](const GameDisplayOutput& o) {
        return text::equals_ascii_case_insensitive(o.device_name, *device_name);
      });
  if (!known) return call.fail(std::string(messages::kChooseVirtualDisplay));
  return call.reply(s.lock_running_games([&](RunningGameSession& session) -> Result<void> {
    auto game = find_running_game(session, *game_id);
    if (!game) return fail(std::move(game.error()));
    auto window = audience_on_display(s.ops(), **game, *device_name);
    if (!window) return fail(std::move(window.error()));
    // Storing the name makes every later `check_audience_output` require the window to stay on
    // that display.
    return s.ops().set_audience_window(**game, *window, *device_name);
  }));
}

Reply running_game_publish(CommandCall& call) {
  ZDZ_ARG(game_id, std::string, "gameId");
  ZDZ_ARG(live, bool, "live");
  ZDZ_PRODUCER();
  ZDZ_RUNNING_STATE(state);
  Session& s = session_of(call, *state);
  return call.reply(s.lock_running_games([&](RunningGameSession& session) -> Result<void> {
    auto game = find_running_game(session, *game_id);
    if (!game) return fail(std::move(game.error()));
    // Going live needs a valid audience but does not claim the output; `target_game` does that,
    // and it refuses a game that is not live.
    if (*live) {
      if (auto checked = s.ops().check_audience_output(**game); !checked) return checked;
      (*game)->live = true;
      return {};
    }
    s.ops().reset_running_game_outputs(**game);
    // Given up only if this game has the output, so withdrawing one game does not take the output
    // from another.
    if (session.output_game_id == *game_id) session.output_game_id.reset();
    return {};
  }));
}

Reply running_game_target(CommandCall& call) {
  ZDZ_ARG(game_id, std::string, "gameId");
  ZDZ_ARG(labels, std::vector<std::string>, "labels");
  ZDZ_ARG(session_id, std::string, "sessionId");
  ZDZ_PRODUCER();
  ZDZ_RUNNING_STATE(state);
  Session& s = session_of(call, *state);
  auto targeted = s.lock_running_games([&](RunningGameSession& session) {
    return target_game(s.ops(), session, *game_id, *labels, *session_id);
  });
  // A refused target sends no event. If sending the event fails, the call fails too, although the
  // new targets are already in place.
  if (!targeted) return call.fail(std::move(targeted.error()));
  // After the lock: a listener may call straight back into the session.
  if (auto sent = call.app().emit(messages::kOutputEvent, Json(nullptr)); !sent)
    return call.fail(std::move(sent.error()));
  return call.ok(nullptr);
}

Reply running_game_output(CommandCall& call) {
  auto label = call.window_label();
  if (!label) return call.fail(std::move(label.error()));
  if (!is_viewer_label(*label)) return call.fail(std::string(messages::kViewerOnly));
  ZDZ_RUNNING_STATE(state);
  // Takes the session directly, without `session_of`, so a Viewer's question does not report our
  // windows to the platform again.
  Session& s = state->session();
  return call.reply(s.lock_running_games(
      [&](RunningGameSession& session) { return output_for_viewer(s.ops(), session, *label); }));
}

Reply running_game_ready(CommandCall& call) {
  ZDZ_ARG(game_id, std::string, "gameId");
  ZDZ_ARG(established, bool, "established");
  ZDZ_PRODUCER();
  ZDZ_RUNNING_STATE(state);
  Session& s = session_of(call, *state);
  return call.reply(s.lock_running_games(
      [&](RunningGameSession& session) { return output_ready(s.ops(), session, *game_id, *established); }));
}

Reply running_game_park_audience(CommandCall& call) {
  ZDZ_ARG(game_id, std::string, "gameId");
  ZDZ_ARG(parked, bool, "parked");
  ZDZ_PRODUCER();
  ZDZ_RUNNING_STATE(state);
  // The work may run after this function has returned, so it captures copies of the arguments and
  // its own share of the state, and nothing by reference from `call`.
  return call.on_blocking_pool([state, game_id = *game_id, parked = *parked]() -> Result<void> {
    Session& s = state->session();
    return s.lock_running_games(
        [&](RunningGameSession& session) { return park_audience(s.ops(), session, game_id, parked); });
  });
}

Reply running_game_resume(CommandCall& call) {
  ZDZ_ARG(game_id, std::string, "gameId");
  ZDZ_PRODUCER();
  ZDZ_RUNNING_STATE(state);
  Session& s = session_of(call, *state);
  return call.reply(s.lock_running_games([&](RunningGameSession& session) -> Result<Json> {
    auto it = session.games.find(*game_id);
    // An unknown game or one whose controls window is no longer valid is answered with null, not
    // an error. The session entry is left as it is.
    if (it == session.games.end() || !s.ops().window_still_valid(it->second.controls)) return Json(nullptr);
    return s.ops().running_game_entry(it->second);
  }));
}

Reply running_game_disconnect(CommandCall& call) {
  // The label is read first but compared after the argument, so a missing label is reported before
  // a bad `gameId`, and a bad `gameId` before a caller that is not the Producer.
  auto caller = call.window_label();
  if (!caller) return call.fail(std::move(caller.error()));
  ZDZ_ARG(game_id, std::string, "gameId");
  if (*caller != kProducerLabel) return call.fail(std::string(messages::kProducerOnly));
  ZDZ_RUNNING_STATE(state);
  Session& s = session_of(call, *state);
  return call.reply(s.lock_running_games([&](RunningGameSession& session) -> Result<void> {
    if (auto it = session.games.find(*game_id); it != session.games.end()) {
      RunningGame& game = it->second;
      // The placement is spent while the game is still whole. If that fails, the command returns
      // before dropping or erasing anything, so the game remains in the session and can be
      // disconnected again.
      if (game.controls_placement) {
        if (auto spent = s.ops().spend_placement(game.controls, *game.controls_placement); !spent)
          return spent;
      }
      s.ops().drop_running_game(game);
      session.games.erase(it);
    }
    // Done even if the game was not found, so disconnecting an unknown or already removed game
    // succeeds and leaves no stale id behind.
    if (session.hosted_game_id == *game_id) session.hosted_game_id.reset();
    if (session.output_game_id == *game_id) session.output_game_id.reset();
    return {};
  }));
}

Reply running_game_clear_show(CommandCall& call) {
  auto caller = call.window_label();
  if (!caller) return call.fail(std::move(caller.error()));
  ZDZ_ARG(session_id, std::string, "sessionId");
  if (*caller != kProducerLabel) return call.fail(std::string(messages::kProducerOnly));
  ZDZ_RUNNING_STATE(state);
  Session& s = session_of(call, *state);
  return call.reply(s.lock_running_games([&](RunningGameSession& session) -> Result<void> {
    if (!session.output_game_id) return {};
    auto it = session.games.find(*session.output_game_id);
    // The output is cleared only if it was targeted for this `sessionId`. A request for another
    // show succeeds without touching it.
    if (it == session.games.end() || it->second.session_id != *session_id) return {};
    s.ops().reset_running_game_outputs(it->second);
    session.output_game_id.reset();
    return {};
  }));
}

Reply running_game_host(CommandCall& call) {
  ZDZ_ARG(game_id, std::string, "gameId");
  auto rect = call.optional_arg<BoardRect>("rect");
  if (!rect) return call.fail(std::move(rect.error()));
  ZDZ_PRODUCER();
  // Asked before the lock, along with the other questions about the calling window, so a failure
  // here never reaches the session.
  auto producer = caller_handle(call);
  if (!producer) return call.fail(std::move(producer.error()));
  ZDZ_RUNNING_STATE(state);
  Session& s = session_of(call, *state);
  return call.reply(s.lock_running_games(
      [&](RunningGameSession& session) { return host_game(s.ops(), session, *game_id, *rect, *producer); }));
}

Reply running_game_view(CommandCall& call) {
  ZDZ_ARG(game_id, std::string, "gameId");
  auto rect = call.optional_arg<BoardRect>("rect");
  if (!rect) return call.fail(std::move(rect.error()));
  auto label = call.window_label();
  if (!label) return call.fail(std::move(label.error()));
  // Unlike hosting, viewing is open to Viewers as well as the Producer, so `ZDZ_PRODUCER` is not
  // used. The label goes on to `view_game` together with the caller's handle.
  if (*label != kProducerLabel && !is_viewer_label(*label))
    return call.fail(std::string(messages::kViewOnly));
  auto showing = caller_handle(call);
  if (!showing) return call.fail(std::move(showing.error()));
  ZDZ_RUNNING_STATE(state);
  Session& s = session_of(call, *state);
  return call.reply(s.lock_running_games([&](RunningGameSession& session) {
    return view_game(s.ops(), session, *game_id, *rect, *label, *showing);
  }));
}

Reply running_game_save(CommandCall& call) {
  ZDZ_ARG(game_id, std::string, "gameId");
  ZDZ_PRODUCER();
  ZDZ_RUNNING_STATE(state);
  Session& s = state->session();
  // The lock only for the copy: the file work runs without it.
  auto controls = s.lock_running_games([&](RunningGameSession& session) -> Result<WindowIdentity> {
    auto game = find_running_game(session, *game_id);
    if (!game) return fail(std::move(game.error()));
    // Returned by value, so the save can go on even if the game is disconnected once the lock is
    // released.
    return (*game)->controls;
  });
  if (!controls) return call.fail(std::move(controls.error()));
  return call.reply(save_profile(state->files(), call.app(), s.ops(), *controls));
}

Reply running_game_profiles(CommandCall& call) {
  ZDZ_PRODUCER();
  ZDZ_RUNNING_STATE(state);
  // Works on the profile files alone, so it takes neither the session nor its lock;
  // `running_game_forget` does the same.
  return call.reply(list_profiles(state->files(), call.app()));
}

Reply running_game_forget(CommandCall& call) {
  ZDZ_ARG(id, std::string, "id");
  ZDZ_PRODUCER();
  ZDZ_RUNNING_STATE(state);
  return call.reply(forget_profile(state->files(), call.app(), *id));
}

Reply running_game_launch(CommandCall& call) {
  ZDZ_ARG(id, std::string, "id");
  ZDZ_PRODUCER();
  ZDZ_RUNNING_STATE(state);
  // The application is received as a parameter of the pooled work and not captured from `call`;
  // the id and the state are carried along as copies.
  return call.on_blocking_pool([state, id = *id](desktop::App& app) {
    return launch_profile(state->files(), app, state->session(), id);
  });
}

// ---- hooks of the window-event handler ----

void running_games_window_destroyed(desktop::App& app, std::string_view label) {
  auto state = running_game_state(app);
  if (!state) return;  // an application without running games has none to tell
  Session& s = state->session();
  (void)s.lock_running_games([&](RunningGameSession& session) -> Result<void> {
    // Without the Producer nothing is left to control the games, so all of them end. Each game is
    // dropped before the map is cleared, since clearing alone would only discard the records.
    if (label == kProducerLabel) {
      session.windows.clear();
      for (auto& [id, game] : session.games) s.ops().drop_running_game(game);
      session.games.clear();
      session.hosted_game_id.reset();
      session.output_game_id.reset();
      return {};
    }
    if (!session.output_game_id) return {};
    auto it = session.games.find(*session.output_game_id);
    if (it == session.games.end()) return {};
    // Removed whether or not the window was a target.
    s.ops().remove_thumbnail(it->second, std::string(label));
    // Losing one target ends the output for all: with targets {a, b}, closing a also stops b, and
    // no game has the output until one is targeted again.
    if (it->second.targets.count(std::string(label)) != 0) {
      s.ops().reset_running_game_outputs(it->second);
      session.output_game_id.reset();
    }
    return {};
  });
  // Runs after the lock is released and for every label, including the Producer's. A window whose
  // handle was never noted has nothing to forget.
  if (auto handle = s.take_handle(label); handle && s.platform().forget_own_window)
    s.platform().forget_own_window(*handle);
}

void reposition_hosted_controls(desktop::App& app) {
  auto state = running_game_state(app);
  if (!state) return;  // an application without running games has none to tell
  Session& s = state->session();
  // Positions are reported first, and outside the lock, so that the repositioning below works from
  // where the windows are now.
  note_own_windows(app, s);
  (void)s.lock_running_games([&](RunningGameSession& session) -> Result<void> {
    reposition_in_session(s.ops(), session);
    return {};
  });
}

// The label is not used: a change to one window reports all of them afresh.
void running_games_window_changed(desktop::App& app, std::string_view) {
  auto state = running_game_state(app);
  if (!state) return;  // an application without running games has none to tell
  note_own_windows(app, state->session());
}

}  // namespace zdz::running_games
