// Audience viewer windows: open, apply, move, focus, close, list, and the viewer's way
// back to the Producer window. Every command stops at its first failing window call
// with the layer's own text; what was done before stays done.

#include <fmt/format.h>

#include <algorithm>

#include "core/json_record.hpp"
#include "windows/internal.hpp"
#include "windows/messages.hpp"
#include "windows/viewer_scripts.hpp"

namespace zdz::windows {

namespace {

using desktop::Window;

constexpr std::string_view kDefaultViewerTitle = "Zideruduzu Viewer";
constexpr double kDefaultViewerWidth = 1280;
constexpr double kDefaultViewerHeight = 720;

// The optional fields keep "not sent" apart from false and 0, because the defaults depend on it: a
// missing audioEnabled means on for the main viewer and off for others.
struct NativeViewerRequest {
  std::string label;
  std::string route;
  std::optional<bool> preserve_placement;
  std::optional<bool> keep_producer_focus;
  std::optional<std::string> title;
  std::optional<std::int32_t> left;
  std::optional<std::int32_t> top;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<bool> fullscreen;
  std::optional<bool> decorations;
  std::optional<bool> always_on_top;
  std::optional<bool> resizable;
  std::optional<bool> audio_enabled;
  std::optional<std::string> connection_name;

  static Result<NativeViewerRequest> read_json(const json::Source& source) {
    NativeViewerRequest r;
    json::RecordReader reader(source, "NativeViewerRequest");
    reader.field("label", r.label)
        .field("route", r.route)
        .optional("preservePlacement", r.preserve_placement)
        .optional("keepProducerFocus", r.keep_producer_focus)
        .optional("title", r.title)
        .optional("left", r.left)
        .optional("top", r.top)
        .optional("width", r.width)
        .optional("height", r.height)
        .optional("fullscreen", r.fullscreen)
        .optional("decorations", r.decorations)
        .optional("alwaysOnTop", r.always_on_top)
        .optional("resizable", r.resizable)
        .optional("audioEnabled", r.audio_enabled)
        .optional("connectionName", r.connection_name);
    return reader.finish(r);
  }

