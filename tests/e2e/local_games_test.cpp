// Local games through the headless program: registering through the dialog line, the
// list order, opening folder games for the Producer and a Viewer with their addresses
// served on loopback, a replaced game's server stopping, and a taken port.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio.hpp>

#include "core/http.hpp"
#include "support/files.hpp"
#include "support/program.hpp"

namespace zdz::e2e {
namespace {

namespace fs = std::filesystem;

// The reply line to `id`, skipping whatever comes before it.
Json reply(Program& program, int id) {
  // Lines that do not match are dropped for good, so a caller that also needs an event must read
  // it before asking for the reply.
  while (auto line = program.next()) {
    if (line->contains("reply") && (*line)["reply"] == id) return *line;
  }
  return Json{{"error", "no reply"}};
}

// A failed fetch comes back as an empty Result instead of throwing, which lets the test assert
// that a stopped server no longer answers.
Result<http::Response> get(const std::string& url) {
  http::FetchRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(10);
  return http::fetch(request);
}

// The home folder belongs to the fixture while the program is passed to each helper, because the
// test has to write registrations into that home before the program starts.
class LocalGamesProgram : public ::testing::Test {
 protected:
  fs::path games() const { return home_.root / "games"; }
  fs::path registrations() const {
    return home_.root / "state" / "com.zideruduzu.desktop" / "registered-local-games";
  }
  // A folder game's descriptor path, canonical as the program stores it.
  fs::path folder_game(const std::string& name, const std::string& title, const std::string& producer) {
    // `producer` may itself hold a folder, as in `play/score #1.html`, so the parents are made
    // from the full path.
    test_support::put_making_folders(games() / name / producer, "<p>" + name + " producer</p>");
    test_support::put_making_folders(games() / name / "viewer.html", "<p>" + name + " viewer</p>");
    const fs::path descriptor = games() / name / "corva-game.json";
    test_support::put(descriptor,
                      Json{{"title", title}, {"producer", producer}, {"viewer", "viewer.html"}}.dump());
    // `fs::canonical` fails on a path that does not exist, so it has to follow the write.
    return fs::canonical(descriptor);
  }
  Json choose(Program& p, int id, const fs::path& pick) {
    p.send(invoke_line(id, "local_game_choose"));
    // The answer is sent before waiting for the reply, because the command finishes only once its
    // dialog has been answered.
    p.send(Json{{"op", "dialog"}, {"answer", pick.string()}});
    return reply(p, id);
  }
  void quit(Program& p) { EXPECT_EQ(quit_and_drain(p), 0) << p.diagnostics(); }

  Home home_;
};

// The steps build on one another: the ids from the two registrations are used throughout, the
// Viewer's rights follow whichever game the Producer opened last, and each failed open is followed
// by a check that the current game still serves.
TEST_F(LocalGamesProgram, RegistersListsAndOpensForTheProducerAndItsViewer) {
  // The file names hold a space, a `#` and a subfolder to exercise the addresses: `my show.html`
  // must become `my%20show.html`, and `play/score #1.html` must become `play/score%20%231.html`
  // with its slash kept.
  const fs::path alpha = folder_game("alpha", "alpha", "my show.html");
  const fs::path bingo = folder_game("bingo", "Bingo", "play/score #1.html");
  const fs::path quiz = folder_game("quiz", "quiz", "p.html");
  const fs::path quiz2 = folder_game("quiz2", "Quiz", "p.html");
  // Two registrations the test writes itself, in an order their ids decide.
  fs::create_directories(registrations());
  const std::string quiz_id = "11111111-1111-4111-8111-111111111111";
  // The two titles differ only in case, and this id sorts below the other, so "Quiz" is expected
  // ahead of "quiz".
  const std::string quiz2_id = "00000000-0000-4000-8000-000000000000";
  test_support::put(
      registrations() / (quiz_id + ".json"),
      fmt::format(R"({{"id":"{}","title":"quiz","descriptor":"{}","port":null,"public_key":null}})", quiz_id,
                  quiz.string()));
  test_support::put(
      registrations() / (quiz2_id + ".json"),
      fmt::format(R"({{"id":"{}","title":"Quiz","descriptor":"{}","port":null,"public_key":null}})", quiz2_id,
                  quiz2.string()));

  Program p({}, home_.environment());
  ASSERT_TRUE(p.until("window", "created")) << p.diagnostics();

  // Callers other than the Producer.
  p.send(invoke_line(1, "local_game_list", Json::object(), "viewer-x"));
  EXPECT_NE(reply(p, 1).dump().find("No webview labelled viewer-x"), std::string::npos);

  // A null answer stands for a dialog closed without a pick; the reply then carries a null value.
  Json cancelled = [&] {
    p.send(invoke_line(2, "local_game_choose"));
    p.send(Json{{"op", "dialog"}, {"answer", nullptr}});
    return reply(p, 2);
  }();
  EXPECT_EQ(cancelled["value"], nullptr) << cancelled.dump();

  const Json a = choose(p, 3, alpha);
  ASSERT_EQ(a["ok"], true) << a.dump();
  const Json b = choose(p, 4, bingo);
  ASSERT_EQ(b["ok"], true) << b.dump();
  const std::string alpha_id = a["value"]["id"];
  const std::string bingo_id = b["value"]["id"];

  p.send(invoke_line(5, "local_game_list"));
  const Json list = reply(p, 5);
  // "alpha" ahead of "Bingo" shows that case is ignored: in plain byte order the capital B would
  // come first.
  EXPECT_EQ(list["value"],
            Json::parse(fmt::format(R"([{{"id":"{}","title":"alpha"}},{{"id":"{}","title":"Bingo"}},)"
                                    R"({{"id":"{}","title":"Quiz"}},{{"id":"{}","title":"quiz"}}])",
                                    alpha_id, bingo_id, quiz2_id, quiz_id)))
      << list.dump();

  // A folder registration the test wrote without a port must be registered again.
  p.send(invoke_line(6, "local_game_open", {{"id", quiz_id}}));
  EXPECT_EQ(reply(p, 6)["error"], "Re-register this game folder.");

  p.send(invoke_line(7, "local_game_open", {{"id", alpha_id}}));
  const Json opened = reply(p, 7);
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const std::string producer_url = opened["value"]["producerUrl"];
  EXPECT_NE(producer_url.find("/my%20show.html"), std::string::npos) << producer_url;
  auto page = get(producer_url);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, "<p>alpha producer</p>");
  EXPECT_EQ(get(opened["value"]["viewerUrl"])->body, "<p>alpha viewer</p>");

