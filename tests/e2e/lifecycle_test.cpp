// The program's start-up, hand-over and external links, driven from outside through
// its headless desktop.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "support/program.hpp"

namespace zdz::e2e {
namespace {

// The window operations on `main` printed up to the line holding `until_op`.
std::vector<std::string> main_ops_until(Program& program, const std::string& until_op) {
  std::vector<std::string> ops;
  while (auto line = program.next()) {
    if (!line->contains("window") || (*line)["label"] != "main") continue;
    ops.push_back((*line)["window"].get<std::string>());
    if (ops.back() == until_op) break;
  }
  return ops;
}

TEST(Lifecycle, ASecondLaunchBringsTheOpenProducerForward) {
  Home home;
  Program first({}, home.environment());
  ASSERT_TRUE(first.until("window", "created")) << first.diagnostics();
  Program second({"--anything"}, home.environment());
  EXPECT_EQ(second.wait(), 0) << second.diagnostics();
  EXPECT_EQ(main_ops_until(first, "focused"), (std::vector<std::string>{"unminimized", "shown", "focused"}));

  // The hand-over runs after the setup step, whose last work made the panic log's
  // folder; nothing failed, so there is no log yet.
  const std::filesystem::path logs = home.root / "state" / "com.zideruduzu.desktop" / "logs";
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_FALSE(std::filesystem::exists(logs / "native-panic.log"));

  first.send(Json{{"op", "quit"}});
  auto exit = first.until("exit");
  ASSERT_TRUE(exit) << first.diagnostics();
  EXPECT_EQ((*exit)["exit"], 0);
  EXPECT_EQ(first.wait(), 0);
}

// Quitting passes the exit gate only after one more flush of the store: the flush's
// health event comes after the quit and before the last line, and the row is on disk.
// (Without a live show every put saves at once; the gate's own tests hold rows back.)
TEST(Lifecycle, QuittingFlushesTheStoreBeforeTheExit) {
  Home home;
  const auto store_root = home.root / "data" / "com.zideruduzu.desktop";
  for (std::string how : {"quit", "close"}) {
    SCOPED_TRACE(how);
    Program program({}, home.environment());
    ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
    Json put{{"request",
              {{"entity", "Team"},
               {"records", Json::array({{{"id", "t-" + how}, {"name", "Red"}, {"game_session_id", "s1"}}})},
               {"durable", false}}}};
    program.send(invoke_line(1, "native_local_entity_put", put));
    auto reply = program.until("reply");
    ASSERT_TRUE(reply) << program.diagnostics();
    ASSERT_EQ((*reply)["ok"], true) << reply->dump();
    ASSERT_EQ((*reply)["value"]["error"], nullptr) << reply->dump();

    if (how == "quit") {
      program.send(Json{{"op", "quit"}});
    } else {
      program.send(Json{{"op", "close"}, {"window", "main"}});
    }
    std::vector<Json> after;
    while (auto line = program.next()) after.push_back(*line);
    ASSERT_FALSE(after.empty()) << program.diagnostics();
    EXPECT_EQ(after.back(), (Json{{"exit", 0}}));
    auto health = std::find_if(after.begin(), after.end(), [](const Json& l) {
      return l.contains("event") && l["event"] == "cvt-local-store-health";
    });
    ASSERT_NE(health, after.end()) << "no flush between the request and the exit";
    EXPECT_EQ((*health)["payload"]["pendingEntities"], Json::array());
    EXPECT_EQ(program.wait(), 0) << program.diagnostics();

    EXPECT_TRUE(saved_row_exists(store_root, "Team", "t-" + how));
  }
}

// Closing the Producer while the store cannot be written closes nothing: its close is
// held back and the close task stops at the failed flush. Once the store writes again,
// the next close ends the program.
TEST(Lifecycle, AFailedFlushKeepsTheProducerOpenUntilTheStoreWritesAgain) {
  Home home;
  const auto store = home.root / "data" / "com.zideruduzu.desktop" / "local-first-v2";
  Program first({}, home.environment());
  ASSERT_TRUE(first.until("window", "created")) << first.diagnostics();
  first.send(invoke_line(
      1, "native_local_entity_put",
      {{"request", {{"entity", "Team"}, {"records", Json::array({{{"id", "t1"}, {"name", "Red"}}})}}}}));
  ASSERT_TRUE(first.until("reply")) << first.diagnostics();
  // A change left for the writer while a show is live: the exit flush has it to save.
  // (With nothing unsaved the flush has nothing to lose and the exit goes ahead.)
  first.send(
      invoke_line(2, "native_local_entity_put",
                  {{"request", {{"entity", "GameSession"}, {"records", Json::array({{{"id", "s1"}}})}}}}));
  ASSERT_TRUE(first.until("reply")) << first.diagnostics();
  first.send(invoke_line(3, "native_local_store_set_live", {{"showId", "s1"}, {"live", true}}));
  ASSERT_TRUE(first.until("reply")) << first.diagnostics();
  for (int phase : {1, 2}) {
    first.send(invoke_line(
        3 + phase, "native_local_entity_put",
        {{"request",
          {{"entity", "RoundState"},
           {"records", Json::array({{{"id", "r1"}, {"game_session_id", "s1"}, {"phase", phase}}})}}}}));
    auto put = first.until("reply");
    ASSERT_TRUE(put) << first.diagnostics();
    ASSERT_EQ((*put)["value"]["error"], nullptr) << put->dump();
    if (phase == 2) {
      ASSERT_EQ((*put)["value"]["durable"], false) << put->dump();
    }
  }

  // The store's folder is replaced by a file: the flush cannot write.
  std::filesystem::rename(store, store.string() + ".away");
  { std::ofstream(store) << "not a folder"; }
  first.send(Json{{"op", "close"}, {"window", "main"}});
  auto health = first.until("event", "cvt-local-store-health");
  ASSERT_TRUE(health) << first.diagnostics();
  EXPECT_NE((*health)["payload"]["lastError"], nullptr) << health->dump();
  while (auto line = first.next(std::chrono::milliseconds(300))) {
    EXPECT_FALSE(line->contains("exit")) << "the program ended after a failed flush";
    EXPECT_NE(line->value("window", ""), "destroyed") << line->dump();
  }

  // A second launch still finds the Producer open and brings it forward.
  std::filesystem::remove(store);
  std::filesystem::rename(store.string() + ".away", store);
  Program second({}, home.environment());
  EXPECT_EQ(second.wait(), 0) << second.diagnostics();
  EXPECT_EQ(main_ops_until(first, "focused"), (std::vector<std::string>{"unminimized", "shown", "focused"}));

  first.send(Json{{"op", "close"}, {"window", "main"}});
  auto exit = first.until("exit");
  ASSERT_TRUE(exit) << first.diagnostics();
  EXPECT_EQ((*exit)["exit"], 0);
  EXPECT_EQ(first.wait(), 0);
}

TEST(Lifecycle, OnlyHttpsLinksReachTheOpenerNormalised) {
  Home home;
  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  program.send(invoke_line(1, "native_open_external", {{"url", "HTTPS://Example.com/a b"}}));
  auto opened = program.until("open");
  ASSERT_TRUE(opened) << program.diagnostics();
  EXPECT_EQ((*opened)["target"], "https://example.com/a%20b");
  auto reply = program.until("reply");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["value"], nullptr);

  program.send(invoke_line(2, "native_open_external", {{"url", "http://example.com/"}}));
  reply = program.until("reply");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"], "Only https links can be opened externally.");

  program.send(Json{{"op", "quit"}});
  auto exit = program.until("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(program.wait(), 0);
  for (const std::string& line : program.lines()) {
    EXPECT_EQ(line.find("http://example.com"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zdz::e2e
