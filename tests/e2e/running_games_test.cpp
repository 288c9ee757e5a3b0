// Running games through the headless program on a simulated world in a file: the test
// edits the world between calls and reads placements, thumbnails and profiles back.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "os/simulated_world.hpp"
#include "support/files.hpp"
#include "support/program.hpp"

namespace zdz::e2e {
namespace {

using os::ScreenRect;
using os::SimWindow;
using os::WorldModel;

// Builds a window whose current and normal rectangles start out equal, so a later comparison with
// the starting place has one value to check. The process id is fixed at 4242, which the world's
// process table must also hold for the window to lead to a program path.
SimWindow game_window(os::WindowHandle handle, std::string title, std::string cls, ScreenRect rect) {
  SimWindow w;
  w.handle = handle;
  w.process_id = 4242;
  w.thread_id = 7;
  w.title = std::move(title);
  w.class_name = std::move(cls);
  w.rect = rect;
  w.normal = rect;
  return w;
}

// Each call waits for its reply before the next goes out, because later steps use earlier results:
// a listed window's id connects the game, the connected id names it in the calls after that, and
// the saved id names the profile on disk.
TEST(RunningGamesProgram, AGameFromListingToTheViewersAndBack) {
  Home home;
  const auto program = home.root / "games" / "quiz";
  test_support::put_making_folders(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  const auto world_file = home.root / "world.json";
  {
    // The world has to be in its file before the program starts. Both windows belong to process
    // 4242, so they count as one game with a controls and an audience window.
    WorldModel w;
    w.processes[4242] = program;
    w.windows.push_back(game_window(0x500, "Quiz Controls", "QuizControls", {100, 100, 900, 700}));
    w.windows.push_back(game_window(0x501, "Quiz Audience", "QuizAudience", {0, 0, 1920, 1080}));
    w.monitors = {{"DISPLAY1", {0, 0, 1920, 1080}, true}};
    test_support::put(world_file, os::world_to_json(w).dump());
  }
  // The test's own handle on the file that the environment variable names to the program; edits
  // and snapshots go through it.
  auto world = os::SimulatedOs::in_file(world_file);
  auto env = home.environment();
  env[os::kSimulatedOsVariable] = world_file.string();
  Program p({}, env);
  ASSERT_TRUE(p.until("window", "created")) << p.diagnostics();

  p.send(invoke_line(1, "running_game_windows", Json::object()));
  const Json listed = reply_value(until_reply(p, 1));
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["title"], "Quiz Controls");
  p.send(invoke_line(2, "running_game_connect", {{"windowId", listed[0]["id"]}}));
  const Json entry = reply_value(until_reply(p, 2));
  ASSERT_TRUE(entry.is_object()) << entry.dump();
  const std::string id = entry["id"];
  EXPECT_EQ(entry["settingsId"].get<std::string>().size(), 64u);

  // With a gameId the list narrows from two windows to one, and that one becomes the audience
  // window.
  p.send(invoke_line(3, "running_game_windows", {{"gameId", id}}));
  const Json own = reply_value(until_reply(p, 3));
  ASSERT_EQ(own.size(), 1u) << own.dump();
  p.send(invoke_line(4, "running_game_audience", {{"gameId", id}, {"windowId", own[0]["id"]}}));
  EXPECT_EQ(reply_value(until_reply(p, 4)), nullptr);
  p.send(invoke_line(5, "running_game_publish", {{"gameId", id}, {"live", true}}));
  EXPECT_EQ(reply_value(until_reply(p, 5)), nullptr);
  p.send(
      invoke_line(6, "native_open_viewer", {{"request", {{"label", "viewer-1"}, {"route", "/cast/show"}}}}));
  ASSERT_TRUE(reply_value(until_reply(p, 6)).is_object());
  p.send(invoke_line(7, "running_game_target",
                     {{"gameId", id}, {"labels", {"viewer-1"}}, {"sessionId", "show-1"}}));
  // The lines up to the reply are kept, because the output event is looked for among them and not
  // only the reply.
  const auto targeted = until_reply(p, 7);
  EXPECT_EQ(reply_value(targeted), nullptr);
  EXPECT_TRUE(has_line(targeted, {{"event", "corva-running-output"}, {"target", "*"}, {"payload", nullptr}}))
      << targeted.back().dump();

  p.send(invoke_line(8, "running_game_output", Json::object(), "viewer-1"));
  EXPECT_EQ(reply_value(until_reply(p, 8)).dump(), Json({{"gameId", id}, {"sessionId", "show-1"}}).dump());
  // The size answered is that of the audience window, 1920 by 1080, and not the 960 by 540 asked
  // for here. That smaller rectangle shows up as the thumbnail's destination.
  p.send(invoke_line(9, "running_game_view", {{"gameId", id}, {"rect", {0, 0, 960, 540, 1}}}, "viewer-1"));
  const Json view = reply_value(until_reply(p, 9));
  EXPECT_EQ(view["width"], 1920) << view.dump();
  EXPECT_EQ(view["height"], 1080);
  ASSERT_EQ(world->snapshot().thumbnails.size(), 1u);
  EXPECT_EQ(world->snapshot().thumbnails[0].properties->destination, (ScreenRect{0, 0, 960, 540}));
  p.send(invoke_line(10, "running_game_ready", {{"gameId", id}, {"established", false}}));
  EXPECT_EQ(reply_value(until_reply(p, 10)), true);

  // The controls over the board; the Producer window is at the origin in the headless desktop.
  p.send(invoke_line(
      11, "running_game_host",
      {{"gameId", id}, {"rect", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}, {"scale", 1}}}}));
  EXPECT_EQ(reply_value(until_reply(p, 11)), nullptr);
  // Copied inside the callback, so the checks below don't hold a pointer into the world.
  os::SimWindow controls;
  world->with_world([&](WorldModel& w) { controls = *w.find(0x500); });
  // The rectangle stores edges, so width is right minus left: 900 - 100 = 800 at the start, 300
  // once hosted.
  EXPECT_EQ(controls.rect.right - controls.rect.left, 300);
  EXPECT_EQ(controls.rect.bottom - controls.rect.top, 200);

