// The game display through the headless program: on this system without the driver,
// and on a simulated world in a file, where the program runs itself as the elevated
// child that shares the world, so the whole round trip is seen from outside.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files_util.hpp"
#include "os/simulated_world.hpp"
#include "support/display_package.hpp"
#include "support/files.hpp"
#include "support/program.hpp"

namespace zdz::e2e {
namespace {

namespace fs = std::filesystem;
using os::WorldModel;

// Compared as a whole string with the replies below, so a change of even one character in the
// program's sentence fails the first test.
constexpr const char* kNotAvailable = "The virtual display driver is not available on this system.";

// The form in which these tests expect a refusal from reply_value: an object whose one member is
// the sentence. An extra member or a different wording makes the comparison fail.
Json error(std::string text) { return Json{{"error", std::move(text)}}; }

TEST(GameDisplayProgram, WithoutTheDriverEverythingSaysItIsNotAvailable) {
  Home home;
  Program p({}, home.environment());
  ASSERT_TRUE(p.until("window", "created")) << p.diagnostics();
  p.send(invoke_line(1, "game_display_status", Json::object()));
  // Reading stops at the reply with this id, so lines().back() below is that reply in its raw
  // text, before any parsing can reorder its members.
  until_reply(p, 1);
  // The keys in their order, as written (our reader sorts them).
  EXPECT_EQ(
      p.lines().back(),
      R"({"reply":1,"ok":true,"value":{"supported":false,"setupAvailable":false,"adapterState":"unsupported",)"
      R"("outputs":[]}})");
  p.send(invoke_line(2, "game_display_set_enabled", {{"enabled", false}}));
  EXPECT_EQ(reply_value(until_reply(p, 2)), error(kNotAvailable));
  p.send(invoke_line(3, "game_display_set_enabled", {{"enabled", true}}));
  EXPECT_EQ(reply_value(until_reply(p, 3)), error(kNotAvailable));
  p.send(invoke_line(4, "game_display_setup", Json::object()));
  EXPECT_EQ(reply_value(until_reply(p, 4)), error(kNotAvailable));
  p.send(invoke_line(5, "game_display_open_device_manager", Json::object()));
  EXPECT_EQ(reply_value(until_reply(p, 5)), error("Device Manager is not available on this system."));
  // No window with the label viewer-1 was opened in this test, so the call has to fail. The
  // sentence is left open here; the presence of an error is enough.
  p.send(invoke_line(6, "game_display_status", Json::object(), "viewer-1"));
  EXPECT_TRUE(reply_value(until_reply(p, 6)).contains("error"));
  p.send(Json{{"op", "quit"}});
  // The result is an optional exit code, so this checks that the program ended and says nothing
  // about the code it ended with.
  EXPECT_TRUE(p.wait());
}

// The test and the program meet in one world file: world_ changes and reads it from this side, and
// the variable in env_ leads the program to it. A step made between two commands is therefore seen
// by a program that is already running.
class GameDisplayWorld : public ::testing::Test {
 protected:
  // The order matters: the folders come before the files put in them, and the world is written to
  // its file before in_file opens it.
  void SetUp() override {
    world_file_ = home_.root / "world" / "world.json";
    fs::create_directories(world_file_.parent_path());
    fs::create_directories(home_.root / "Windows" / "Temp");
    fs::create_directories(home_.root / "Windows" / "INF");
    members_ = test_support::display_package_members();
    // The same archive goes into the program's folder and into the world's description of the
    // package below, so the two agree.
    const std::string zip = test_support::display_package_zip(members_);
    test_support::put_making_folders(home_.root / "bin" / "game-display" / test_support::kDisplayPackageName,
                                     zip);
    WorldModel w;
    // The virtual output DISPLAY2 right of the primary one; the Producer at the origin.
    w.monitors = {{"DISPLAY1", {0, 0, 1920, 1080}, true}, {"DISPLAY2", {1920, 0, 3840, 1080}, false}};
    // The hardware id is written MttVDD here and MTTVDD for the device below. Both spellings have
    // to be recognised for the status to show an enabled adapter together with its output.
    w.adapters = {{"DISPLAY1", {"PCI\\VEN_8086"}}, {"DISPLAY2", {"ROOT\\MttVDD"}}};
    os::SimDisplayDevice adapter;
    adapter.instance = 7;
    adapter.hardware_ids = {"ROOT\\MTTVDD"};
    w.driver.devices = {adapter};
    w.driver.windows_folder = home_.root / "Windows";
    w.driver.executable = home_.root / "bin" / "zideruduzu";
    w.driver.package = test_support::display_package_description(zip, members_);
    test_support::put(world_file_, os::world_to_json(w).dump());
    world_ = os::SimulatedOs::in_file(world_file_);
    env_ = home_.environment();
    env_[os::kSimulatedOsVariable] = world_file_.string();
  }

