// The karaoke panel's command: the order of its checks, the panel rectangle, the remote
// window and its navigation filter, the viewers it hides and the room-audio broadcast.

#include "windows/karaoke.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/url.hpp"
#include "windows/internal.hpp"

namespace zdz::windows {

namespace {

using desktop::Window;

// Drives one remote-control window laid over a panel of the Producer window. A command is checked
// for its caller, takes the state's lock and is dispatched by name; opening builds or reuses the
// window, records the session code and hides the visible viewers, and closing undoes this. The
// code in active_code marks a running session, and hidden_viewers remembers what to show again;
// both are touched only under the lock. Panel bounds pass a range check before they become
// physical screen pixels.
constexpr std::string_view kAudioNotHere = "Room audio belongs to Producer.";
constexpr std::string_view kNotProducer = "Open Karaoke on the Producer computer.";
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
constexpr std::string_view kNoPanel = "Karaoke panel is unavailable.";
constexpr std::string_view kOutside = "The Karaoke panel is outside the Producer window.";
constexpr std::string_view kUnknownControl = "Unknown karaoke control.";
constexpr std::string_view kBadCode = "Enter the six-digit public remote code.";
constexpr std::string_view kOtherSession = "Return to Show before starting another karaoke session.";
constexpr std::string_view kInvalidCode = "Invalid public remote code.";
constexpr std::string_view kNoSession = "Start Karaoke before changing its code.";
constexpr std::string_view kReconnect = "Reconnect the remote first.";
constexpr std::string_view kOpenFirst = "Open the remote first.";

Result<std::string> refuse(std::string_view sentence) { return fail(std::string(sentence)); }

// The Producer, the viewers and the controls windows receive the audio script. The remote window
// is not among them.
bool is_audio_page(std::string_view label) {
  return label == kProducerLabel || detail::starts_with(label, kViewerPrefix) ||
         detail::starts_with(label, kControlsPrefix);
}

// A rounded product as a signed 32-bit value: a non-number counts as 0.
std::int64_t rounded_i32(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  // The limits are tested before the cast, since converting an out-of-range double to an integer
  // is undefined. Infinities end here too.
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(r);
}

std::int32_t saturating_add(std::int32_t a, std::int64_t b) {
  // The sum is taken in 64 bits, where two 32-bit values cannot overflow: 2147483000 + 1000 is cut
  // to 2147483647 and does not wrap.
  std::int64_t sum = static_cast<std::int64_t>(a) + b;
  if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(sum);
}

std::uint32_t rounded_extent(double value) {
  double r = std::isnan(value) ? 0.0 : std::round(value);
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  // A window extent is at least one pixel, so 0.4, a negative value and NaN all give 1.
  if (r < 1.0) return 1;
  return static_cast<std::uint32_t>(r);
}

Result<std::string> remote_address(const KaraokeService& service, const std::string& code) {
  auto parsed = url::parse(service.origin + "/" + code);
  if (!parsed) return refuse(kInvalidCode);
  return parsed->href();
}

Result<void> broadcast_audio(desktop::App& app, bool on) {
  const std::string script = karaoke_audio_script(on);
  for (const desktop::WindowInfo& info : app.windows()) {
    if (!is_audio_page(info.label)) continue;
    // The first window whose script call fails ends the broadcast, and the windows after it are
    // not told.
    ZDZ_WINDOW_CALL(Window(app, info.label).eval(script));
  }
  return {};
}

// Whether the authority as written ends in ":port" (an empty port too).
bool has_written_port(std::string_view address) {
  auto start = address.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view authority = address.substr(start + 3);
  // A backslash ends the authority as well, because URL parsers treat it like a slash in web
  // addresses.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  // User information goes first, since the colon in "user:pass@host" is no port. The next step
  // likewise drops a bracketed IPv6 address with its colons.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto bracket = authority.rfind(']'); bracket != std::string_view::npos)
    authority.remove_prefix(bracket + 1);
  return authority.find(':') != std::string_view::npos;
}

// Lives for a single command and borrows the app, the Producer window and the state, so it must
// not outlast them. Code and bounds are owned copies, empty when the call left them out.
struct Action {
  desktop::App& app;
  Window& producer;
  KaraokeState& state;
  std::optional<std::string> code;
  std::optional<PanelBounds> bounds;
};

// The bounds are checked before the window is queried. The client area's position and scale are
// read afresh each time, so the result fits the Producer window only as it stands now.
Result<PanelRect> panel_of(Action& a) {
  if (!a.bounds) return fail(std::string(kNoPanel));
  if (auto inside = check_panel_bounds(*a.bounds); !inside) return fail(std::move(inside).error());
  auto client = a.producer.inner_position();
  if (!client) return fail(std::move(client).error());
  auto scale = a.producer.scale_factor();
  if (!scale) return fail(std::move(scale).error());
  return karaoke_panel_rect(*a.bounds, *client, *scale);
}

// The rectangle is already in physical pixels, so no scale is applied again. If the move fails,
// the size is left as it was.
Result<void> place(Window& remote, const PanelRect& rect) {
  ZDZ_WINDOW_CALL(remote.set_position(desktop::PhysicalPosition{rect.x, rect.y}));
  return remote.set_size(desktop::PhysicalSize{rect.width, rect.height});
}

Result<Window> build_remote(Action& a, const std::string& code) ZDZ_REQUIRES(a.state.mutex()) {
  auto address = remote_address(a.state.service(), code);
  if (!address) return fail(std::move(address).error());
  desktop::WindowBuilder builder(a.app, std::string(kKaraokeRemoteLabel),
                                 desktop::WebviewUrl::external(*address));
  // The window is built invisible, so that open can place it before it is seen.
  builder.decorations(false).resizable(false).skip_taskbar(true).focused(false).visible(false);
  auto gated = gate_window(a.app, std::move(builder));
  if (!gated) return fail(std::move(gated).error());
  gated->owner(std::string(kProducerLabel));
  gated->title(std::string(kKaraokeRemoteTitle));
  // The service is captured by value because the filter runs on later navigations, after this call
  // and its lock have ended.
  gated->on_navigation([service = a.state.service()](const std::string& url) {
    return karaoke_navigation_filter(service, url);
  });
  gated->on_new_window([](const std::string&) { return desktop::NewWindowAction::Deny; });
  return gated->build();
}

Result<std::string> open(Action& a, const PanelRect& rect) ZDZ_REQUIRES(a.state.mutex()) {
  if (!a.code || !valid_karaoke_code(*a.code)) return refuse(kBadCode);
  const std::string& code = *a.code;
  // Opening again with the same code is allowed: it places and shows the existing window without
  // navigating it. A different code has to go through replace, or wait for close.
  if (!a.state.active_code.empty() && a.state.active_code != code) return refuse(kOtherSession);
  std::optional<Window> remote = a.app.get_window(kKaraokeRemoteLabel);
  if (!remote) {
    auto built = build_remote(a, code);
    if (!built) return fail(std::move(built).error());
    remote = *std::move(built);
  }
  ZDZ_WINDOW_CALL(place(*remote, rect));
  ZDZ_WINDOW_CALL(remote->show());
  // Recorded only once the window is showing, so an earlier failure starts no session. A later
  // failure leaves the session active, and close can still bring back the viewers hidden so far.
  a.state.active_code = code;
  ZDZ_WINDOW_CALL(broadcast_audio(a.app, true));
  for (const desktop::WindowInfo& info : a.app.windows()) {
    if (!detail::is_viewer_label(info.label)) continue;
    Window viewer(a.app, info.label);
    auto visible = viewer.is_visible();
    if (!visible) return fail(std::move(visible).error());
    // A viewer that was already hidden is not recorded, so close will not reveal it.
    if (!*visible) continue;
    ZDZ_WINDOW_CALL(viewer.hide());
    auto& hidden = a.state.hidden_viewers;
    // A repeated open may find a viewer that was hidden before and shown since; the search keeps
    // its label from being listed twice.
    if (std::find(hidden.begin(), hidden.end(), info.label) == hidden.end()) hidden.push_back(info.label);
  }
  return code;
}

Result<std::string> close(Action& a) ZDZ_REQUIRES(a.state.mutex()) {
  if (auto remote = a.app.get_window(kKaraokeRemoteLabel)) ZDZ_WINDOW_CALL(remote->destroy());
  auto& hidden = a.state.hidden_viewers;
  // Labels are taken from the back and removed only after their viewer is shown, so a failed call
  // leaves the rest for another close. A viewer that no longer exists is simply dropped.
  while (!hidden.empty()) {
    const std::string label = hidden.back();
    if (auto viewer = a.app.get_window(label)) {
      ZDZ_WINDOW_CALL(viewer->show());
      if (label == kMainViewerLabel) ZDZ_WINDOW_CALL(viewer->set_focus());
    }
    hidden.pop_back();
  }
  // This comes after the viewers, so the Producer window ends up with the focus even when the main
  // viewer was just given it. Without a session it does not ask for focus.
  if (!a.state.active_code.empty()) ZDZ_WINDOW_CALL(a.producer.set_focus());
  ZDZ_WINDOW_CALL(broadcast_audio(a.app, false));
  // Cleared last, so a close that fails part-way still counts as an active session and can be run
  // again.
  a.state.active_code.clear();
  return std::string();
}

// Changes the code of a running session by navigating the existing remote; placement, audio and
// hidden viewers stay as they are.
Result<std::string> replace(Action& a) ZDZ_REQUIRES(a.state.mutex()) {
  if (!a.code || !valid_karaoke_code(*a.code)) return refuse(kBadCode);
  if (a.state.active_code.empty()) return refuse(kNoSession);
  auto remote = a.app.get_window(kKaraokeRemoteLabel);
  if (!remote) return refuse(kReconnect);
  auto address = remote_address(a.state.service(), *a.code);
  if (!address) return fail(std::move(address).error());
  ZDZ_WINDOW_CALL(remote->navigate(*address));
  // The new code is stored only after the navigation call succeeds; until then the session keeps
  // the old one.
  a.state.active_code = *a.code;
  return a.state.active_code;
}

// Navigates to the session code's own address and does not reload the current page, so a remote
// that has wandered elsewhere returns to its start.
Result<std::string> refresh(Action& a) ZDZ_REQUIRES(a.state.mutex()) {
  auto remote = a.app.get_window(kKaraokeRemoteLabel);
  if (!remote || a.state.active_code.empty()) return refuse(kOpenFirst);
  auto address = remote_address(a.state.service(), a.state.active_code);
  if (!address) return fail(std::move(address).error());
  ZDZ_WINDOW_CALL(remote->navigate(*address));
  return a.state.active_code;
}

Result<std::string> run_action(Action& a, const std::string& action) ZDZ_REQUIRES(a.state.mutex()) {
  if (action == "status") return a.state.active_code;
  // Hiding keeps the session: the code stays active, viewers remain hidden and no audio change is
  // sent.
  if (action == "hide") {
    if (auto remote = a.app.get_window(kKaraokeRemoteLabel)) ZDZ_WINDOW_CALL(remote->hide());
    return a.state.active_code;
  }
  if (action == "close") return close(a);
  if (action == "replace") return replace(a);
  if (action == "refresh") return refresh(a);
  // The actions above need no bounds; everything below does. An unknown action with missing bounds
  // is therefore answered with the panel error, not the unknown-control one.
  auto rect = panel_of(a);
  if (!rect) return fail(std::move(rect).error());
  if (action == "layout") {
    // Layout moves a remote that exists but neither creates nor shows one.
    if (auto remote = a.app.get_window(kKaraokeRemoteLabel)) ZDZ_WINDOW_CALL(place(*remote, *rect));
    return a.state.active_code;
  }
  if (action == "open") return open(a, *rect);
  return refuse(kUnknownControl);
}

}  // namespace

Result<PanelBounds> PanelBounds::read_json(const json::Source& source) {
  PanelBounds b;
  json::RecordReader reader(source, "PanelBounds",
                            {.form = json::Form::kObjectOrArray, .integers_as_floats = true});
  reader.field("x", b.x).field("y", b.y).field("width", b.width).field("height", b.height);
  return reader.finish(b);
}

bool valid_karaoke_code(std::string_view code) {
  if (code.size() != 6) return false;
  // The code stays text, so leading zeros count: "012345" is valid and "12345" is not. The plain
  // range test accepts ASCII digits only, whatever the locale.
  return std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<void> check_panel_bounds(const PanelBounds& b) {
  // Non-finite values are refused first, because NaN would slip through the comparisons below,
  // each of which is false for it.
  for (double v : {b.x, b.y, b.width, b.height}) {
    if (!std::isfinite(v)) return fail(std::string(kOutside));
  }
  if (b.x < 0 || b.y < 0 || b.width < 1 || b.height < 1) return fail(std::string(kOutside));
  return {};
}

// Only the bounds are scaled, as the client position is already physical. Bounds 10, 20, 300.4,
// 200 at scale 1.5 with the client at 100, 50 give x 115, y 80, width 451 and height 300.
PanelRect karaoke_panel_rect(const PanelBounds& b, desktop::PhysicalPosition client, double scale) {
  PanelRect rect;
  rect.x = saturating_add(client.x, rounded_i32(b.x * scale));
  rect.y = saturating_add(client.y, rounded_i32(b.y * scale));
  rect.width = rounded_extent(b.width * scale);
  rect.height = rounded_extent(b.height * scale);
  return rect;
}

bool karaoke_navigation_filter(const KaraokeService& service, const std::string& address) {
  auto parsed = url::parse(address);
  if (!parsed) return false;
  if (parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty()) return false;
  // The parser drops a port equal to the scheme's default; an explicit ":443" is still
  // an explicit port, so the written authority decides.
  if (parsed->port || has_written_port(address)) return false;
  // Only named hosts can match the list; an address host is refused outright.
  if (!parsed->host || parsed->host->kind != url::HostKind::kDomain) return false;
  const std::string& host = parsed->host->text;
  for (const std::string& domain : service.domains) {
    if (host == domain) return true;
    // A subdomain must end in the domain with a dot just before it. For "example.com",
    // "a.example.com" passes and "badexample.com" does not; the length test keeps the index in
    // range and demands something before the dot.
    if (host.size() > domain.size() + 1 &&
        host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string karaoke_audio_script(bool on) {
  // The flag is set before the event is dispatched, so a listener that reads it sees the new
  // value.
  return std::string("window.__CVT_KARAOKE_AUDIO__=") + (on ? "true" : "false") +
         ";window.dispatchEvent(new Event('cvt-native-output-audio-changed'));";
}

desktop::Reply native_karaoke(desktop::CommandCall& call) {
  auto caller = call.window();
  if (!caller) return call.fail(caller.error());
  auto action = call.arg<std::string>("action");
  if (!action) return call.fail(action.error());
  auto code = call.optional_arg<std::string>("code");
  if (!code) return call.fail(code.error());
  auto bounds = call.optional_arg<PanelBounds>("bounds");
  if (!bounds) return call.fail(bounds.error());
  auto state = call.state<KaraokeState>();
  if (!state) return call.fail(state.error());
  KaraokeState& s = **state;

  // A page can ask for the current audio flag for itself, which serves one that loaded after the
  // last broadcast. This branch stands before the Producer check because viewers and controls
  // windows may use it too.
  if (*action == "audio") {
    if (!is_audio_page(caller->label())) return call.fail(std::string(kAudioNotHere));
    PoisonGuard guard(s.mutex());
    if (guard.poisoned()) return call.fail(std::string(kPoisoned));
    auto ran = caller->eval(karaoke_audio_script(!s.active_code.empty()));
    if (!ran) return call.fail(std::move(ran).error());
    return call.ok(std::string());
  }
  if (caller->label() != kProducerLabel) return call.fail(std::string(kNotProducer));
  Action a{call.app(), *caller, s, *std::move(code), *std::move(bounds)};
  // The guard is held until the reply is made, so a whole action, window calls included, runs
  // without another karaoke command changing the session midway.
  PoisonGuard guard(a.state.mutex());
  if (guard.poisoned()) return call.fail(std::string(kPoisoned));
  return call.reply(run_action(a, *action));
}

}  // namespace zdz::windows