  // A Viewer gets exactly the Producer's reply.
  p.send(
      invoke_line(8, "native_open_viewer", {{"request", {{"label", "viewer-1"}, {"route", "/cast/show"}}}}));
  // The window must exist before it can call anything, since an unknown label is refused as
  // `viewer-x` was.
  ASSERT_EQ(reply(p, 8)["ok"], true);
  p.send(invoke_line(9, "local_game_open", {{"id", bingo_id}}, "viewer-1"));
  EXPECT_EQ(reply(p, 9)["error"], "Select this game in Producer first.");
  p.send(invoke_line(10, "local_game_open", {{"id", alpha_id}}, "viewer-1"));
  // Comparing the dumped text shows that the Viewer is given the same addresses, port included,
  // and not a second server.
  EXPECT_EQ(reply(p, 10)["value"].dump(), opened["value"].dump());

  // Bingo's port taken by another program: the open fails after its bind attempts and
  // alpha keeps serving.
  const auto bingo_port = static_cast<std::uint16_t>(
      json::parse(test_support::slurp(registrations() / (bingo_id + ".json"))).value()["port"].get<int>());
  // Held by pointer so that the port can be freed halfway through the test; `io` is declared first
  // because the acceptor must be destroyed before its context.
  auto io = std::make_unique<boost::asio::io_context>();
  auto blocker = std::make_unique<boost::asio::ip::tcp::acceptor>(
      *io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), bingo_port));
  const auto began = std::chrono::steady_clock::now();
  p.send(invoke_line(11, "local_game_open", {{"id", bingo_id}}));
  const Json busy = reply(p, 11);
  // Only a lower bound is checked: an open that gave up at its first refused bind would reply much
  // sooner, while a slow machine can only add time.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(140));
  // 98 is Linux's number for an address in use, so this sentence holds on that platform only.
  EXPECT_EQ(busy["error"],
            fmt::format("Could not open this game's local port {}: Address already in use (os error 98). "
                        "Close the other program using it and retry.",
                        bingo_port));
  EXPECT_EQ(get(producer_url)->status, 200);
  blocker.reset();

  // Bingo replaces alpha, whose server stops; the Viewer follows to Bingo.
  p.send(invoke_line(12, "local_game_open", {{"id", bingo_id}}));
  const Json next = reply(p, 12);
  ASSERT_EQ(next["ok"], true) << next.dump();
  // The address carries the port from the registration, so a game keeps its port from registering
  // to opening.
  EXPECT_EQ(next["value"]["producerUrl"],
            fmt::format("http://127.0.0.1:{}/play/score%20%231.html", bingo_port));
  EXPECT_EQ(get(next["value"]["producerUrl"])->body, "<p>bingo producer</p>");
  EXPECT_FALSE(get(producer_url));
  p.send(invoke_line(13, "local_game_open", {{"id", bingo_id}}, "viewer-1"));
  EXPECT_EQ(reply(p, 13)["value"].dump(), next["value"].dump());
  p.send(invoke_line(14, "local_game_open", {{"id", alpha_id}}, "viewer-1"));
  // The same call succeeded as request 10; it is refused now because the Producer has moved on to
  // Bingo.
  EXPECT_EQ(reply(p, 14)["error"], "Select this game in Producer first.");

  // The caller and argument sentences.
  p.send(invoke_line(15, "local_game_list", Json::object(), "viewer-1"));
  EXPECT_EQ(reply(p, 15)["error"], "Open the game list in Producer.");
  p.send(invoke_line(16, "local_game_choose", Json::object(), "viewer-1"));
  EXPECT_EQ(reply(p, 16)["error"], "Choose a game in Producer.");
  // The id inside is registered, but the URN spelling of it is turned down; only the plain form
  // used in the other calls opens a game.
  p.send(invoke_line(17, "local_game_open", {{"id", "URN:UUID:" + bingo_id}}));
  EXPECT_EQ(reply(p, 17)["error"], "Select a registered local game.");

  // A descriptor moved away is the reader's sentence on the next open.
  fs::rename(games() / "alpha", games() / "alpha-moved");
  p.send(invoke_line(18, "local_game_open", {{"id", alpha_id}}));
  EXPECT_EQ(reply(p, 18)["error"], "The game file moved. Choose it again on this computer.");
  // Bingo must survive the failed open of alpha, just as alpha survived the taken port.
  EXPECT_EQ(get(next["value"]["producerUrl"])->status, 200);
  quit(p);
}

}  // namespace
}  // namespace zdz::e2e
