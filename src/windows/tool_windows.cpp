// The tool windows: live director, scoreboard editor and viewer, hopper panel and live
// audience preview, one window per label; and the two small commands that close the
// hopper and bring the Producer forward.

#include "windows/internal.hpp"
#include "windows/messages.hpp"

namespace zdz::windows {

namespace {

using desktop::Window;

// The two score kinds share one command; the route decides between them in checked_route.
enum class Tool { LiveStudio, ScoreEditor, ScoreViewer, Hopper, LivePreview };

// The views do not own their text, so they must point at constants. An empty min_size leaves the
// builder without a minimum.
struct ToolSpec {
  std::string_view label;
  std::string_view title;
  double width;
  double height;
  std::optional<std::pair<double, double>> min_size;
};

// The specs are function statics, so the returned reference stays valid for the rest of the
// program.
const ToolSpec& spec_of(Tool tool) {
  static const ToolSpec kLiveStudio{kLiveStudioLabel, "Corva Live Director", 1180, 820, std::nullopt};
  static const ToolSpec kScoreEditor{kScoreEditorLabel, "Zideruduzu Scoreboard Editor", 850, 740,
                                     std::nullopt};
  static const ToolSpec kScoreViewer{kScoreViewerLabel, "Zideruduzu Scoreboard", 1280, 740, std::nullopt};
  static const ToolSpec kHopper{kHopperLabel, "Zideruduzu Hopper", 650, 850,
                                std::pair<double, double>{420, 350}};
  static const ToolSpec kLivePreview{kLivePreviewLabel, "Corva Live Audience Preview", 430, 860,
                                     std::nullopt};
  switch (tool) {
    case Tool::LiveStudio:
      return kLiveStudio;
    case Tool::ScoreEditor:
      return kScoreEditor;
    case Tool::ScoreViewer:
      return kScoreViewer;
    case Tool::Hopper:
      return kHopper;
    // Leaves the switch so that the return below covers this tool and the function ends in a
    // return on every path.
    case Tool::LivePreview:
      break;
  }
  return kLivePreview;
}

constexpr std::string_view kLiveStudioRoute = "/producer/live";

// Gives the script that puts the route in the address bar. The two live tools also name their
// window first, and the live director sets a flag on it; those steps stand outside the try, so a
// failing replaceState does not undo them.
std::string tool_script(Tool tool, std::string_view route) {
  switch (tool) {
    case Tool::LiveStudio:
      return "(function(){if(window.top!==window.self)return;window.name=\"corva-live-studio\";"
             "window.__CVT_LIVE_STUDIO_NATIVE__=true;try{history.replaceState(history.state,\"\"," +
             detail::js_string(route) + ");}catch(e){}})();";
    case Tool::LivePreview:
      return "(function(){if(window.top!==window.self)return;window.name=\"corva-live-preview\";"
             "try{history.replaceState(history.state,\"\"," +
             detail::js_string(route) + ");}catch(e){}})();";
    default:
      return detail::replace_route_script(route);
  }
}

// Every tool opens on the same entry page and reaches its route through the script. The gate runs
// first, on a builder holding only label and page, because it may refuse or replace the builder;
// title, sizes and script are then set on what it returned.
Result<Window> build_tool(desktop::App& app, Tool tool, std::string_view route) {
  const ToolSpec& spec = spec_of(tool);
  auto gated =
      gate_window(app, desktop::WindowBuilder(app, std::string(spec.label),
                                              desktop::WebviewUrl::app(std::string(detail::kEntryPage))));
  if (!gated) return fail(std::move(gated).error());
  desktop::WindowBuilder& builder = *gated;
  builder.title(std::string(spec.title));
  builder.inner_size(spec.width, spec.height);
  if (spec.min_size) builder.min_inner_size(spec.min_size->first, spec.min_size->second);
  builder.resizable(true).decorations(true).focused(true);
  builder.initialization_script(tool_script(tool, route));
  return builder.build();
}

// The internal route rule, then the tool's own prefix; the tool it selects.
Result<std::pair<Tool, std::string>> checked_route(std::string_view given, Tool kind) {
  // The general check comes first, and the prefixes below are tested on the route it returns, not
  // on the raw argument.
  auto route = validate_viewer_route(given);
  if (!route) return fail(std::move(route).error());
  switch (kind) {
    case Tool::ScoreEditor:
    case Tool::ScoreViewer:
      // Both score prefixes are accepted whichever score kind was asked for, and both require the
      // sessionId parameter to come first in the query.
      if (!detail::starts_with(*route, "/producer/scoreboard?sessionId=") &&
          !detail::starts_with(*route, "/cast/scoreboard?sessionId=")) {
        return fail(std::string(messages::kInvalidScoreRoute));
      }
      // The route overrides the requested kind: /cast/scoreboard?sessionId=7 sent to the score
      // editor command gives ScoreViewer, while /producer/scoreboard?sessionId=7 gives
      // ScoreEditor.
      return std::pair{
          detail::starts_with(*route, "/cast/scoreboard?") ? Tool::ScoreViewer : Tool::ScoreEditor, *route};
    case Tool::Hopper:
      if (!detail::starts_with(*route, "/producer/panel/hopper?sessionId=")) {
        return fail(std::string(messages::kInvalidHopperRoute));
      }
      return std::pair{kind, *route};
    // Live preview arrives here; the live director has a fixed route and is opened without this
    // check.
    default:
      if (!detail::starts_with(*route, "/live-show/"))
        return fail(std::string(messages::kInvalidLivePreviewRoute));
      return std::pair{kind, *route};
  }
}

// Reuses the tool's window when it is open and otherwise builds one. Nothing is touched until the
// route has been accepted.
Result<void> open_routed_tool(desktop::App& app, std::string_view given, Tool kind) {
  auto checked = checked_route(given, kind);
  if (!checked) return fail(std::move(checked).error());
  auto [tool, route] = *std::move(checked);
  // The label comes from the tool the route selected, not from kind, so a cast scoreboard route
  // finds the viewer window even though the editor command was called.
  if (auto open = app.get_window(spec_of(tool).label)) {
    // The open window is sent to the new route, so asking for another session changes its page
    // instead of adding a second window.
    ZDZ_WINDOW_CALL(open->eval(viewer_navigate_script(route)));
    ZDZ_WINDOW_CALL(open->show());
    if (tool != Tool::LivePreview) ZDZ_WINDOW_CALL(open->unminimize());
    ZDZ_WINDOW_CALL(open->set_focus());
    return {};
  }
  auto built = build_tool(app, tool, route);
  if (!built) return fail(std::move(built).error());
  if (tool == Tool::Hopper) {
    // A remembered placement replaces the default 650 by 850 size. The store gives nothing when
    // the file is missing, unreadable or off every monitor, and the window then keeps its built
    // size and position. Stored values are physical pixels, hence the physical types.
    if (auto stored = viewer_placement_store(app, kHopperLabel)) {
      ZDZ_WINDOW_CALL(built->set_position(desktop::PhysicalPosition{stored->x, stored->y}));
      ZDZ_WINDOW_CALL(built->set_size(desktop::PhysicalSize{stored->w, stored->h}));
    }
  } else if (tool == Tool::LivePreview) {
    ZDZ_WINDOW_CALL(built->unminimize());
    ZDZ_WINDOW_CALL(built->show());
    ZDZ_WINDOW_CALL(built->set_focus());
  }
  return {};
}

// Takes no route, so a window that is already open is only brought forward and maximized, and its
// page is left where it is.
Result<void> open_live_studio(desktop::App& app) {
  if (auto open = app.get_window(kLiveStudioLabel)) {
    ZDZ_WINDOW_CALL(open->show());
    ZDZ_WINDOW_CALL(open->unminimize());
    ZDZ_WINDOW_CALL(open->maximize());
    ZDZ_WINDOW_CALL(open->set_focus());
    return {};
  }
  auto built = build_tool(app, Tool::LiveStudio, kLiveStudioRoute);
  if (!built) return fail(std::move(built).error());
  ZDZ_WINDOW_CALL(built->show());
  ZDZ_WINDOW_CALL(built->maximize());
  ZDZ_WINDOW_CALL(built->set_focus());
  return {};
}

// Prefers the Producer itself. Without it, the first listed window that is not a viewer, the live
// director or the live preview is raised instead, so the choice depends on the order in which the
// app lists its windows.
Result<void> focus_producer(desktop::App& app) {
  std::optional<Window> chosen = app.get_window(kProducerLabel);
  if (!chosen) {
    for (const desktop::WindowInfo& info : app.windows()) {
      if (detail::is_viewer_label(info.label) || info.label == kLiveStudioLabel ||
          info.label == kLivePreviewLabel)
        continue;
      chosen.emplace(app, info.label);
      break;
    }
  }
  // Reached when no window is open or when only excluded kinds are.
  if (!chosen) return fail(std::string(messages::kProducerNotAvailable));
  ZDZ_WINDOW_CALL(chosen->unminimize());
  ZDZ_WINDOW_CALL(chosen->show());
  ZDZ_WINDOW_CALL(chosen->set_focus());
  return {};
}

// Shared body of the routed commands. A missing or unreadable route argument is answered before
// any window is looked up.
desktop::Reply routed(desktop::CommandCall& call, Tool kind) {
  auto route = call.arg<std::string>("route");
  if (!route) return call.fail(route.error());
  return call.reply(open_routed_tool(call.app(), *route, kind));
}

}  // namespace

desktop::Reply native_open_live_studio(desktop::CommandCall& call) {
  return call.reply(open_live_studio(call.app()));
}
// Also opens the score viewer, when the route begins with /cast/scoreboard.
desktop::Reply native_open_score_editor(desktop::CommandCall& call) {
  return routed(call, Tool::ScoreEditor);
}
desktop::Reply native_open_hopper(desktop::CommandCall& call) { return routed(call, Tool::Hopper); }
desktop::Reply native_open_live_preview(desktop::CommandCall& call) {
  return routed(call, Tool::LivePreview);
}

desktop::Reply native_close_hopper(desktop::CommandCall& call) {
  auto hopper = call.app().get_window(kHopperLabel);
  // Nothing to close counts as success, so the command can be repeated.
  if (!hopper) return call.ok();
  return call.reply(hopper->close());
}

desktop::Reply native_focus_producer(desktop::CommandCall& call) {
  return call.reply(focus_producer(call.app()));
}

}  // namespace zdz::windows
