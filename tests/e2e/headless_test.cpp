// The built program driven from outside through its headless desktop.

#include <gtest/gtest.h>

#include "support/program.hpp"

namespace zdz::e2e {
namespace {

// Equal as values: the reader sorts members, so an object's order is checked on the raw
// lines instead.
::testing::AssertionResult same(const std::optional<Json>& got, const Json& want) {
  // Takes the optional as until and next return it, so a line that never came is a failure naming
  // what was wanted, not a read of an empty value.
  if (!got) return ::testing::AssertionFailure() << "no line, wanted " << want.dump();
  if (json::equal(*got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got->dump() << " is not " << want.dump();
}

TEST(Headless, CommandsRepliesAndTheExitLast) {
  Home home;
  Program program({}, home.environment());
  auto created = program.until("window", "created");
  ASSERT_TRUE(created) << program.diagnostics();
  EXPECT_EQ((*created)["label"], "main");
  EXPECT_EQ((*created)["url"], "zdz://localhost/index.html");
  EXPECT_EQ((*created)["title"], "Zideruduzu");
  EXPECT_EQ((*created)["width"], 800.0);
  EXPECT_EQ((*created)["height"], 600.0);
  EXPECT_EQ((*created)["attributes"]["decorations"], true);

  // The calls take different ways to an answer: a plain success, an unknown command, a window that
  // is not open, a store that is missing, and a required argument left out or sent in the wrong
  // form.
  program.send(invoke_line(1, "mac_local_capabilities"));
  program.send(invoke_line(2, "no_such_command"));
  program.send(invoke_line(3, "mac_local_permissions", Json::object(), "viewer-main"));
  program.send(invoke_line(4, "native_local_store_export_rollback"));
  program.send(invoke_line(5, "mac_local_open_privacy"));
  // The sixth call carries bytes in place of JSON arguments, so args is removed before the body
  // and its header are added.
  Json bytes = invoke_line(6, "mac_local_open_privacy");
  bytes.erase("args");
  bytes["body_base64"] = "AAEC";
  bytes["headers"] = {{"x-corva-upload", "{}"}};
  program.send(bytes);
  // This line has no id and gets no reply, which is why the loop below waits for six. Its trace is
  // the note in the diagnostics checked at the end.
  program.send_text("this is not json");

  // Every call is answered before the quit, so the asynchronous one is not cancelled by
  // the exit; the lines after the quit are then checked in order.
  std::map<int, Json> replies;
  // Replies are filed by their id, since an asynchronous command may answer after later calls. The
  // map's size counts distinct ids, so a repeated reply could not end the loop early.
  while (replies.size() < 6) {
    auto line = program.next();
    ASSERT_TRUE(line) << program.diagnostics();
    if (line->contains("reply")) replies[(*line)["reply"].get<int>()] = *line;
  }
  program.send(Json{{"op", "quit"}});
  // Reads until the output ends, so the last two entries are really the last two lines of the
  // program.
  std::vector<Json> after;
  while (auto line = program.next()) after.push_back(*line);
  EXPECT_TRUE(same(replies[1], Json{{"reply", 1}, {"ok", true}, {"value", {{"connect", false}}}}));
  EXPECT_TRUE(
      same(replies[2], Json{{"reply", 2}, {"ok", false}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(replies[3]["error"], "No webview labelled viewer-main is open.");
  // A fresh home has no migrated retry journal, so no installation to export.
  EXPECT_EQ(replies[4]["error"], "Missing or redirected rollback store.");
  // This sentence and the next share their beginning and differ in the reason: here the key is
  // absent from the JSON arguments, there the payload has no keys at all.
  EXPECT_EQ(replies[5]["error"],
            "invalid args `permission` for command `mac_local_open_privacy`: command mac_local_open_privacy "
            "missing "
            "required key permission");
  EXPECT_EQ(replies[6]["error"],
            "invalid args `permission` for command `mac_local_open_privacy`: command mac_local_open_privacy "
            "expected a "
            "value for key permission but the IPC call used a bytes payload");
  // The raw text shows what the parsed values cannot: reply, then ok, then value or error. The
  // lines are searched because the position of a reply is not fixed.
  std::vector<std::string> raw = program.lines();
  EXPECT_NE(std::find(raw.begin(), raw.end(), "{\"reply\":1,\"ok\":true,\"value\":{\"connect\":false}}"),
            raw.end());
  EXPECT_NE(std::find(raw.begin(), raw.end(),
                      "{\"reply\":2,\"ok\":false,\"error\":\"Command no_such_command not found\"}"),
            raw.end());
  EXPECT_EQ(raw.back(), "{\"exit\":0}");
  // Guards the index below: with fewer than two lines, size() - 2 would wrap around to a huge
  // number.
  ASSERT_GE(after.size(), 2u);
  EXPECT_TRUE(same(after[after.size() - 2], Json{{"window", "destroyed"}, {"label", "main"}}));
  EXPECT_TRUE(same(after.back(), Json{{"exit", 0}}));
  EXPECT_EQ(program.wait(), 0);
  EXPECT_NE(program.diagnostics().find("ignored a line that is not a JSON object"), std::string::npos);
}

TEST(Headless, ASecondLaunchHandsOverAndEndsWithZero) {
  Home home;
  Program first({}, home.environment());
  ASSERT_TRUE(first.until("window", "created")) << first.diagnostics();

  // The same home gives the second launch the same place for the single-instance socket, which is
  // how it finds the first.
  Program second({"--open", "show.json"}, home.environment());
  EXPECT_EQ(second.wait(), 0) << second.diagnostics();
  // This is the first line read from the second launch, so a window created before the handover
  // would show up here and fail the comparison.
  auto last = second.next();
  ASSERT_TRUE(last);
  EXPECT_TRUE(same(*last, Json{{"exit", 0}}));
  EXPECT_FALSE(second.next(std::chrono::milliseconds(200)));

  auto handed = first.until("second_instance");
  ASSERT_TRUE(handed) << first.diagnostics();
  // The two strings form an array, not a key with its value. The arguments arrive in order and
  // without the program's own name.
  EXPECT_TRUE(same((*handed)["second_instance"]["args"], Json{"--open", "show.json"}));
  // A handover must leave the first program working, so it is asked for something ordinary
  // afterwards.
  first.send(invoke_line(1, "mac_local_capabilities"));
  EXPECT_TRUE(first.until("reply"));
  first.send(Json{{"op", "quit"}});
  EXPECT_TRUE(same(first.until("exit"), Json{{"exit", 0}}));
  EXPECT_EQ(first.wait(), 0);

  // Once the first has ended, a launch runs by itself.
  Program third({}, home.environment());
  ASSERT_TRUE(third.until("window", "created")) << third.diagnostics();
  third.close_input();  // the end of the input asks to exit
  EXPECT_TRUE(same(third.until("exit"), Json{{"exit", 0}}));
  EXPECT_EQ(third.wait(), 0);
}

// A start that cannot claim the single instance, or hands over to the running one, ends
// at once with its sentence, also when the driver's lines are already arriving: those
// lines are dropped, not waited on.
TEST(Headless, AStartThatFailsOrHandsOverEndsWhateverInputIsWaiting) {
  // Whether the lines arrive before or after the start gives up is a matter of timing, so each
  // case is repeated to meet both orders.
  constexpr int kStarts = 20;
  // Sends at once, without waiting for a window as the other tests do, because the point is to
  // have input waiting while the start is still deciding.
  auto early_lines = [](Program& program) {
    for (int id = 1; id <= 8; ++id) program.send(invoke_line(id, "mac_local_capabilities"));
    program.send(Json{{"op", "dialog"}, {"answer", nullptr}});
  };
  {
    Home home;
    // A folder where the socket goes: the claim is refused.
    std::filesystem::create_directories(home.root / "run" / "com.zideruduzu.desktop.sock");
    for (int i = 0; i < kStarts; ++i) {
      SCOPED_TRACE(i);
      Program program({}, home.environment());
      early_lines(program);
      // The limit turns a start that hangs into a failed assertion. The check that follows has to
      // be an ASSERT, since the code is read from the optional right after it.
      auto code = program.wait(std::chrono::seconds(20));
      ASSERT_TRUE(code) << "the failed start did not end";
      EXPECT_EQ(*code, 101);
      EXPECT_NE(program.diagnostics().find("The single-instance service failed"), std::string::npos)
          << program.diagnostics();
      // The exit line is still expected after a failed start, with the same 101 that the process
      // returned.
      EXPECT_TRUE(same(program.until("exit"), Json{{"exit", 101}}));
    }
  }
  // A new home, without the folder that blocks the socket, so that the first program can claim the
  // instance and the later starts find it running.
  Home home;
  Program first({}, home.environment());
  ASSERT_TRUE(first.until("window", "created")) << first.diagnostics();
  for (int i = 0; i < kStarts; ++i) {
    SCOPED_TRACE(i);
    Program second({"--open", "show.json"}, home.environment());
    early_lines(second);
    auto code = second.wait(std::chrono::seconds(20));
    ASSERT_TRUE(code) << "the handing-over start did not end";
    EXPECT_EQ(*code, 0) << second.diagnostics();
    EXPECT_TRUE(same(second.until("exit"), Json{{"exit", 0}}));
  }
  EXPECT_EQ(quit_and_drain(first), 0);
}

TEST(Headless, ClosingTheLastWindowEndsTheProgram) {
  Home home;
  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created"));
  program.send(Json{{"op", "close"}, {"window", "main"}});
  // until skips over lines that do not match, so these two checks fix the order of request and
  // destruction. The next check uses next, which skips nothing: the exit has to follow the
  // destruction directly.
  EXPECT_TRUE(same(program.until("window", "close_requested"),
                   Json{{"window", "close_requested"}, {"label", "main"}}));
  EXPECT_TRUE(same(program.until("window", "destroyed"), Json{{"window", "destroyed"}, {"label", "main"}}));
  EXPECT_TRUE(same(program.next(), Json{{"exit", 0}}));
  EXPECT_EQ(program.wait(), 0);
}

TEST(ProcessEntry, TheDisplaySwitchesOnlyAsTheWholeCommandLine) {
  Home home;
  {
    // The non-interactive switch reports its failure as a JSON line on the output, where the
    // interactive ones below leave the output empty and speak through the diagnostics.
    Program ci({"--corva-setup-game-display-ci"}, home.environment());
    EXPECT_TRUE(
        same(ci.next(), Json{{"message", "The virtual display driver is not available on this system."},
                             {"ok", false},
                             {"status", "failed"},
                             {"trustCode", nullptr}}));
    EXPECT_EQ(ci.wait(), 1);
    // The parsed comparison above ignores the order and spacing of the members; this one fixes
    // them for whoever reads the line as text.
    EXPECT_EQ(ci.lines().front(),
              "{\"message\":\"The virtual display driver is not available on this system.\",\"ok\":false,"
              "\"status\":\"failed\",\"trustCode\":null}");
  }
  // All three switches must fail in the same way without a driver: exit code 1, no output line and
  // the sentence in the diagnostics.
  for (std::string interactive :
       {"--corva-setup-game-display", "--corva-enable-game-display", "--corva-disable-game-display"}) {
    Program mode({interactive}, home.environment());
    EXPECT_EQ(mode.wait(), 1) << interactive;
    EXPECT_FALSE(mode.next(std::chrono::milliseconds(100)));
    EXPECT_NE(mode.diagnostics().find("The virtual display driver is not available on this system."),
              std::string::npos);
  }
  // Any other command line starts the application.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--corva-setup-game-display", "extra"},
                                             {"--CORVA-SETUP-GAME-DISPLAY"},
                                             {"--corva-setup-game-display "}}) {
    Program app(args, home.environment());
    // The window proves that the application started. Each command line misses the switch by one
    // detail: an extra argument, capital letters, or a space at the end.
    ASSERT_TRUE(app.until("window", "created")) << args[0];
    app.send(Json{{"op", "quit"}});
    EXPECT_TRUE(same(app.until("exit"), Json{{"exit", 0}}));
    EXPECT_EQ(app.wait(), 0);
  }
}

TEST(ProcessEntry, WithoutADisplayOrTheSettingItSaysHowToRun) {
  Home home;
  // The environment leaves out the headless setting, so the program has to look for a real
  // display. It must stop with advice and print nothing on its output.
  Program program({}, home.environment(/*headless=*/false));
  EXPECT_EQ(program.wait(), 1);
  EXPECT_FALSE(program.next(std::chrono::milliseconds(100)));
  std::string said = program.diagnostics();
  EXPECT_NE(said.find("found no display"), std::string::npos) << said;
  EXPECT_NE(said.find("ZIDERUDUZU_DESKTOP=headless"), std::string::npos) << said;

  auto env = home.environment(false);
  // A value that is set but unknown is refused by name, not treated as if the setting were absent.
  env["ZIDERUDUZU_DESKTOP"] = "gtk4";
  Program unknown({}, env);
  EXPECT_EQ(unknown.wait(), 1);
  EXPECT_NE(unknown.diagnostics().find("ZIDERUDUZU_DESKTOP=gtk4 is not a desktop this build knows"),
            std::string::npos);
}

TEST(Headless, TheMonitorLayoutComesFromItsSetting) {
  Home home;
  auto env = home.environment();
  // The work area starts 40 below the top of the monitor. The window is expected at (0, 40), not
  // (0, 0), so the test tells the work area from the full monitor.
  env["ZIDERUDUZU_HEADLESS_MONITORS"] =
      R"([{"name":"wall","x":0,"y":0,"width":3840,"height":2160,"scale":2,"work_area":{"x":0,"y":40,"width":3840,"height":2120}}])";
  Program program({}, env);
  auto created = program.until("window", "created");
  ASSERT_TRUE(created) << program.diagnostics();
  EXPECT_EQ((*created)["x"], 0);
  EXPECT_EQ((*created)["y"], 40);
  program.send(Json{{"op", "quit"}});
  EXPECT_TRUE(same(program.until("exit"), Json{{"exit", 0}}));

  // An entry with nothing but x is refused at the start with exit code 1; the program does not
  // fall back to a default layout.
  env["ZIDERUDUZU_HEADLESS_MONITORS"] = "[{\"x\":0}]";
  Program refused({}, env);
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_NE(refused.diagnostics().find("ZIDERUDUZU_HEADLESS_MONITORS is not a valid monitor layout"),
            std::string::npos);
}

TEST(Headless, TheAppSchemeServesTheEmbeddedFrontEnd) {
  Home home;
  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created"));
  program.send(Json{{"op", "fetch"}, {"id", 1}, {"uri", "zdz://localhost/producer/panel"}});
  // One fetch is under way, so the first response line belongs to it and its id need not be
  // compared.
  auto response = program.until("response");
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)["status"], 200);
  EXPECT_TRUE((*response)["headers"].contains("Content-Security-Policy"));
  EXPECT_FALSE((*response)["body_base64"].get<std::string>().empty());
  program.send(Json{{"op", "quit"}});
  EXPECT_TRUE(same(program.until("exit"), Json{{"exit", 0}}));
}

}  // namespace
}  // namespace zdz::e2e

namespace zdz::e2e {
namespace {

TEST(Headless, FrameworkCommandsFollowTheWindowCapability) {
  Home home;
  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created"));
  // Sends one framework command as the main window's page would and waits for its reply before
  // returning, so the calls cannot overlap. Lines passed over while waiting stay in lines(), which
  // the search at the end relies on.
  auto call = [&](int id, const char* cmd, Json args) {
    Json line = Json::object();
    line["op"] = "invoke";
    line["id"] = id;
    line["webview"] = "main";
    line["cmd"] = cmd;
    line["args"] = std::move(args);
    program.send(line);
    return program.until("reply", id);
  };
  auto listened = call(1, "plugin:event|listen", Json{{"event", "cvt-local-store-health"}, {"handler", 1}});
  ASSERT_TRUE(listened);
  EXPECT_EQ((*listened)["ok"], true) << listened->dump();
  // The page may listen and emit but may not close its window. The later emit still gets its
  // answer, so the refused command had no effect on the program.
  auto closed = call(2, "plugin:window|close", Json::object());
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["error"], "Command plugin:window|close not allowed by ACL");
  auto emitted = call(3, "plugin:event|emit", Json{{"event", "cvt-from-page"}, {"payload", 7}});
  ASSERT_TRUE(emitted);
  EXPECT_EQ((*emitted)["ok"], true) << emitted->dump();
  program.send(Json{{"op", "quit"}});
  // Reading on to the exit comes before the search, so the event line has been collected whether
  // it was written before or after the reply to the emit.
  EXPECT_TRUE(same(program.until("exit"), Json{{"exit", 0}}));
  bool seen = false;
  for (const auto& raw : program.lines()) {
    // Compared as raw text, which also fixes the order of the members. The page named no target,
    // and the event goes out with the target *.
    seen = seen || raw == "{\"event\":\"cvt-from-page\",\"target\":\"*\",\"payload\":7}";
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace zdz::e2e
