// Detached controls windows and their relay. The relay checks who speaks for which end
// of a channel before it passes the message on, unchanged, as the channel's event.

#include <algorithm>
#include <cmath>

#include "context/text.hpp"
#include "core/url.hpp"
#include "windows/internal.hpp"
#include "windows/messages.hpp"

namespace zdz::windows {

namespace {

// Opens, moves, raises, closes and messages the detached controls windows, one per channel. Each
// command reads its arguments in turn, and controls_channel_label turns the channel into the
// window label that serves both as the key for finding the window and as the name of the relayed
// event. The only lasting state is the set of open windows held by the app, looked up again on
// each call. A message passes through the relay only when its channel, its sender and its claimed
// side agree.
constexpr std::size_t kMaxControlsMessageBytes = 524288;
constexpr double kMinControlsWidth = 320;
constexpr double kMaxControlsWidth = 3840;
constexpr double kMinControlsHeight = 120;
constexpr double kMaxControlsHeight = 2160;
// A size that is no number at all takes the panels' usual size.
constexpr double kFallbackControlsWidth = 680;
constexpr double kFallbackControlsHeight = 760;
constexpr std::string_view kResponsesPanelPath = "/producer/panel/responses";

// The views point at string literals, so a ControlsKind can be copied and kept without owning any
// text.
struct ControlsKind {
  std::string_view page;
  std::string_view title;
  bool decorations;
};

// An absent or unrecognised kind falls through to the custom controls, so this lookup has no
// failure case.
ControlsKind kind_of(const std::optional<std::string>& kind) {
  if (kind == "mixer") return {"mixer", "Zideruduzu Mixer", false};
  if (kind == "sampler") return {"sampler", "Zideruduzu Sampler", true};
  if (kind == "circuit") return {"circuit-desk", "Zideruduzu Vesperline", true};
  return {"custom-controls", "Zideruduzu Custom Game Controls", false};
}

// The finite test must come before the clamp, because NaN fails every comparison and would pass
// through std::clamp unchanged. For a width, NaN or infinity gives 680, 100 gives 320 and 5000
// gives 3840.
double clamp_size(double value, double fallback, double low, double high) {
  return std::clamp(std::isfinite(value) ? value : fallback, low, high);
}

// Plus signs become spaces before percent-decoding, so "a+b%2Bc" gives "a b+c". In the other order
// the decoded plus would be turned into a space as well.
std::string form_decode(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return context::percent_decode(spaced);
}

// The first `ccChannel` of the address's query, form-decoded; none without one.
std::optional<std::string> cc_channel_of(const std::optional<url::Url>& address) {
  // A missing query and a query without the key both give nullopt, while a key without a value
  // gives an empty string.
  if (!address || !address->query) return std::nullopt;
  std::string_view query = *address->query;
  while (true) {
    std::size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    std::size_t eq = pair.find('=');
    // The key is decoded before the comparison, so an escaped spelling of it matches too. With no
    // "=", eq is npos and substr takes the whole pair as the key.
    if (form_decode(pair.substr(0, eq)) == "ccChannel") {
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    // The last pair has no "&" after it, so the loop must leave here before end + 1 is used as a
    // length.
    if (end == std::string_view::npos) return std::nullopt;
    query.remove_prefix(end + 1);
  }
}

Result<void> open_controls(desktop::CommandCall& call, const std::string& channel, double width,
                           double height, bool resize_only, const std::optional<std::string>& kind) {
  // Controls windows may not open further controls windows, whatever channel they ask for.
  if (detail::starts_with(call.origin().window_label, kControlsPrefix))
    return fail(std::string(messages::kOpenControlsFromProducer));
  auto label = controls_channel_label(channel);
  if (!label) return fail(std::move(label).error());
  width = clamp_size(width, kFallbackControlsWidth, kMinControlsWidth, kMaxControlsWidth);
  height = clamp_size(height, kFallbackControlsHeight, kMinControlsHeight, kMaxControlsHeight);
  desktop::App& app = call.app();
  // A channel has at most one window. For an open one, resize_only changes just its size;
  // otherwise it is raised and focused, and the requested size and kind are ignored. When none is
  // open, resize_only has no effect and a new window is built.
  if (auto open = app.get_window(*label)) {
    if (resize_only) {
      ZDZ_WINDOW_CALL(open->set_size(desktop::LogicalSize{width, height}));
      return {};
    }
    ZDZ_WINDOW_CALL(open->set_always_on_top(true));
    ZDZ_WINDOW_CALL(open->set_focus());
    return {};
  }
  ControlsKind looks = kind_of(kind);
  std::string route = "/producer/" + std::string(looks.page) + "?channel=" + channel;
  // The window loads the shared entry page, and the script added below puts the real route into
  // its history entry. The builder comes back through gate_window, whose refusal ends the call
  // before anything is built.
  auto gated = gate_window(
      app, desktop::WindowBuilder(app, *label, desktop::WebviewUrl::app(std::string(detail::kEntryPage))));
  if (!gated) return fail(std::move(gated).error());
  desktop::WindowBuilder& builder = *gated;
  builder.initialization_script(detail::replace_route_script(route));
  builder.title(std::string(looks.title)).decorations(looks.decorations);
  builder.inner_size(width, height).min_inner_size(kMinControlsWidth, kMinControlsHeight);
  builder.resizable(true).always_on_top(true).focused(true);
  auto built = builder.build();
  if (!built) return fail(std::move(built).error());
  return {};
}

Result<void> relay(desktop::CommandCall& call, const std::string& channel, const Json& message) {
  auto label = controls_channel_label(channel);
  if (!label) return fail(std::move(label).error());
  const std::string& caller = call.origin().window_label;
  std::optional<url::Url> address;
  // An address that does not parse leaves this empty, so the caller can then count as the child
  // only by its window label.
  if (auto parsed = url::parse(call.origin().page_url)) address = *std::move(parsed);
  std::optional<std::string> cc_channel = cc_channel_of(address);

  auto mismatch = [] { return fail(std::string(messages::kControlsMessageMismatch)); };
  if (!message.is_object()) return mismatch();
  auto named = message.find("channel");
  // The type test must precede get_ref, which needs the stored value to be a string.
  if (named == message.end() || !named->is_string() || named->get_ref<const std::string&>() != channel)
    return mismatch();
  // A controls window may speak only for its own channel. Without this test, one belonging to
  // another channel would be taken for the parent below.
  if (detail::starts_with(caller, kControlsPrefix) && caller != *label) return mismatch();
  // The child end is either the channel's own controls window or a responses panel page whose
  // ccChannel names the same channel. Any other caller still here is the parent and must say so in
  // "side".
  const bool child = caller == *label || (address && address->pathname() == kResponsesPanelPath &&
                                          cc_channel && *cc_channel == channel);
  auto side = message.find("side");
  if (side == message.end() || !side->is_string() ||
      side->get_ref<const std::string&>() != (child ? "child" : "parent")) {
    return mismatch();
  }
  // The limit applies to the compact serialised form in bytes, so whitespace in the sender's text
  // does not count. Exactly 524288 bytes still passes.
  if (json::write_compact(message).size() > kMaxControlsMessageBytes)
    return fail(std::string(messages::kControlsMessageTooLarge));
  return call.app().emit(*label, message);
}

}  // namespace

desktop::Reply native_open_controls(desktop::CommandCall& call) {
  auto channel = call.arg<std::string>("channel");
  if (!channel) return call.fail(channel.error());
  auto width = call.arg<double>("width");
  if (!width) return call.fail(width.error());
  auto height = call.arg<double>("height");
  if (!height) return call.fail(height.error());
  auto resize_only = call.optional_arg<bool>("resizeOnly");
  if (!resize_only) return call.fail(resize_only.error());
  auto kind = call.optional_arg<std::string>("kind");
  if (!kind) return call.fail(kind.error());
  // An omitted resizeOnly means false, and an omitted kind is passed on as nullopt.
  return call.reply(open_controls(call, *channel, *width, *height, resize_only->value_or(false), *kind));
}

desktop::Reply native_drag_controls(desktop::CommandCall& call) {
  auto channel = call.arg<std::string>("channel");
  if (!channel) return call.fail(channel.error());
  auto label = controls_channel_label(*channel);
  if (!label) return call.fail(label.error());
  auto caller = call.window();
  if (!caller) return call.fail(caller.error());
  // The label derived from the channel must be the caller's own, so a page cannot start a drag by
  // naming another window's channel.
  if (caller->label() != *label) return call.fail(std::string(messages::kDragControlsFromOwnWindow));
  return call.reply(caller->start_dragging());
}

desktop::Reply native_controls_message(desktop::CommandCall& call) {
  auto channel = call.arg<std::string>("channel");
  if (!channel) return call.fail(channel.error());
  auto message = call.arg<Json>("message");
  if (!message) return call.fail(message.error());
  return call.reply(relay(call, *channel, *message));
}

desktop::Reply native_close_controls(desktop::CommandCall& call) {
  auto channel = call.arg<std::string>("channel");
  if (!channel) return call.fail(channel.error());
  auto label = controls_channel_label(*channel);
  if (!label) return call.fail(label.error());
  auto open = call.app().get_window(*label);
  // Closing a window that is already gone succeeds, so the command can be repeated. Focusing one,
  // by contrast, is an error.
  if (!open) return call.ok();
  return call.reply(open->close());
}

desktop::Reply native_focus_controls(desktop::CommandCall& call) {
  auto channel = call.arg<std::string>("channel");
  if (!channel) return call.fail(channel.error());
  auto label = controls_channel_label(*channel);
  if (!label) return call.fail(label.error());
  auto open = call.app().get_window(*label);
  if (!open) return call.fail(std::string(messages::kControlsWindowClosed));
  // ZDZ_WINDOW_CALL returns a Result from the function around it, while the command returns a
  // Reply, hence the lambda. The window is restored and shown before it is focused, and the first
  // failed step skips the rest.
  auto focus = [&]() -> Result<void> {
    ZDZ_WINDOW_CALL(open->set_always_on_top(true));
    ZDZ_WINDOW_CALL(open->unminimize());
    ZDZ_WINDOW_CALL(open->show());
    ZDZ_WINDOW_CALL(open->set_focus());
    return {};
  };
  return call.reply(focus());
}

}  // namespace zdz::windows
