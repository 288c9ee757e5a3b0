// The karaoke panel over the fake desktop: the order of its checks, the panel rectangle,
// the remote window and its filter, the viewers it hides and brings back, the room-audio
// broadcast, and a failure at each window call.

#include "windows/karaoke.hpp"
#include <gtest/gtest.h>

#include <limits>

#include "windows_desk.hpp"

namespace zdz::windows {
namespace {

using namespace test_support;

// The first tests call the pure helpers for rectangle, code, address filter and bounds; the others
// send `native_karaoke` through a KaraokeDesk. That desk shares one KaraokeState with the app, so
// a test can compare the reply, the recorded window operations and the list of hidden viewers. An
// open stores the code and that list, and a close works the list off and clears the code. The
// failure tests break one window call at a time and then repeat the command, to show that it
// carries on from the state left behind.
const KaraokeService kService{"https://remote.karaoke.test", {"karaoke.test", "kfun.example"}};
constexpr const char* kRemote = "karafun-remote";

// The defaults are a valid panel; a test replaces leading values to break one rule, as
// `bounds(-0.1)` does for x.
Json bounds(double x = 10, double y = 20, double w = 300, double h = 200) {
  return {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// Made before the desk, which registers it.
struct KaraokeStateHolder {
  std::shared_ptr<KaraokeState> state;
};

// Bases are constructed in the order listed here, so the holder must stay first: the WindowsDesk
// initializer reads `state`, which would not exist yet if the two were swapped.
struct KaraokeDesk : KaraokeStateHolder, WindowsDesk {
  explicit KaraokeDesk(DeskOptions options = {}, KaraokeService service = kService)
      : KaraokeStateHolder{std::make_shared<KaraokeState>(std::move(service))},
        WindowsDesk(with_state(state, std::move(options))) {
    open("main", 0, 0, 1200, 800);
    // Tests start with an empty record, without the opening of "main" in it.
    clear();
  }
  // Static, as it runs before the WindowsDesk base exists. The lambda holds its own share of the
  // state, and it replaces any `configure` the caller had set.
  static DeskOptions with_state(const std::shared_ptr<KaraokeState>& s, DeskOptions options) {
    options.configure = [s](desktop::AppBuilder& b) { b.manage(s); };
    return options;
  }
  Json karaoke(Json args, const std::string& as = "main") {
    return ok("native_karaoke", std::move(args), CallAs{as});
  }
  std::string karaoke_error(Json args, const std::string& as = "main") {
    return error("native_karaoke", std::move(args), CallAs{as});
  }
  // Answers the stored code, empty without a session.
  std::string status() { return karaoke({{"action", "status"}}).get<std::string>(); }
  // Copies the list under the state's lock. After a poisoning it gives a marker that matches no
  // viewer label, so a comparison fails visibly.
  std::vector<std::string> hidden() {
    PoisonGuard guard(state->mutex());
    return guard.poisoned() ? std::vector<std::string>{"<poisoned>"} : state->hidden_viewers;
  }
  // The labels whose page ran the audio script with `on`, in order.
  std::vector<std::string> audio_pages(bool on) {
    std::vector<std::string> out;
    for (const auto& op : backend().operations()) {
      // Matches the whole script text, so other scripts run in a page do not count.
      if (op.op == "eval" && op.detail["script"] == karaoke_audio_script(on)) out.push_back(op.label);
    }
    return out;
  }
};

// Scaled, rounded, then added to the client origin: 20.5 * 1.5 = 30.75 rounds to 31, and 200 + 31
// = 231. Halves round away from zero before the addition: 0.5 becomes 1 and -10 + 1 = -9, where
// rounding the sum -9.5 would give -10. A side that rounds to 0 becomes 1, and values too large
// stop at the limits of their type.
TEST(KaraokePanel, PanelRectangleRoundsClampsAndSaturates) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kWide = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    PanelBounds bounds;
    desktop::PhysicalPosition client;
    double scale;
    PanelRect expected;
  };
  const std::vector<Case> cases = {
      {{10.3, 20.5, 300.5, 200.25}, {100, 200}, 1.5, {115, 231, 451, 300}},
      {{0, 0, 1, 1}, {0, 0}, 0.4, {0, 0, 1, 1}},
      {{0.5, 2.5, 1.5, 2.5}, {-10, -20}, 1.0, {-9, -17, 2, 3}},
      {{1e12, 1e12, 1e12, 1e12}, {5, 5}, 2.0, {kMax, kMax, kWide, kWide}},
      {{10, 10, 10, 10}, {kMax - 5, kMin}, 1.0, {kMax, kMin + 10, 10, 10}},
      {{0, 0, 5e9, 3}, {0, 0}, 1.0, {0, 0, kWide, 3}},
  };
  for (const Case& c : cases) {
    PanelRect got = karaoke_panel_rect(c.bounds, c.client, c.scale);
    EXPECT_EQ(got, c.expected) << c.bounds.x << "," << c.bounds.y << " " << c.bounds.width << "x"
                               << c.bounds.height << " -> " << got.x << "," << got.y << " " << got.width
                               << "x" << got.height;
  }
  const double inf = std::numeric_limits<double>::infinity();
  // Left and top may be 0 but not negative, and a side needs at least 1, so 0.99 fails. NaN needs
  // its own row because every ordered comparison with it is false: a test for "less than 1" alone
  // would let it pass.
  for (PanelBounds outside : std::vector<PanelBounds>{{-0.1, 0, 10, 10},
                                                      {0, -1, 10, 10},
                                                      {0, 0, 0, 10},
                                                      {0, 0, 10, 0.99},
                                                      {inf, 0, 10, 10},
                                                      {0, 0, std::nan(""), 10}}) {
    EXPECT_EQ(check_panel_bounds(outside).error(), "The Karaoke panel is outside the Producer window.");
  }
  EXPECT_TRUE(check_panel_bounds({0, 0, 1, 1}));
}

// The code is text, not a number, so leading zeros count and nothing is trimmed.
TEST(KaraokePanel, CodesAreSixAsciiDigitsAsGiven) {
  for (const char* good : {"012345", "999999", "000000"}) EXPECT_TRUE(valid_karaoke_code(good)) << good;
  // The split literal is a full-width digit one in UTF-8 followed by five ASCII digits: six
  // characters, yet not six ASCII digits. It is split because a hex escape would otherwise swallow
  // the digits after it.
  for (const char* bad : {"", "12345", "1234567", "12a456", " 12345", "12345 ",
                          "\xef\xbc\x91"
                          "23456",
                          "-12345"}) {
    EXPECT_FALSE(valid_karaoke_code(bad)) << bad;
  }
}

// A listed host passes, and so does a name below it, in either case. The match must begin at a
// dot, which refuses "evilkaraoke.test". User information and a written port are refused, even 443
// or an empty one after the colon.
TEST(KaraokePanel, NavigationStaysOnTheServicesHttpsHosts) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://karaoke.test/123456", true},
      {"https://remote.karaoke.test/x", true},
      {"https://a.b.c.kfun.example/", true},
      {"https://KARAOKE.test/", true},
      {"http://karaoke.test/", false},
      {"https://user@karaoke.test/", false},
      {"https://:pw@karaoke.test/", false},
      {"https://karaoke.test:8443/", false},
      {"https://karaoke.test:443/", false},
      {"https://karaoke.test:/", false},
      {"https://evilkaraoke.test/", false},
      {"https://karaoke.test.evil.example/", false},
      {"https://127.0.0.1/", false},
      {"wss://karaoke.test/", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(karaoke_navigation_filter(kService, c.url), c.allowed) << c.url;
}

// An array is read in the order x, y, width, height. Unknown keys are ignored, but a missing or
// repeated key is an error, and a number given as a string is not converted.
TEST(KaraokePanel, BoundsReadAsObjectOrArrayOfFour) {
  auto object = json::read_record<PanelBounds>(R"({"x":1,"y":2.5,"width":3,"height":4,"extra":true})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->y, 2.5);
  auto array = json::read_record<PanelBounds>("[1,2,3,4]");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->height, 4);
  EXPECT_FALSE(json::read_record<PanelBounds>(R"({"x":1,"y":2,"width":3})"));
  EXPECT_FALSE(json::read_record<PanelBounds>(R"({"x":1,"x":1,"y":2,"width":3,"height":4})"));
  EXPECT_FALSE(json::read_record<PanelBounds>("[1,2,3]"));
  EXPECT_FALSE(json::read_record<PanelBounds>(R"({"x":"1","y":2,"width":3,"height":4})"));
}

// Several rows break more than one rule, and the answer tells which check comes first. "bogus"
// from a viewer is refused for the caller; from "main" it is refused for missing bounds, then for
// bounds outside the window, and only with good bounds as an unknown control. For "replace", the
// form of the code is checked before the session.
TEST(KaraokePanel, ChecksComeInTheirOrder) {
  KaraokeDesk d;
  d.open("viewer-1");
  d.open("corva-live-studio");
  d.clear();
  struct Case {
    std::string caller;
    Json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"corva-live-studio", {{"action", "audio"}}, "Room audio belongs to Producer."},
      {"viewer-1", {{"action", "status"}}, "Open Karaoke on the Producer computer."},
      {"viewer-1", {{"action", "bogus"}}, "Open Karaoke on the Producer computer."},
      {"main", {{"action", "bogus"}}, "Karaoke panel is unavailable."},
      {"main",
       {{"action", "bogus"}, {"bounds", bounds(0, 0, 0, 10)}},
       "The Karaoke panel is outside the Producer window."},
      {"main", {{"action", "bogus"}, {"bounds", bounds()}}, "Unknown karaoke control."},
      {"main", {{"action", "open"}, {"code", "12"}}, "Karaoke panel is unavailable."},
      {"main",
       {{"action", "open"}, {"code", "12"}, {"bounds", bounds(-0.1)}},
       "The Karaoke panel is outside the Producer window."},
      {"main", {{"action", "open"}, {"bounds", bounds()}}, "Enter the six-digit public remote code."},
      {"main",
       {{"action", "open"}, {"code", " 12345"}, {"bounds", bounds()}},
       "Enter the six-digit public remote code."},
      {"main", {{"action", "replace"}, {"code", "1234567"}}, "Enter the six-digit public remote code."},
      {"main", {{"action", "replace"}, {"code", "123456"}}, "Start Karaoke before changing its code."},
      {"main", {{"action", "refresh"}}, "Open the remote first."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.karaoke_error(c.args, c.caller), c.expected) << c.caller << " " << c.args.dump();
  }
  // Incomplete bounds are an error even for "layout", which has no remote window to move here.
  EXPECT_NE(d.karaoke_error({{"action", "layout"}, {"bounds", {{"x", 1}}}}).find("missing field"),
            std::string::npos);
  EXPECT_NE(d.karaoke_error(Json::object()).find("missing required key action"), std::string::npos);
  // Without a remote window these change nothing and answer the (empty) code.
  EXPECT_EQ(d.karaoke({{"action", "layout"}, {"bounds", Json::array({1, 2, 3, 4})}}), "");
  EXPECT_EQ(d.karaoke({{"action", "hide"}}), "");
  EXPECT_EQ(d.karaoke({{"action", "status"}}), "");
  // Covers everything since the `clear` above: neither the refused calls nor the ones without
  // effect touched a window.
  EXPECT_TRUE(d.all_ops().empty());

