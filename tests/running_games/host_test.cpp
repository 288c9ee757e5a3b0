// The board rectangle, laying the control window over it, following the Producer and
// putting the window back; then the thumbnails in Viewers and their geometry.
#include <cmath>

#include "running_games/fixture.hpp"
#include "running_games/messages.hpp"
#include "running_games/session.hpp"

namespace zdz::running_games::testing {
namespace {

namespace msg = messages;

// Builds the rect argument as a named object and leaves out `pinned`, `fill` and `viewport`; a
// test that needs one of them adds the key to the result. The command also takes the same values
// as an array in fixed order.
Json board(double x, double y, double w, double h, double scale = 1) {
  return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"scale", scale}};
}

// Runs WindowOps straight on a simulated desktop with one window, number 1, of 2560 by 1440
// pixels, so the conversion is checked without sessions or commands. The result is in pixels of
// that window's client area.
TEST(BoardRect, ConvertsIntoClientPixels) {
  auto world = std::make_shared<os::SimulatedOs>();
  world->with_world([](WorldModel& w) {
    SimWindow big = game_window(1, "Big", "Big", {0, 0, 2560, 1440});
    w.windows.push_back(big);
  });
  os::Platform p = os::platform_of(world);
  WindowOps ops(p);
  struct Case {
    BoardRect rect;
    std::optional<ClientRect> expected;
    std::string_view error;
  };
  // With a viewport the factor is client size over viewport, 2560 / 1280 = 2, so x from 10 to 110
  // becomes 20 to 220; the second row says scale 8 and gets the same answer, so the viewport wins.
  // Without one the scale multiplies: at 0.25 the edges 2.5, 5, 27.5 and 17.5 round to 3, 5, 28
  // and 18. What sticks out is clipped, -50 to 150 becoming 0 to 150. The scale must lie within
  // 0.25 to 8 even when a viewport decides the factor, hence the refusal of 8.01.
  const std::vector<Case> cases = {
      {{10, 20, 100, 50, 2, false, false, std::array<double, 2>{1280, 720}},
       ClientRect{20, 40, 220, 140},
       ""},
      {{10, 20, 100, 50, 8, false, false, std::array<double, 2>{1280, 720}},
       ClientRect{20, 40, 220, 140},
       ""},
      {{10, 20, 100, 50, 0.25}, ClientRect{3, 5, 28, 18}, ""},
      {{-50, -30, 200, 100, 1}, ClientRect{0, 0, 150, 70}, ""},
      {{10, 20, 100, 50, 0.2499}, std::nullopt, msg::kBoardUnavailable},
      {{10, 20, 100, 50, 8.01, false, false, std::array<double, 2>{1280, 720}},
       std::nullopt,
       msg::kBoardUnavailable},
      {{10, 20, 0, 50, 1}, std::nullopt, msg::kBoardUnavailable},
      {{NAN, 20, 10, 50, 1}, std::nullopt, msg::kBoardUnavailable},
      {{10, 20, 100, 50, 1, false, false, std::array<double, 2>{0, 720}},
       std::nullopt,
       msg::kViewportUnavailable},
      {{3000, 20, 100, 50, 1}, std::nullopt, msg::kBoardOutside},
      {{10, 20, 100, 1.4, 1}, std::nullopt, msg::kBoardOutside},
  };
  // Among the refused rows, a zero width and a NaN coordinate count as no usable board, while a
  // zero viewport has its own error. A board starting at 3000 lies beyond the 2560 pixel client.
  // The last row is inside, but its height of 1.4 comes to a single pixel, and that is refused as
  // outside too.
  for (const Case& c : cases) {
    auto got = ops.board_client_rect(1, c.rect);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.expected) << c.rect.x << " " << c.rect.scale;
    } else {
      // An unexpected success is turned into the text "ok", so error() is not read from a result
      // that holds a value.
      EXPECT_EQ(got ? std::string("ok") : got.error(), c.error) << c.rect.x << " " << c.rect.scale;
    }
  }
  // The rectangle is the valid first row, so the error comes from the window number alone.
  EXPECT_EQ(ops.board_client_rect(99, cases[0].rect).error(), msg::kSurfaceNotVisible);
}

