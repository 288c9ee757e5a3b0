// The backup saves of the built program through its headless desktop: the dialog line
// each save prints, the exact bytes written, a cancel, and a refusal without a dialog.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/files.hpp"
#include "support/program.hpp"

namespace zdz::e2e {
namespace {

namespace fs = std::filesystem;

// Drives the built program with JSON lines and checks what it prints and writes. A save takes
// three steps: an invoke with a fresh id, a dialog line answered with a path or null, and a reply
// carrying the same id. Set-up waits for the window before a call is sent, and tear-down expects a
// normal exit.
class SavesProgram : public ::testing::Test {
 protected:
  SavesProgram() : program_({}, home_.environment()) {}
  void SetUp() override { ASSERT_TRUE(program_.until("window", "created")) << program_.diagnostics(); }
  void TearDown() override {
    // The remaining output is read until there is no more, and only then is the exit code
    // collected.
    program_.send(Json{{"op", "quit"}});
    while (program_.next()) {
    }
    EXPECT_EQ(program_.wait(), 0) << program_.diagnostics();
  }
  void invoke(const std::string& cmd, Json args) {
    program_.send(
        Json{{"op", "invoke"}, {"id", ++id_}, {"webview", "main"}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  Json reply() {
    // Waits for the newest id only, so each invoke needs its reply read before the next one is
    // sent.
    auto line = program_.until("reply", id_);
    EXPECT_TRUE(line) << program_.diagnostics();
    return line ? *line : Json();
  }

  // Must stay above program_: members are built in declaration order, and the program's
  // environment comes from this home.
  Home home_;
  Program program_;
  int id_ = 0;
};

TEST_F(SavesProgram, ASaveShowsItsDialogAndWritesTheBytes) {
  const fs::path target = home_.root / "Show-Game.json";
  // The doubled backslash puts the six characters of the escape itself into the text, so parsing
  // and rewriting the JSON could change the bytes and fail the comparison below.
  const std::string contents = "{\"teams\":[\"R\\u00e9d\",\"Blue\"]}\n";
  invoke("native_save_game_backup", {{"filename", "Show-Game.json"}, {"contents", contents}});
  auto dialog = program_.until("dialog");
  ASSERT_TRUE(dialog) << program_.diagnostics();
  EXPECT_EQ((*dialog)["dialog"], "save");
  EXPECT_EQ((*dialog)["title"], "Save game and settings");
  EXPECT_EQ((*dialog)["file_name"], "Show-Game.json");
  EXPECT_EQ((*dialog)["filter"]["name"], "Game JSON");
  EXPECT_EQ((*dialog)["filter"]["extensions"], Json::array({"json"}));
  program_.send(Json{{"op", "dialog"}, {"answer", target.string()}});
  const Json saved = reply();
  EXPECT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["value"], target.string());
  EXPECT_EQ(test_support::slurp(target), contents);
  for (const auto& name : test_support::names_in(home_.root)) EXPECT_FALSE(name.ends_with(".tmp")) << name;

  invoke("native_save_performance_trace",
         {{"filename", "Zideruduzu-Performance-1.json"}, {"contents", "[]"}});
  ASSERT_TRUE(program_.until("dialog"));
  // A null answer cancels the dialog, which counts as success with a null value, not as an error.
  program_.send(Json{{"op", "dialog"}, {"answer", nullptr}});
  const Json cancelled = reply();
  EXPECT_EQ(cancelled["ok"], true);
  EXPECT_TRUE(cancelled["value"].is_null());

  // This call is refused outright, so its reply comes without a dialog being answered.
  invoke("native_save_throngwire_transfer", {{"filename", "roster.csv"}, {"contents", "a,b"}});
  EXPECT_EQ(reply()["error"], "Invalid Throngwire transfer.");
}

}  // namespace
}  // namespace zdz::e2e