  bool preserve() const { return preserve_placement.value_or(false); }
};

struct Derived {
  std::string connection;
  bool audio = false;
  bool keep_focus = false;
};

// Fills in what the request left out. For a label "viewer-2" that is not the main viewer's, the
// connection becomes "native:viewer-2" and audio is off. A name or flag that was sent wins, even
// an empty name. The label must be the validated one.
Derived derive(const NativeViewerRequest& r, const std::string& label) {
  Derived d;
  const bool main_viewer = label == kMainViewerLabel;
  d.connection =
      r.connection_name ? *r.connection_name : (main_viewer ? std::string("castviewer") : "native:" + label);
  d.audio = r.audio_enabled.value_or(main_viewer);
  d.keep_focus = r.keep_producer_focus.value_or(false);
  return d;
}

std::string not_open(const std::string& label) { return fmt::format(messages::kViewerNotOpen, label); }

// The window settings of a request, in their order; the first failure ends them.
Result<void> apply_viewer_geometry(Window& w, const NativeViewerRequest& r) {
  // Fullscreen is left first so that the position and size below act on an ordinary window, and is
  // entered again only as the last step.
  ZDZ_WINDOW_CALL(w.set_fullscreen(false));
  // Left and top count only as a pair, as do width and height below; half a pair leaves that
  // setting as it is.
  if (r.left && r.top) ZDZ_WINDOW_CALL(w.set_position(desktop::PhysicalPosition{*r.left, *r.top}));
  if (r.width && r.height) {
    ZDZ_WINDOW_CALL(w.set_size(desktop::PhysicalSize{std::max(*r.width, kPlacementMinWidth),
                                                     std::max(*r.height, kPlacementMinHeight)}));
  }
  // A missing flag means its default here, not "keep the present value": a request without
  // decorations turns them back on.
  ZDZ_WINDOW_CALL(w.set_decorations(r.decorations.value_or(true)));
  ZDZ_WINDOW_CALL(w.set_resizable(r.resizable.value_or(true)));
  ZDZ_WINDOW_CALL(w.set_always_on_top(r.always_on_top.value_or(false)));
  if (r.fullscreen.value_or(false)) ZDZ_WINDOW_CALL(w.set_fullscreen(true));
  return {};
}

// Brings a page that is already loaded up to date. A new viewer gets the same facts from its init
// script instead.
Result<void> run_route_and_audio(Window& w, const std::string& route, const Derived& d) {
  ZDZ_WINDOW_CALL(w.eval(viewer_navigate_script(route)));
  ZDZ_WINDOW_CALL(w.eval(detail::viewer_audio_script(d.audio, d.connection)));
  return {};
}

// Whether two windows' monitors are both known and share their origin.
Result<bool> same_monitor(Window& a, Window& b) {
  auto first = a.current_monitor();
  if (!first) return fail(std::move(first).error());
  auto second = b.current_monitor();
  if (!second) return fail(std::move(second).error());
  // A window with no known monitor gives false, while a failed query is an error. Origins tell
  // monitors apart: (0, 0) and (1920, 0) differ.
  return *first && *second && (*first)->position == (*second)->position;
}

// This cannot fail: a query that fails is replaced by a fallback, such as 0 for a position or true
// for visible. The route field carries the window's current address, not the route that was asked
// for.
Json viewer_window_state(Window& w) {
  auto position = w.outer_position();
  auto size = w.outer_size();
  auto url = w.url();
  auto visible = w.is_visible();
  auto focused = w.is_focused();
  auto fullscreen = w.is_fullscreen();
  Json state = Json::object();
  state["label"] = w.label();
  state["route"] = url ? Json(*url) : Json(nullptr);
  state["open"] = true;
  state["visible"] = visible ? *visible : true;
  state["focused"] = focused ? *focused : false;
  state["fullscreen"] = fullscreen ? *fullscreen : false;
  state["left"] = position ? position->x : 0;
  state["top"] = position ? position->y : 0;
  state["width"] = size ? size->width : 0u;
  state["height"] = size ? size->height : 0u;
  return state;
}

Result<Window> build_viewer(desktop::App& app, const std::string& label, const std::string& route,
                            const NativeViewerRequest& r, const Derived& d) {
  // The window loads the fixed entry page, so this script is what puts the requested route, audio
  // flag and connection name in place.
  std::string script = detail::viewer_init_script(route, label, d.audio, d.connection);
  auto gated = gate_window(
      app, desktop::WindowBuilder(app, label, desktop::WebviewUrl::app(std::string(detail::kEntryPage))));
  if (!gated) return fail(std::move(gated).error());
  desktop::WindowBuilder& builder = *gated;
  builder.title(r.title ? *r.title : std::string(kDefaultViewerTitle));
  // Unlike the geometry step, each side is settled alone: a request with only a height gets the
  // width 1280. The minimum applies to sent values.
  builder.inner_size(r.width ? std::max<double>(*r.width, kPlacementMinWidth) : kDefaultViewerWidth,
                     r.height ? std::max<double>(*r.height, kPlacementMinHeight) : kDefaultViewerHeight);
  builder.resizable(r.resizable.value_or(true));
  builder.decorations(r.decorations.value_or(true));
  builder.always_on_top(r.always_on_top.value_or(false));
  // The first focus must already follow the request, or the new window would take the focus from a
  // Producer that asked to keep it.
  builder.focused(!d.keep_focus);
  builder.initialization_script(std::move(script));
  if (r.left && r.top) builder.position(*r.left, *r.top);
  auto built = builder.build();
  if (!built) return fail(std::move(built).error());
  (void)app.emit(kViewerWindowsChangedEvent, Json::array({label, true}));
  return built;
}

// Creates the viewer or reuses the open one with that label, then settles geometry, visibility and
// focus. The request is taken by value because a stored placement may overwrite its four numbers.
Result<Json> open_viewer(desktop::CommandCall& call, NativeViewerRequest r) {
  desktop::App& app = call.app();
  auto label = validate_viewer_label(r.label);
  if (!label) return fail(std::move(label).error());
  auto route = validate_viewer_route(r.route);
  if (!route) return fail(std::move(route).error());
  Derived d = derive(r, *label);

  // Remembered before anything is built, since after the build the label is found in both cases
  // and the geometry step below still has to tell them apart.
  const bool existed = app.get_window(*label).has_value();
  // A stored placement is used only for a new window that will be resizable and not fullscreen. It
  // replaces all four numbers in the request, so the builder and the geometry step both use it.
  if (!existed && r.preserve() && !r.fullscreen.value_or(false) && r.resizable.value_or(true)) {
    if (auto stored = viewer_placement_store(app, *label)) {
      r.left = stored->x;
      r.top = stored->y;
      r.width = stored->w;
      r.height = stored->h;
    }
  }

  std::optional<Window> window = app.get_window(*label);
  if (window) {
    if (auto ran = run_route_and_audio(*window, *route, d); !ran) return fail(std::move(ran).error());
  } else {
    auto built = build_viewer(app, *label, *route, r, d);
    if (!built) return fail(std::move(built).error());
    window = *std::move(built);
  }

  // Only an open window with preserve keeps its place and flags. A new one goes through this step
  // even with preserve, which applies the stored placement where one was found.
  if (!(existed && r.preserve())) {
    if (auto applied = apply_viewer_geometry(*window, r); !applied) return fail(std::move(applied).error());
  }
  ZDZ_WINDOW_CALL(window->unminimize());
  ZDZ_WINDOW_CALL(window->show());

  if (!d.keep_focus) {
    ZDZ_WINDOW_CALL(window->set_focus());
  } else {
    auto caller = call.window();
    if (!caller) return fail(std::move(caller).error());
    auto same = same_monitor(*window, *caller);
    if (!same) return fail(std::move(same).error());
    if (*same) {
      // On the caller's own monitor a topmost or fullscreen viewer would cover the window that
      // keeps the focus, so both are taken off, even if the request had asked for them.
      ZDZ_WINDOW_CALL(window->set_always_on_top(false));
      auto fullscreen = window->is_fullscreen();
      if (!fullscreen) return fail(std::move(fullscreen).error());
      if (*fullscreen) ZDZ_WINDOW_CALL(window->set_fullscreen(false));
    }
    // Focus goes back to the caller last, after the calls that show and change the viewer.
    ZDZ_WINDOW_CALL(caller->set_focus());
  }
  return viewer_window_state(*window);
}

// Works on an open viewer only and never creates one. It shows the window but, unlike opening,
// neither restores it from minimized nor moves the focus.
Result<Json> apply_viewer(desktop::App& app, const NativeViewerRequest& r) {
  auto label = validate_viewer_label(r.label);
  if (!label) return fail(std::move(label).error());
  auto route = validate_viewer_route(r.route);
  if (!route) return fail(std::move(route).error());
  auto window = app.get_window(*label);
  if (!window) return fail(not_open(*label));
  Derived d = derive(r, *label);
  if (auto ran = run_route_and_audio(*window, *route, d); !ran) return fail(std::move(ran).error());
  // With preserve set, only the route, audio and connection change; place, size and window flags
  // stay.
  if (!r.preserve()) {
    if (auto applied = apply_viewer_geometry(*window, r); !applied) return fail(std::move(applied).error());
  }
  ZDZ_WINDOW_CALL(window->show());
  return viewer_window_state(*window);
}

// The route is neither checked nor used here, and preserve is ignored. The flags go through the
// same geometry step, so those not sent return to their defaults.
Result<Json> move_viewer(desktop::App& app, const NativeViewerRequest& r) {
  auto label = validate_viewer_label(r.label);
  if (!label) return fail(std::move(label).error());
  auto window = app.get_window(*label);
  if (!window) return fail(not_open(*label));
  if (auto applied = apply_viewer_geometry(*window, r); !applied) return fail(std::move(applied).error());
  return viewer_window_state(*window);
}

Result<Json> focus_viewer(desktop::App& app, const std::string& given) {
  auto label = validate_viewer_label(given);
  if (!label) return fail(std::move(label).error());
  auto window = app.get_window(*label);
  if (!window) return fail(not_open(*label));
  ZDZ_WINDOW_CALL(window->unminimize());
  ZDZ_WINDOW_CALL(window->show());
  ZDZ_WINDOW_CALL(window->set_focus());
  return Json(nullptr);
}

Result<Json> return_to_producer(desktop::CommandCall& call) {
  auto caller_label = call.window_label();
  if (!caller_label) return fail(std::move(caller_label).error());
  // The calling window must itself carry a viewer label; a call from another kind of window is
  // refused before anything is touched.
  auto label = validate_viewer_label(*caller_label);
  if (!label) return fail(std::move(label).error());
  desktop::App& app = call.app();
  auto producer = app.get_window(kProducerLabel);
  if (!producer) return fail(std::string(messages::kProducerUnavailable));
  // The Producer is brought up before the viewer is hidden, so a failure up to that point leaves
  // the viewer on screen.
  ZDZ_WINDOW_CALL(producer->unminimize());
  ZDZ_WINDOW_CALL(producer->show());
  // The window is addressed by the label it really has, not by the trimmed copy that passed the
  // check.
  Window viewer(app, *caller_label);
  auto same = same_monitor(viewer, *producer);
  if (!same) return fail(std::move(same).error());
  // On the Producer's own monitor the viewer would cover it.
  if (*same) ZDZ_WINDOW_CALL(viewer.hide());
  ZDZ_WINDOW_CALL(producer->set_focus());
  return Json(nullptr);
}

Result<Json> close_viewer(desktop::App& app, const std::string& given) {
  auto label = validate_viewer_label(given);
  if (!label) return fail(std::move(label).error());
  // A viewer that is not open counts as success, so closing twice is harmless; a bad label or a
  // failed close is still an error.
  if (auto window = app.get_window(*label)) ZDZ_WINDOW_CALL(window->close());
  return Json(nullptr);
}

}  // namespace

desktop::Reply native_open_viewer(desktop::CommandCall& call) {
  auto request = call.arg<NativeViewerRequest>("request");
  if (!request) return call.fail(request.error());
  // Moved in because open_viewer works on its own copy.
  return call.reply(open_viewer(call, *std::move(request)));
}

desktop::Reply native_apply_viewer(desktop::CommandCall& call) {
  auto request = call.arg<NativeViewerRequest>("request");
  if (!request) return call.fail(request.error());
  return call.reply(apply_viewer(call.app(), *request));
}

desktop::Reply native_move_viewer(desktop::CommandCall& call) {
  auto request = call.arg<NativeViewerRequest>("request");
  if (!request) return call.fail(request.error());
  return call.reply(move_viewer(call.app(), *request));
}

desktop::Reply native_focus_viewer(desktop::CommandCall& call) {
  auto label = call.arg<std::string>("label");
  if (!label) return call.fail(label.error());
  return call.reply(focus_viewer(call.app(), *label));
}

desktop::Reply native_return_to_producer(desktop::CommandCall& call) {
  return call.reply(return_to_producer(call));
}

desktop::Reply native_close_viewer(desktop::CommandCall& call) {
  auto label = call.arg<std::string>("label");
  if (!label) return call.fail(label.error());
  return call.reply(close_viewer(call.app(), *label));
}

desktop::Reply native_close_all_viewers(desktop::CommandCall& call) {
  desktop::App& app = call.app();
  for (const desktop::WindowInfo& info : app.windows()) {
    // A failed close is passed over so that the remaining viewers still get theirs, and the
    // command answers ok either way.
    if (detail::is_viewer_label(info.label)) (void)Window(app, info.label).close();
  }
  return call.ok();
}

desktop::Reply native_list_viewers(desktop::CommandCall& call) {
  desktop::App& app = call.app();
  Json list = Json::array();
  for (const desktop::WindowInfo& info : app.windows()) {
    if (!detail::is_viewer_label(info.label)) continue;
    Window w(app, info.label);
    // Since the state falls back instead of failing, a viewer that goes away during the loop
    // cannot spoil the whole list.
    list.push_back(viewer_window_state(w));
  }
  return call.ok(std::move(list));
}

}  // namespace zdz::windows
