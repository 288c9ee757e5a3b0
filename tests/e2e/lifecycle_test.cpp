// The program's start-up, hand-over and external links, driven from outside through
// its headless desktop.

#include <gtest/gtest.h>

#include "e2e/program.hpp"

namespace zdz::e2e {
namespace {

Json invoke(int id, std::string cmd, Json args) {
  return Json{{"op", "invoke"}, {"id", id}, {"webview", "main"}, {"cmd", std::move(cmd)}, {"args", std::move(args)}};
}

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

TEST(Lifecycle, OnlyHttpsLinksReachTheOpenerNormalised) {
  Home home;
  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  program.send(invoke(1, "native_open_external", {{"url", "HTTPS://Example.com/a b"}}));
  auto opened = program.until("open");
  ASSERT_TRUE(opened) << program.diagnostics();
  EXPECT_EQ((*opened)["target"], "https://example.com/a%20b");
  auto reply = program.until("reply");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  EXPECT_EQ((*reply)["value"], nullptr);

  program.send(invoke(2, "native_open_external", {{"url", "http://example.com/"}}));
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
