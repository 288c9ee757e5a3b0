// Workshop output, the karaoke panel and the video-player bridge through the headless
// program: the commands as a page calls them, the windows they make, the scheme's and
// the bridge's answers.

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/http.hpp"
#include "support/program.hpp"

namespace zdz::e2e {
namespace {

// Sends commands and fetches to the running program and checks the answers together with the
// window events that come before them. Lines are collected up to the one with the awaited id, so a
// test that cares about side effects sends its command by hand, keeps the collected lines and
// searches them, while the shorter helper returns the reply value alone. Each test starts its own
// home folder and program, waits for the first window and numbers its requests itself.
std::vector<Json> until_key(Program& program, const std::string& key, int id) {
  std::vector<Json> lines;
  while (auto line = program.next()) {
    // Stored before the check, so a match is the last element. If the program's lines run out
    // first, the vector ends without one, and callers have to allow for that.
    lines.push_back(*line);
    if (line->contains(key) && (*line)[key] == id) break;
  }
  return lines;
}

// The last argument names the window the command claims to come from, which lets a test speak as a
// viewer or an outside page. Lines that arrive ahead of the reply are dropped.
Json call(Program& p, int id, std::string cmd, Json args, std::string webview = "main") {
  p.send(invoke_line(id, std::move(cmd), std::move(args), std::move(webview)));
  return reply_value(until_key(p, "reply", id));
}

// Matches on the given keys alone and ignores the others. The result points into the vector, so
// the vector must outlive it; null means no line matched.
const Json* find_line(const std::vector<Json>& lines, const Json& subset) {
  for (const Json& line : lines) {
    bool all = true;
    // The key is tested first because indexing a const Json with an absent key is undefined.
    for (const auto& [k, v] : subset.items()) all = all && line.contains(k) && line[k] == v;
    if (all) return &line;
  }
  return nullptr;
}

struct Fetched {
  // Held as Json so that it can carry the text "no response", which equals no status number.
  Json status;
  Json headers;
  std::string body;
};

Fetched fetch(Program& p, int id, const std::string& uri) {
  p.send(Json{{"op", "fetch"}, {"id", id}, {"uri", uri}, {"headers", Json::object()}});
  auto lines = until_key(p, "response", id);
  // A vector that isn't empty may still lack the match, so the last line is checked as well.
  if (lines.empty() || !lines.back().contains("response")) return {Json("no response"), {}, {}};
  const Json& r = lines.back();
  auto body = base64_decode(r.value("body_base64", std::string()));
  // The marker keeps an undecodable body from passing as an empty one.
  return {r["status"], r["headers"],
          body ? std::string(body->begin(), body->end()) : std::string("<bad base64>")};
}

TEST(OutputsProgram, WorkshopStagedServedOpenedAndReleased) {
  Home home;
  Program p({}, home.environment());
  ASSERT_TRUE(p.until("window", "created")) << p.diagnostics();

  Json id = call(p, 1, "workshop_stage", {{"html", "<body style=\"background:#0f0\">card</body>"}});
  ASSERT_TRUE(id.is_string()) << id.dump();
  const std::string out = id.get<std::string>();
  // An empty document is staged too, and must be served with status 200, not taken for an unknown
  // id.
  Json empty = call(p, 2, "workshop_stage", {{"html", ""}});

  // Expected on every answer below, the 404 included. A sandbox with allow-scripts but without
  // allow-same-origin lets the card run scripts in an opaque origin of its own.
  const Json headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy",
       "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src "
       "'unsafe-inline'; img-src data: blob:; media-src data: blob:; font-src data:; base-uri "
       "'none'; form-action 'none'"}};
  struct Case {
    std::string uri;
    int status;
    std::string body;
  };
  const std::string doc = "<body style=\"background:#0f0\">card</body>";
  int n = 10;
  // A doubled slash and a query still reach the document, while a trailing slash makes it a
  // different, unknown name. The ids run from 11 to 15, clear of those used before and after.
  for (const Case& c : std::vector<Case>{{"cvworkshop://localhost/" + out, 200, doc},
                                         {"cvworkshop://localhost//" + out, 200, doc},
                                         {"cvworkshop://localhost/" + out + "?v=2", 200, doc},
                                         {"cvworkshop://localhost/" + out + "/", 404, ""},
                                         {"cvworkshop://localhost/" + empty.get<std::string>(), 200, ""}}) {
    SCOPED_TRACE(c.uri);
    Fetched f = fetch(p, ++n, c.uri);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.body, c.body);
    for (const auto& [name, value] : headers.items()) EXPECT_EQ(f.headers[name], value) << f.headers.dump();
  }

  // Another window may not open or release it.
  Json viewer = call(p, 20, "native_open_viewer", {{"request", {{"label", "viewer-1"}, {"route", "/cast"}}}});
  ASSERT_FALSE(viewer.contains("error")) << viewer.dump();
  EXPECT_EQ(call(p, 21, "workshop_open_output", {{"id", out}}, "viewer-1"),
            Json({{"error", "Reopen the game card before opening its output."}}));
  // Release from the wrong window answers null like a real one, yet changes nothing: the open from
  // the main window just below still succeeds.
  EXPECT_EQ(call(p, 22, "workshop_release", {{"id", out}}, "viewer-1"), Json(nullptr));

  // Sent without the call helper because the window events before the reply are needed.
  p.send(invoke_line(23, "workshop_open_output", {{"id", out}}));
  auto opened = until_key(p, "reply", 23);
  EXPECT_EQ(reply_value(opened), Json(nullptr));
  const Json* made = find_line(opened, {{"window", "created"}, {"label", "workshop-output-" + out}});
  ASSERT_TRUE(made) << opened.size();
  EXPECT_EQ((*made)["url"], "zdz://localhost/workshop-output.html");
  EXPECT_EQ((*made)["title"], "Zideruduzu \u00b7 Workshop player output");
  EXPECT_TRUE(find_line(opened, {{"window", "focused"}, {"label", "main"}}));

  // The output page the window loads frames the staged document.
  Fetched page = fetch(p, 24, "zdz://localhost/workshop-output.html");
  EXPECT_EQ(page.status, 200);
  Fetched script = fetch(p, 25, "zdz://localhost/workshop-output.js");
  EXPECT_NE(script.body.find("cvworkshop://localhost/"), std::string::npos);

  p.send(invoke_line(26, "workshop_release", {{"id", out}}));
  auto released = until_key(p, "reply", 26);
  EXPECT_EQ(reply_value(released), Json(nullptr));
  // Releasing the document also closes the output window that shows it.
  EXPECT_TRUE(find_line(released, {{"window", "destroyed"}, {"label", "workshop-output-" + out}}));
  EXPECT_EQ(fetch(p, 27, "cvworkshop://localhost/" + out).status, 404);
  // A released id gives the same error as a call from the wrong window.
  EXPECT_EQ(call(p, 28, "workshop_open_output", {{"id", out}}),
            Json({{"error", "Reopen the game card before opening its output."}}));
}

