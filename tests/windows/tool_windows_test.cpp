// Tool windows: the routes each accepts, the windows they build, what an open one does
// again, the hopper's stored placement, and the Producer brought forward.

#include <gtest/gtest.h>

#include "windows/messages.hpp"
#include "windows_desk.hpp"

namespace zdz::windows {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

// Holds what the backend recorded when a window was created, so it shows the builder's values and
// not the window's current state. min_width stays Json and is compared as recorded.
struct Built {
  std::string title;
  double width, height;
  Json min_width;
  std::string script;
};

// Walks the recorded operations from the oldest and stops at the first creation with this label.
// Call it before d.clear(), because the log starts anew there.
Built built(WindowsDesk& d, const std::string& label) {
  for (const auto& op : d.backend().operations()) {
    if (op.op == "created" && op.label == label) {
      // The last init script is the one the tests read; a window without any gives an empty
      // string.
      return {op.detail["title"], op.detail["width"], op.detail["height"],
              op.detail["attributes"]["min_width"],
              op.detail["init_scripts"].empty() ? "" : op.detail["init_scripts"].back().get<std::string>()};
    }
  }
  // ADD_FAILURE marks the test failed without ending it, so the caller goes on with an empty
  // Built.
  ADD_FAILURE() << "no window " << label;
  return {};
}

TEST(ToolWindows, RoutesAreCheckedBeforeAnyWindow) {
  WindowsDesk d;
  d.open("main");
  struct Case {
    std::string command, route, sentence;
  };
  const std::string internal(messages::kViewerRoute);
  // The other routes are near misses that get the tool's own sentence: session instead of
  // sessionId, no query at all, no show after /live-show, and a capital L.
  for (const Case& c : std::vector<Case>{
           {"native_open_score_editor", "/producer/scoreboard", std::string(messages::kInvalidScoreRoute)},
           {"native_open_score_editor", "/cast/scoreboard?session=1",
            std::string(messages::kInvalidScoreRoute)},
           {"native_open_score_editor", "/producer/scoreboard?sessionId=a\\b", internal},
           {"native_open_hopper", "/producer/panel/hopper", std::string(messages::kInvalidHopperRoute)},
           {"native_open_hopper", "/producer/panel/hopper?sessionId=x&u=http://e", internal},
           {"native_open_live_preview", "/live-show", std::string(messages::kInvalidLivePreviewRoute)},
           {"native_open_live_preview", "/Live-show/1", std::string(messages::kInvalidLivePreviewRoute)},
       }) {
    EXPECT_EQ(d.error(c.command, {{"route", c.route}}), c.sentence) << c.route;
  }
  EXPECT_EQ(d.backend().window_labels(), (Strings{"main"}));
}

TEST(ToolWindows, TheScoreboardRouteChoosesEditorOrViewer) {
  WindowsDesk d;
  d.open("main");
  // The path picks the window, and the blanks around the route are trimmed before it is used.
  d.ok("native_open_score_editor", {{"route", "  /cast/scoreboard?sessionId=s1 "}});
  // An empty sessionId is accepted: the key has to be there, its value may be blank.
  d.ok("native_open_score_editor", {{"route", "/producer/scoreboard?sessionId="}});
  Built viewer = built(d, "corva-score-viewer");
  EXPECT_EQ(viewer.title, "Zideruduzu Scoreboard");
  EXPECT_EQ(viewer.width, 1280);
  EXPECT_EQ(viewer.height, 740);
  // The search includes both quotes, so a blank left at either end of the route would fail it.
  EXPECT_NE(viewer.script.find("\"/cast/scoreboard?sessionId=s1\""), std::string::npos);
  Built editor = built(d, "corva-score-editor");
  EXPECT_EQ(editor.title, "Zideruduzu Scoreboard Editor");
  EXPECT_EQ(editor.width, 850);
  // Built only: no further window call.
  EXPECT_EQ(d.ops("corva-score-editor"), (Strings{"created"}));
  EXPECT_EQ(d.ops("corva-score-viewer"), (Strings{"created"}));
}

TEST(ToolWindows, AnOpenHopperMovesToTheNewRouteOnly) {
  WindowsDesk d;
  d.open("main");
  d.ok("native_open_hopper", {{"route", "/producer/panel/hopper?sessionId=a"}});
  Built hopper = built(d, "corva-hopper-tool");
  EXPECT_EQ(hopper.title, "Zideruduzu Hopper");
  EXPECT_EQ(hopper.width, 650);
  EXPECT_EQ(hopper.height, 850);
  EXPECT_EQ(hopper.min_width, 420.0);
  EXPECT_EQ(d.ops("corva-hopper-tool"), (Strings{"created"}));  // no stored placement
  d.clear();
  // The second opening finds the window in place: the list below has no "created", and the route
  // change comes before the window is shown.
  d.ok("native_open_hopper", {{"route", "/producer/panel/hopper?sessionId=b"}});
  EXPECT_EQ(d.ops("corva-hopper-tool"), (Strings{"eval", "shown", "unminimized", "focused"}));
  // The log was cleared and the route change is the first operation after it, so index 0 is the
  // eval.
  std::string script = d.backend().operations()[0].detail["script"];
  EXPECT_NE(script.find("\"/producer/panel/hopper?sessionId=b\""), std::string::npos);
}

TEST(ToolWindows, ANewHopperTakesItsStoredPlaceAndAFailureKeepsItsSize) {
  WindowsDesk d;
  d.open("main");
  // The placement has to be on disk before the hopper opens, since opening is what applies it.
  fs::create_directories(d.dir.path / "viewer-windows");
  ::zdz::test_support::put(d.placement("corva-hopper-tool"), R"({"x":300,"y":200,"w":500,"h":600})");
  d.ok("native_open_hopper", {{"route", "/producer/panel/hopper?sessionId=a"}});
  // The window is built first, then moved and resized by calls of their own.
  EXPECT_EQ(d.ops("corva-hopper-tool"), (Strings{"created", "moved:300,200", "resized:500x600"}));
  // Its own moves are remembered.
  d.desk->user_move("corva-hopper-tool", {310, 210});
  // The file is compared after settle. Only x and y change, from 300,200 to 310,210; the stored
  // 500x600 stays.
  d.desk->settle();
  EXPECT_EQ(::zdz::test_support::slurp(d.placement("corva-hopper-tool")),
            R"({"x":310,"y":210,"w":500,"h":600})");
  d.ok("native_close_hopper");
  EXPECT_FALSE(d.backend().window("corva-hopper-tool"));
  // Closing a hopper that is already gone succeeds and answers null.
  EXPECT_EQ(d.ok("native_close_hopper"), nullptr);

  // A stored placement exists by now, so opening reaches set_position. The failure there comes
  // before the resize: the command answers with the error, yet the window stays open at its built
  // size of 650x850 and not at the stored 500x600.
  d.backend().inject_failure("set_position", "Cannot place the hopper.", "corva-hopper-tool");
  EXPECT_EQ(d.error("native_open_hopper", {{"route", "/producer/panel/hopper?sessionId=a"}}),
            "Cannot place the hopper.");
  EXPECT_EQ(d.backend().window("corva-hopper-tool")->size, (desktop::PhysicalSize{650, 850}));
}

TEST(ToolWindows, LivePreviewAndLiveDirector) {
  WindowsDesk d;
  d.open("main");
  d.ok("native_open_live_preview", {{"route", "/live-show/abc"}});
  // A new preview is unminimized before it is shown; the reopening below leaves that call out.
  EXPECT_EQ(d.ops("corva-live-preview"), (Strings{"created", "unminimized", "shown", "focused"}));
  Built preview = built(d, "corva-live-preview");
  EXPECT_EQ(preview.title, "Corva Live Audience Preview");
  EXPECT_NE(preview.script.find("window.name=\"corva-live-preview\""), std::string::npos);
  d.clear();
  d.ok("native_open_live_preview", {{"route", "/live-show/def"}});
  EXPECT_EQ(d.ops("corva-live-preview"), (Strings{"eval", "shown", "focused"}));  // no unminimize

  d.ok("native_open_live_studio");
  EXPECT_EQ(d.ops("corva-live-studio"),
            (Strings{"created", "shown", "maximized", "resized:1920x1080", "focused"}));
  Built studio = built(d, "corva-live-studio");
  // This is the width given to the builder, read from the creation record. The resize to 1920x1080
  // recorded above does not alter it.
  EXPECT_EQ(studio.width, 1180);
  EXPECT_NE(studio.script.find("__CVT_LIVE_STUDIO_NATIVE__=true"), std::string::npos);
  EXPECT_NE(studio.script.find("\"/producer/live\""), std::string::npos);
  // Leaves the studio minimized and no longer maximized, so the next opening has both states to
  // restore. The window calls run inside on_main.
  d.desk->on_main([&] {
    desktop::Window w(d.app(), "corva-live-studio");
    (void)w.unmaximize();
    (void)w.minimize();
  });
  d.clear();
  d.ok("native_open_live_studio");
  // A first operation of "shown" means the open studio was reused and not built again. The rest is
  // checked by the window's final state, not by the order of calls.
  EXPECT_EQ(d.ops("corva-live-studio")[0], "shown");
  auto w = d.backend().window("corva-live-studio");
  EXPECT_TRUE(w->maximized && !w->minimized && w->focused);
}

TEST(ToolWindows, FocusProducerFallsBackToAnotherWindow) {
  WindowsDesk d;
  d.open("main");
  d.open("viewer-1");
  d.open("corva-live-studio");
  d.clear();
  // The command is sent as if from viewer-1, while main is open and is therefore the one brought
  // forward.
  d.ok("native_focus_producer", {}, {.webview = "viewer-1"});
  EXPECT_EQ(d.ops("main"), (Strings{"unminimized", "shown", "focused"}));
  // With main gone, the command has to look among the windows that remain.
  d.desk->on_main([&] { (void)desktop::Window(d.app(), "main").destroy(); });
  d.desk->settle();
  d.open("corva-live-preview");
  // A viewer, the live studio and the live preview are all open here, and none of them is taken in
  // place of the Producer.
  EXPECT_EQ(d.error("native_focus_producer", {}, {.webview = "viewer-1"}), messages::kProducerNotAvailable);
  // A window labelled corva-controls- plus an id does count as a fallback, so the same call now
  // succeeds.
  d.open("corva-controls-0123");
  d.clear();
  d.ok("native_focus_producer", {}, {.webview = "viewer-1"});
  EXPECT_EQ(d.ops("corva-controls-0123"), (Strings{"unminimized", "shown", "focused"}));
}

TEST(ToolWindows, AnUnfinishedRecoveryBuildsNoToolWindow) {
  // The routes used below are valid, so the refusal comes from the recovery state alone. main is
  // opened by the desk itself and stays the only window.
  WindowsDesk d({.recovery_mode = "preparing"});
  d.open("main");
  EXPECT_EQ(d.error("native_open_live_studio"), "Finish recovery before opening other windows.");
  EXPECT_EQ(d.error("native_open_hopper", {{"route", "/producer/panel/hopper?sessionId=a"}}),
            "Finish recovery before opening other windows.");
  EXPECT_EQ(d.backend().window_labels(), (Strings{"main"}));
}

}  // namespace
}  // namespace zdz::windows
