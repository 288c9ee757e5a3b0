// The game display over a simulated world: the adapter's state, the package's
// presence, the status and Device Manager commands, switching with its guards and its
// elevated mode, and the driver setup with its integrity checks and the device log.
#include "running_games/game_display.hpp"

#include <sys/stat.h>

#include "core/files_util.hpp"
#include "running_games/fixture.hpp"
#include "running_games/messages.hpp"
#include "support/display_package.hpp"

namespace zdz::running_games::testing {
namespace {

namespace msg = messages;
using os::SimDisplayDevice;

// The handle of the virtual adapter, while the ordinary display device takes 3. A 7 returned by
// the search or recorded by a devnode call therefore proves that the right device was picked.
constexpr os::DeviceInstance kAdapter = 7;

// Builds one device of the simulated world. A problem of 0 is a working device; the tests below
// pass 22 for one that is disabled and 28 for one with a driver problem.
SimDisplayDevice device(os::DeviceInstance instance, std::vector<std::string> ids,
                        std::uint32_t problem = 0) {
  SimDisplayDevice d;
  d.instance = instance;
  d.hardware_ids = std::move(ids);
  d.problem = problem;
  return d;
}

// Uses last_error_sentence itself, so an expectation built here checks the lead words and the code
// but not the format around them. The format is pinned by the literal strings elsewhere, such as
// the one for error 5 in AQueryThatFailsIsReportedWithTheSystemsWords.
std::string sentence(std::string_view s, std::uint32_t code) {
  return last_error_sentence(s, os::system_error(code));
}

// Fixture for the commands and the elevated modes over one shared world. Commands go through
// call(), as the app sends them; the modes are called directly with mode_platform_. Both see the
// same devices, so a change made by a mode shows in the next status answer.
class GameDisplay : public Games {
 protected:
  void SetUp() override {
    Games::SetUp();
    world([&](WorldModel& w) {
      // DISPLAY2 is the virtual display's active output; DISPLAY1 an ordinary one.
      w.adapters = {{"DISPLAY1", {"PCI\\VEN_10DE"}}, {"DISPLAY2", {"ROOT\\MttVDD"}}};
      // The order matters: tests reach the virtual adapter as devices[1] and drop it with
      // pop_back(). A device added behind it here would silently turn those tests on the wrong
      // one.
      w.driver.devices = {device(3, {"PCI\\VEN_10DE"}), device(kAdapter, {"ROOT\\MTTVDD"})};
      // Staging, the device log and the path of Device Manager all derive from this folder, which
      // keeps them inside the temporary home of the test.
      w.driver.windows_folder = home_.path / "Windows";
      // The package is looked for relative to the folder of this path, so package_path() must keep
      // the same "bin" parent.
      w.driver.executable = home_.path / "bin" / "zideruduzu";
    });
    // Temp receives the staging folders and INF holds setupapi.dev.log. Tests later expect Temp to
    // be empty, so nothing else may be put there.
    fs::create_directories(home_.path / "Windows" / "Temp");
    fs::create_directories(home_.path / "Windows" / "INF");
    // A second platform over the same world, for the code that runs in the elevated process. It
    // gets the fixture's clock and sleeper, so the waiting in a mode can be counted and measured
    // without real time passing.
    mode_platform_ = os::platform_of(world_);
    mode_platform_.clock = &clock_;
    mode_platform_.sleeper = &sleeper_;
  }

  // The platform of the running session, for calling the query functions directly instead of
  // through a command.
  os::Platform& platform() { return state_->session().platform(); }

  // The elevated child, run in this process on the same world as administrator.
  void elevated_children_run_the_modes() {
    // The handler gets the switch text that the command passed on and returns the child's exit
    // code. Without a test calling this function, an elevation in the world does not run any mode.
    world_->on_elevated_run([this](const std::string& switch_text) -> std::uint32_t {
      // Stays set after the child has ended, so a mode called directly later in the same test is
      // an administrator too.
      world([](WorldModel& w) { w.driver.administrator = true; });
      if (switch_text == kEnableSwitch)
        return static_cast<std::uint32_t>(set_virtual_display_enabled(mode_platform_, true));
      if (switch_text == kDisableSwitch)
        return static_cast<std::uint32_t>(set_virtual_display_enabled(mode_platform_, false));
      // Any other switch ends up here, which in these tests is kSetupSwitch. The false asks for
      // the interactive setup, the one that reports through a message box.
      return static_cast<std::uint32_t>(install_virtual_display(mode_platform_, false, stdout));
    });
  }

  // The package beside the world's executable, described by the world.
  void place_package(
      const std::map<std::string, std::string>& members = test_support::display_package_members()) {
    // Kept so that a test can write a shortened, lengthened or altered copy while the world still
    // describes these exact bytes.
    package_bytes_ = test_support::display_package_zip(members);
    test_support::put_making_folders(package_path(), package_bytes_);
    // Made from the same bytes and members as the file, so size and digests agree. A test that
    // wants a mismatch replaces either the file or the description afterwards.
    const Json description = test_support::display_package_description(package_bytes_, members);
    world([&](WorldModel& w) { w.driver.package = description; });
  }
  fs::path package_path() const {
    return home_.path / "bin" / "game-display" / test_support::kDisplayPackageName;
  }

  // The text of every message box so far, oldest first, as the world records it: title, a bar,
  // then the message, for example "Corva Virtual Display|" followed by the sentence.
  std::vector<std::string> boxes() {
    std::vector<std::string> out;
    for (const SimCall& c : calls("message_box")) out.push_back(c.text);
    return out;
  }

