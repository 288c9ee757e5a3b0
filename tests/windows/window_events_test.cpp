// The window-event handler against the fake desktop: which closes of the Producer are
// held back and what follows, placements and the karaoke layout on moves, the
// running-game session kept in step, and viewers announced when they go.

#include <gtest/gtest.h>

#include "windows_desk.hpp"

namespace zdz::windows {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

TEST(ProducerCloseRequest, ThePathDecidesBetweenTheEventAndTheCloseTask) {
  struct Case {
    std::string url;
    bool viewer_open;
    std::string expected;  // the event's payload, or "task"
  };
  for (const Case& c : std::vector<Case>{
           {"zdz://localhost/producer", false, "false"},
           {"zdz://localhost/producer/", false, "false"},
           {"zdz://localhost/producer//", false, "false"},
           {"zdz://localhost/producer?show=1#top", false, "false"},
           {"zdz://localhost/producer/live", false, "task"},
           {"zdz://localhost/Producer", false, "task"},
           {"zdz://localhost/cast", false, "task"},
           {"zdz://localhost/index.html", false, "task"},
           {"zdz://localhost/index.html", true, "true"},
           {"zdz://localhost/producer", true, "true"},
       }) {
    WindowsDesk d;
    d.open("main");
    if (c.viewer_open) d.open("viewer-");
    d.backend().page_location("main", c.url);
    d.clear();
    d.desk->user_close("main");
    d.desk->settle();
    EXPECT_TRUE(d.backend().window("main")) << c.url;  // never closed by the request itself
    if (c.expected == "task") {
      EXPECT_TRUE(d.wait_for("close_task")) << c.url;
      EXPECT_TRUE(d.emits().empty()) << c.url;
    } else {
      EXPECT_EQ(d.emits(), (Strings{"cvt-producer-close-request " + c.expected})) << c.url;
      EXPECT_TRUE(d.calls().empty()) << c.url;
    }
  }
}

TEST(ProducerCloseRequest, OtherWindowsCloseAtOnce) {
  WindowsDesk d;
  d.open("main");
  d.open("viewer-2");
  d.open("corva-hopper-tool");
  d.clear();
  d.desk->user_close("viewer-2");
  d.desk->user_close("corva-hopper-tool");
  d.desk->settle();
  EXPECT_EQ(d.backend().window_labels(), (Strings{"main"}));
  EXPECT_EQ(d.emits(), (Strings{R"(cvt-viewer-windows-changed ["viewer-2",false])"}));
  EXPECT_TRUE(d.calls().empty());

  // Without the shell's close task nothing could finish a held-back close.
  WindowsDesk bare({.close_task = false});
  bare.open("main");
  bare.desk->user_close("main");
  bare.desk->settle();
  EXPECT_FALSE(bare.backend().window("main"));
}

TEST(WindowEvents, ProducerGeometryKeepsTheHostedControlsAndTheKaraokePanelInStep) {
  WindowsDesk d({.monitors = {monitor("A", 0, 0, 1920, 1080), monitor("B", 1920, 0, 1920, 1080, 2.0)}});
  d.open("main");
  d.open("viewer-1");
  d.games->clear();
  d.desk->user_move("main", {100, 100});
  d.desk->settle();
  EXPECT_EQ(d.games->calls(), (Strings{"reposition"}));
  EXPECT_TRUE(d.emits().empty());  // no karaoke panel open

  d.open("karafun-remote");
  d.desk->user_resize("main", {1000, 700});
  d.desk->settle();
  EXPECT_EQ(d.emits(), (Strings{"cvt-karaoke-layout null"}));
  // Onto the monitor at scale 2: moved and the scale changed, one layout event, and
  // the controls follow each change.
  d.clear();
  d.games->clear();
  d.desk->user_move("main", {2000, 100});
  d.desk->settle();
  EXPECT_GE(d.games->calls().size(), 2u);
  for (const std::string& call : d.games->calls()) EXPECT_EQ(call, "reposition");
  EXPECT_EQ(d.emits(), (Strings{"cvt-karaoke-layout null"}));
  EXPECT_FALSE(fs::exists(d.placement("main")));

  // Another window's move only tells the running games where it is now.
  d.games->clear();
  d.desk->user_move("viewer-1", {300, 100});
  d.desk->settle();
  EXPECT_EQ(d.games->calls(), (Strings{"changed:viewer-1"}));
}

TEST(WindowEvents, DestroyedWindowsGoToTheRunningGamesBeforeTheViewerEvent) {
  WindowsDesk d;
  for (const char* label : {"main", "viewer-2", "corva-live-studio"}) d.open(label);
  d.clear();
  d.games->clear();
  d.desk->on_main([&] { (void)desktop::Window(d.app(), "viewer-2").destroy(); });
  d.desk->on_main([&] { (void)desktop::Window(d.app(), "corva-live-studio").destroy(); });
  d.desk->on_main([&] { (void)desktop::Window(d.app(), "main").destroy(); });
  d.desk->settle();
  EXPECT_EQ(d.games->calls(),
            (Strings{"destroyed:viewer-2", "destroyed:corva-live-studio", "destroyed:main"}));
  EXPECT_EQ(d.emits(), (Strings{R"(cvt-viewer-windows-changed ["viewer-2",false])"}));
}

}  // namespace
}  // namespace zdz::windows
