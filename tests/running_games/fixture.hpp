/*
 * Builds a simulated world with one game process and its two windows, starts the fake desktop over
 * it and opens three program windows. Tests send commands through the desktop and then read back
 * replies, recorded system calls, window order and emitted events. The program state and the
 * helpers share one world, so a change made through the fixture is what the next command sees. The
 * world must exist before the desktop starts, and the desktop can be started again over the same
 * world and files.
 */
#pragma once
// The running games over a simulated world on the fake desktop: the Producer (`main`)
// and two Viewers of this program, and a game program with a control window and an
// audience window, plus the windows the listing must leave out. The clock and the
// sleeper are the world's, so waits take no time.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/file_ops_faulty.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "os/simulated_world.hpp"
#include "running_games/running_games.hpp"
#include "running_games/session.hpp"
#include "shell/dispatch.hpp"
#include "shell/lifecycle.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "windows/windows.hpp"

namespace zdz::running_games::testing {

namespace fs = std::filesystem;
using desktop::InvokeReply;
using desktop::fake::CallAs;
using desktop::fake::FakeDesktop;
using os::InsertAfter;
using os::ScreenRect;
using os::SimCall;
using os::SimWindow;
using os::WorldModel;

inline constexpr os::WindowHandle kControls = 0x500;
inline constexpr os::WindowHandle kAudience = 0x501;
inline constexpr os::WindowHandle kExtra = 0x502;  // a third window of the game
inline constexpr std::uint32_t kGamePid = 4242;
inline constexpr std::uint32_t kGameThread = 77;
// Used both as the app identifier and as a folder name in profiles(), so the two stay in step.
inline constexpr const char* kIdentifier = "com.zideruduzu.running-test";

// The current and the normal rectangle start out equal, as for a window that has not been
// maximized or minimized. Process and thread are the same for each window built here, which ties
// them to one game.
inline SimWindow game_window(os::WindowHandle handle, std::string title, std::string class_name,
                             ScreenRect rect) {
  SimWindow w;
  w.handle = handle;
  w.process_id = kGamePid;
  w.thread_id = kGameThread;
  w.title = std::move(title);
  w.class_name = std::move(class_name);
  w.rect = rect;
  w.normal = rect;
  return w;
}

// The check does not stop the test, so an unexpected success is recorded and its value returned as
// text. A string error comes back without JSON quotes, anything else as JSON.
inline std::string error_of(const InvokeReply& r) {
  EXPECT_FALSE(r.ok) << r.value.dump();
  return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

inline Json value_of(const InvokeReply& r) {
  EXPECT_TRUE(r.ok) << r.value.dump();
  return r.value;
}

class Games : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (home_.path / "state").c_str(), 1);
    program_ = home_.path / "games" / "Quiz Night";
    // The game's path must name a real file, and the chmod below makes it executable.
    test_support::put_making_folders(program_, "#!/bin/sh\n");
    ::chmod(program_.c_str(), 0755);
    WorldModel w;
    w.this_process_id = 1000;
    w.shell_window = 0x900;
    w.monitors = {{"DISPLAY1", {0, 0, 1920, 1080}, true}, {"DISPLAY2", {1920, 0, 3840, 1080}, false}};
    w.processes[kGamePid] = program_;
    w.windows.push_back(game_window(kControls, "Quiz Controls", "QuizControls", {100, 100, 900, 700}));
    SimWindow audience = game_window(kAudience, "Quiz Audience", "QuizAudience", {100, 100, 1100, 900});
    // Only the audience window gets insets here, so its client area differs from its outer
    // rectangle.
    audience.client_insets = {8, 31, 8, 8};
    w.windows.push_back(audience);
    // The model is moved away here, so later changes have to go through world().
    world_ = std::make_shared<os::SimulatedOs>(std::move(w));
    start();
  }
  void TearDown() override {
    // The desktop goes down while XDG_STATE_HOME still points into the temporary folder, and only
    // then is the variable removed.
    desk_.reset();
    ::unsetenv("XDG_STATE_HOME");
  }

  // May be called again within a test to act as a restart: the desktop and the running-game state
  // are new, while the world, the clock and the files on disk carry over.
  void start() {
    desk_.reset();
    desktop::AppBuilder b;
    b.info(desktop::AppInfo{kIdentifier, "Zideruduzu", "0.0.1", {}});
    state_ = std::make_shared<RunningGameState>(os::platform_of(world_), &files_);
    // The clock and sleeper are replaced before the desktop starts, so no command can run against
    // the ones the platform came with.
    os::Platform& p = state_->session().platform();
    p.clock = &clock_;
    p.sleeper = &sleeper_;
    b.manage(state_);
    b.invoke_handler(shell::invoke_handler);
    b.on_window_event(windows::on_window_event);
    b.manage(shell::window_services(shell::program_lifecycle_services()));
    auto started = FakeDesktop::start(std::move(b));
    // A failed ASSERT leaves only start(), not the test that called it. desk_ then stays null and
    // no windows are opened.
    ASSERT_TRUE(started) << started.error();
    desk_ = std::move(*started);
    open("main", 0, 0, 1280, 720);
    open("viewer-1", 1920, 0, 1920, 1080);
    open("viewer-2", 0, 0, 960, 540);
  }

  void open(const std::string& label, double x, double y, double w, double h) {
    desktop::WindowConfig c;
    c.label = label;
    c.x = x;
    c.y = y;
    c.width = w;
    c.height = h;
    ASSERT_TRUE(desk_->create_window(c));
  }

  // Returns 0 when the window has no native handle. The lambda writes to a local by reference, so
  // on_main has to finish it before out is read.
  os::WindowHandle handle_of(const std::string& label) {
    os::WindowHandle out = 0;
    desk_->on_main([&] {
      auto h = desktop::Window(desk_->app(), label).native_handle();
      if (h) out = h->value;
    });
    return out;
  }

  InvokeReply call(const std::string& command, Json args = Json::object(), const std::string& as = "main") {
    return desk_->invoke(command, std::move(args), CallAs{as});
  }

  // Lists, then connects the window of that title; the game id.
  std::string connect(const std::string& title = "Quiz Controls") {
    // The window id is taken from a fresh listing by exact title, and the first match wins. With
    // no match the test is marked failed and an empty id returned, so the caller carries on.
    const Json listed = value_of(call("running_game_windows"));
    for (const Json& item : listed) {
      if (item["title"] == title)
        return value_of(call("running_game_connect", {{"windowId", item["id"]}}))["id"];
    }
    ADD_FAILURE() << "no window " << title << " in " << listed.dump();
    return {};
  }

  // The id listed for a window of the game.
  std::string game_window_id(const std::string& game_id, const std::string& title) {
    // Passing gameId asks for the listing of that game, which is where the audience window's id
    // comes from.
    const Json listed = value_of(call("running_game_windows", {{"gameId", game_id}}));
    for (const Json& item : listed) {
      if (item["title"] == title) return item["id"];
    }
    ADD_FAILURE() << "no game window " << title << " in " << listed.dump();
    return {};
  }

  // Connected, audience chosen, published and shown on viewer-1 for session "s1".
  std::string live_game() {
    // The later steps all need the id that connecting returns. Failed steps are recorded without
    // stopping, so the first failure reported is the one to look at.
    const std::string id = connect();
    EXPECT_TRUE(
        call("running_game_audience", {{"gameId", id}, {"windowId", game_window_id(id, "Quiz Audience")}})
            .ok);
    EXPECT_TRUE(call("running_game_publish", {{"gameId", id}, {"live", true}}).ok);
    EXPECT_TRUE(
        call("running_game_target", {{"gameId", id}, {"labels", {"viewer-1"}}, {"sessionId", "s1"}}).ok);
    return id;
  }

  void world(const std::function<void(WorldModel&)>& step) { world_->with_world(step); }
  // Returns a copy, so changing it does not affect the world. An unknown handle gives a default
  // SimWindow.
  SimWindow window(os::WindowHandle h) {
    SimWindow out;
    world([&](WorldModel& w) {
      if (SimWindow* found = w.find(h)) out = *found;
    });
    return out;
  }
  // Keeps the recorded order and covers everything since the last forget_calls(), so clear the
  // record before the step under test.
  std::vector<SimCall> calls(const std::string& name) {
    std::vector<SimCall> out;
    for (const SimCall& c : world_->snapshot().calls) {
      if (c.call == name) out.push_back(c);
    }
    return out;
  }
  void forget_calls() {
    world([](WorldModel& w) { w.calls.clear(); });
  }
  // The order of the world's window list stands for the stacking order.
  std::vector<os::WindowHandle> stacking() {
    std::vector<os::WindowHandle> out;
    for (const SimWindow& w : world_->snapshot().windows) out.push_back(w.handle);
    return out;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : desk_->backend().emits())
      out.push_back(e.event + " " + json::write_compact(e.payload));
    return out;
  }
  fs::path profiles() const { return home_.path / "state" / kIdentifier / "running-games"; }

  // Members are destroyed in reverse order, so the desktop and the state go before the files,
  // clock and sleeper they point to, and the temporary folder goes last. sleeper_ is built from
  // clock_ and must stay below it.
  test_support::TempDir home_{"zdz-running"};
  fs::path program_;
  files::FaultyFileOps files_;
  ManualClock clock_;
  os::SimulatedSleeper sleeper_{clock_};
  std::shared_ptr<os::SimulatedOs> world_;
  std::shared_ptr<RunningGameState> state_;
  std::unique_ptr<FakeDesktop> desk_;
};

}  // namespace zdz::running_games::testing