  // Comes last, since each later call that takes this lock would fail. "audio" takes it too,
  // although it answers no code.
  d.state->mutex().poison();
  EXPECT_EQ(d.karaoke_error({{"action", "status"}}), "poisoned lock: another task failed inside");
  EXPECT_EQ(d.karaoke_error({{"action", "audio"}}), "poisoned lock: another task failed inside");
}

// One session from open to close on a single desk; each step builds on the windows and the hidden
// list the earlier steps left.
TEST(KaraokePanel, OpenLaysTheRemoteOverThePanelAndHidesVisibleViewers) {
  DeskOptions options;
  options.monitors = {monitor("wide", 0, 0, 3000, 2000, 1.5)};
  KaraokeDesk d(std::move(options));
  // Moves the client origin to (100, 200). With the scale of 1.5, the bounds below give the first
  // rectangle of the rounding test.
  ASSERT_TRUE(desktop::Window(d.app(), "main").set_position(desktop::PhysicalPosition{100, 200}));
  d.open("viewer-1");
  d.open("viewer-2");
  d.open("viewer-main");
  d.open("corva-controls-00000000-0000-0000-0000-000000000000");
  d.open("corva-live-studio");
  // Already hidden before the open, so it must not be listed: a close would otherwise show a
  // window that the panel never hid.
  ASSERT_TRUE(desktop::Window(d.app(), "viewer-2").hide());
  d.clear();

  EXPECT_EQ(
      d.karaoke({{"action", "open"}, {"code", "012345"}, {"bounds", bounds(10.3, 20.5, 300.5, 200.25)}}),
      "012345");
  // The record was just cleared, so the remote window's creation must be the very first operation.
  auto made = d.backend().operations().front();
  EXPECT_EQ(made.op, "created");
  EXPECT_EQ(made.label, kRemote);
  EXPECT_EQ(made.detail["url"], "https://remote.karaoke.test/012345");
  EXPECT_EQ(made.detail["title"], "KaraFun Remote");
  EXPECT_EQ(made.detail["owner"], "main");
  for (const char* off : {"decorations", "resizable", "focus"})
    EXPECT_EQ(made.detail["attributes"][off], false) << off;
  EXPECT_EQ(made.detail["attributes"]["skip_taskbar"], true);
  // The remote page comes from an outside service, so it gets neither the program bridge nor
  // injected scripts.
  EXPECT_FALSE(d.backend().window(kRemote)->program_bridge);
  EXPECT_TRUE(d.backend().window(kRemote)->page_scripts.empty());
  auto remote_ops = d.ops(kRemote);
  // Skips "created". The window is placed and sized before it is shown, so it does not appear in
  // the wrong spot.
  EXPECT_EQ(std::vector<std::string>(remote_ops.begin() + 1, remote_ops.end()),
            (std::vector<std::string>{"moved:115,231", "resized:451x300", "shown"}));
  auto audio = d.audio_pages(true);
  // Sorted because the order of the pages is not part of the rule. The hidden "viewer-2" is
  // reached too, while the remote and "corva-live-studio" are not.
  std::sort(audio.begin(), audio.end());
  EXPECT_EQ(audio, (std::vector<std::string>{"corva-controls-00000000-0000-0000-0000-000000000000", "main",
                                             "viewer-1", "viewer-2", "viewer-main"}));
  // Only viewers that were visible are listed; the controls window stays up.
  EXPECT_EQ(d.hidden(), (std::vector<std::string>{"viewer-1", "viewer-main"}));
  EXPECT_EQ(d.status(), "012345");

  // The remote page cannot leave the service or open windows.
  EXPECT_FALSE(d.backend().page_navigate(kRemote, "https://elsewhere.example/"));
  EXPECT_TRUE(d.backend().page_navigate(kRemote, "https://www.kfun.example/next"));
  EXPECT_EQ(d.backend().page_new_window(kRemote, "https://karaoke.test/popup"),
            desktop::NewWindowAction::Deny);

  // Hidden, then opened again with the same code: the window is reused, viewers that came
  // back meanwhile are hidden, none is recorded twice.
  EXPECT_EQ(d.karaoke({{"action", "hide"}}), "012345");
  ASSERT_TRUE(desktop::Window(d.app(), "viewer-2").show());
  ASSERT_TRUE(desktop::Window(d.app(), "viewer-1").show());
  d.clear();
  // "viewer-2" is visible now and goes to the end of the list, while "viewer-1" keeps its old
  // place. The end matters, as a close works backwards from there.
  EXPECT_EQ(d.karaoke({{"action", "open"}, {"code", "012345"}, {"bounds", bounds(0, 0, 10, 10)}}), "012345");
  EXPECT_EQ(d.ops(kRemote), (std::vector<std::string>{"moved:100,200", "resized:15x15", "shown"}));
  EXPECT_EQ(d.hidden(), (std::vector<std::string>{"viewer-1", "viewer-main", "viewer-2"}));
  // A running session refuses another code through "open"; "replace" below is the action that
  // changes it.
  EXPECT_EQ(d.karaoke_error({{"action", "open"}, {"code", "999999"}, {"bounds", bounds()}}),
            "Return to Show before starting another karaoke session.");

  // Layout follows the panel; replace and refresh load the remote page again.
  d.clear();
  // 2 * 1.5 = 3 moves the window to 103,203, and 20 * 1.5 gives 30 by 30. It is not shown again.
  EXPECT_EQ(d.karaoke({{"action", "layout"}, {"bounds", Json::array({2, 2, 20, 20})}}), "012345");
  EXPECT_EQ(d.ops(kRemote), (std::vector<std::string>{"moved:103,203", "resized:30x30"}));
  // The same code still loads the page, which is why three loads are expected below.
  EXPECT_EQ(d.karaoke({{"action", "replace"}, {"code", "012345"}}), "012345");
  EXPECT_EQ(d.karaoke({{"action", "replace"}, {"code", "654321"}}), "654321");
  EXPECT_EQ(d.karaoke({{"action", "refresh"}}), "654321");
  std::vector<std::string> loads;
  for (const auto& op : d.backend().operations()) {
    if (op.op == "navigated" && op.label == kRemote) loads.push_back(op.detail["url"]);
  }
  EXPECT_EQ(loads, (std::vector<std::string>{"https://remote.karaoke.test/012345",
                                             "https://remote.karaoke.test/654321",
                                             "https://remote.karaoke.test/654321"}));

  // The audio flag in one asking page only.
  d.clear();
  // The answer is empty although a session is running; the result is the script run in the asking
  // page.
  EXPECT_EQ(d.ok("native_karaoke", {{"action", "audio"}},
                 CallAs{"corva-controls-00000000-0000-0000-0000-000000000000"}),
            "");
  EXPECT_EQ(d.audio_pages(true),
            (std::vector<std::string>{"corva-controls-00000000-0000-0000-0000-000000000000"}));

  // A viewer closed meanwhile is simply dropped; the rest come back in reverse order,
  // viewer-main focused, then the Producer.
  ASSERT_TRUE(desktop::Window(d.app(), "viewer-1").destroy());
  d.clear();
  EXPECT_EQ(d.karaoke({{"action", "close"}}), "");
  std::vector<std::string> sequence;
  // Keeps the steps whose order matters and leaves out the audio scripts in the other pages.
  for (const std::string& op : d.all_ops()) {
    if (op.rfind("viewer-", 0) == 0 || op == "main focused" || op == "karafun-remote destroyed")
      sequence.push_back(op);
  }
  EXPECT_EQ(sequence, (std::vector<std::string>{"karafun-remote destroyed", "viewer-2 shown",
                                                "viewer-main shown", "viewer-main focused", "main focused",
                                                "viewer-2 eval", "viewer-main eval"}));
  // "main", the controls window and the two viewers still open.
  EXPECT_EQ(d.audio_pages(false).size(), 4u);
  EXPECT_TRUE(d.hidden().empty());
  EXPECT_EQ(d.status(), "");

  // Closing with no session destroys and focuses nothing but still clears the flag.
  d.clear();
  EXPECT_EQ(d.karaoke({{"action", "close"}}), "");
  EXPECT_EQ(d.audio_pages(false).size(), 4u);
  // The four audio scripts are all that was recorded.
  EXPECT_EQ(d.all_ops().size(), 4u);
}

// One row for a failing window call, shared by the open and the close test; the last two fields
// give the state right after the failed command.
struct FailureCase {
  std::string op;
  // The close test dereferences this for its trace text, so its rows must set a label.
  std::optional<std::string> label;
  std::string code_after;  // the stored code after the failed open
  bool window_after;
};

// The rows follow the order in which "open" works, and the expected values change where a step has
// taken effect. The remote window exists from `set_position` on. The code is stored only after
// `show` has succeeded, so a failure up to there leaves no session, while one in the audio script
// or in hiding a viewer leaves one.
TEST(KaraokePanel, AFailureAtEachWindowCallOfOpenLeavesWhatCameBefore) {
  const std::vector<FailureCase> cases = {
      {"inner_position", "main", "", false},
      {"scale_factor", "main", "", false},
      {"create_window", std::nullopt, "", false},
      {"set_position", kRemote, "", true},
      {"set_size", kRemote, "", true},
      {"show", kRemote, "", true},
      {"eval", "main", "123456", true},
      {"is_visible", "viewer-2", "123456", true},
      {"hide", "viewer-2", "123456", true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.op);
    // A new desk for each row, so no stored code or window carries over.
    KaraokeDesk d;
    d.open("viewer-1");
    d.open("viewer-2");
    d.clear();
    d.backend().inject_failure(c.op, "Injected " + c.op + ".", c.label);
    EXPECT_EQ(d.karaoke_error({{"action", "open"}, {"code", "123456"}, {"bounds", bounds()}}),
              "Injected " + c.op + ".");
    EXPECT_EQ(d.status(), c.code_after);
    EXPECT_EQ(d.backend().window(kRemote).has_value(), c.window_after);
    if (c.op == "hide" || c.op == "is_visible") {
      // "viewer-1" was hidden and listed before the failure; "viewer-2" is listed only once its
      // own hide has worked.
      EXPECT_EQ(d.hidden(), std::vector<std::string>{"viewer-1"});
    }
    // The next open carries on with the same window.
    d.clear();
    EXPECT_EQ(d.karaoke({{"action", "open"}, {"code", "123456"}, {"bounds", bounds()}}), "123456");
    auto created = d.ops(kRemote);
    // A remote window that survived the failure is reused, so none is created the second time.
    EXPECT_EQ(std::count(created.begin(), created.end(), "created"), c.window_after ? 0 : 1);
    // The repeat fills in what was missing and lists no viewer twice.
    EXPECT_EQ(d.hidden(), (std::vector<std::string>{"viewer-1", "viewer-2"}));
  }
}

// A close destroys the remote, brings the viewers back from the end of the list, focuses "main"
// and sends the audio script. The code is cleared last, so after a failure at any of these calls
// the session still counts as open and the next close can finish it.
TEST(KaraokePanel, AFailedCloseKeepsTheRestForTheNextClose) {
  const std::vector<FailureCase> cases = {
      {"destroy_window", kRemote, "123456", true}, {"show", "viewer-2", "123456", false},
      {"show", "viewer-main", "123456", false},    {"focus", "viewer-main", "123456", false},
      {"focus", "main", "123456", false},          {"eval", "viewer-1", "123456", false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.op + " " + *c.label);
    KaraokeDesk d;
    d.open("viewer-1");
    d.open("viewer-main");
    // Opened last and so listed last, which makes it the first to come back; "viewer-main" in the
    // middle fails with one viewer already restored.
    d.open("viewer-2");
    d.karaoke({{"action", "open"}, {"code", "123456"}, {"bounds", bounds()}});
    auto before = d.hidden();
    ASSERT_EQ(before, (std::vector<std::string>{"viewer-1", "viewer-main", "viewer-2"}));
    d.backend().inject_failure(c.op, "Injected.", c.label);
    EXPECT_EQ(d.karaoke_error({{"action", "close"}}), "Injected.");
    EXPECT_EQ(d.status(), c.code_after);
    EXPECT_EQ(d.backend().window(kRemote).has_value(), c.window_after);
    auto left = d.hidden();
    if (c.op == "show" || (c.op == "focus" && *c.label == "viewer-main")) {
      // A viewer leaves the list only after its own calls succeeded. For "viewer-main" that
      // includes the focus, so it stays listed although it was already shown.
      EXPECT_EQ(left.back(), *c.label);  // the failed one is still listed
    } else if (c.op == "destroy_window") {
      // The remote is destroyed before any viewer is touched, so the list is whole.
      EXPECT_EQ(left, before);
    } else {
      // All viewers are back by then, yet the code is still stored.
      EXPECT_TRUE(left.empty());
    }
    // The second close starts from what is left and must cope with a remote window that is already
    // gone.
    EXPECT_EQ(d.karaoke({{"action", "close"}}), "");
    EXPECT_TRUE(d.hidden().empty());
    EXPECT_EQ(d.status(), "");
    for (const char* viewer : {"viewer-1", "viewer-main", "viewer-2"})
      EXPECT_TRUE(d.backend().window(viewer)->visible);
  }
}

// Both refusals leave no session: in the first no remote window is made, in the second no code is
// stored.
TEST(KaraokePanel, GateRefusalAndUnparsableRemoteAddressStopTheOpen) {
  {
    DeskOptions blocked;
    blocked.recovery_mode = "preparing";
    KaraokeDesk d(std::move(blocked));
    EXPECT_EQ(d.karaoke_error({{"action", "open"}, {"code", "123456"}, {"bounds", bounds()}}),
              "Finish recovery before opening other windows.");
    EXPECT_FALSE(d.backend().window(kRemote));
  }
  // A host cannot contain a space, so the address made from this origin and the valid code does
  // not parse.
  KaraokeDesk d({}, KaraokeService{"https://bad host", {"karaoke.test"}});
  EXPECT_EQ(d.karaoke_error({{"action", "open"}, {"code", "123456"}, {"bounds", bounds()}}),
            "Invalid public remote code.");
  EXPECT_EQ(d.status(), "");
}

}  // namespace
}  // namespace zdz::windows
