// Quitting the program while its start-up check is reading a large media folder: the
// check stops at its next file, its thread is joined before the process ends, and the
// process ends cleanly with code 0 (a sanitizer report would change the code and
// fill standard error).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/program.hpp"

namespace zdz::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kMediaFiles = 20000;

Json invoke(int id, const std::string& cmd) {
  return Json{{"op", "invoke"}, {"id", id}, {"webview", "main"}, {"cmd", cmd}, {"args", Json::object()}};
}

TEST(QuitDuringCheck, StopsTheCheckJoinsItsThreadAndExitsWithZero) {
  Home home;
  const fs::path media = home.root / "Documents" / "Zideruduzu";
  const fs::path local = home.root / "state" / "com.zideruduzu.desktop";
  for (int i = 0; i < kMediaFiles; ++i) {
    const fs::path folder = media / "Images" / ("set-" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("image-" + std::to_string(i) + ".png"), std::ios::binary) << "png";
  }

  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created"));
  int id = 0;
  program.send(invoke(++id, "native_startup_begin"));
  ASSERT_TRUE(program.until("reply", Json(id)));

  // Polls until the run is well inside the media stage, with most files still ahead.
  bool reading = false;
  Json last;
  for (int i = 0; i < 20000 && !reading; ++i) {
    program.send(invoke(++id, "native_startup_status"));
    auto reply = program.until("reply", Json(id));
    ASSERT_TRUE(reply);
    last = (*reply)["value"];
    ASSERT_EQ(last["phase"], "preparing") << last.dump();
    const std::string detail = last.value("detail", "");
    reading = detail.rfind("Reading local media: ", 0) == 0 &&
              last["checked"].get<std::uint64_t>() < last["total"].get<std::uint64_t>() / 2;
  }
  ASSERT_TRUE(reading) << last.dump();

  program.send(Json{{"op", "quit"}});
  auto exit_line = program.until("exit");
  ASSERT_TRUE(exit_line) << program.diagnostics();
  EXPECT_EQ((*exit_line)["exit"], 0);
  EXPECT_EQ(program.wait(std::chrono::seconds(120)), 0) << program.diagnostics();
  const std::string diagnostics = program.diagnostics();
  EXPECT_EQ(diagnostics.find("Sanitizer"), std::string::npos) << diagnostics;
  // The run did not go on to its end: a stopped run writes no verified-files record.
  EXPECT_FALSE(fs::exists(local / "startup-files-0.2.496.json"));
}

}  // namespace
}  // namespace zdz::e2e