  void world(const std::function<void(WorldModel&)>& step) { world_->with_world(step); }
  // Takes a new snapshot at each use and keeps the recorded order. The record grows through the
  // whole test, so a count includes the calls of earlier steps.
  std::vector<os::SimCall> calls(const std::string& name) {
    std::vector<os::SimCall> out;
    for (const os::SimCall& c : world_->snapshot().calls) {
      if (c.call == name) out.push_back(c);
    }
    return out;
  }
  // Has to be the very file that the program locks. With another name, the tests that hold the
  // lock would hold something nobody else asks for.
  fs::path lock_file() const { return world_file_.parent_path() / "Zideruduzu-virtual-display-setup"; }

  // Declared first, so it is destroyed last, after the world whose file lies in its folder.
  Home home_;
  fs::path world_file_;
  std::map<std::string, std::string> members_;
  std::shared_ptr<os::SimulatedOs> world_;
  std::map<std::string, std::string> env_;
};

// One program runs through all the steps, and the number of elevations is checked along the way,
// so moving or adding a step changes the later counts.
TEST_F(GameDisplayWorld, DisablingRunsTheProgramItselfOnceTheGuardsAllowIt) {
  Program p({}, env_);
  ASSERT_TRUE(p.until("window", "created")) << p.diagnostics();
  p.send(invoke_line(1, "game_display_status", Json::object()));
  until_reply(p, 1);
  // The size is the difference between the edges: DISPLAY2 reaches from 1920 to 3840 and from 0 to
  // 1080, which gives 1920 by 1080.
  EXPECT_EQ(
      p.lines().back(),
      R"({"reply":1,"ok":true,"value":{"supported":true,"setupAvailable":true,"adapterState":"enabled",)"
      R"("outputs":[{"provider":"Virtual Display Driver","deviceName":"DISPLAY2","ordinalHint":2,"width":1920,)"
      R"("height":1080,"primary":false}]}})");

  // The virtual output is primary: refused before any child starts.
  world([](WorldModel& w) {
    // The rectangles stay as they were, so the Producer at the origin is still on DISPLAY1 and the
    // refusal can come only from the primary check.
    w.monitors[0].primary = false;
    w.monitors[1].primary = true;
  });
  p.send(invoke_line(2, "game_display_set_enabled", {{"enabled", false}}));
  EXPECT_EQ(reply_value(until_reply(p, 2)),
            error("Choose a different primary display in Windows before disabling the virtual display."));
  // The Producer is visible on it.
  world([](WorldModel& w) {
    // DISPLAY1 is primary again, which satisfies the first check, but DISPLAY2 now covers the
    // origin where the Producer is.
    w.monitors = {{"DISPLAY1", {1920, 0, 3840, 1080}, true}, {"DISPLAY2", {0, 0, 1920, 1080}, false}};
  });
  p.send(invoke_line(3, "game_display_set_enabled", {{"enabled", false}}));
  EXPECT_EQ(
      reply_value(until_reply(p, 3)),
      error("Move Producer and the Corva Viewer to another display before disabling the virtual display."));
  EXPECT_TRUE(calls("elevate").empty());

  // The user declines.
  world([](WorldModel& w) {
    // Back to the starting layout, so that both checks pass and the request gets as far as the
    // elevation.
    w.monitors = {{"DISPLAY1", {0, 0, 1920, 1080}, true}, {"DISPLAY2", {1920, 0, 3840, 1080}, false}};
    w.driver.declines_elevation = true;
  });
  p.send(invoke_line(4, "game_display_set_enabled", {{"enabled", false}}));
  // The same code appears twice: 1223 in decimal is 0x4C7, padded to eight hexadecimal digits.
  EXPECT_EQ(
      reply_value(until_reply(p, 4)),
      error(
          "Windows did not approve the virtual display request: The operation was canceled by the user. (os "
          "error 1223) (0x000004C7)."));

  // Allowed: the child disables the node and the command reads the new state.
  world([](WorldModel& w) { w.driver.declines_elevation = false; });
  p.send(invoke_line(5, "game_display_set_enabled", {{"enabled", false}}));
  EXPECT_EQ(reply_value(until_reply(p, 5)), "disabled") << p.diagnostics();
  const auto elevated = calls("elevate");
  // The declined run and this one.
  ASSERT_EQ(elevated.size(), 2u);
  EXPECT_EQ(elevated.back().text, "--corva-disable-game-display");
  ASSERT_EQ(calls("disable_devnode").size(), 1u);
  EXPECT_EQ(calls("disable_devnode")[0].flags, 0xCu);
  EXPECT_EQ(world_->snapshot().driver.devices[0].problem, 22u);

  // Another change holds the setup lock: the child gives up, the command says so.
  {
    auto held = files::FileLock::try_acquire(files::real_file_ops(), lock_file());
    // The first part says that the attempt itself worked, the second that the lock was free and is
    // now ours.
    ASSERT_TRUE(held && *held);
    p.send(invoke_line(6, "game_display_set_enabled", {{"enabled", true}}));
    EXPECT_EQ(reply_value(until_reply(p, 6)),
              error("Windows did not change the virtual display. Check the adapter in Device Manager."));
    // The exact reason is found in the diagnostics, while the reply carries a general sentence.
    EXPECT_NE(p.diagnostics().find("Another virtual display change is running."), std::string::npos);
  }
  // The lock ended with the block above, so the same request now goes through.
  p.send(invoke_line(7, "game_display_set_enabled", {{"enabled", true}}));
  EXPECT_EQ(reply_value(until_reply(p, 7)), "enabled") << p.diagnostics();
  p.send(Json{{"op", "quit"}});
  EXPECT_TRUE(p.wait());
}

TEST_F(GameDisplayWorld, TheNonInteractiveSetupPrintsItsLineAndExitCode) {
  world([](WorldModel& w) {
    // With no device left there is something to install, and the count of one further down proves
    // that the setup made it.
    w.driver.devices.clear();
    w.driver.administrator = true;
  });
  {
    Program ci({"--corva-setup-game-display-ci"}, env_);
    auto line = ci.next();
    EXPECT_EQ(ci.wait(), 0) << ci.diagnostics();
    ASSERT_TRUE(line);
    EXPECT_EQ(
        ci.lines().back(),
        "{\"message\":\"Windows installed the virtual display adapter. If the output is missing, extend the "
        "desktop to it in Windows Display settings, then refresh game outputs in Corva.\",\"ok\":true,"
        "\"status\":\"installed-or-existing\",\"trustCode\":null}");
    // The mode prints a single line. The process has already ended, so a short wait is enough to
    // see that nothing follows.
    EXPECT_FALSE(ci.next(std::chrono::milliseconds(100)));
  }
  EXPECT_EQ(world_->snapshot().driver.devices.size(), 1u);
  EXPECT_TRUE(test_support::names_in(home_.root / "Windows" / "Temp").empty());

  world([](WorldModel& w) {
    w.driver.devices.clear();
    // The failure stays in the world file, so both the non-interactive and the interactive run
    // below meet it.
    w.failures["stage_inf"] = {-1, 0xE0000242};
  });
  {
    Program ci({"--corva-setup-game-display-ci"}, env_);
    auto line = ci.next();
    // This outcome has an exit code of its own; the interactive run below ends with 1 for the same
    // failure.
    EXPECT_EQ(ci.wait(), 10);
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["status"], "publisher-approval-required");
    EXPECT_EQ((*line)["trustCode"], "0xe0000242");
    EXPECT_EQ((*line)["ok"], false);
  }
  {
    Program interactive({"--corva-setup-game-display"}, env_);
    EXPECT_EQ(interactive.wait(), 1);
    EXPECT_FALSE(interactive.next(std::chrono::milliseconds(100)));
    EXPECT_NE(interactive.diagnostics().find("Windows refused to stage the signed display driver: "),
              std::string::npos);
  }
  // The failed runs must clear their temporary files just as the successful one did.
  EXPECT_TRUE(test_support::names_in(home_.root / "Windows" / "Temp").empty());
}

TEST_F(GameDisplayWorld, AModeKilledWhileHoldingTheLockDoesNotBlockTheNext) {
  world([](WorldModel& w) {
    w.driver.devices[0].problem = 22;
    w.driver.administrator = true;
  });
  // The holder reports through this pipe that it has the lock. Without it, the busy run could
  // start first and find the lock free.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child leaves through _exit or a signal, never by returning, so it does not run the rest of
  // the test or the fixture's destructors a second time.
  if (holder == 0) {
    const int fd = ::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    if (::write(ready[1], "x", 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // If the holder exits early, the read returns 0 instead of blocking, because the parent has
  // closed its own copy of the writing end.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  {
    Program busy({"--corva-enable-game-display"}, env_);
    EXPECT_EQ(busy.wait(), 1);
    EXPECT_NE(busy.diagnostics().find("Another virtual display change is running."), std::string::npos);
  }
  ::kill(holder, SIGKILL);
  // Sending the signal does not wait for the death. Once the holder has been reaped, its
  // descriptor is closed and the kernel has dropped the flock, so the next run cannot meet it by
  // chance.
  int status = 0;
  ::waitpid(holder, &status, 0);
  Program next({"--corva-enable-game-display"}, env_);
  EXPECT_EQ(next.wait(), 0) << next.diagnostics();
  // Enabling took the device from the 22 set at the start to 0, so the mode did its work and did
  // not merely exit well.
  EXPECT_EQ(world_->snapshot().driver.devices[0].problem, 0u);
}

}  // namespace
}  // namespace zdz::e2e