  os::Platform mode_platform_;
  std::string package_bytes_;
};

// ---- the adapter and its state ----

TEST_F(GameDisplay, TheAdapterStateFollowsTheDevicesAndTheirProblems) {
  // Each row replaces the whole device list. The ids are compared as a whole and without regard to
  // case: "root\mttvdd" and "mttvdd" count, while "ROOT\MTTVDD2" and "XMttVDD" do not, although
  // both contain the short id.
  struct Case {
    const char* what;
    std::vector<SimDisplayDevice> devices;
    std::string state;
  } cases[] = {
      {"none", {device(3, {"PCI\\VEN_10DE"})}, "missing"},
      {"two, both working", {device(1, {"ROOT\\MTTVDD"}), device(2, {"MttVDD"})}, "multiple"},
      {"lower case only", {device(1, {"PCI\\X", "root\\mttvdd"})}, "enabled"},
      {"the short id", {device(1, {"mttvdd"})}, "enabled"},
      {"a longer id is another", {device(1, {"ROOT\\MTTVDD2", "XMttVDD"})}, "missing"},
      {"disabled in Device Manager", {device(1, {"ROOT\\MTTVDD"}, 22)}, "disabled"},
      {"a driver problem", {device(1, {"ROOT\\MTTVDD"}, 28)}, "needsAttention"},
  };
  for (const Case& c : cases) {
    world([&](WorldModel& w) { w.driver.devices = c.devices; });
    EXPECT_EQ(value_of(call("game_display_status"))["adapterState"], c.state) << c.what;
  }
  // A device whose ids cannot be read is not an adapter.
  world([](WorldModel& w) {
    w.driver.devices = {device(1, {"ROOT\\MTTVDD"})};
    // The id itself would match, so "missing" can only come from the failed read. The query skips
    // such a device and does not fail as a whole.
    w.driver.devices[0].hardware_ids_readable = false;
  });
  EXPECT_EQ(value_of(call("game_display_status"))["adapterState"], "missing");
}

TEST_F(GameDisplay, AQueryThatFailsIsReportedWithTheSystemsWords) {
  os::DisplayInventory& displays = *platform().displays;
  // The first number is how many calls fail and the second is the system code they fail with. Here
  // one call fails with 5, and the next one works again.
  world([](WorldModel& w) { w.failures["class_devices"] = {1, 5}; });
  EXPECT_EQ(find_virtual_display_adapters(displays).error(),
            "Could not enumerate existing display adapters: Access is denied. (os error 5) (0x00000005).");
  // The walk must end because there are no more devices.
  world([](WorldModel& w) { w.failures["device_walk"] = {1, 13}; });
  EXPECT_EQ(find_virtual_display_adapters(displays).error(), sentence(msg::kInspectAdapters, 13));
  // The single failure was used up by the call above, so the same query now succeeds and finds the
  // adapter. No reset is needed between the two.
  EXPECT_EQ(find_virtual_display_adapters(displays).value(), std::vector<os::DeviceInstance>{kAdapter});
  // Codes of the devnode calls are not system error codes, so their sentence carries only the
  // hexadecimal number and no words of the system.
  world([](WorldModel& w) { w.failures["devnode_status"] = {1, 0x13}; });
  EXPECT_EQ(virtual_display_state(displays).error(),
            "Windows could not inspect the virtual display (0x00000013).");
  // A code past the signed range is written both ways.
  EXPECT_EQ(sentence("S", 0xE0000242),
            "S: The publisher of an Authenticode(tm) signed catalog has not yet been established as trusted. "
            "(os error -536870334) (0xE0000242).");
}

// ---- status and Device Manager ----

TEST_F(GameDisplay, StatusAnswersItsFourKeysAndOnlyToTheProducer) {
  world([](WorldModel& w) {
    // The first output listed can have a later place in the monitor order.
    w.monitors = {{"DISPLAY1", {0, 0, 1920, 1080}, true},
                  {"DISPLAY3", {0, 0, 10, 10}, false},
                  {"display2", {3840, 0, 1920, 1080}, false}};
    // Outputs are answered in the order of this list, while ordinalHint is the place in the
    // monitor list, counted from 1: DISPLAY2 is listed first yet has hint 3, and DISPLAY3 has hint
    // 2. The monitor "display2" is matched without regard to case and answered in this list's
    // spelling. DISPLAY1 drops out for want of a known provider, DISPLAY4 because it has no active
    // monitor.
    w.adapters = {{"DISPLAY2", {"ROOT\\MttVDD"}},
                  {"DISPLAY1", {"PCI\\VEN_10DE"}},
                  {"DISPLAY3", {"USBMMIDD"}},
                  {"DISPLAY4", {"ROOT\\MTTVDD"}}};
  });
  const Json status = value_of(call("game_display_status"));
  EXPECT_EQ(status.dump(), Json({{"supported", true},
                                 {"setupAvailable", false},
                                 {"adapterState", "enabled"},
                                 {"outputs",
                                  {{{"provider", "Virtual Display Driver"},
                                    {"deviceName", "DISPLAY2"},
                                    {"ordinalHint", 3},
                                    {"width", 1920},
                                    {"height", 1080},
                                    {"primary", false}},
                                   {{"provider", "Amyuni USB Mobile Monitor"},
                                    {"deviceName", "DISPLAY3"},
                                    {"ordinalHint", 2},
                                    {"width", 10},
                                    {"height", 10},
                                    {"primary", false}}}}})
                               .dump());
  // The same command from a viewer window is refused, so the state of the machine is told only to
  // the producer window.
  EXPECT_EQ(error_of(call("game_display_status", Json::object(), "viewer-1")), msg::kStatusCaller);
  // An adapter that cannot be asked is one that needs attention; outputs that cannot be
  // listed fail the command.
  world([](WorldModel& w) { w.failures["class_devices"] = {1, 5}; });
  EXPECT_EQ(value_of(call("game_display_status"))["adapterState"], "needsAttention");
  // The code 0 leaves no trace in the answer: this failure has one fixed sentence without a
  // number.
  world([](WorldModel& w) { w.failures["monitors"] = {1, 0}; });
  EXPECT_EQ(error_of(call("game_display_status")), "Windows could not enumerate active display monitors.");
}

// Status compares the kind and the size of the file, not its digest, which is why changed bytes of
// the same length still count as available. The setup does check the digest:
// EachFailureHasItsSentenceAndLeavesNoStaging flips one bit and gets kIntegrityFailed.
TEST_F(GameDisplay, TheSetupIsAvailableOnlyForAPackageOfItsExactLength) {
  place_package();
  EXPECT_EQ(value_of(call("game_display_status"))["setupAvailable"], true);
  // The rows share one path and run in order, each starting from what the one before left there.
  // Moving a row needs a look at its neighbours.
  struct Case {
    const char* what;
    std::function<void()> make;
    bool available;
  } cases[] = {
      {"one byte short", [&] { test_support::put(package_path(), package_bytes_.substr(1)); }, false},
      {"one byte long", [&] { test_support::put(package_path(), package_bytes_ + "x"); }, false},
      {"changed bytes of the same length",
       [&] { test_support::put(package_path(), std::string(package_bytes_.size(), 'z')); }, true},
      {"a folder of that name",
       [&] {
         // The file of the row before has to go first, since a folder cannot be created over it.
         fs::remove(package_path());
         fs::create_directory(package_path());
       },
       false},
      {"a link to the package",
       [&] {
         // Removes the folder that the row above left; fs::remove takes it because it is empty.
         // The link must then lead to a file of the right length, because it is the target's size
         // that counts.
         fs::remove(package_path());
         test_support::put(home_.path / "elsewhere.zip", package_bytes_);
         fs::create_symlink(home_.path / "elsewhere.zip", package_path());
       },
       true},
      {"absent", [&] { fs::remove(package_path()); }, false},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(value_of(call("game_display_status"))["setupAvailable"], c.available) << c.what;
  }
  // The executable's path cannot be read, or has no folder.
  place_package();
  // The package is in place again, so the false below comes from the unknown path of the
  // executable alone. Status treats that as no setup and does not fail.
  world([](WorldModel& w) { w.failures["executable"] = {1, 0}; });
  EXPECT_EQ(value_of(call("game_display_status"))["setupAvailable"], false);
  // A bare file name has no parent folder, so there is nowhere to look for the package. The
  // function is called directly because status would only show this error as false.
  world([](WorldModel& w) { w.driver.executable = "zideruduzu"; });
  EXPECT_EQ(game_display_package_path(*platform().folders, "x").error(), msg::kLocateCorva);
}

TEST_F(GameDisplay, DeviceManagerOpensFromTheSystemFolder) {
  // Success carries no data, so the answer is JSON null.
  EXPECT_EQ(value_of(call("game_display_open_device_manager")), nullptr);
  ASSERT_EQ(calls("open_with_system").size(), 1u);
  // The full path under the Windows folder is expected and not just the file name, so no search
  // path decides which file gets opened.
  EXPECT_EQ(calls("open_with_system")[0].text,
            (home_.path / "Windows" / "System32" / "devmgmt.msc").string());
  EXPECT_EQ(error_of(call("game_display_open_device_manager", Json::object(), "viewer-2")),
            msg::kDeviceManagerCaller);
  world([](WorldModel& w) { w.failures["open_with_system"] = {1, 2}; });
  EXPECT_EQ(error_of(call("game_display_open_device_manager")), sentence(msg::kOpenDeviceManager, 2));
  // An unset folder makes the world's lookup fail with code 3, which the literal sentence below
  // shows in both notations.
  world([](WorldModel& w) { w.driver.windows_folder.reset(); });
  EXPECT_EQ(
      error_of(call("game_display_open_device_manager")),
      "Could not locate Windows Device Manager: The system cannot find the path specified. (os error 3) "
      "(0x00000003).");
  // The folder alone has 32761 characters, and "/System32/devmgmt.msc" adds 21, which makes 32782.
  // That is past the 32767 or so that a Windows path can hold, and the command answers with code
  // 122 instead of opening a cut path.
  world([&](WorldModel& w) { w.driver.windows_folder = fs::path("/") / std::string(32760, 'w'); });
  EXPECT_EQ(error_of(call("game_display_open_device_manager")), sentence(msg::kLocateDeviceManager, 122));
}

// Support is the first question of each command here: the package is in place and an adapter is in
// the device list, yet status says false and "unsupported", and the other commands answer a fixed
// sentence.
TEST_F(GameDisplay, ASystemWithoutTheDriverAnswersUnsupported) {
  // Such a system lists no output of a virtual display provider either.
  world([](WorldModel& w) {
    w.driver.supported = false;
    w.adapters.clear();
  });
  place_package();
  EXPECT_EQ(value_of(call("game_display_status")).dump(),
            R"({"supported":false,"setupAvailable":false,"adapterState":"unsupported","outputs":[]})");
  EXPECT_EQ(error_of(call("game_display_open_device_manager")), msg::kNoDeviceManager);
  EXPECT_EQ(error_of(call("game_display_set_enabled", {{"enabled", true}})), msg::kNoVirtualDisplayDriver);
  EXPECT_EQ(error_of(call("game_display_set_enabled", {{"enabled", false}})), msg::kNoVirtualDisplayDriver);
  EXPECT_EQ(error_of(call("game_display_setup")), msg::kNoVirtualDisplayDriver);
  // The modes end with 1 before any administrator or lock step.
  world([](WorldModel& w) { w.failures["setup_mutex"] = {-1, 5}; });
  EXPECT_EQ(set_virtual_display_enabled(mode_platform_, true), 1);
  // With no driver support the outcome is an ordinary failure: status "failed", a null trustCode
  // and exit code 1. The line is compared as a whole, including its sorted keys and the newline
  // that ends it.
  const SetupOutcome outcome = install_outcome(mode_platform_, true);
  EXPECT_EQ(display_setup_result_line(outcome),
            "{\"message\":\"The virtual display driver is not available on this system.\",\"ok\":false,"
            "\"status\":\"failed\",\"trustCode\":null}\n");
  EXPECT_EQ(setup_exit_code(outcome), 1);
  EXPECT_TRUE(calls("elevate").empty());
  // The setup was asked to run without interaction, which in a good run records this call once.
  // The empty list shows that the support check comes before it.
  EXPECT_TRUE(calls("set_non_interactive").empty());
}

// ---- switching: the command ----

TEST_F(GameDisplay, TheTargetStateIsAnsweredWithoutElevationWhenAlreadyThere) {
  EXPECT_EQ(value_of(call("game_display_set_enabled", {{"enabled", true}})), "enabled");
  // Disabled, the adapter has no active output any more.
  world([](WorldModel& w) {
    // Problem 22 on the virtual adapter is the state "disabled", so the request to disable finds
    // its target already reached.
    w.driver.devices[1].problem = 22;
    w.adapters.pop_back();
  });
  EXPECT_EQ(value_of(call("game_display_set_enabled", {{"enabled", false}})), "disabled");
  EXPECT_TRUE(calls("elevate").empty());
  // The argument is read before the caller.
  EXPECT_NE(error_of(call("game_display_set_enabled", Json::object(), "viewer-1")), msg::kSwitchCaller);
  EXPECT_NE(error_of(call("game_display_set_enabled", {{"enabled", "yes"}})), msg::kSwitchCaller);
  EXPECT_EQ(error_of(call("game_display_set_enabled", {{"enabled", true}}, "viewer-1")), msg::kSwitchCaller);
}

// The guards run in the command itself, before it asks for elevation. That is why exactly one
// elevation is counted at the end, although disabling was tried four times. The test clears one
// obstacle at a time, so each answer names the guard that is next in line.
TEST_F(GameDisplay, DisablingIsRefusedWhileTheShowUsesTheVirtualDisplay) {
  elevated_children_run_the_modes();
  // The virtual output is the primary monitor, even with enabling never guarded.
  world([](WorldModel& w) {
    // Moves the primary role to the second monitor, the virtual display's output in this fixture.
    // Both flags change together so that there is still one primary monitor.
    w.monitors[0].primary = false;
    w.monitors[1].primary = true;
  });
  EXPECT_EQ(error_of(call("game_display_set_enabled", {{"enabled", false}})), msg::kChoosePrimary);
  world([](WorldModel& w) {
    w.monitors[0].primary = true;
    w.monitors[1].primary = false;
  });
  // The live audience output is on it (case aside); the audience guard comes first.
  const std::string id = live_game();
  // The lower-case name must still match DISPLAY2. Viewer 1 is on the same output, so the answer
  // shows which of the two guards speaks first.
  world([](WorldModel& w) { w.find(kAudience)->display = "display2"; });
  EXPECT_EQ(error_of(call("game_display_set_enabled", {{"enabled", false}})), msg::kStopAudienceOutput);
  // Ends the live output and with it the audience guard. What remains is the visible viewer
  // window, which the next request runs into.
  ASSERT_TRUE(call("running_game_publish", {{"gameId", id}, {"live", false}}).ok);
  // Viewer 1 shows on it.
  EXPECT_EQ(error_of(call("game_display_set_enabled", {{"enabled", false}})), msg::kMoveOurWindows);
  // Hidden, it does not block.
  desk_->on_main([&] { ASSERT_TRUE(desktop::Window(desk_->app(), "viewer-1").hide()); });
  EXPECT_EQ(value_of(call("game_display_set_enabled", {{"enabled", false}})), "disabled");
  // The three refused requests did not elevate; only the last one did.
  ASSERT_EQ(calls("elevate").size(), 1u);
  EXPECT_EQ(calls("elevate")[0].text, kDisableSwitch);
  ASSERT_EQ(calls("disable_devnode").size(), 1u);
  // The call record has no field of its own for a device, so the instance is found in the one
  // named window.
  EXPECT_EQ(calls("disable_devnode")[0].window, kAdapter);
  EXPECT_EQ(calls("disable_devnode")[0].flags, 0xCu);
  // Enabling again runs the other switch.
  EXPECT_EQ(value_of(call("game_display_set_enabled", {{"enabled", true}})), "enabled");
  EXPECT_EQ(calls("elevate").back().text, kEnableSwitch);
}

// The primary-monitor and window guards look only at outputs of the driver that can be switched
// here. An output of the other provider, or none at all, leaves nothing for them to compare.
TEST_F(GameDisplay, OutputsOfOtherProvidersOrNoneLeaveOnlyTheAudienceGuard) {
  elevated_children_run_the_modes();
  // The Amyuni output holds a visible Viewer and is primary: neither blocks.
  world([](WorldModel& w) {
    // Replaces the outputs but not the devices, so the adapter with handle 7 still exists and can
    // be disabled.
    w.adapters = {{"DISPLAY2", {"USBMMIDD"}}};
    w.monitors[1].primary = true;
    w.monitors[0].primary = false;
  });
  EXPECT_EQ(value_of(call("game_display_set_enabled", {{"enabled", false}})), "disabled");
  // No virtual output: the window check is skipped, the session lock is still taken.
  world([](WorldModel& w) {
    w.adapters.clear();
    // The request above left the adapter disabled. Without this reset the next one would find its
    // target already reached.
    w.driver.devices[1].problem = 0;
  });
  // An exception that leaves the callback makes later attempts at this lock fail. The command
  // answering kLockFailed therefore proves that it takes the lock even with no virtual output to
  // check.
  try {
    (void)state_->session().lock_running_games(
        [](RunningGameSession&) -> Result<void> { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of(call("game_display_set_enabled", {{"enabled", false}})), msg::kLockFailed);
}

TEST_F(GameDisplay, TheSwitchAnswersWhatTheElevatedRunGave) {
  struct Case {
    const char* what;
    std::function<void(WorldModel&)> world;
    // Stands for the elevated process; empty where the run does not get that far. An exit code of
    // 0 is not enough for success: the command reads the adapter state again, finds it still
    // disabled and answers kChangedAgain.
    std::function<std::uint32_t()> child;
    std::string answer;
  } cases[] = {
      {"declined", [](WorldModel& w) { w.driver.declines_elevation = true; }, nullptr,
       "Windows did not approve the virtual display request: The operation was canceled by the user. (os "
       "error 1223) "
       "(0x000004C7)."},
      {"the wait failed",
       [](WorldModel& w) {
         w.failures["elevation_wait"] = {1, 6};
       },
       nullptr, sentence(msg::kNoCompletion, 6)},
      {"no exit code",
       [](WorldModel& w) {
         w.failures["elevation_exit_code"] = {1, 5};
       },
       nullptr, sentence(msg::kNoRequestResult, 5)},
      {"the executable's path",
       [](WorldModel& w) {
         w.failures["executable"] = {1, 0};
       },
       nullptr, "No such file or directory (os error 2)"},
      {"the child failed", [](WorldModel&) {}, [] { return 1u; }, std::string(msg::kDisplayNotChanged)},
      {"the child ended well but nothing changed", [](WorldModel&) {}, [] { return 0u; },
       std::string(msg::kChangedAgain)},
      {"no adapter", [](WorldModel& w) { w.driver.devices.pop_back(); }, nullptr,
       std::string(msg::kNoHealthyAdapter)},
      {"two adapters", [](WorldModel& w) { w.driver.devices.push_back(device(9, {"MttVDD"}, 22)); }, nullptr,
       std::string(msg::kNoHealthyAdapter)},
      {"a driver problem", [](WorldModel& w) { w.driver.devices[1].problem = 28; }, nullptr,
       std::string(msg::kNoHealthyAdapter)},
      {"the state cannot be read",
       [](WorldModel& w) {
         w.failures["devnode_status"] = {1, 0x13};
       },
       nullptr, "Windows could not inspect the virtual display (0x00000013)."},
  };
  for (const Case& c : cases) {
    // Starts each row with one disabled adapter, no outputs and no failures left over, and only
    // then applies the row's own change. In the reverse order the reset would wipe that change
    // out.
    world([&](WorldModel& w) {
      w.driver.devices = {device(3, {"PCI\\VEN_10DE"}), device(kAdapter, {"ROOT\\MTTVDD"}, 22)};
      w.driver.declines_elevation = false;
      w.failures.clear();
      w.adapters.clear();
      c.world(w);
    });
    // Set for each row, with null where it has no child, since the handler of an earlier row would
    // otherwise stay in force. The wrapper drops the switch text because these rows care only
    // about the exit code.
    world_->on_elevated_run(c.child ? std::function<std::uint32_t(const std::string&)>(
                                          [&](const std::string&) { return c.child(); })
                                    : nullptr);
    EXPECT_EQ(error_of(call("game_display_set_enabled", {{"enabled", true}})), c.answer) << c.what;
  }
}

// ---- switching: the elevated mode ----

TEST_F(GameDisplay, TheModeChangesOneHealthyAdapterUnderTheSetupLock) {
  // Rows for the mode run directly, as the elevated process would. The adapter starts disabled, so
  // enable true asks for a real change, while the "already there" row passes false and ends with 0
  // and no box.
  struct Case {
    const char* what;
    std::function<void(WorldModel&)> world;
    bool enable;
    std::string box;  // empty: exit code 0
  } cases[] = {
      {"not an administrator", [](WorldModel& w) { w.driver.administrator = false; }, true,
       std::string(msg::kAdministratorToChange)},
      {"the lock is held", [](WorldModel& w) { w.driver.setup_mutex_busy = true; }, true,
       std::string(msg::kAnotherChange)},
      {"the lock cannot be made",
       [](WorldModel& w) {
         w.failures["setup_mutex"] = {1, 5};
       },
       true, sentence(msg::kCoordinateSetup, 5)},
      {"no adapter", [](WorldModel& w) { w.driver.devices.pop_back(); }, true,
       std::string(msg::kExactlyOneAdapter)},
      {"two adapters", [](WorldModel& w) { w.driver.devices.push_back(device(9, {"MttVDD"})); }, true,
       std::string(msg::kExactlyOneAdapter)},
      {"already there", [](WorldModel&) {}, false, ""},
      {"needs attention", [](WorldModel& w) { w.driver.devices[1].problem = 28; }, true,
       std::string(msg::kNeedsAttention)},
      {"refused",
       [](WorldModel& w) {
         w.failures["enable_devnode"] = {1, 0x17};
       },
       true, "Windows could not change the virtual display (0x00000017)."},
      {"the state cannot be read",
       [](WorldModel& w) {
         w.failures["devnode_status"] = {1, 0x13};
       },
       true, "Windows could not inspect the virtual display (0x00000013)."},
      {"enabled", [](WorldModel&) {}, true, ""},
      {"the walk fails",
       [](WorldModel& w) {
         w.failures["device_walk"] = {1, 13};
       },
       true, sentence(msg::kInspectAdapters, 13)},
  };
  for (const Case& c : cases) {
    world([&](WorldModel& w) {
      w.driver.devices = {device(3, {"PCI\\VEN_10DE"}), device(kAdapter, {"ROOT\\MTTVDD"}, 22)};
      w.driver.administrator = true;
      w.driver.setup_mutex_busy = false;
      w.failures.clear();
      // boxes() reads the recorded calls, so without this the comparison with exactly one box
      // would also see those of earlier rows.
      w.calls.clear();
      c.world(w);
    });
    const int code = set_virtual_display_enabled(mode_platform_, c.enable);
    // The mode tells its parent process only 0 or 1. The reason for a failure goes to the operator
    // in the message box, which is why the two are checked together.
    EXPECT_EQ(code, c.box.empty() ? 0 : 1) << c.what;
    if (c.box.empty()) {
      EXPECT_TRUE(boxes().empty()) << c.what;
    } else {
      EXPECT_EQ(boxes(), std::vector<std::string>{"Corva Virtual Display|" + c.box}) << c.what;
      EXPECT_EQ(calls("message_box")[0].flags, 0x10u);
    }
    // Released whatever happened.
    world([](WorldModel& w) { w.driver.setup_mutex_busy = false; });
    EXPECT_TRUE(mode_platform_.setup_mutex->take()) << c.what;
  }
}

TEST_F(GameDisplay, TheModeWaitsTwentyFiveReadsForTheNewState) {
  world([](WorldModel& w) {
    w.driver.administrator = true;
    // The new state shows only after 24 reads that still give the old one. The 25th read sees it,
    // so there are 24 pauses in between, which is the last case that succeeds.
    w.driver.change_after_reads = 24;
  });
  EXPECT_EQ(set_virtual_display_enabled(mode_platform_, false), 0);
  EXPECT_EQ(sleeper_.count(), 24);
  // One read more than the mode makes. After 25 reads without the new state it gives up; 5000 ms
  // fits 25 pauses of 200 ms, one after each read.
  world([](WorldModel& w) { w.driver.change_after_reads = 25; });
  const auto before = clock_.monotonic_now();
  EXPECT_EQ(set_virtual_display_enabled(mode_platform_, true), 1);
  EXPECT_EQ(clock_.monotonic_now() - before, std::chrono::milliseconds(5000));
  EXPECT_EQ(boxes().back(), "Corva Virtual Display|" + std::string(msg::kNotConfirmed));
  // A disable repeats the primary-display guard.
  world([](WorldModel& w) {
    w.driver.devices[1].problem = 0;
    // The enable that timed out is still waiting in the simulated device. It is dropped so that
    // the adapter reads as plainly enabled and the disable below starts from a known state.
    w.driver.devices[1].pending.reset();
    w.monitors[0].primary = false;
    w.monitors[1].primary = true;
  });
  EXPECT_EQ(set_virtual_display_enabled(mode_platform_, false), 1);
  EXPECT_EQ(boxes().back(), "Corva Virtual Display|" + std::string(msg::kChoosePrimary));
  // The one call is from the first switch of this test. The refused disable ended at the guard,
  // before it touched the device.
  EXPECT_TRUE(calls("disable_devnode").size() == 1u);
}

// ---- setup ----

class DisplaySetup : public GameDisplay {
 protected:
  // Starts from the opposite state of the base fixture: no virtual adapter, a good package in
  // place, and administrator rights. The rights are set here because these tests call
  // install_outcome directly, without the elevated run that would grant them.
  void SetUp() override {
    GameDisplay::SetUp();
    world([](WorldModel& w) {
      w.driver.devices = {device(3, {"PCI\\VEN_10DE"})};
      w.driver.administrator = true;
    });
    place_package();
  }
  fs::path temp() const { return home_.path / "Windows" / "Temp"; }
  fs::path log() const { return home_.path / "Windows" / "INF" / "setupapi.dev.log"; }
  // The staged INF of the last staging call.
  fs::path staged_inf() {
    // Empty when nothing was staged, so a caller that compares the path fails cleanly instead of
    // reading past an empty list.
    auto staged = calls("stage_inf");
    return staged.empty() ? fs::path() : fs::path(staged.back().text);
  }
};

// The whole good path in order: the members are unpacked into a new folder under Temp, the INF is
// staged, the device is created and bound, and the folder is removed again. The recorded calls
// keep the path after the folder is gone, which is all the checks below need.
TEST_F(DisplaySetup, AGoodPackageIsStagedBoundAndCleanedUp) {
  const SetupOutcome outcome = install_outcome(mode_platform_, true);
  EXPECT_EQ(outcome.message, msg::kInstalled);
  EXPECT_EQ(display_setup_result_line(outcome),
            "{\"message\":\"Windows installed the virtual display adapter. If the output is missing, extend "
            "the desktop "
            "to it in Windows Display settings, then refresh game outputs in Corva.\",\"ok\":true,"
            "\"status\":\"installed-or-existing\",\"trustCode\":null}\n");
  EXPECT_EQ(setup_exit_code(outcome), 0);
  const fs::path inf = staged_inf();
  EXPECT_EQ(inf.filename(), "MttVDD.inf");
  EXPECT_EQ(inf.parent_path().parent_path(), temp());
  EXPECT_TRUE(inf.parent_path().filename().string().starts_with("corva-display-"));
  // The prefix "corva-display-" has 14 characters, which leaves 36 for the part that sets one
  // staging folder apart from another.
  EXPECT_EQ(inf.parent_path().filename().string().size(), 14u + 36u);
  EXPECT_TRUE(test_support::names_in(temp()).empty());
  ASSERT_EQ(calls("bind_driver").size(), 1u);
  // Hardware id and INF path are recorded in one text with a bar between them. The path must be
  // the staged one, not that of some other copy.
  EXPECT_EQ(calls("bind_driver")[0].text, "ROOT\\MTTVDD|" + inf.string());
  // The flag is 1 in the run without interaction; ARestartAskedForIsSaid runs interactively and
  // finds 0.
  EXPECT_EQ(calls("bind_driver")[0].flags, 1u);
  EXPECT_EQ(calls("set_non_interactive").size(), 1u);
  EXPECT_EQ(value_of(call("game_display_status"))["adapterState"], "enabled");
  // Now present, the next setup answers at once.
  fs::remove(package_path());
  EXPECT_EQ(install_outcome(mode_platform_, false).message, msg::kAlreadyInstalled);
  EXPECT_TRUE(mode_platform_.setup_mutex->take());
}

TEST_F(DisplaySetup, TheStagingFolderIsPrivateWhileItLasts) {
  // Looked at when the INF is staged: the three members are in place, the folder 0700.
  struct stat folder {};
  std::vector<std::string> staged;
  // The folder is removed before install_outcome returns, so its mode and contents can be seen
  // only from inside the staging call. The results are copied out and compared afterwards.
  world_->on_stage_inf([&](const fs::path& inf) {
    ASSERT_EQ(::stat(inf.parent_path().c_str(), &folder), 0);
    staged = test_support::names_in(inf.parent_path());
  });
  // The staging then fails on purpose, so the empty Temp below also covers the cleanup on a
  // failing path.
  world([](WorldModel& w) { w.failures["stage_inf"] = {1, 5}; });
  const SetupOutcome outcome = install_outcome(mode_platform_, false);
  EXPECT_EQ(outcome.message, sentence(msg::kStageRefused, 5));
  // The mask leaves out the bits for the file type; what remains must be access for the owner
  // alone.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(staged, (std::vector<std::string>{"MttVDD.cat", "MttVDD.dll", "MttVDD.inf"}));
  EXPECT_TRUE(test_support::names_in(temp()).empty());
  // Never an existing folder.
  const fs::path made = temp() / "probe";
  // The first call makes the folder, and the second must refuse the same path. Taking over a
  // folder that is already there could bring along contents and access rights set by somebody
  // else.
  ASSERT_TRUE(mode_platform_.folders->create_private_folder(made));
  EXPECT_FALSE(mode_platform_.folders->create_private_folder(made));
}

TEST_F(DisplaySetup, EachFailureHasItsSentenceAndLeavesNoStaging) {
  auto members = test_support::display_package_members();
  // The rows roughly follow the order of the setup's steps, from the rights and the lock through
  // the package and its members to the device and its binding. Each breaks one step and leaves the
  // earlier ones working, so the message names that step.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"not an administrator", [&] { world([](WorldModel& w) { w.driver.administrator = false; }); },
       std::string(msg::kAdministratorToInstall)},
      {"the lock is held", [&] { world([](WorldModel& w) { w.driver.setup_mutex_busy = true; }); },
       std::string(msg::kAnotherChange)},
      {"no package", [&] { fs::remove(package_path()); },
       "Open bundled display driver: No such file or directory (os error 2)"},
      {"one changed byte",
       [&] {
         std::string b = package_bytes_;
         // Flips the lowest bit of the middle byte. The length stays right, so the change has to
         // be caught by the digest of the whole file.
         b[b.size() / 2] ^= 1;
         test_support::put(package_path(), b);
       },
       std::string(msg::kIntegrityFailed)},
      {"one byte short",
       [&] { test_support::put(package_path(), package_bytes_.substr(0, package_bytes_.size() - 1)); },
       std::string(msg::kIntegrityFailed)},
      {"one byte long", [&] { test_support::put(package_path(), package_bytes_ + "\n"); },
       std::string(msg::kIntegrityFailed)},
      {"a folder of that name",
       [&] {
         fs::remove(package_path());
         fs::create_directory(package_path());
       },
       "Open bundled display driver: Is a directory (os error 21)"},
      {"the Windows folder", [&] { world([](WorldModel& w) { w.driver.windows_folder.reset(); }); },
       sentence(msg::kLocateWindowsFolder, 3)},
      {"the access rule", [&] { world([](WorldModel& w) {
                                  w.failures["staging_acl"] = {1, 1337};
                                }); },
       sentence(msg::kStagingAcl, 1337)},
      {"the folder", [&] { world([](WorldModel& w) {
                             w.failures["staging_folder"] = {1, 5};
                           }); },
       sentence(msg::kStagingFolder, 5)},
      {"the first member's digest",
       [&] {
         auto changed = members;
         changed["MttVDD.cat"] += "x";
         const std::string zip = test_support::display_package_zip(changed);
         test_support::put(package_path(), zip);
         // The description takes the size and digest of the altered archive but the member digests
         // of the good one. The check of the whole file passes, and the one for MttVDD.cat has to
         // find the difference.
         Json d = test_support::display_package_description(zip, members);
         world([&](WorldModel& w) { w.driver.package = d; });
       },
       "Driver signature manifest mismatch for MttVDD.cat."},
      {"a member over 1 MiB",
       [&] {
         auto big = members;
         // One byte over the limit: 1048577. The description is made from these same members, so
         // the digest agrees and the mismatch sentence comes from the size limit alone.
         big["MttVDD.dll"] = std::string(1024 * 1024 + 1, 'd');
         place_package(big);
       },
       "Driver signature manifest mismatch for MttVDD.dll."},
      {"a missing member",
       [&] {
         auto fewer = members;
         fewer.erase("MttVDD.inf");
         const std::string zip = test_support::display_package_zip(fewer);
         test_support::put(package_path(), zip);
         // The archive matches its own description, which still names the INF that is not in it.
         // The failure therefore comes from looking the member up in the archive.
         Json d = test_support::display_package_description(zip, members);
         world([&](WorldModel& w) { w.driver.package = d; });
       },
       "No such file"},
      {"no archive",
       [&] {
         const std::string junk(300, 'j');
         test_support::put(package_path(), junk);
         // The size and digest fit the 300 bytes of junk, which gets them past the first check and
         // on to the archive reader.
         Json d = test_support::display_package_description(junk, members);
         world([&](WorldModel& w) { w.driver.package = d; });
       },
       "Not a zip archive"},
      {"no device list", [&] { world([](WorldModel& w) {
                                 w.failures["create_device_list"] = {1, 8};
                               }); },
       sentence(msg::kPrepareDevice, 8)},
      {"no device", [&] { world([](WorldModel& w) {
                            w.failures["create_device"] = {1, 8};
                          }); },
       sentence(msg::kCreateAdapter, 8)},
      {"no hardware id", [&] { world([](WorldModel& w) {
                                 w.failures["set_hardware_ids"] = {1, 8};
                               }); },
       sentence(msg::kIdentifyAdapter, 8)},
      {"not registered", [&] { world([](WorldModel& w) {
                                 w.failures["register_device"] = {1, 8};
                               }); },
       sentence(msg::kDeviceDeclined, 8)},
      {"not bound, rolled back", [&] { world([](WorldModel& w) {
                                         w.failures["bind_driver"] = {1, 5};
                                       }); },
       sentence(msg::kBindFailed, 5)},
      {"not bound, not rolled back",
       [&] {
         world([](WorldModel& w) {
           w.failures["bind_driver"] = {1, 5};
           // When the removal of the new device fails as well, both sentences are given, the
           // binding first, with a space between them.
           w.failures["remove_device"] = {1, 2};
         });
       },
       sentence(msg::kBindFailed, 5) + " " + sentence(msg::kRollbackFailed, 2)},
  };
  for (const Case& c : cases) {
    world([&](WorldModel& w) {
      w.driver.devices = {device(3, {"PCI\\VEN_10DE"})};
      w.driver.administrator = true;
      w.driver.setup_mutex_busy = false;
      w.driver.windows_folder = home_.path / "Windows";
      w.failures.clear();
      w.calls.clear();
    });
    // The folder row leaves a folder where the package belongs, and the file could not be written
    // over it.
    if (fs::is_directory(package_path())) fs::remove(package_path());
    // Restores both the file and its description, since several rows replace the two together.
    place_package();
    c.make();
    const SetupOutcome outcome = install_outcome(mode_platform_, true);
    EXPECT_FALSE(outcome.ok) << c.what;
    EXPECT_EQ(outcome.message, c.message) << c.what;
    EXPECT_EQ(setup_exit_code(outcome), 1) << c.what;
    // Holds for rows that fail before the folder is made as well as for those that fail long
    // after, at the binding.
    EXPECT_TRUE(test_support::names_in(temp()).empty()) << c.what;
    world([](WorldModel& w) { w.driver.setup_mutex_busy = false; });
    EXPECT_TRUE(mode_platform_.setup_mutex->take()) << c.what;
  }
  // A failed binding that was rolled back leaves no new adapter.
  place_package();
  world([](WorldModel& w) {
    w.driver.devices = {device(3, {"PCI\\VEN_10DE"})};
    w.failures.clear();
    // Only the binding fails and the removal works. The outcome itself was checked above; what
    // counts here is that the device created for the binding is gone again.
    w.failures["bind_driver"] = {1, 5};
  });
  (void)install_outcome(mode_platform_, true);
  EXPECT_EQ(value_of(call("game_display_status"))["adapterState"], "missing");
}

TEST_F(DisplaySetup, ADescriptionThatIsNoneFindsNoPackage) {
  // Four descriptions that must be rejected: an empty object, a name that leads out of the package
  // folder, a negative size, and a member whose digest is a number and not text. The good file
  // from SetUp is still in place, so it is the description that decides.
  for (const Json& description :
       {Json::object(),
        Json{{"fileName", "../x.zip"}, {"size", 1}, {"sha256", ""}, {"files", Json::object()}},
        Json{{"fileName", test_support::kDisplayPackageName},
             {"size", -1},
             {"sha256", ""},
             {"files", Json::object()}},
        Json{{"fileName", test_support::kDisplayPackageName},
             {"size", 1},
             {"sha256", ""},
             {"files", {{"a", 1}}}}}) {
    world([&](WorldModel& w) { w.driver.package = description; });
    EXPECT_EQ(value_of(call("game_display_status"))["setupAvailable"], false) << description.dump();
    // The setup says what is wrong, whereas status only answers false for the same description.
    EXPECT_EQ(install_outcome(mode_platform_, true).message, msg::kPackageDescriptionInvalid)
        << description.dump();
  }
  EXPECT_TRUE(test_support::names_in(temp()).empty());
}

TEST_F(DisplaySetup, ARestartAskedForIsSaid) {
  // The binding succeeds and asks for a restart. That is still a success, told apart from a plain
  // one only by its message.
  world([](WorldModel& w) { w.driver.reboot_required = true; });
  const SetupOutcome outcome = install_outcome(mode_platform_, false);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.message, msg::kInstalledRestart);
  EXPECT_EQ(calls("bind_driver")[0].flags, 0u);
  EXPECT_TRUE(calls("set_non_interactive").empty());
}

// The log section of one staging, with the three markers unless told otherwise.
std::string log_section(const fs::path& inf, bool forbidden = false, bool trusted_error = true) {
  // The header line names the INF by its full path, which is how the reader finds the section of
  // one particular staging. Two spaces follow the brackets, and a header with only one is not
  // accepted.
  std::string s = ">>>  [SetupCopyOEMInf - " + inf.string() + "]\n";
  s += ">>>  Section start 2026/12/27 01:00:00.000\n";
  s += "     sto: Driver package catalog is valid.\n";
  s += "     sig: Success: File is signed in Authenticode(tm) catalog.\n";
  // Without this line the section shows a valid, signed catalog but no refusal over trust, so
  // approving the publisher is not known to help.
  if (trusted_error)
    s += "!!!  sig: Verifying file against specific Authenticode(tm) catalog failed! Error 0xE0000242\n";
  // Outweighs the three markers: where policy forbids the installation, the approval of an
  // operator would not change the result.
  if (forbidden) s += "!!!  sto: Driver package installation is forbidden by system policy.\n";
  return s;
}

// The refusal 0xE0000242 names the missing trust by itself, so no log is needed. Without
// interaction it becomes its own status with exit code 10, which a calling script can tell from an
// ordinary failure with 1; interactively it is an ordinary refusal.
TEST_F(DisplaySetup, StagingRefusalsOfThePublisherNeedTheOperatorOnlyWithoutInteraction) {
  const std::string approval =
      std::string(msg::kPublisherApproval) + ". SetupAPI trust code 0xe0000242; staging return 0xe0000242.";
  world([](WorldModel& w) { w.failures["stage_inf"] = {1, 0xE0000242}; });
  SetupOutcome ci = install_outcome(mode_platform_, true);
  EXPECT_EQ(ci.message, approval);
  EXPECT_EQ(setup_exit_code(ci), 10);
  EXPECT_EQ(display_setup_result_line(ci),
            "{\"message\":\"" + approval +
                "\",\"ok\":false,\"status\":\"publisher-approval-required\",\"trustCode\":\"0xe0000242\"}\n");
  // Set again because the run above used up the one failure.
  world([](WorldModel& w) { w.failures["stage_inf"] = {1, 0xE0000242}; });
  SetupOutcome interactive = install_outcome(mode_platform_, false);
  EXPECT_EQ(interactive.message, sentence(msg::kStageRefused, 0xE0000242));
  EXPECT_EQ(setup_exit_code(interactive), 1);
  // Another code is an ordinary refusal in both.
  world([](WorldModel& w) { w.failures["stage_inf"] = {1, 5}; });
  EXPECT_EQ(install_outcome(mode_platform_, true).message, sentence(msg::kStageRefused, 5));
  EXPECT_TRUE(test_support::names_in(temp()).empty());
}

TEST_F(DisplaySetup, TheDeviceLogDecidesTheUnclearRefusals) {
  // The reader alone, on a staged path of this test.
  const fs::path inf = temp() / "corva-display-1" / "MttVDD.inf";
  const std::string other = ">>>  [Device Install - ROOT\\DISPLAY\\0000]\n     dvi: nothing\n";
  // The last section for the INF decides. A good one followed by one without the trust error gives
  // false, and a forbidden one followed by a good one gives true.
  struct Case {
    const char* what;
    std::optional<std::string> log;
    bool shown;
  } cases[] = {
      {"no log", std::nullopt, false},
      {"the section", other + log_section(inf) + other, true},
      {"the section at the end", log_section(inf), true},
      {"forbidden by policy", log_section(inf, true), false},
      {"no trust error", log_section(inf, false, false), false},
      {"an older section only", log_section(inf) + log_section(inf, false, false), false},
      {"an older failing section", log_section(inf, true) + log_section(inf), true},
      {"another INF's section", log_section(temp() / "corva-display-2" / "MttVDD.inf"), false},
      {"invalid UTF-8 around it", "\xff\xfe" + log_section(inf) + "\xc3", true},
      {"longer than the tail read", log_section(inf) + std::string(512 * 1024, 'x'), false},
      {"just within the tail read",
       [&] {
         const std::string s = log_section(inf);
         // The section and the filler after it are together exactly 512 KiB, so the section begins
         // on the first byte of the tail that is read. The row before puts a full 512 KiB behind
         // the section, which leaves it wholly outside.
         return std::string(600 * 1024, 'y') + s + std::string(512 * 1024 - s.size(), 'x');
       }(),
       true},
      {"one space after the brackets",
       [&] {
         std::string s = log_section(inf);
         // The header starts with three brackets and two spaces, at positions 3 and 4. Erasing
         // position 4 leaves one space, and the section is no longer recognised.
         s.erase(4, 1);
         return s;
       }(),
       false},
  };
  for (const Case& c : cases) {
    // Clears the log of the row before, without which the "no log" case could read an old one.
    fs::remove(log());
    if (c.log) test_support::put(log(), *c.log);
    EXPECT_EQ(log_shows_publisher_approval(inf), c.shown) << c.what;
  }

  // Through the setup, the log written while the INF is staged: only the
  // non-interactive mode reads it.
  bool forbidden = false;
  // The setup chooses the name of the staging folder itself, so the log can only be written once
  // the staged path is known, from inside the staging call.
  world_->on_stage_inf(
      [&](const fs::path& staged) { test_support::put(log(), log_section(staged, forbidden)); });
  const std::string approval_1459 =
      std::string(msg::kPublisherApproval) + ". SetupAPI trust code 0xe0000242; staging return 0x000005b3.";
  // The log is asked only for certain unclear codes: 1459, which is 0x5b3 in the message, and
  // 0xE0000247. Code 5 stays an ordinary refusal although the log shows the markers, and so does
  // 1459 when policy forbids the installation or the run is interactive.
  struct Run {
    std::uint32_t code;
    bool non_interactive;
    bool forbidden;
    std::string message;
    int exit;
  } runs[] = {
      {1459, true, false, approval_1459, 10},
      {0xE0000247, true, false,
       std::string(msg::kPublisherApproval) + ". SetupAPI trust code 0xe0000242; staging return 0xe0000247.",
       10},
      {1459, true, true, sentence(msg::kStageRefused, 1459), 1},
      {1459, false, false, sentence(msg::kStageRefused, 1459), 1},
      {5, true, false, sentence(msg::kStageRefused, 5), 1},
  };
  for (const Run& r : runs) {
    forbidden = r.forbidden;
    world([&](WorldModel& w) {
      w.failures.clear();
      w.failures["stage_inf"] = {1, r.code};
    });
    const SetupOutcome outcome = install_outcome(mode_platform_, r.non_interactive);
    EXPECT_EQ(outcome.message, r.message) << r.code;
    EXPECT_EQ(setup_exit_code(outcome), r.exit) << r.code;
  }
  EXPECT_TRUE(test_support::names_in(temp()).empty());
}

// The command starts the elevated setup and learns only its exit code. The details reach the
// operator through the child's own message box, so the parent has one sentence for all failures of
// the child.
TEST_F(DisplaySetup, TheCommandRunsTheInteractiveSetupElevated) {
  elevated_children_run_the_modes();
  EXPECT_EQ(error_of(call("game_display_setup", Json::object(), "viewer-1")), msg::kSetupCaller);
  EXPECT_EQ(value_of(call("game_display_setup")), nullptr);
  EXPECT_EQ(calls("elevate").back().text, kSetupSwitch);
  // The box has a different title from the one used for switching, and success is shown too,
  // whereas switching without an error shows no box.
  EXPECT_EQ(boxes(), std::vector<std::string>{"Corva Viewer display setup|" + std::string(msg::kInstalled)});
  EXPECT_EQ(calls("message_box")[0].flags, 0x40u);
  // Any other exit code, 10 included, is the one failure sentence.
  for (const std::uint32_t code : {1u, 10u}) {
    // Replaces the handler that ran the real setup. The adapter is installed by now, yet the
    // command still starts the child and goes by the code it returns.
    world_->on_elevated_run([code](const std::string&) { return code; });
    EXPECT_EQ(error_of(call("game_display_setup")), msg::kSetupFailed) << code;
  }
  world([](WorldModel& w) { w.driver.declines_elevation = true; });
  EXPECT_EQ(error_of(call("game_display_setup")), sentence(msg::kNotApproved, 1223));
  // Without the package nothing is started.
  world([](WorldModel& w) { w.calls.clear(); });
  fs::remove(package_path());
  // Elevation is still set to be declined, but the answer is about the package: it is looked for
  // before the operator is asked for anything.
  EXPECT_EQ(error_of(call("game_display_setup")), msg::kDriverResourceMissing);
  EXPECT_TRUE(calls("elevate").empty());
}

}  // namespace
}  // namespace zdz::running_games::testing
