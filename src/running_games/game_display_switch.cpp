// Switching the game display on and off: the guards that keep the show off a display
// about to go, the elevated run of this program, and the elevated mode that changes
// the device node and waits until the system reports the new state.

#include <fmt/format.h>

#include "core/text.hpp"
#include "running_games/game_display.hpp"
#include "running_games/session.hpp"

namespace zdz::running_games {

namespace {

// Compares with only ASCII letter case ignored, so a display name stored in another case still
// matches. An empty list holds nothing.
bool names_hold(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (text::equals_ascii_case_insensitive(n, name)) return true;
  }
  return false;
}

// A platform may leave its sleeper null, in which case the system one is used, so the polling
// below needs no null check of its own.
os::Sleeper& sleeper_of(os::Platform& p) { return p.sleeper != nullptr ? *p.sleeper : os::system_sleeper(); }

// Steps 3 to 8 of the mode, under the setup lock.
Result<void> change_device(os::Platform& p, VirtualDisplayState target) {
  os::DisplayInventory& displays = *p.displays;
  auto adapters = find_virtual_display_adapters(displays);
  if (!adapters) return fail(std::move(adapters.error()));
  // The device is taken with front(), so the count must be exactly one: with none there is nothing
  // to take, and with two the wrong adapter could be switched.
  if (adapters->size() != 1) return fail(std::string(messages::kExactlyOneAdapter));
  const os::DeviceInstance device = adapters->front();
  auto state = devnode_display_state(displays, device);
  if (!state) return fail(std::move(state.error()));
  // Already being in the wanted state is success and makes no device call.
  if (*state == target) return {};
  if (*state == VirtualDisplayState::NeedsAttention) return fail(std::string(messages::kNeedsAttention));
  std::uint32_t code = os::kConfigSuccess;
  if (target == VirtualDisplayState::Enabled) {
    code = p.devices->enable(device);
  } else {
    // Only the primary-display guard is repeated here: the session is the program's.
    if (auto guard = game_display_disable_guard(displays); !guard) return fail(std::move(guard.error()));
    // The persist flag keeps the device disabled across a restart of Windows, and the other flag
    // keeps the call from showing dialogs.
    code = p.devices->disable(device, os::kDisableUiNotOk | os::kDisablePersist);
  }
  // fmt::runtime moves the check of the placeholder to run time, so a sentence whose placeholder
  // does not fit this number would throw here. Code 5 reads as 0x00000005.
  if (code != os::kConfigSuccess) return fail(fmt::format(fmt::runtime(messages::kCouldNotChange), code));
  // A success code alone does not prove the new state, so it is read up to kPollCount times. A
  // failed read counts as a miss and is tried again. Each miss sleeps, the last one included.
  for (int read = 0; read < kPollCount; ++read) {
    auto now = virtual_display_state(displays);
    if (now && *now == target) return {};
    sleeper_of(p).sleep(kPollInterval);
  }
  return fail(std::string(messages::kNotConfirmed));
}

}  // namespace

// Succeeds with whatever exit code the run gave, nonzero included; judging the code is left to the
// caller. It fails only when no code was obtained.
Result<std::uint32_t> run_elevated_and_wait(os::Elevation& elevation, std::string_view switch_text) {
  auto code = elevation.run_elevated_and_wait(std::string(switch_text));
  if (code) return *code;
  const os::ElevationFailure& f = code.error();
  switch (f.kind) {
    case os::ElevationFailure::Kind::Executable:
      return fail(f.error.text);
    case os::ElevationFailure::Kind::Declined:
      return fail(last_error_sentence(messages::kNotApproved, f.error));
    case os::ElevationFailure::Kind::WaitFailed:
      return fail(last_error_sentence(messages::kNoCompletion, f.error));
    // Leaves the switch for the sentence below it, where a kind without a case of its own would
    // also end up.
    case os::ElevationFailure::Kind::NoExitCode:
      break;
  }
  return fail(last_error_sentence(messages::kNoRequestResult, f.error));
}

