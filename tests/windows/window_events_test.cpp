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
  ASSERT_TRUE(d.games->lock_running_games([](RunningGameSession& s) {
    s.hosted_game_id = "g1";
    s.games["g1"].board = desktop::PhysicalRect{{10, 20}, {300, 200}};
    s.games["g2"].window = {42};
  }));
  d.desk->user_move("main", {100, 100});
  d.desk->settle();
  EXPECT_EQ(d.games->calls(), (Strings{"position:10,20 others:1"}));
  EXPECT_TRUE(d.emits().empty());  // no karaoke panel open

  d.open("karafun-remote");
  d.desk->user_resize("main", {1000, 700});
  d.desk->settle();
  EXPECT_EQ(d.emits(), (Strings{"cvt-karaoke-layout null"}));
  // Onto the monitor at scale 2: moved and the scale changed, one layout event.
  d.clear();
  d.desk->user_move("main", {2000, 100});
  d.desk->settle();
  EXPECT_EQ(d.games->calls().size(), 4u);
  EXPECT_EQ(d.emits(), (Strings{"cvt-karaoke-layout null"}));
  EXPECT_FALSE(fs::exists(d.placement("main")));

  // Without a hosted game, or with its board unknown, nothing is placed.
  ASSERT_TRUE(d.games->lock_running_games([](RunningGameSession& s) { s.games["g1"].board.reset(); }));
  d.desk->user_move("main", {2100, 100});
  d.desk->settle();
  EXPECT_EQ(d.games->calls().size(), 4u);

  // A poisoned session lock skips that step only.
  d.games->mutex().poison();
  d.clear();
  d.desk->user_move("main", {2200, 100});
  d.desk->settle();
  EXPECT_EQ(d.emits(), (Strings{"cvt-karaoke-layout null"}));
}

TEST(WindowEvents, DestroyedWindowsReleaseTheirThumbnailsAndOutputs) {
  WindowsDesk d;
  for (const char* label : {"main", "viewer-2", "viewer-3", "corva-live-studio"}) d.open(label);
  ASSERT_TRUE(d.games->lock_running_games([](RunningGameSession& s) {
    s.output_game_id = "g1";
    s.hosted_game_id = "g2";
    RunningGame& g = s.games["g1"];
    g.thumbnails = {{"viewer-2", 7}, {"viewer-3", 8}, {"main", 9}, {"viewer-4", 10}};
    g.target_viewers = {"viewer-3", "viewer-4"};
    g.output_live = true;
    s.games["g2"];
  }));
  d.clear();
  d.desk->on_main([&] { (void)desktop::Window(d.app(), "viewer-2").destroy(); });
  d.desk->settle();
  EXPECT_EQ(d.games->calls(), (Strings{"unregister:7"}));
  EXPECT_EQ(d.games->session().output_game_id, "g1");
  EXPECT_EQ(d.emits(), (Strings{R"(cvt-viewer-windows-changed ["viewer-2",false])"}));

  d.desk->on_main([&] { (void)desktop::Window(d.app(), "viewer-3").destroy(); });
  d.desk->settle();
  EXPECT_EQ(d.games->calls(), (Strings{"unregister:7", "unregister:8", "reset", "unregister:10"}));
  RunningGameSession s = d.games->session();
  EXPECT_FALSE(s.output_game_id);
  EXPECT_EQ(s.games["g1"].thumbnails.size(), 1u);  // the Producer's stays
  EXPECT_TRUE(s.games["g1"].target_viewers.empty());
  EXPECT_FALSE(s.games["g1"].output_live);

  d.desk->on_main([&] { (void)desktop::Window(d.app(), "corva-live-studio").destroy(); });
  d.desk->on_main([&] { (void)desktop::Window(d.app(), "main").destroy(); });
  d.desk->settle();
  s = d.games->session();
  EXPECT_FALSE(s.hosted_game_id);
  EXPECT_TRUE(s.games.empty());
  EXPECT_EQ(d.emits().size(), 2u);  // viewers only
}

}  // namespace
}  // namespace zdz::windows
