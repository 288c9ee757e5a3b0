// The four game-display commands of the Producer window, and the two elevated modes'
// entry. The switch's guards run in the command's own task: the session lock only
// inside the audience guard, the window queries on the main thread.

#include "core/text.hpp"
#include "running_games/game_display.hpp"
#include "running_games/session.hpp"

namespace zdz::running_games {

namespace {

using desktop::CommandCall;
using desktop::Reply;

// The caller's label is `main`, else `refusal`.
Result<void> main_only(CommandCall& call, std::string_view refusal) {
  // A label that cannot be read is answered with its own error; `refusal` is kept for a readable
  // label that is not the Producer's.
  auto label = call.window_label();
  if (!label) return fail(std::move(label.error()));
  if (*label != kProducerLabel) return fail(std::string(refusal));
  return {};
}

// The window guard: none of the program's visible Producer or Viewer windows may be on
// one of `names`. Runs on the main thread, where the desktop answers at once.
Result<void> windows_off_virtual_display(desktop::App& app, Session& s,
                                         const std::vector<std::string>& names) {
  note_own_windows(app, s);
  for (const desktop::WindowInfo& info : app.windows()) {
    if (info.label != kProducerLabel && !is_viewer_label(info.label)) continue;
    auto window = app.get_window(info.label);
    // A window that closed after the listing cannot be on the display, so it is passed over. An
    // error from the visibility or display query stops the switch instead, because the window's
    // place would then be unknown.
    if (!window) continue;
    auto visible = window->is_visible();
    if (!visible) return fail(std::move(visible.error()));
    if (!*visible) continue;
    auto display = webview_window_display_name(s.ops(), *window);
    if (!display) return fail(std::move(display.error()));
    for (const std::string& name : names) {
      if (text::equals_ascii_case_insensitive(name, *display))
        return fail(std::string(messages::kMoveOurWindows));
    }
  }
  return {};
}

Result<void> disable_guards(desktop::App& app, Session& s) {
  auto names = game_display_disable_guard(*s.platform().displays);
  if (!names) return fail(std::move(names.error()));
  if (auto audience = audience_on_virtual_display(s, *names); !audience) return audience;
  // Without an active virtual output no window can be on one, so the trip to the main thread is
  // spared. The audience guard above has already run, even for an empty list.
  if (names->empty()) return {};
  // The lambda borrows `names` and `s` from this frame. That holds because its result is what this
  // function returns, so the frame is still there while it runs.
  return app.run_on_main<void>([&]() { return windows_off_virtual_display(app, s, *names); });
}

}  // namespace

Reply game_display_status(CommandCall& call) {
  if (auto caller = main_only(call, messages::kStatusCaller); !caller)
    return call.fail(std::move(caller.error()));
  auto state = call.state<RunningGameState>();
  if (!state) return call.fail(std::move(state.error()));
  return call.reply(game_display_status_of((*state)->session().platform()));
}

Reply game_display_open_device_manager(CommandCall& call) {
  if (auto caller = main_only(call, messages::kDeviceManagerCaller); !caller) {
    return call.fail(std::move(caller.error()));
  }
  auto state = call.state<RunningGameState>();
  if (!state) return call.fail(std::move(state.error()));
  return call.reply(open_device_manager((*state)->session().platform()));
}

Reply game_display_set_enabled(CommandCall& call) {
  // The argument is read before the caller is checked, so a malformed call gets the argument's
  // error whichever window sent it.
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return call.fail(std::move(enabled.error()));
  if (auto caller = main_only(call, messages::kSwitchCaller); !caller)
    return call.fail(std::move(caller.error()));
  auto found = call.state<RunningGameState>();
  if (!found) return call.fail(std::move(found.error()));
  auto state = *std::move(found);
  // Only switching off is guarded, since enabling takes no output away from a window or the
  // audience. The guards finish before the job is handed to the pool, so a refusal leaves the
  // adapter untouched.
  if (!*enabled) {
    if (auto guarded = disable_guards(call.app(), state->session()); !guarded)
      return call.fail(std::move(guarded.error()));
  }
  const VirtualDisplayState target = *enabled ? VirtualDisplayState::Enabled : VirtualDisplayState::Disabled;
  // The job copies `state` and `target` rather than borrowing them, so it does not depend on this
  // function's locals.
  return call.on_blocking_pool([state, target]() -> Result<Json> {
    auto reached = switch_game_display(state->session().platform(), target);
    if (!reached) return fail(std::move(reached.error()));
    // The reply names the state reached, which need not be the one asked for.
    return Json(std::string(state_name(*reached)));
  });
}

Reply game_display_setup(CommandCall& call) {
  if (auto caller = main_only(call, messages::kSetupCaller); !caller)
    return call.fail(std::move(caller.error()));
  auto found = call.state<RunningGameState>();
  if (!found) return call.fail(std::move(found.error()));
  auto state = *std::move(found);
  return call.on_blocking_pool([state]() { return start_game_display_setup(state->session().platform()); });
}

int run_game_display_mode(GameDisplayMode mode, std::FILE* out) {
  os::Platform platform = os::default_platform(false);
  switch (mode) {
    case GameDisplayMode::Enable:
      return set_virtual_display_enabled(platform, true);
    case GameDisplayMode::Disable:
      return set_virtual_display_enabled(platform, false);
    case GameDisplayMode::Setup:
      return install_virtual_display(platform, false, out);
    case GameDisplayMode::SetupNonInteractive:
      // The non-interactive setup takes the final return, where `true` makes it write its result
      // line to `out` instead of opening a box. Setup's exit codes are 0 for success, 10 when the
      // publisher needs approval and 1 for other failures.
      break;
  }
  return install_virtual_display(platform, true, out);
}

}  // namespace zdz::running_games