TEST_F(Games, TheRectArgumentIsReadStrictly) {
  const std::string id = connect();
  // The array form needs at least the first five values, up to the scale. The optional ones may
  // follow, and a null viewport in last place counts as not given.
  EXPECT_TRUE(call("running_game_host", {{"gameId", id}, {"rect", {10, 20, 100, 50, 1}}}).ok);
  EXPECT_TRUE(
      call("running_game_host", {{"gameId", id}, {"rect", {10, 20, 100, 50, 1, false, false, nullptr}}}).ok);
  EXPECT_TRUE(call("running_game_host", {{"gameId", id}, {"rect", nullptr}}).ok);
  for (const Json& bad :
       {Json{10, 20, 100, 50}, Json{10, 20, 100, 50, 1, false, false, nullptr, 1},
        Json{{"x", 1}, {"y", 1}, {"width", 10}, {"height", 10}, {"scale", 1}, {"viewport", {1}}},
        Json{{"x", "1"}, {"y", 1}, {"width", 10}, {"height", 10}, {"scale", 1}}}) {
    // Four values are too few and nine too many; a viewport needs two numbers, and a number
    // written as text is not converted. The error has to name both the argument and the command.
    const std::string e = error_of(call("running_game_host", {{"gameId", id}, {"rect", bad}}));
    EXPECT_NE(e.find("invalid args `rect` for command `running_game_host`"), std::string::npos) << e;
  }
  // A Json object cannot hold the same key twice, so this request goes in as raw text. The game
  // "g" was never connected, yet the answer is about the field: the arguments are read before the
  // game is looked up.
  const std::string repeated = error_of(desk_->invoke_text(
      "running_game_view", R"({"gameId":"g","rect":{"x":1,"x":2,"y":1,"width":10,"height":10,"scale":1}})",
      CallAs{"main"}));
  EXPECT_NE(repeated.find("duplicate field `x`"), std::string::npos) << repeated;
}

TEST_F(Games, HostingLaysTheControlsExactlyOnTheBoardAboveTheProducer) {
  const std::string id = connect();
  const os::WindowHandle producer = handle_of("main");
  // Something of another program lies directly above the Producer.
  const os::WindowHandle v1 = handle_of("viewer-1");
  const os::WindowHandle v2 = handle_of("viewer-2");
  // Sends both Viewers to the bottom so that the Notes window, of another process, is the one
  // right above the Producer. The controls start out topmost, which hosting has to undo and
  // disconnecting has to bring back.
  world([&](WorldModel& w) {
    w.restack(v1, InsertAfter::bottom());
    w.restack(v2, InsertAfter::bottom());
    SimWindow notes = game_window(0x650, "Notes", "Notes", {0, 0, 50, 50});
    notes.process_id = 66;
    w.open(notes);
    w.find(kControls)->topmost = true;
    w.restack(kControls, InsertAfter::topmost());
  });
  forget_calls();
  EXPECT_EQ(value_of(call("running_game_host", {{"gameId", id}, {"rect", board(10, 20, 300, 200)}})),
            nullptr);
  const auto moves = calls("set_position");
  // Two steps are needed because the controls start in the topmost band: the first takes them out
  // of it, the second places them behind Notes (0x650). Being right behind the window above the
  // Producer puts them right above the Producer, without covering Notes.
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(*moves[0].after, InsertAfter::no_topmost());
  EXPECT_EQ(moves[0].flags, 0x4213u);
  EXPECT_EQ(*moves[1].after, InsertAfter::after(0x650));
  EXPECT_EQ(moves[1].flags, 0x4210u);
  EXPECT_EQ(window(kControls).rect, (ScreenRect{10, 20, 310, 220}));
  const auto order = stacking();
  const auto at = std::find(order.begin(), order.end(), kControls);
  ASSERT_NE(at, order.end());
  // The stacking list runs from top to bottom, so the entry after the controls is the window
  // directly beneath them.
  EXPECT_EQ(*(at + 1), producer);

  // The Producer moves: the controls follow.
  forget_calls();
  // No host call is made here; the stored board rectangle is applied to the Producer's new place.
  // Board (10, 20) plus the Producer at (200, 100) gives (210, 120), and the size stays 300 by
  // 200.
  desk_->user_move("main", {200, 100});
  desk_->settle();
  EXPECT_EQ(window(kControls).rect, (ScreenRect{210, 120, 510, 320}));
  // Again in place: inserted after itself, the order kept.
  forget_calls();
  ASSERT_TRUE(call("running_game_host", {{"gameId", id}, {"rect", board(10, 20, 300, 200)}}).ok);
  EXPECT_EQ(calls("set_position").back().flags, 0x4214u);

  // With the Producer in front, the controls go through the topmost band to the top.
  world([&](WorldModel& w) {
    // With the Producer at the very top there is no window above it to insert after, so the
    // controls need another way to get over it.
    w.foreground = producer;
    w.restack(producer, InsertAfter::top());
  });
  forget_calls();
  ASSERT_TRUE(call("running_game_host", {{"gameId", id}, {"rect", board(10, 20, 300, 200)}}).ok);
  const auto front = calls("set_position");
  // Entering the topmost band lifts the controls over the Producer, and leaving it drops them to
  // the top of the ordinary windows. The second step must follow, or they would stay above other
  // programs for good.
  ASSERT_EQ(front.size(), 2u);
  EXPECT_EQ(*front[0].after, InsertAfter::topmost());
  EXPECT_EQ(*front[1].after, InsertAfter::no_topmost());
  EXPECT_FALSE(window(kControls).topmost);

  // Released: directly behind the Producer, where it is.
  forget_calls();
  // A null rect ends hosting but not the connection. It changes the stacking order and leaves the
  // rectangle alone; the place from before hosting comes back on disconnect.
  EXPECT_EQ(value_of(call("running_game_host", {{"gameId", id}, {"rect", nullptr}})), nullptr);
  ASSERT_EQ(calls("set_position").size(), 1u);
  EXPECT_EQ(*calls("set_position")[0].after, InsertAfter::after(producer));
  EXPECT_EQ(window(kControls).rect, (ScreenRect{210, 120, 510, 320}));
  // Disconnect restores position, size and the above state.
  ASSERT_TRUE(call("running_game_disconnect", {{"gameId", id}}).ok);
  EXPECT_EQ(window(kControls).rect, (ScreenRect{100, 100, 900, 700}));
  EXPECT_TRUE(window(kControls).topmost);
  // Tests the one bit by mask, since the placement may carry other flags. Windows then posts the
  // request to the thread that owns the window, so a game that does not respond cannot block the
  // caller.
  EXPECT_EQ(calls("set_placement").back().placement->flags & os::kAsyncWindowPlacement,
            os::kAsyncWindowPlacement);
}