// Fails if a virtual output is the primary display, and otherwise returns the device names of the
// virtual outputs, in the form audience_on_virtual_display takes. An empty list is still success.
Result<std::vector<std::string>> game_display_disable_guard(os::DisplayInventory& displays) {
  auto outputs = game_display_list_outputs(displays);
  if (!outputs) return fail(std::move(outputs.error()));
  std::vector<std::string> names;
  for (const GameDisplayOutput& o : *outputs) {
    // Skipped before the primary test, so a primary display from another provider blocks nothing.
    if (o.provider != messages::kVirtualDisplayProvider) continue;
    if (o.primary) return fail(std::string(messages::kChoosePrimary));
    names.push_back(o.device_name);
  }
  return names;
}

Result<void> audience_on_virtual_display(Session& s, const std::vector<std::string>& device_names) {
  return s.lock_running_games([&](RunningGameSession& session) -> Result<void> {
    // No output game, an unknown id or a game that is not live means there is no audience output
    // to protect, so the check passes.
    if (!session.output_game_id) return {};
    auto it = session.games.find(*session.output_game_id);
    if (it == session.games.end() || !it->second.live) return {};
    const RunningGame& game = it->second;
    // The stored display name wins; the audience window is asked for its display only when none is
    // stored.
    std::optional<std::string> display = game.audience_display;
    if (!display && game.audience) {
      // A display that cannot be told is not the virtual one.
      if (auto name = s.ops().window_display_name(game.audience->hwnd)) display = *name;
    }
    if (display && names_hold(device_names, *display))
      return fail(std::string(messages::kStopAudienceOutput));
    return {};
  });
}

// Reads the state before and after the elevated run. With target Enabled and state Disabled it
// runs with kEnableSwitch, needs exit code 0 and must then read Enabled.
Result<VirtualDisplayState> switch_game_display(os::Platform& p, VirtualDisplayState target) {
  auto state = virtual_display_state(*p.displays);
  if (!state) return fail(std::move(state.error()));
  if (*state == VirtualDisplayState::Unsupported) return fail(std::string(messages::kNoVirtualDisplayDriver));
  if (*state == target) return target;
  // Only a plain enabled or disabled adapter can be flipped. Other states are refused here, before
  // an elevated run is started.
  if (*state != VirtualDisplayState::Enabled && *state != VirtualDisplayState::Disabled) {
    return fail(std::string(messages::kNoHealthyAdapter));
  }
  auto code = run_elevated_and_wait(*p.elevation,
                                    target == VirtualDisplayState::Enabled ? kEnableSwitch : kDisableSwitch);
  if (!code) return fail(std::move(code.error()));
  if (*code != 0) return fail(std::string(messages::kDisplayNotChanged));
  // The state can change between the end of the elevated run and this point, so exit code 0 is
  // confirmed by a fresh read.
  auto after = virtual_display_state(*p.displays);
  if (!after) return fail(std::move(after.error()));
  if (*after != target) return fail(std::string(messages::kChangedAgain));
  return target;
}

// Returns 0 on success and 1 on failure, the convention of a process exit code. The checks run in
// order (driver support, administrator rights, setup mutex) and the first to fail supplies the
// sentence.
int set_virtual_display_enabled(os::Platform& p, bool enable) {
  const VirtualDisplayState target = enable ? VirtualDisplayState::Enabled : VirtualDisplayState::Disabled;
  Result<void> done;
  if (!p.displays->virtual_display_supported()) {
    done = fail(std::string(messages::kNoVirtualDisplayDriver));
  } else if (!p.elevation->is_administrator()) {
    done = fail(std::string(messages::kAdministratorToChange));
  } else if (auto hold = p.setup_mutex->take(); !hold) {
    // The error is itself optional: with a value, taking the mutex failed; empty, another change
    // holds it.
    done = fail(hold.error() ? last_error_sentence(messages::kCoordinateSetup, *hold.error())
                             : std::string(messages::kAnotherChange));
  } else {
    done = change_device(p, target);
    // Released before anything is reported: the next run need not wait for the box.
    (*hold)->release();
  }
  if (done) return 0;
  p.folders->message_box(done.error(), std::string(messages::kSwitchBoxTitle), true);
  return 1;
}

}  // namespace zdz::running_games
