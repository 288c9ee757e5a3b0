// The audience window, publishing, targets, what Viewers are told, readiness, the
// outputs of a known display provider, and parking.
#include "running_games/fixture.hpp"
#include "running_games/messages.hpp"

namespace zdz::running_games::testing {
namespace {

namespace msg = messages;

TEST_F(Games, TheAudienceMustBeASeparateVisibleWindowOfTheGame) {
  world([](WorldModel& w) {
    SimWindow other = game_window(0x630, "Other", "Other", {0, 0, 50, 50});
    // A process id of its own makes this window belong to another program. Belonging to the game
    // is decided by this, not by the title.
    other.process_id = 31;
    w.windows.push_back(other);
  });
  const std::string id = connect();
  // Asked without a gameId, the list holds windows of every program. The checks below pick from it
  // by position, so adding a window to the world earlier would shift them.
  const Json all = value_of(call("running_game_windows"));
  // Another program's window, listed without the game.
  EXPECT_EQ(error_of(call("running_game_audience", {{"gameId", id}, {"windowId", all[2]["id"]}})),
            msg::kChooseSeparate);
  // The controls themselves.
  EXPECT_EQ(error_of(call("running_game_audience", {{"gameId", id}, {"windowId", all[0]["id"]}})),
            msg::kChooseSeparate);
  // This id is taken while the window is visible and used again below, after minimising and
  // restoring. The state is checked when the audience is chosen, not when the list was made.
  const std::string audience = game_window_id(id, "Quiz Audience");
  world([](WorldModel& w) { w.find(kAudience)->minimized = true; });
  EXPECT_EQ(error_of(call("running_game_audience", {{"gameId", id}, {"windowId", audience}})),
            msg::kChooseSeparate);
  world([](WorldModel& w) { w.find(kAudience)->minimized = false; });
  // An id that is not known asks for a fresh list, while an unknown game is reported as
  // disconnected even with a good window id.
  EXPECT_EQ(error_of(call("running_game_audience", {{"gameId", id}, {"windowId", "unknown"}})),
            msg::kRefreshAudience);
  EXPECT_EQ(error_of(call("running_game_audience", {{"gameId", "gone"}, {"windowId", audience}})),
            msg::kDisconnected);
  EXPECT_EQ(value_of(call("running_game_audience", {{"gameId", id}, {"windowId", audience}})), nullptr);
}

TEST_F(Games, PublishingAndTargetingDriveWhatViewersAreTold) {
  const std::string id = connect();
  EXPECT_EQ(error_of(call("running_game_publish", {{"gameId", id}, {"live", true}})), msg::kSelectAudience);
  ASSERT_TRUE(
      call("running_game_audience", {{"gameId", id}, {"windowId", game_window_id(id, "Quiz Audience")}}).ok);
  // Targets before publishing, none, or a window that is no Viewer.
  for (const Json& labels : {Json{"viewer-1"}, Json::array(), Json{"viewer-1", "main"}}) {
    EXPECT_EQ(
        error_of(call("running_game_target", {{"gameId", id}, {"labels", labels}, {"sessionId", "s1"}})),
        msg::kSelectViewerOutput);
    // Publishing at the end of each pass makes the first one fail for not being live and the later
    // two for their labels alone. One label that is no Viewer spoils the whole list, and
    // publishing again while live is accepted.
    ASSERT_TRUE(call("running_game_publish", {{"gameId", id}, {"live", true}}).ok);
  }
  // Without targets the answer is false, even if the caller says the output is established.
  EXPECT_EQ(value_of(call("running_game_ready", {{"gameId", id}, {"established", true}})), false);
  desk_->backend().clear_records();
  // The same label twice counts as one target: a single thumbnail in viewer-1 is enough further
  // down to make the output ready.
  ASSERT_TRUE(
      call("running_game_target", {{"gameId", id}, {"labels", {"viewer-1", "viewer-1"}}, {"sessionId", "s1"}})
          .ok);
  // The event carries null and says merely that something changed. Each Viewer then asks with
  // running_game_output and is answered by its own label, so viewer-2 learns nothing of the
  // session.
  EXPECT_EQ(events(), (std::vector<std::string>{"corva-running-output null"}));
  EXPECT_EQ(value_of(call("running_game_output", Json::object(), "viewer-1")).dump(),
            Json({{"gameId", id}, {"sessionId", "s1"}}).dump());
  EXPECT_EQ(value_of(call("running_game_output", Json::object(), "viewer-2")), nullptr);
  // Ready: established, or every target showing a thumbnail.
  EXPECT_EQ(value_of(call("running_game_ready", {{"gameId", id}, {"established", true}})), true);
  EXPECT_EQ(value_of(call("running_game_ready", {{"gameId", id}, {"established", false}})), false);
  // With established false, readiness rests on the thumbnails, and this call supplies the one that
  // was lacking.
  ASSERT_TRUE(call("running_game_view", {{"gameId", id}, {"rect", {0, 0, 400, 300, 1}}}, "viewer-1").ok);
  EXPECT_EQ(value_of(call("running_game_ready", {{"gameId", id}, {"established", false}})), true);

  // A minimised audience window ends the output at the next question.
  world([](WorldModel& w) { w.find(kAudience)->minimized = true; });
  // The question itself checks the audience window. On failure it ends the output and removes the
  // thumbnails, so the later readiness call gets an error and not a plain false.
  EXPECT_EQ(value_of(call("running_game_output", Json::object(), "viewer-1")), nullptr);
  EXPECT_TRUE(world_->snapshot().thumbnails.empty());
  EXPECT_EQ(error_of(call("running_game_ready", {{"gameId", id}, {"established", true}})), msg::kOutputEnded);
}

TEST_F(Games, TargetingAnotherGameResetsThePreviousOutputGame) {
  world([](WorldModel& w) {
    SimWindow b_controls = game_window(0x640, "B Controls", "B", {0, 0, 300, 300});
    // Both windows carry process 55, which makes the second one selectable as the audience of the
    // first one's game.
    b_controls.process_id = 55;
    SimWindow b_audience = game_window(0x641, "B Audience", "BA", {0, 0, 640, 480});
    b_audience.process_id = 55;
    w.windows.push_back(b_controls);
    w.windows.push_back(b_audience);
  });
  const std::string a = live_game();
  // Gives the first game both kinds of thumbnail, the Producer's preview and one in a target
  // Viewer, because they fare differently when another game takes over the output.
  ASSERT_TRUE(call("running_game_view", {{"gameId", a}, {"rect", {0, 0, 400, 300, 1}}}, "main").ok);
  ASSERT_TRUE(call("running_game_view", {{"gameId", a}, {"rect", {0, 0, 400, 300, 1}}}, "viewer-1").ok);
  const std::string b = connect("B Controls");
  ASSERT_TRUE(
      call("running_game_audience", {{"gameId", b}, {"windowId", game_window_id(b, "B Audience")}}).ok);
  ASSERT_TRUE(call("running_game_publish", {{"gameId", b}, {"live", true}}).ok);
  desk_->backend().clear_records();
  ASSERT_TRUE(call("running_game_target", {{"gameId", b}, {"labels", {"viewer-2"}}, {"sessionId", "s2"}}).ok);
  // One event covers both changes, the end of the old output and the start of the new one.
  EXPECT_EQ(events(), (std::vector<std::string>{"corva-running-output null"}));
  // A is no longer live; only its Producer preview stays.
  EXPECT_EQ(
      error_of(call("running_game_target", {{"gameId", a}, {"labels", {"viewer-1"}}, {"sessionId", "s1"}})),
      msg::kSelectViewerOutput);
  ASSERT_EQ(world_->snapshot().thumbnails.size(), 1u);
  EXPECT_EQ(world_->snapshot().thumbnails[0].destination, handle_of("main"));
  EXPECT_EQ(value_of(call("running_game_output", Json::object(), "viewer-2"))["gameId"], b);
}

TEST_F(Games, TheAudienceByDisplayNeedsAKnownOutputAndOneWindowOnIt) {
  const std::string id = connect();
  // No adapter is known to the world yet, so the name alone does not make DISPLAY2 acceptable.
  EXPECT_EQ(error_of(call("running_game_audience_display", {{"gameId", id}, {"deviceName", "DISPLAY2"}})),
            msg::kChooseVirtualDisplay);
  world([](WorldModel& w) {
    w.adapters = {
        {"DISPLAY1", {"PCI\\VEN_10DE"}}, {"DISPLAY2", {"PCI\\X", "root\\mttvdd"}}, {"DISPLAY9", {"MttVDD"}}};
  });
  const Json outputs = [&] {
    auto listed = game_display_list_outputs(*state_->session().platform().displays);
    EXPECT_TRUE(listed);
    Json out = Json::array();
    for (const auto& o : *listed) out.push_back(o.to_json());
    return out;
  }();
  // DISPLAY2 qualifies through the second of its hardware ids, and upper and lower case do not
  // matter there. DISPLAY1, with an ordinary adapter, is not offered.
  EXPECT_EQ(outputs.dump(),
            R"([{"provider":"Virtual Display Driver","deviceName":"DISPLAY2","ordinalHint":2,)"
            R"("width":1920,"height":1080,"primary":false}])");
  // The display is found although its name is written in lower case; the error is about the
  // windows, since the audience still lies on the first display.
  EXPECT_EQ(error_of(call("running_game_audience_display", {{"gameId", id}, {"deviceName", "display2"}})),
            msg::kNoWindowOnDisplay);
  // Both windows now lie past x 1920, on DISPLAY2. With two candidates the command refuses to
  // choose.
  world([](WorldModel& w) {
    w.find(kAudience)->rect = {2000, 0, 3000, 800};
    SimWindow extra = game_window(kExtra, "Extra", "QuizExtra", {2100, 100, 2600, 500});
    w.windows.push_back(extra);
  });
  EXPECT_EQ(error_of(call("running_game_audience_display", {{"gameId", id}, {"deviceName", "DISPLAY2"}})),
            msg::kSeveralOnDisplay);
  // A minimised window is no candidate, which leaves exactly one, and that becomes the audience
  // without a window id.
  world([](WorldModel& w) { w.find(kExtra)->minimized = true; });
  EXPECT_EQ(value_of(call("running_game_audience_display", {{"gameId", id}, {"deviceName", "display2"}})),
            nullptr);
  ASSERT_TRUE(call("running_game_publish", {{"gameId", id}, {"live", true}}).ok);
  // Moving to another display fails the check.
  world([](WorldModel& w) { w.find(kAudience)->rect = {0, 0, 1000, 800}; });
  EXPECT_EQ(
      error_of(call("running_game_target", {{"gameId", id}, {"labels", {"viewer-1"}}, {"sessionId", "s"}})),
      msg::kAudienceLost);
}

TEST_F(Games, ParkingPutsTheAudienceBehindItsViewerAndBack) {
  const std::string id = connect();
  // Connecting is not enough for parking: the game must first be shown on a Viewer. Even then, as
  // the next check shows, that Viewer has to have its thumbnail before the real window may go
  // behind it.
  EXPECT_EQ(error_of(call("running_game_park_audience", {{"gameId", id}, {"parked", true}})),
            msg::kShowOnViewerFirst);
  (void)call("running_game_disconnect", {{"gameId", id}});
  const std::string game = live_game();
  EXPECT_EQ(error_of(call("running_game_park_audience", {{"gameId", game}, {"parked", true}})),
            msg::kWaitForViewer);
  ASSERT_TRUE(call("running_game_view", {{"gameId", game}, {"rect", {0, 0, 400, 300, 1}}}, "viewer-1").ok);
  // The Viewer lies above the audience window only after parking: put it below first.
  world([&](WorldModel& w) { w.restack(handle_of("viewer-1"), InsertAfter::bottom()); });
  forget_calls();
  EXPECT_EQ(value_of(call("running_game_park_audience", {{"gameId", game}, {"parked", true}})), nullptr);
  // The window moves from (100, 100) to (1920, 0), and the Viewer becomes topmost so that it
  // covers it.
  EXPECT_EQ(window(kAudience).rect.left, 1920);
  EXPECT_EQ(window(kAudience).rect.top, 0);
  const auto moves = calls("set_position");
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back().window, kAudience);
  EXPECT_EQ(moves.back().flags, 0x4215u);
  EXPECT_TRUE(window(handle_of("viewer-1")).topmost);
  // Resuming reports the parked state, so a page that starts again can pick it up.
  EXPECT_EQ(value_of(call("running_game_resume", {{"gameId", game}}))["audienceParked"], true);
  // Twice: nothing moves again.
  forget_calls();
  // Parking again is a success without any move. A second move would also risk saving the parked
  // place as the one to return to.
  EXPECT_EQ(value_of(call("running_game_park_audience", {{"gameId", game}, {"parked", true}})), nullptr);
  EXPECT_TRUE(calls("set_position").empty());
  // The same targets keep it parked; unparking puts it back.
  ASSERT_TRUE(
      call("running_game_target", {{"gameId", game}, {"labels", {"viewer-1"}}, {"sessionId", "s1"}}).ok);
  EXPECT_EQ(window(kAudience).rect.left, 1920);
  EXPECT_EQ(value_of(call("running_game_park_audience", {{"gameId", game}, {"parked", false}})), nullptr);
  EXPECT_EQ(window(kAudience).rect, (ScreenRect{100, 100, 1100, 900}));
  // Unparking what is not parked is accepted as well.
  EXPECT_EQ(value_of(call("running_game_park_audience", {{"gameId", game}, {"parked", false}})), nullptr);
  // Two targets cannot park.
  ASSERT_TRUE(call("running_game_target",
                   {{"gameId", game}, {"labels", {"viewer-1", "viewer-2"}}, {"sessionId", "s1"}})
                  .ok);
  // viewer-2 has no thumbnail yet, but the answer is about the number of targets and not about
  // waiting, so the number is checked first.
  EXPECT_EQ(error_of(call("running_game_park_audience", {{"gameId", game}, {"parked", true}})),
            msg::kParkNeedsOneViewer);
}

TEST_F(Games, AnAudienceThatDoesNotArriveIsPutBack) {
  struct Case {
    std::int32_t off;
    bool arrives;
  };
  // The two cases sit on either side of the tolerance: two pixels off on both axes still counts as
  // arrived, three does not.
  for (const Case c : {Case{2, true}, Case{3, false}}) {
    const std::string game = live_game();
    ASSERT_TRUE(call("running_game_view", {{"gameId", game}, {"rect", {0, 0, 400, 300, 1}}}, "viewer-1").ok);
    // Makes the simulated window land beside the place it was sent to, too far right and too high
    // by the same amount, so a check of one direction alone would not do.
    world([&](WorldModel& w) { w.find(kAudience)->move_offset = {c.off, -c.off}; });
    // Read after the setup, so the difference counts just the waits of the parking call.
    const int sleeps = sleeper_.count();
    const auto r = call("running_game_park_audience", {{"gameId", game}, {"parked", true}});
    if (c.arrives) {
      EXPECT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(sleeper_.count(), sleeps);
    } else {
      EXPECT_EQ(error_of(r), msg::kAudienceDidNotMove);
      // A window may need time to arrive, so a miss is waited out for 35 sleeps before giving up;
      // an arrival costs none. The sleeps are counted by the fixture's sleeper.
      EXPECT_EQ(sleeper_.count() - sleeps, 35);
      // The old rectangle returns exactly, although the offset is still set.
      EXPECT_EQ(window(kAudience).rect, (ScreenRect{100, 100, 1100, 900}));
    }
    (void)call("running_game_disconnect", {{"gameId", game}});
    // Clears the offset and restores the rectangle, so the next case starts from the same place
    // and does not inherit the error of this one.
    world([](WorldModel& w) {
      w.find(kAudience)->move_offset = {};
      w.find(kAudience)->rect = {100, 100, 1100, 900};
    });
  }
}

}  // namespace
}  // namespace zdz::running_games::testing