TEST_F(Games, AUsersDragAndResizeAreLeftAloneAndReported) {
  const std::string id = connect();
  ASSERT_TRUE(call("running_game_host", {{"gameId", id}, {"rect", board(10, 20, 300, 200)}}).ok);
  // Stands for a user who is holding the window's frame. Placing it now would pull it out of their
  // hand, so the call succeeds with null and moves nothing.
  world([](WorldModel& w) { w.find(kControls)->in_move_loop = true; });
  forget_calls();
  EXPECT_EQ(value_of(call("running_game_host", {{"gameId", id}, {"rect", board(10, 20, 300, 200)}})),
            nullptr);
  EXPECT_TRUE(calls("set_position").empty());
  // Pinned places even then.
  Json pinned = board(10, 20, 300, 200);
  pinned["pinned"] = true;
  ASSERT_TRUE(call("running_game_host", {{"gameId", id}, {"rect", pinned}}).ok);
  EXPECT_EQ(calls("set_position").size(), 1u);
  // The user resized by 30 pixels: the new size comes back, nothing moves.
  ASSERT_TRUE(call("running_game_host", {{"gameId", id}, {"rect", board(10, 20, 300, 200)}}).ok);
  // The call just before was made during the move loop; now the loop ends with a new width. The
  // next call therefore judges a finished resize: 340 - 10 = 330 against the 300 asked for.
  world([](WorldModel& w) {
    SimWindow* c = w.find(kControls);
    c->in_move_loop = false;
    c->rect = {10, 20, 340, 220};
  });
  forget_calls();
  EXPECT_EQ(value_of(call("running_game_host", {{"gameId", id}, {"rect", board(10, 20, 300, 200)}})).dump(),
            R"({"width":330,"height":200})");
  EXPECT_TRUE(calls("set_position").empty());
  // Two pixels off is placed again.
  world([](WorldModel& w) { w.find(kControls)->in_move_loop = true; });
  // Asks for 330, the width the user chose, again during the move loop, so that the next step
  // differs from the board by just a little.
  ASSERT_TRUE(call("running_game_host", {{"gameId", id}, {"rect", board(10, 20, 330, 200)}}).ok);
  // Now the window is 332 by 202 where 330 by 200 was asked for. A difference of two pixels is not
  // taken as a resize by the user, so no size is reported and the window goes back onto the board.
  world([](WorldModel& w) {
    SimWindow* c = w.find(kControls);
    c->in_move_loop = false;
    c->rect = {10, 20, 342, 222};
  });
  EXPECT_EQ(value_of(call("running_game_host", {{"gameId", id}, {"rect", board(10, 20, 330, 200)}})),
            nullptr);
  EXPECT_EQ(window(kControls).rect, (ScreenRect{10, 20, 340, 220}));
}