  // Saved and forgotten on disk.
  p.send(invoke_line(12, "running_game_save", {{"gameId", id}}));
  const Json saved = reply_value(until_reply(p, 12));
  const auto profile = home.root / "state" / "com.zideruduzu.desktop" / "running-games" /
                       (saved["id"].get<std::string>() + ".json");
  // Compared as text, so key order and spacing in the file count too.
  EXPECT_EQ(test_support::slurp(profile),
            Json({{"exe", program.string()}, {"title", "Quiz Controls"}, {"class", "QuizControls"}}).dump());
  p.send(invoke_line(13, "running_game_forget", {{"id", saved["id"]}}));
  EXPECT_EQ(reply_value(until_reply(p, 13)), nullptr);
  EXPECT_FALSE(test_support::on_disk(profile));

  // The Viewer goes: its thumbnail and the output end.
  p.send(invoke_line(14, "native_close_viewer", {{"label", "viewer-1"}}));
  until_reply(p, 14);
  // Its Destroyed event may come from the loop after the reply: ask until it has.
  Json ready = true;
  // Ids start at 100 to stay clear of 1 to 14 used above. After 200 tries the loop gives up with
  // ready still true, and the check below fails.
  for (int attempt = 0; attempt < 200 && ready == true; ++attempt) {
    p.send(invoke_line(100 + attempt, "running_game_ready", {{"gameId", id}, {"established", true}}));
    ready = reply_value(until_reply(p, 100 + attempt));
  }
  EXPECT_EQ(ready, false);
  EXPECT_TRUE(world->snapshot().thumbnails.empty());

  // The Producer's end gives the controls their own place back.
  p.send(Json{{"op", "close"}, {"window", "main"}});
  ASSERT_TRUE(p.until("window", "destroyed")) << p.diagnostics();
  // The process has ended before the world is read, so nothing it still had to write is missed.
  EXPECT_TRUE(p.wait());
  world->with_world([&](WorldModel& w) { controls = *w.find(0x500); });
  // The rectangle the controls window was created with, after being 300 by 200 while hosted.
  EXPECT_EQ(controls.rect, (ScreenRect{100, 100, 900, 700}));
}

}  // namespace
}  // namespace zdz::e2e