TEST(OutputsProgram, KaraokeRemoteOverTheProducerAndBack) {
  Home home;
  Program p({}, home.environment());
  ASSERT_TRUE(p.until("window", "created")) << p.diagnostics();
  // Gives the panel a viewer to hide when it opens and to show again when it closes.
  ASSERT_FALSE(call(p, 1, "native_open_viewer", {{"request", {{"label", "viewer-1"}, {"route", "/cast"}}}})
                   .contains("error"));

  // The code is text and must stay so: as a number 012345 would lose its leading zero, which the
  // reply and the page address both keep.
  p.send(invoke_line(2, "native_karaoke",
                     {{"action", "open"},
                      {"code", "012345"},
                      {"bounds", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}}}));
  auto opened = until_key(p, "reply", 2);
  EXPECT_EQ(reply_value(opened), "012345");
  const Json* made = find_line(opened, {{"window", "created"}, {"label", "karafun-remote"}});
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["owner"], "main");
  EXPECT_EQ((*made)["url"], "https://www.karafun.com/012345");
  EXPECT_TRUE(find_line(opened, {{"window", "shown"}, {"label", "karafun-remote"}}));
  EXPECT_TRUE(find_line(opened, {{"window", "hidden"}, {"label", "viewer-1"}}));
  // Compared as a whole string, so any change to the script the program sends has to be made here
  // too. It sets the flag before raising the event, so a listener reads the new value.
  const std::string on =
      "window.__CVT_KARAOKE_AUDIO__=true;window.dispatchEvent(new Event('cvt-native-output-audio-changed'));";
  EXPECT_TRUE(find_line(opened, {{"window", "eval"}, {"label", "main"}, {"script", on}}));
  // The viewer is told as well, although it is hidden at this point.
  EXPECT_TRUE(find_line(opened, {{"window", "eval"}, {"label", "viewer-1"}, {"script", on}}));

  // The remote page is an outside page: it reaches no command.
  EXPECT_EQ(call(p, 3, "native_karaoke", {{"action", "status"}}, "karafun-remote"),
            Json({{"error", "Command native_karaoke not allowed by ACL"}}));

  // The user moves the Producer: the page is asked for the panel again.
  p.send(Json{{"op", "move"}, {"window", "main"}, {"x", 40}, {"y", 30}});
  EXPECT_TRUE(p.until("event", "cvt-karaoke-layout")) << p.diagnostics();

  p.send(invoke_line(4, "native_karaoke", {{"action", "close"}}));
  auto closed = until_key(p, "reply", 4);
  EXPECT_EQ(reply_value(closed), "");
  EXPECT_TRUE(find_line(closed, {{"window", "destroyed"}, {"label", "karafun-remote"}}));
  // Closing undoes the hiding done on opening.
  EXPECT_TRUE(find_line(closed, {{"window", "shown"}, {"label", "viewer-1"}}));
}

TEST(OutputsProgram, VideoBridgeAddressIsStableAndServesThePage) {
  Home home;
  Program p({}, home.environment());
  ASSERT_TRUE(p.until("window", "created")) << p.diagnostics();
  Json first = call(p, 1, "native_youtube_bridge_url", Json::object());
  ASSERT_TRUE(first.is_string()) << first.dump();
  // A second request gives the same address, so a page may ask again without ending up on another
  // one.
  EXPECT_EQ(call(p, 2, "native_youtube_bridge_url", Json::object()), first);
  // A plain HTTP request made by the test itself, not through the program's command lines, which
  // shows that the address really answers.
  http::FetchRequest get;
  get.url = first.get<std::string>() + "?token=t&video=abcdefghijk";
  // Bounds the wait, so a server that doesn't answer fails the test and doesn't hang it.
  get.timeout = std::chrono::seconds(10);
  auto page = http::fetch(get);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  // The page's text is searched but not run, so the player script isn't loaded here.
  EXPECT_NE(page->body.find("https://www.youtube.com/iframe_api"), std::string::npos);
}

}  // namespace
}  // namespace zdz::e2e