TEST_F(Games, HostingAnotherGameAndFailedPlacementsGiveWindowsBack) {
  world([](WorldModel& w) {
    SimWindow b = game_window(0x660, "B Controls", "B", {500, 500, 700, 700});
    // A process of its own makes this a second game beside the default one.
    b.process_id = 88;
    w.windows.push_back(b);
  });
  const std::string a = connect();
  const std::string b = connect("B Controls");
  ASSERT_TRUE(call("running_game_host", {{"gameId", a}, {"rect", board(10, 20, 300, 200)}}).ok);
  forget_calls();
  ASSERT_TRUE(call("running_game_host", {{"gameId", b}, {"rect", board(10, 20, 300, 200)}}).ok);
  // The first move concerns the old game: its controls go behind the Producer before the new ones
  // are placed, so two control windows never compete for the board.
  const auto moves = calls("set_position");
  ASSERT_GE(moves.size(), 2u);
  EXPECT_EQ(moves[0].window, kControls);
  EXPECT_EQ(*moves[0].after, InsertAfter::after(handle_of("main")));

  // A refused position gives the window its own placement back.
  world([](WorldModel& w) { w.failures["set_position"] = {1}; });
  // Puts the window at a place that is neither the board nor its original one. The check below can
  // then tell that the placement saved before hosting returns, and not the one it had just before
  // the failed call.
  world([](WorldModel& w) { w.find(0x660)->rect = {1, 1, 2, 2}; });
  EXPECT_EQ(error_of(call("running_game_host", {{"gameId", b}, {"rect", board(10, 20, 300, 200)}})),
            msg::kPositionRefused);
  EXPECT_EQ(window(0x660).rect, (ScreenRect{500, 500, 700, 700}));

  // The Producer minimised: nothing moves, the controls only go behind it.
  ASSERT_TRUE(call("running_game_host", {{"gameId", b}, {"rect", board(10, 20, 300, 200)}}).ok);
  // Minimising goes through the desktop's main thread. The host call afterwards still succeeds,
  // with one change of order and no new position.
  desk_->on_main([&] { (void)desktop::Window(desk_->app(), "main").minimize(); });
  forget_calls();
  ASSERT_TRUE(call("running_game_host", {{"gameId", b}, {"rect", board(10, 20, 300, 200)}}).ok);
  ASSERT_EQ(calls("set_position").size(), 1u);
  EXPECT_EQ(*calls("set_position")[0].after, InsertAfter::bottom());

  // Releasing a game that is not hosted keeps the hosted one; an unknown one is nothing.
  EXPECT_EQ(value_of(call("running_game_host", {{"gameId", a}, {"rect", nullptr}})), nullptr);
  EXPECT_EQ(value_of(call("running_game_host", {{"gameId", "nope"}, {"rect", nullptr}})), nullptr);
  // An unknown game is accepted for a release but refused when there is a board to place it on,
  // because then a control window is needed.
  EXPECT_EQ(error_of(call("running_game_host", {{"gameId", "nope"}, {"rect", board(1, 1, 10, 10)}})),
            msg::kControlsClosed);
}

