// A failure injected at each window call of each command: the command answers the
// window layer's text, makes no later call, and what it did before stays done.

#include <gtest/gtest.h>

#include <map>

#include "windows_desk.hpp"

namespace zdz::windows {
namespace {

using namespace test_support;

// Runs each command once untouched to learn which window calls it makes, then replays it on a
// fresh desk for each distinct call with a failure injected there. scenarios() supplies the setup,
// command and arguments, and calls_made() turns the fake backend's records into comparable (label,
// call) pairs. A replay must answer the injected text and show exactly the calls that came before
// the failing one. Every run opens "main", prepares and then clears the records, so only the
// command's own calls are compared.
struct Scenario {
  std::string name;
  // May be null when "main" alone is enough. It runs before the records are cleared and before the
  // failure is injected, so its own calls are neither compared nor failed.
  std::function<void(WindowsDesk&)> prepare;
  std::string command;
  Json args;
  // The webview the command is invoked from. Only the "return" scenario replaces it, because there
  // the viewer itself makes the call.
  std::string caller = "main";
};

// The window calls a command made, as (label, the fake's name of the call), read from
// the operations recorded. Moves and sizes that follow a maximize or entering fullscreen
// are their consequences.
std::vector<std::pair<std::string, std::string>> calls_made(WindowsDesk& d) {
  // An operation whose name is not a key here is left out of the result, so no failure is ever
  // injected at it.
  static const std::map<std::string, std::string> kCall = {{"created", "create_window"},
                                                           {"shown", "show"},
                                                           {"hidden", "hide"},
                                                           {"focused", "focus"},
                                                           {"unminimized", "unminimize"},
                                                           {"maximized", "maximize"},
                                                           {"fullscreen", "set_fullscreen"},
                                                           {"decorations", "set_decorations"},
                                                           {"resizable", "set_resizable"},
                                                           {"always_on_top", "set_always_on_top"},
                                                           {"moved", "set_position"},
                                                           {"resized", "set_size"},
                                                           {"eval", "eval"},
                                                           {"dragging", "start_dragging"},
                                                           {"destroyed", "destroy_window"}};
  std::vector<std::pair<std::string, std::string>> out;
  bool after_maximize = false;
  for (const auto& op : d.backend().operations()) {
    // The skip leaves the flag set, so a whole run of moves and sizes is dropped: maximized,
    // moved, resized, focused gives maximize, focus. Leaving fullscreen does not set the flag, so
    // moves after it count as calls.
    if (after_maximize && (op.op == "moved" || op.op == "resized")) continue;
    after_maximize = op.op == "maximized" || (op.op == "fullscreen" && op.detail["value"] == true);
    auto call = kCall.find(op.op);
    if (call != kCall.end()) out.emplace_back(op.label, call->second);
  }
  return out;
}

const std::string kChannel = "00000000-0000-0000-0000-000000000000";

std::vector<Scenario> scenarios() {
  auto viewer_open = [](WindowsDesk& d) {
    d.ok("native_open_viewer", Json{{"request", {{"label", "viewer-1"}, {"route", "/cast"}}}});
  };
  // Asks for a place, a size and fullscreen in one request, which gives the commands sharing it
  // several calls to fail at.
  Json moved = Json{{"request",
                     {{"label", "viewer-1"},
                      {"route", "/x"},
                      {"left", 50},
                      {"top", 60},
                      {"width", 700},
                      {"height", 500},
                      {"fullscreen", true}}}};
  return {
      {"apply", viewer_open, "native_apply_viewer", moved},
      {"move", viewer_open, "native_move_viewer", moved},
      {"reopen", viewer_open, "native_open_viewer", moved},
      {"focus viewer", viewer_open, "native_focus_viewer", {{"label", "viewer-1"}}},
      {"return", viewer_open, "native_return_to_producer", Json::object(), "viewer-1"},
      {"score editor", nullptr, "native_open_score_editor", {{"route", "/producer/scoreboard?sessionId=1"}}},
      {"hopper reopened",
       [](WindowsDesk& d) {
         // Opened with another sessionId than the tested call uses, so that call meets an existing
         // window with a different route.
         d.ok("native_open_hopper", {{"route", "/producer/panel/hopper?sessionId=1"}});
       },
       "native_open_hopper",
       {{"route", "/producer/panel/hopper?sessionId=2"}}},
      {"live preview", nullptr, "native_open_live_preview", {{"route", "/live-show/1"}}},
      {"live studio", nullptr, "native_open_live_studio", Json::object()},
      {"live studio reopened", [](WindowsDesk& d) { d.ok("native_open_live_studio"); },
       "native_open_live_studio", Json::object()},
      {"focus producer", nullptr, "native_focus_producer", Json::object()},
      {"controls", nullptr, "native_open_controls", {{"channel", kChannel}, {"width", 400}, {"height", 300}}},
      {"controls raised",
       [](WindowsDesk& d) {
         d.ok("native_open_controls", {{"channel", kChannel}, {"width", 400}, {"height", 300}});
       },
       "native_open_controls",
       {{"channel", kChannel}, {"width", 400}, {"height", 300}}},
      {"focus controls",
       [](WindowsDesk& d) {
         d.ok("native_open_controls", {{"channel", kChannel}, {"width", 400}, {"height", 300}});
       },
       "native_focus_controls",
       {{"channel", kChannel}}},
      {"finish close",
       [](WindowsDesk& d) {
         // The label must carry the same channel form as the controls commands use. Three windows
         // are open so that a failure can fall between one close and the next.
         d.open("corva-controls-" + kChannel);
         d.open("viewer-1");
         d.open("corva-hopper-tool");
       },
       "native_finish_producer_close",
       {{"closeViewers", true}}},
  };
}

TEST(WindowCallFailures, EachCommandStopsAtTheFailingCall) {
  for (const Scenario& s : scenarios()) {
    std::vector<std::pair<std::string, std::string>> all;
    {
      WindowsDesk d;
      d.open("main", 0, 0);
      if (s.prepare) s.prepare(d);
      d.clear();
      d.ok(s.command, s.args, {.webview = s.caller});
      all = calls_made(d);
    }
    // With no calls the loop below would run zero times and the scenario would pass without
    // testing anything.
    ASSERT_FALSE(all.empty()) << s.name;
    // For show, focus, show on one window, k = 2 is skipped: the injected failure would already
    // strike at k = 0.
    for (std::size_t k = 0; k < all.size(); ++k) {
      // An injected failure hits the first call of its name on that window.
      if (std::find(all.begin(), all.begin() + static_cast<long>(k), all[k]) !=
          all.begin() + static_cast<long>(k))
        continue;
      WindowsDesk d;
      d.open("main", 0, 0);
      if (s.prepare) s.prepare(d);
      d.clear();
      // The index makes each text distinct, so the answer shows that this very injection was
      // reached.
      const std::string text = "Injected at " + std::to_string(k) + ".";
      d.backend().inject_failure(all[k].second, text, all[k].first);
      EXPECT_EQ(d.error(s.command, s.args, {.webview = s.caller}), text) << s.name << " call " << k;
      auto before = calls_made(d);
      // The failed call leaves no record, so k = 0 expects an empty list. A cleanup call after the
      // failure would appear as an extra entry and fail the comparison.
      EXPECT_EQ(before, decltype(all)(all.begin(), all.begin() + static_cast<long>(k)))
          << s.name << " failing " << all[k].first << " " << all[k].second;
    }
  }
}

}  // namespace
}  // namespace zdz::windows
