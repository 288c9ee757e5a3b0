// Window management through the headless program: viewers opened, reused, moved by
// the user, listed and closed with their events, placement kept across windows, the
// display list of a layout, and the two ways the Producer close ends the program.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/program.hpp"

namespace zdz::e2e {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json viewer_request(Json extra) {
  Json r = Json{{"label", "viewer-1"}, {"route", "/cast/show"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return Json{{"request", r}};
}

TEST(WindowsProgram, ViewersDisplaysAndTheCloseThroughTheFrontEnd) {
  Home home;
  auto env = home.environment();
  env["ZIDERUDUZU_HEADLESS_MONITORS"] =
      R"([{"name":"Left","x":-1920,"y":0,"width":1920,"height":1080},)"
      R"({"name":"Main","x":0,"y":0,"width":1920,"height":1080,"work_area":{"x":0,"y":0,"width":1920,"height":1040}},)"
      R"({"name":null,"x":1920,"y":0,"width":1280,"height":1024,"scale":1.25}])";
  Program p({}, env);
  ASSERT_TRUE(p.until("window", "created")) << p.diagnostics();

  p.send(invoke_line(1, "native_list_displays", Json::object()));
  Json displays = reply_value(until_reply(p, 1));
  ASSERT_EQ(displays.size(), 3u) << displays.dump();
  EXPECT_EQ(displays[0]["id"], "Left@-1920,0:1920x1080");
  EXPECT_EQ(displays[0]["isPrimary"], false);
  EXPECT_EQ(displays[1]["isPrimary"], true);
  EXPECT_EQ(displays[1]["availHeight"], 1040);
  EXPECT_EQ(displays[2]["label"], "Display 3");
  EXPECT_EQ(displays[2]["scaleFactor"], 1.25);

  // Opened on the left display; announced after its build.
  p.send(invoke_line(2, "native_open_viewer",
                     viewer_request({{"left", -1900}, {"top", 50}, {"width", 800}, {"height", 600}})));
  auto opened = until_reply(p, 2);
  Json state = reply_value(opened);
  EXPECT_EQ(state["left"], -1900) << state.dump();
  EXPECT_EQ(state["width"], 800);
  EXPECT_EQ(state["route"], "zdz://localhost/index.html");
  EXPECT_TRUE(has_line(opened, {{"window", "created"}, {"label", "viewer-1"}}));
  EXPECT_TRUE(has_line(
      opened, {{"event", "cvt-viewer-windows-changed"}, {"payload", Json::array({"viewer-1", true})}}));

  // Reused: route and audio only.
  p.send(invoke_line(3, "native_open_viewer",
                     viewer_request({{"route", "/cast/next"}, {"preservePlacement", true}})));
  auto reused = until_reply(p, 3);
  EXPECT_FALSE(has_line(reused, {{"window", "created"}}));
  EXPECT_FALSE(has_line(reused, {{"window", "moved"}}));
  EXPECT_TRUE(has_line(reused, {{"window", "eval"}, {"label", "viewer-1"}}));

  p.send(invoke_line(4, "native_apply_viewer", viewer_request({{"alwaysOnTop", true}})));
  EXPECT_TRUE(
      has_line(until_reply(p, 4), {{"window", "always_on_top"}, {"label", "viewer-1"}, {"value", true}}));

  // The user drags it; the placement follows.
  p.send(Json{{"op", "move"}, {"window", "viewer-1"}, {"x", -1500}, {"y", 120}});
  p.send(Json{{"op", "resize"}, {"window", "viewer-1"}, {"width", 960}, {"height", 540}});
  p.send(invoke_line(5, "native_list_viewers", Json::object()));
  auto listed = until_reply(p, 5);
  EXPECT_TRUE(has_line(listed, {{"window", "moved"}, {"label", "viewer-1"}, {"x", -1500}, {"y", 120}}));
  Json list = reply_value(listed);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["left"], -1500);
  EXPECT_EQ(list[0]["width"], 960);
  // The window events of the drag come from the loop after it; one more call waits them out.
  p.send(invoke_line(55, "native_list_viewers", Json::object()));
  until_reply(p, 55);
  auto placement = home.root / "state" / "com.zideruduzu.desktop" / "viewer-windows" / "viewer-1.json";
  EXPECT_EQ(slurp(placement), R"({"x":-1500,"y":120,"w":960,"h":540})");

  // Closed, and a new window asking for its placement comes back there.
  p.send(invoke_line(6, "native_close_viewer", Json{{"label", "viewer-1"}}));
  auto closed = until_reply(p, 6);
  EXPECT_TRUE(has_line(closed, {{"window", "destroyed"}, {"label", "viewer-1"}}) ||
              p.until("event", "cvt-viewer-windows-changed"));
  p.send(invoke_line(7, "native_open_viewer", viewer_request({{"preservePlacement", true}})));
  state = reply_value(until_reply(p, 7));
  EXPECT_EQ(state["left"], -1500) << state.dump();
  EXPECT_EQ(state["height"], 540);

  // The Producer's close with a viewer open goes to the front end.
  p.send(invoke_line(
      8, "native_open_controls",
      Json{{"channel", "0123456789abcdef0123456789abcdef0123"}, {"width", 500}, {"height", 400}}));
  EXPECT_EQ(reply_value(until_reply(p, 8)), nullptr);
  p.send(invoke_line(9, "native_open_hopper", Json{{"route", "/producer/panel/hopper?sessionId=s"}}));
  EXPECT_EQ(reply_value(until_reply(p, 9)), nullptr);
  p.send(Json{{"op", "close"}, {"window", "main"}});
  auto request = p.until("event", "cvt-producer-close-request");
  ASSERT_TRUE(request) << p.diagnostics();
  EXPECT_EQ((*request)["payload"], true);

  // From a viewer it is refused; from the Producer the tools go, then the Producer.
  p.send(invoke_line(10, "native_finish_producer_close", Json{{"closeViewers", false}}, "viewer-1"));
  EXPECT_EQ(reply_value(until_reply(p, 10)),
            (Json{{"error", "Only Producer can close Producer and Viewer windows"}}));
  p.send(invoke_line(11, "native_finish_producer_close", Json{{"closeViewers", false}}));
  auto finished = until_reply(p, 11);
  EXPECT_EQ(reply_value(finished), nullptr);
  std::vector<std::string> destroyed;
  for (const Json& line : finished) {
    if (line.value("window", "") == "destroyed") destroyed.push_back(line["label"]);
  }
  while (destroyed.size() < 3) {
    auto line = p.until("window", "destroyed");
    ASSERT_TRUE(line) << p.diagnostics();
    destroyed.push_back((*line)["label"]);
  }
  EXPECT_EQ(destroyed.back(), "main");
  std::sort(destroyed.begin(), destroyed.end() - 1);
  EXPECT_EQ(destroyed, (std::vector<std::string>{"corva-controls-0123456789abcdef0123456789abcdef0123",
                                                 "corva-hopper-tool", "main"}));
  // The viewer keeps the program running; closing it ends it with 0.
  p.send(Json{{"op", "close"}, {"window", "viewer-1"}});
  auto exit = p.until("exit");
  ASSERT_TRUE(exit) << p.diagnostics();
  EXPECT_EQ((*exit)["exit"], 0);
  EXPECT_EQ(p.wait(), 0);
}

TEST(WindowsProgram, WithoutViewersTheCloseTaskEndsTheProgram) {
  Home home;
  Program p({}, home.environment());
  ASSERT_TRUE(p.until("window", "created")) << p.diagnostics();
  p.send(Json{{"op", "close"}, {"window", "main"}});
  auto destroyed = p.until("window", "destroyed");
  ASSERT_TRUE(destroyed) << p.diagnostics();
  EXPECT_EQ((*destroyed)["label"], "main");
  auto exit = p.until("exit");
  ASSERT_TRUE(exit) << p.diagnostics();
  EXPECT_EQ((*exit)["exit"], 0);
  EXPECT_EQ(p.wait(), 0);
}

TEST(WindowsProgram, TheProductionPageAsksTheFrontEnd) {
  Home home;
  Program p({}, home.environment());
  ASSERT_TRUE(p.until("window", "created")) << p.diagnostics();
  p.send(Json{{"op", "location"}, {"window", "main"}, {"url", "zdz://localhost/producer/?tab=1"}});
  p.send(Json{{"op", "close"}, {"window", "main"}});
  auto request = p.until("event", "cvt-producer-close-request");
  ASSERT_TRUE(request) << p.diagnostics();
  EXPECT_EQ((*request)["payload"], false);
  // Deeper routes close through the task.
  p.send(Json{{"op", "location"}, {"window", "main"}, {"url", "zdz://localhost/producer/live"}});
  p.send(Json{{"op", "close"}, {"window", "main"}});
  auto exit = p.until("exit");
  ASSERT_TRUE(exit) << p.diagnostics();
  EXPECT_EQ((*exit)["exit"], 0);
}

}  // namespace
}  // namespace zdz::e2e