TEST_F(Games, ThumbnailsFitOrFillTheBoard) {
  const std::string id = live_game();
  // The audience's window rectangle (100,100)-(1100,900) with its client inset 8/31/8/8.
  world([](WorldModel& w) { w.find(kAudience)->thumbnail_size = os::ClientSize{1000, 800}; });
  Json view =
      value_of(call("running_game_view", {{"gameId", id}, {"rect", board(0, 0, 1000, 500)}}, "viewer-1"));
  // The thumbnail covers the whole 1000 by 800 window, frame included, so the frame is cut off
  // through the source rectangle: 1000 - 8 - 8 = 984 wide and 800 - 31 - 8 = 761 high. The size
  // returned is that of the client area, not of the board.
  EXPECT_EQ(view.dump(), R"({"width":984,"height":761})");
  auto t = world_->snapshot().thumbnails;
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].properties->source, (ScreenRect{8, 31, 992, 792}));
  EXPECT_EQ(t[0].properties->flags, 0x1fu);
  EXPECT_EQ(t[0].properties->opacity, 255);
  EXPECT_FALSE(t[0].properties->source_client_area_only);
  EXPECT_EQ(t[0].destination, handle_of("viewer-1"));

  // A 1920 by 1080 client area in a 1000 by 500 board.
  world([](WorldModel& w) {
    SimWindow* a = w.find(kAudience);
    a->rect = {0, 0, 1920, 1080};
    a->client_insets = {};
    a->thumbnail_size = std::nullopt;
  });
  const os::ThumbnailId first = t[0].id;
  EXPECT_EQ(
      value_of(call("running_game_view", {{"gameId", id}, {"rect", board(100, 50, 1000, 500)}}, "viewer-1"))
          .dump(),
      R"({"width":1920,"height":1080})");
  t = world_->snapshot().thumbnails;
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].id, first);  // the same thumbnail
  EXPECT_EQ(t[0].properties->source, (ScreenRect{0, 0, 1920, 1080}));
  // Fitting takes the smaller factor, 500 / 1080, so the picture is 889 wide and 500 high. The 111
  // pixels left over are shared between the sides, which gives 155 to 1044 in a board from 100 to
  // 1100.
  EXPECT_EQ(t[0].properties->destination, (ScreenRect{155, 50, 1044, 550}));
  Json fill = board(100, 50, 1000, 500);
  fill["fill"] = true;
  ASSERT_TRUE(call("running_game_view", {{"gameId", id}, {"rect", fill}}, "viewer-1").ok);
  t = world_->snapshot().thumbnails;
  // Filling crops the source instead. The board is twice as wide as high, so 1920 pixels of width
  // go with 960 of height, and the spare 120 are taken off equally: 60 to 1020.
  EXPECT_EQ(t[0].properties->source, (ScreenRect{0, 60, 1920, 1020}));
  EXPECT_EQ(t[0].properties->destination, (ScreenRect{100, 50, 1100, 550}));

  // No rectangle: gone; the next one is a new registration.
  EXPECT_EQ(value_of(call("running_game_view", {{"gameId", id}}, "viewer-1")).dump(),
            R"({"width":0,"height":0})");
  EXPECT_TRUE(world_->snapshot().thumbnails.empty());
  ASSERT_TRUE(call("running_game_view", {{"gameId", id}, {"rect", fill}}, "viewer-1").ok);
  EXPECT_NE(world_->snapshot().thumbnails[0].id, first);

  // A Viewer that is no target is refused and loses its thumbnail; the Producer's
  // preview is never refused for that.
  EXPECT_EQ(error_of(call("running_game_view", {{"gameId", id}, {"rect", fill}}, "viewer-2")),
            msg::kPreviewFirst);
  ASSERT_TRUE(call("running_game_view", {{"gameId", id}, {"rect", fill}}, "main").ok);
  // One for viewer-1 and one for the Producer; the refused viewer-2 has none.
  EXPECT_EQ(world_->snapshot().thumbnails.size(), 2u);
  // A failed audience check clears every thumbnail, the preview too.
  world([](WorldModel& w) { w.find(kAudience)->visible = false; });
  EXPECT_EQ(error_of(call("running_game_view", {{"gameId", id}, {"rect", fill}}, "main")),
            msg::kAudienceLost);
  EXPECT_TRUE(world_->snapshot().thumbnails.empty());
}

TEST_F(Games, ThumbnailFailuresCarryTheirCodes) {
  const std::string id = live_game();
  // The calls come from the Producer's window, where being a target does not matter, so the errors
  // are those of the thumbnail functions. The code is shown as eight lower-case hex digits.
  world([](WorldModel& w) { w.failures["register_thumbnail"] = {1, 0x80263001}; });
  EXPECT_EQ(error_of(call("running_game_view", {{"gameId", id}, {"rect", board(0, 0, 400, 300)}}, "main")),
            "Windows could not connect this local Viewer to the game (0x80263001).");
  // Registering succeeds this time and the update after it fails, so there is already a thumbnail
  // to take back.
  world([](WorldModel& w) { w.failures["update_thumbnail"] = {1, 0x8007000e}; });
  EXPECT_EQ(error_of(call("running_game_view", {{"gameId", id}, {"rect", board(0, 0, 400, 300)}}, "main")),
            "Windows could not present the audience window (0x8007000e).");
  EXPECT_TRUE(world_->snapshot().thumbnails.empty());  // the new one unregistered again
  // Without desktop composition there are no live thumbnails at all; this has its own message,
  // with no code.
  world([](WorldModel& w) { w.composite = false; });
  EXPECT_EQ(error_of(call("running_game_view", {{"gameId", id}, {"rect", board(0, 0, 400, 300)}}, "main")),
            "Live window thumbnails are not available on this system.");
}

}  // namespace
}  // namespace zdz::running_games::testing
