// Listing other programs' windows, connecting a game, the caller rule, disconnect,
// resume, clearing a show, the window-event hooks and the poisoned lock.
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "running_games/fixture.hpp"
#include "running_games/messages.hpp"

namespace zdz::running_games::testing {
namespace {

namespace msg = messages;

// Walks a game's life in the session through the commands: a listing hands out window ids,
// connecting turns one of them into a game id, and hosting, output, resume and disconnect go by
// that game id. Between calls the tests alter the simulated windows and processes, then check the
// replies, the windows' places and the thumbnails. Where no command can tell any more, the session
// is read directly under its lock. The last test builds its own bare application in place of the
// shared fixture.
std::vector<std::string> titles(const Json& listed) {
  std::vector<std::string> out;
  for (const Json& item : listed) out.push_back(item["title"]);
  return out;
}

TEST_F(Games, TheListingLeavesOutWhatIsNoGame) {
  world([](WorldModel& w) {
    // Gives each window a process of its own, 5000 plus its handle (0x600 gives 6536), so that it
    // is apart from the game's. The tweak runs after that and before the window is copied into the
    // world, which lets a row replace the process id.
    auto add = [&](os::WindowHandle h, std::string title, std::string cls, auto tweak) {
      SimWindow win = game_window(h, std::move(title), std::move(cls), {0, 0, 100, 100});
      win.process_id = 5000 + static_cast<std::uint32_t>(h);
      tweak(win);
      w.windows.push_back(win);
    };
    auto none = [](SimWindow&) {};
    add(0x600, "Hidden", "Game", [](SimWindow& x) { x.visible = false; });
    add(0x601, "Cloaked", "Game", [](SimWindow& x) { x.cloaked = true; });
    // Unreadable is not the same as cloaked: a window whose state cannot be read stays in the
    // listing. The unreadable affinity below is treated alike.
    add(0x602, "Cloak unreadable", "Game", [](SimWindow& x) { x.cloaked = std::nullopt; });
    add(0x603, "No thread", "Game", [](SimWindow& x) { x.thread_id = 0; });
    // 1000 is the process id the simulated world gives the application itself.
    add(0x604, "Ours", "Game", [](SimWindow& x) { x.process_id = 1000; });
    add(0x900, "Desktop", "Game", none);  // the shell window
    add(0x605, "Excluded", "Game", [](SimWindow& x) { x.affinity = 0x11u; });
    add(0x606, "Affinity unreadable", "Game", [](SimWindow& x) { x.affinity = std::nullopt; });
    add(0x607, "No class", "", none);
    for (const char* cls :
         {"#32768", "Progman", "WorkerW", "Shell_TrayWnd", "TaskSwitcherWnd", "tooltips_class32",
          "ConsoleWindowClass", "TaskListThumbnailWnd", "MultitaskingViewFrame", "Shell_SecondaryTrayWnd",
          "Credential Dialog Xaml Host", "CASCADIA_HOSTING_WINDOW_CLASS"}) {
      // The world grows by one window each round, so the handles differ. The titles are not blank,
      // which leaves the class as the reason for dropping these.
      add(0x700 + w.windows.size(), std::string("Shell ") + cls, cls, none);
    }
    // A space, a tab and the ideographic space U+3000: blank goes beyond ASCII, so this title
    // counts as none.
    add(0x608, " \t\u3000", "Blank", none);
    add(0x609, "progman", "progman", none);  // the names compare exactly
  });
  const Json listed = value_of(call("running_game_windows"));
  // The fixture's two windows come first and the rest follow in the order they were added.
  EXPECT_EQ(titles(listed), (std::vector<std::string>{"Quiz Controls", "Quiz Audience", "Cloak unreadable",
                                                      "Affinity unreadable", "progman"}));
  // Listing again hands out the same ids.
  EXPECT_EQ(value_of(call("running_game_windows")), listed);
  // A window under a reused handle of another thread is a new window.
  world([](WorldModel& w) { w.find(kAudience)->thread_id = 78; });
  const Json again = value_of(call("running_game_windows"));
  EXPECT_EQ(again[0], listed[0]);
  // The id handed out earlier must not lead to the stranger that now has the handle.
  EXPECT_NE(again[1]["id"], listed[1]["id"]);
  // Not for other windows.
  EXPECT_EQ(error_of(call("running_game_windows", Json::object(), "viewer-1")), msg::kProducerOnly);
  world([](WorldModel& w) { w.failures["enumerate"] = {}; });
  EXPECT_EQ(error_of(call("running_game_windows")), msg::kListFailed);
}

TEST_F(Games, AGamesOwnWindowsAreListedWithoutItsControls) {
  world([](WorldModel& w) {
    // It shares the game's process, which is what makes it the game's own window; the next one
    // gets process 99 and is therefore kept out of the game's list.
    w.windows.push_back(game_window(kExtra, "", "QuizScoreboard", {0, 0, 50, 50}));
    SimWindow other = game_window(0x610, "Other", "Other", {0, 0, 50, 50});
    other.process_id = 99;
    w.windows.push_back(other);
  });
  const std::string id = connect();
  const Json listed = value_of(call("running_game_windows", {{"gameId", id}}));
  // A window without a title is shown under its class in brackets, so that the user can still pick
  // it as an audience window.
  EXPECT_EQ(titles(listed), (std::vector<std::string>{"Quiz Audience", "Untitled window (QuizScoreboard)"}));
  // The untitled one is never listed without the game.
  EXPECT_EQ(titles(value_of(call("running_game_windows"))),
            (std::vector<std::string>{"Quiz Controls", "Quiz Audience", "Other"}));
  // The game is still in the session, so the answer is that it closed; the id nobody handed out
  // below gets the disconnected sentence instead.
  world([](WorldModel& w) { w.close(kControls); });
  EXPECT_EQ(error_of(call("running_game_windows", {{"gameId", id}})), msg::kGameClosed);
  EXPECT_EQ(error_of(call("running_game_windows", {{"gameId", "nope"}})), msg::kDisconnected);
}

TEST_F(Games, ConnectingGivesTheEntryAndKeepsOneGamePerWindow) {
  const Json listed = value_of(call("running_game_windows"));
  const Json entry = value_of(call("running_game_connect", {{"windowId", listed[0]["id"]}}));
  const std::string expected_id = crypto::sha256_hex(text::to_lower(program_.string()));
  // The game's id is new on each run, so it is taken from the reply itself; its form is checked
  // separately below.
  EXPECT_EQ(entry.dump(), Json({{"id", entry["id"]},
                                {"title", "Quiz Controls"},
                                {"settingsId", expected_id},
                                {"audienceParked", false}})
                              .dump());
  EXPECT_TRUE(is_canonical_uuid(entry["id"].get<std::string>()));
  // The whole entry is equal, id included: connecting a window twice finds the game that exists
  // and makes no second one.
  EXPECT_EQ(value_of(call("running_game_connect", {{"windowId", listed[0]["id"]}})), entry);
  // The same program under another letter case has the same settings id.
  world([&](WorldModel& w) { w.processes[kGamePid] = fs::path(text::to_lower(program_.string())); });
  // Resume reads the program's path afresh, so the change in the world reaches it; lower-casing
  // before the hash makes both spellings give the same id.
  EXPECT_EQ(value_of(call("running_game_resume", {{"gameId", entry["id"]}}))["settingsId"], expected_id);
  // A program that cannot be read still connects, without a settings id.
  world([&](WorldModel& w) { w.processes.erase(kGamePid); });
  EXPECT_EQ(value_of(call("running_game_resume", {{"gameId", entry["id"]}}))["settingsId"], nullptr);

  EXPECT_EQ(error_of(call("running_game_connect", {{"windowId", "never-listed"}})), msg::kRefreshWindows);
  world([](WorldModel& w) { w.find(kAudience)->title = "  "; });
  // Listed through the game, because the general listing leaves blank titles out and would give no
  // id to try.
  const Json blank = value_of(call("running_game_windows", {{"gameId", entry["id"]}}));
  // Having an id from a listing is not enough: a control window needs a title, though an audience
  // window may lack one.
  EXPECT_EQ(error_of(call("running_game_connect", {{"windowId", blank[0]["id"]}})), msg::kChooseTitled);
}

TEST_F(Games, ConnectingPrunesGamesWhoseControlsClosedAndGivesTheirWindowsBack) {
  world([](WorldModel& w) {
    SimWindow second = game_window(0x620, "Second Controls", "Second", {50, 50, 250, 250});
    second.process_id = 77;
    w.windows.push_back(second);
  });
  const std::string first = connect();
  // Hosting moves the window away from its own place, so that pruning the game has something to
  // give back.
  ASSERT_TRUE(call("running_game_host",
                   {{"gameId", first},
                    {"rect", {{"x", 10}, {"y", 20}, {"width", 100}, {"height", 50}, {"scale", 1}}}})
                  .ok);
  // Left and top are 10 and 20; adding the width of 100 and the height of 50 gives right 110 and
  // bottom 70.
  EXPECT_EQ(window(kControls).rect, (ScreenRect{10, 20, 110, 70}));
  // The window closes and a window of another thread takes its handle.
  world([](WorldModel& w) { w.find(kControls)->thread_id = 99; });
  forget_calls();
  const std::string second = connect("Second Controls");
  // Disconnected rather than closed: connecting the second game has removed the first from the
  // session, not merely noticed that its window is gone.
  EXPECT_EQ(error_of(call("running_game_publish", {{"gameId", first}, {"live", false}})), msg::kDisconnected);
  EXPECT_TRUE(value_of(call("running_game_resume", {{"gameId", second}})).is_object());
}

TEST_F(Games, DisconnectResumeAndClearShowFollowTheirRules) {
  const std::string id = live_game();
  // The rectangle may also come as an array, in the order x, y, width, height, scale.
  ASSERT_TRUE(call("running_game_host", {{"gameId", id}, {"rect", {10, 20, 100, 50, 1}}}).ok);
  // A restore that fails keeps the game connected, hosted and output.
  world([](WorldModel& w) { w.failures["set_placement"] = {1}; });
  // Only the first placement call is made to fail, so the disconnect further down can succeed with
  // the same game.
  EXPECT_EQ(error_of(call("running_game_disconnect", {{"gameId", id}})), msg::kRestoreFailed);
  EXPECT_TRUE(value_of(call("running_game_output", Json::object(), "viewer-1")).is_object());
  // A show that is not the game's changes nothing, not even by letter case.
  EXPECT_EQ(value_of(call("running_game_clear_show", {{"sessionId", "S1"}})), nullptr);
  EXPECT_TRUE(value_of(call("running_game_output", Json::object(), "viewer-1")).is_object());
  EXPECT_EQ(value_of(call("running_game_clear_show", {{"sessionId", "s1"}})), nullptr);
  EXPECT_EQ(value_of(call("running_game_output", Json::object(), "viewer-1")), nullptr);
  // With no output left, ready answers false and not an error.
  EXPECT_EQ(value_of(call("running_game_ready", {{"gameId", id}, {"established", true}})), false);

  forget_calls();
  EXPECT_EQ(value_of(call("running_game_disconnect", {{"gameId", id}})), nullptr);
  EXPECT_EQ(window(kControls).rect, (ScreenRect{100, 100, 900, 700}));  // its own place again
  EXPECT_EQ(value_of(call("running_game_resume", {{"gameId", id}})), nullptr);
  // Disconnecting a game that is already gone succeeds, so a caller may repeat it.
  EXPECT_EQ(value_of(call("running_game_disconnect", {{"gameId", id}})), nullptr);

  // Resume keeps a game whose control window has gone.
  const std::string again = connect();
  world([](WorldModel& w) {
    w.find(kControls)->visible = false;
    // A changed class means the handle no longer shows the window that was connected.
    w.find(kControls)->class_name = "Gone";
  });
  EXPECT_EQ(value_of(call("running_game_resume", {{"gameId", again}})), nullptr);
  // The window is still invisible at this point, yet resume finds the game: the class made the
  // difference, and the null answer before did not drop the game.
  world([](WorldModel& w) { w.find(kControls)->class_name = "QuizControls"; });
  EXPECT_TRUE(value_of(call("running_game_resume", {{"gameId", again}})).is_object());
}

TEST_F(Games, EveryProducerCommandRefusesOtherWindowsBeforeTheSession) {
  // One set of arguments serves the whole list of commands, each taking what it reads.
  const Json args{{"gameId", "g"},       {"windowId", "w"},        {"deviceName", "d"},
                  {"live", true},        {"labels", {"viewer-1"}}, {"sessionId", "s"},
                  {"established", true}, {"parked", true},         {"id", "i"}};
  for (const char* command :
       {"running_game_windows", "running_game_connect", "running_game_audience",
        "running_game_audience_display", "running_game_publish", "running_game_target", "running_game_ready",
        "running_game_park_audience", "running_game_resume", "running_game_disconnect",
        "running_game_clear_show", "running_game_host", "running_game_save", "running_game_profiles",
        "running_game_forget", "running_game_launch"}) {
    // Neither "g" nor "w" exists, so a command that looked them up first would answer with another
    // sentence. The command's name is printed to tell which row failed.
    EXPECT_EQ(error_of(call(command, args, "viewer-1")), msg::kProducerOnly) << command;
  }
  EXPECT_EQ(error_of(call("running_game_output", Json::object(), "main")), msg::kViewerOnly);
  // A window that is neither the Producer nor a Viewer; the view command takes calls from both of
  // those but not from this one.
  open("corva-hopper-tool", 0, 0, 300, 300);
  EXPECT_EQ(error_of(call("running_game_view", {{"gameId", "g"}}, "corva-hopper-tool")), msg::kViewOnly);
  // The argument comes first for disconnect: a number is refused by the reader.
  const std::string wrong = error_of(call("running_game_disconnect", {{"gameId", 5}}, "viewer-1"));
  // Had the caller been checked first, the Viewer would have got the producer-only sentence. A
  // part of the message is compared because the reader adds its own details.
  EXPECT_NE(wrong.find("invalid args `gameId` for command `running_game_disconnect`"), std::string::npos)
      << wrong;
}

TEST_F(Games, DestroyedWindowsEndOutputsAndTheProducersEndGivesEverythingBack) {
  const std::string id = live_game();
  const auto rect = Json{{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}, {"scale", 1}};
  ASSERT_TRUE(call("running_game_view", {{"gameId", id}, {"rect", rect}}, "main").ok);
  ASSERT_TRUE(call("running_game_view", {{"gameId", id}, {"rect", rect}}, "viewer-1").ok);
  ASSERT_TRUE(
      call("running_game_target", {{"gameId", id}, {"labels", {"viewer-1", "viewer-2"}}, {"sessionId", "s1"}})
          .ok);
  ASSERT_TRUE(call("running_game_view", {{"gameId", id}, {"rect", rect}}, "viewer-2").ok);
  // One thumbnail for each window that asked for a view: the Producer and the two Viewers.
  ASSERT_EQ(world_->snapshot().thumbnails.size(), 3u);
  // A new set of targets drops the thumbnails of the others; a Viewer that is no
  // target goes without ending the output.
  ASSERT_TRUE(
      call("running_game_target", {{"gameId", id}, {"labels", {"viewer-1"}}, {"sessionId", "s1"}}).ok);
  ASSERT_EQ(world_->snapshot().thumbnails.size(), 2u);
  desk_->on_main([&] { (void)desktop::Window(desk_->app(), "viewer-2").destroy(); });
  // Lets the window events of the destruction run to their end; checking earlier could see the
  // state from before the hook.
  desk_->settle();
  EXPECT_TRUE(value_of(call("running_game_output", Json::object(), "viewer-1")).is_object());
  // A target Viewer's end ends the output; the Producer's preview stays.
  desk_->on_main([&] { (void)desktop::Window(desk_->app(), "viewer-1").destroy(); });
  desk_->settle();
  // False here means that the output has ended, while the game itself is still connected and can
  // be hosted below.
  EXPECT_EQ(value_of(call("running_game_ready", {{"gameId", id}, {"established", true}})), false);
  ASSERT_EQ(world_->snapshot().thumbnails.size(), 1u);
  // What is left must be drawn into the Producer's window; the count alone would not show whose
  // thumbnail survived.
  EXPECT_EQ(world_->snapshot().thumbnails[0].destination, handle_of("main"));

  ASSERT_TRUE(call("running_game_host", {{"gameId", id}, {"rect", {10, 20, 100, 50, 1}}}).ok);
  desk_->on_main([&] { (void)desktop::Window(desk_->app(), "main").destroy(); });
  desk_->settle();
  // The place the control window had before it was hosted, not the board's rectangle.
  EXPECT_EQ(window(kControls).rect, (ScreenRect{100, 100, 900, 700}));
  EXPECT_TRUE(world_->snapshot().thumbnails.empty());
  // The Producer is gone and its commands answer no other window, so the session is looked at
  // directly, under the same lock the commands take.
  auto empty = state_->session().lock_running_games([](RunningGameSession& session) -> Result<bool> {
    return session.games.empty() && session.windows.empty() && !session.hosted_game_id &&
           !session.output_game_id;
  });
  ASSERT_TRUE(empty);
  // Read after the assertion above, since a failed result holds no value.
  EXPECT_TRUE(*empty);
}

TEST_F(Games, APoisonedSessionAnswersItsSentenceAndHooksSkip) {
  const std::string id = connect();
  // A holder that throws poisons the lock.
  EXPECT_THROW(state_->session().lock_running_games(
                   [](RunningGameSession&) -> Result<void> { throw std::runtime_error("half-changed"); }),
               std::runtime_error);
  // The exception may have left the session half changed, so commands refuse to use it from now on
  // and answer with a fixed sentence.
  EXPECT_EQ(error_of(call("running_game_windows")), msg::kLockFailed);
  EXPECT_EQ(error_of(call("running_game_disconnect", {{"gameId", id}})), msg::kLockFailed);
  EXPECT_EQ(error_of(call("running_game_output", Json::object(), "viewer-1")), msg::kLockFailed);
  // Moving the Producer and destroying a Viewer both run hooks that want the lock; they have to
  // pass over the failure without throwing into the event loop.
  desk_->user_move("main", {5, 5});
  desk_->on_main([&] { (void)desktop::Window(desk_->app(), "viewer-1").destroy(); });
  desk_->settle();
  // Nothing in between has lifted the poisoning: it lasts for the rest of the session.
  EXPECT_EQ(error_of(call("running_game_resume", {{"gameId", id}})), msg::kLockFailed);
}

// An application without the running-games state has no process-wide one to fall back
// on: its commands name what is missing, and its windows come and go untouched.
TEST(GamesWithoutState, CommandsNameTheMissingStateAndWindowsComeAndGo) {
  test_support::TempDir home{"zdz-games-bare"};
  ::setenv("XDG_STATE_HOME", home.path().c_str(), 1);
  desktop::AppBuilder b;
  b.info(desktop::AppInfo{kIdentifier, "Zideruduzu", "0.0.1", {}});
  b.invoke_handler(shell::invoke_handler);
  // The real window-event hook is installed although its state is not, so creating and destroying
  // windows below tests that it copes without one.
  b.on_window_event(windows::on_window_event);
  auto desk = FakeDesktop::start(std::move(b));
  ASSERT_TRUE(desk) << desk.error();
  for (const char* label : {"main", "viewer-1"}) {
    desktop::WindowConfig c;
    c.label = label;
    ASSERT_TRUE((*desk)->create_window(c));
  }
  for (const char* cmd : {"running_game_windows", "running_game_profiles", "game_display_status"}) {
    // Called from "main", so that the caller rule cannot be the reason for the refusal.
    const InvokeReply r = (*desk)->invoke(cmd, Json::object(), CallAs{"main"});
    ASSERT_FALSE(r.ok) << cmd;
    // Just the end of the sentence is compared; what stands before it is left open.
    EXPECT_TRUE(r.value.get<std::string>().ends_with("RunningGameState is not registered."))
        << r.value.dump();
  }
  (*desk)->on_main([&] { (void)desktop::Window((*desk)->app(), "viewer-1").destroy(); });
  (*desk)->settle();
  ASSERT_EQ((*desk)->app().windows().size(), 1u);
  EXPECT_EQ((*desk)->app().windows()[0].label, "main");
  // The application goes first, while the variable still points to the temporary folder and the
  // folder still exists.
  desk->reset();
  ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace zdz::running_games::testing
