// Viewer windows against the fake desktop: the rules, the order of window calls with a
// stop at each failing one, the settings that reset or stay, focus kept on the caller.

#include <gtest/gtest.h>

#include "windows/messages.hpp"
#include "windows_desk.hpp"

namespace zdz::windows {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

// Builds the arguments of a viewer command: a complete request for viewer-2, with the given fields
// laid over it. A field given as null replaces the default with null and does not remove it. For
// example, viewer({{"label", "viewer-3"}}) keeps the route "/cast/show?x=1#a".
Json viewer(Json fields) {
  Json r = Json{{"label", "viewer-2"}, {"route", "/cast/show?x=1#a"}};
  for (auto& [k, v] : fields.items()) r[k] = v;
  return Json{{"request", r}};
}

TEST(ViewerRules, LabelsAndRoutes) {
  struct Case {
    std::string given;
    std::string out;  // the trimmed value, or the sentence
  };
  const std::string prefix(messages::kViewerLabelPrefix), chars(messages::kViewerLabelCharacters);
  // Blanks are trimmed first, the wide space U+3000 included; then the prefix is checked, then the
  // characters. The prefix has 7 characters, so 73 more make 80, which passes, and 74 more make
  // 81, which is refused with the characters sentence. The bare prefix is a valid label.
  for (const Case& c : std::vector<Case>{{"  viewer-a:b/c_D-1\u3000", "viewer-a:b/c_D-1"},
                                         {"viewer-", "viewer-"},
                                         {"Viewer-1", prefix},
                                         {"main", prefix},
                                         {"viewer- x", chars},
                                         {"viewer-\u00e9", chars},
                                         {"viewer-" + std::string(73, 'a'), "viewer-" + std::string(73, 'a')},
                                         {"viewer-" + std::string(74, 'a'), chars}}) {
    auto r = validate_viewer_label(c.given);
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.given;
  }
  const std::string refused(messages::kViewerRoute);
  // A route must start with a single slash, because "//evil.example/x" would name another host. A
  // line break at the end is trimmed away, but one inside the route is refused, as are a backslash
  // and a full URL in the query.
  for (const Case& c : std::vector<Case>{{"/", "/"},
                                         {" /cast/a?b=c#d \n", "/cast/a?b=c#d"},
                                         {"", refused},
                                         {"   ", refused},
                                         {"cast", refused},
                                         {"//evil.example/x", refused},
                                         {"/a?next=http://x", refused},
                                         {"/a\\b", refused},
                                         {"/a\rb", refused},
                                         {"/a\nb", refused}}) {
    auto r = validate_viewer_route(c.given);
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.given;
  }
}

// On a monitor at scale 2 the build takes logical pixels and the settings physical
// ones, so every setting shows as an operation of its own.
DeskOptions scaled_monitor() { return {.monitors = {monitor("Wide", 0, 0, 3840, 2160, 2.0)}}; }

// Names a position, a size and a title but no other setting, so the tests that use it see those
// others at their defaults.
const Json kPlaced =
    Json{{"left", 100}, {"top", 100}, {"width", 800}, {"height", 600}, {"title", "Audience"}};

TEST(Viewers, ANewViewerIsBuiltAnnouncedThenSetInPhysicalPixels) {
  WindowsDesk d(scaled_monitor());
  d.open("main");
  d.clear();
  Json state = d.ok("native_open_viewer", viewer(kPlaced));
  // The whole order is fixed: build, fullscreen, place, size, the remaining settings, and only
  // then unminimize, show and focus.
  EXPECT_EQ(d.ops("viewer-2"),
            (Strings{"created", "fullscreen:false", "moved:100,100", "resized:800x600", "decorations:true",
                     "resizable:true", "always_on_top:false", "unminimized", "shown", "focused"}));
  // Taken as a copy, so the iterator found below points into a vector this test owns.
  auto created = d.backend().operations();
  auto build = std::find_if(created.begin(), created.end(), [](auto& o) { return o.op == "created"; });
  ASSERT_NE(build, created.end());
  // The window always loads the app's own page; the requested route travels in the init script,
  // checked below.
  EXPECT_EQ(build->detail["url"], "zdz://localhost/index.html");
  EXPECT_EQ(build->detail["title"], "Audience");
  EXPECT_EQ(build->detail["width"], 800.0);  // logical
  // The builder reads 100 as logical, which is 200 physical pixels at scale 2. The later
  // "moved:100,100" reads the same number as physical, so the window ends at 100.
  EXPECT_EQ(build->detail["x"], 200);        // logical 100 at scale 2
  ASSERT_EQ(build->detail["init_scripts"].size(), 1u);
  std::string script = build->detail["init_scripts"][0];
  for (const char* part : {"\"/cast/show?x=1#a\"", "label:\"viewer-2\"", "audioEnabled:false",
                           "__CVT_VIEWER_CONNECTION_NAME__=\"native:viewer-2\"", "window.name=\"castviewer\"",
                           "native_return_to_producer", "Could not return to Producer"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
  // The page is told once, with the label and true for open.
  EXPECT_EQ(d.emits(), (Strings{R"(cvt-viewer-windows-changed ["viewer-2",true])"}));
  // The reply describes the window after all the settings, in physical pixels. Its route is the
  // address the window has loaded, not the one requested.
  EXPECT_EQ(json::write_compact(state),
            R"({"label":"viewer-2","route":"zdz://localhost/index.html","open":true,"visible":true,)"
            R"("focused":true,"fullscreen":false,"left":100,"top":100,"width":800,"height":600})");
}

TEST(Viewers, AFailureAtEachWindowCallStopsThereAndKeepsWhatWasDone) {
  // Runs parallel to done below: calls[k] is the request that leaves done[k] in the log. Adding or
  // moving a window call means changing both lists together.
  const Strings calls = {"create_window", "set_fullscreen",    "set_position", "set_size", "set_decorations",
                         "set_resizable", "set_always_on_top", "unminimize",   "show",     "focus"};
  const Strings done = {
      "created",        "fullscreen:false",    "moved:100,100", "resized:800x600", "decorations:true",
      "resizable:true", "always_on_top:false", "unminimized",   "shown",           "focused"};
  // Each round uses a new desk, so an earlier failure leaves nothing behind.
  for (std::size_t k = 0; k < calls.size(); ++k) {
    WindowsDesk d(scaled_monitor());
    d.open("main");
    d.clear();
    d.backend().inject_failure(calls[k], "Injected " + calls[k] + ".", "viewer-2");
    EXPECT_EQ(d.error("native_open_viewer", viewer(kPlaced)), "Injected " + calls[k] + ".");
    // Exactly the operations before the failing one remain. With k = 3, set_size fails and the log
    // holds created, fullscreen:false and moved:100,100. Nothing is undone.
    EXPECT_EQ(d.ops("viewer-2"), Strings(done.begin(), done.begin() + static_cast<long>(k))) << calls[k];
    // The creation event follows the build, also when a later setting fails.
    EXPECT_EQ(d.emits().size(), k == 0 ? 0u : 1u) << calls[k];
  }
}

TEST(Viewers, SizesAreRaisedAndAbsentOnesTakeTheDefaults) {
  WindowsDesk d;
  d.open("main");
  // Both values are below the minimum, so 100x50 becomes 320x180.
  d.ok("native_open_viewer", viewer({{"width", 100}, {"height", 50}}));
  auto w = d.backend().window("viewer-2");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size, (desktop::PhysicalSize{320, 180}));
  // Each side is filled in alone: the given width of 500 is kept and the height takes 720.
  d.ok("native_open_viewer", viewer({{"label", "viewer-3"}, {"width", 500}}));
  EXPECT_EQ(d.backend().window("viewer-3")->size, (desktop::PhysicalSize{500, 720}));
  // A null width counts as absent, so both defaults apply: 1280x720.
  d.ok("native_open_viewer", viewer({{"label", "viewer-4"}, {"width", nullptr}}));
  EXPECT_EQ(d.backend().window("viewer-4")->size, (desktop::PhysicalSize{1280, 720}));
  // No size afterwards: only the builder's.
  for (const auto& label : {"viewer-3", "viewer-4"}) {
    // rfind with position 0 can only match at the start, so it asks whether the entry begins with
    // "resized". viewer-2 is left out because its size was given in full.
    for (const auto& op : d.ops(label)) EXPECT_EQ(op.rfind("resized", 0), std::string::npos) << label;
  }
  EXPECT_EQ(d.backend().window("viewer-4")->title, "Zideruduzu Viewer");
}

TEST(Viewers, ArgumentsAreReadStrictly) {
  WindowsDesk d;
  d.open("main");
  struct Case {
    Json args;
    std::string contains;
  };
  // Position and size must be whole numbers of the right kind: 2147483648 is one past the largest
  // i32, and a width cannot be negative. Label and route are both required.
  for (const Case& c : std::vector<Case>{
           {Json::object(), "missing required key request"},
           {viewer({{"left", 1.5}}), "invalid type: floating point `1.5`, expected i32"},
           {viewer({{"width", -1}}), "expected u32"},
           {viewer({{"top", 2147483648LL}}), "expected i32"},
           {Json{{"request", Json{{"label", "viewer-2"}}}}, "missing field `route`"},
           {Json{{"request", Json{{"route", "/"}}}}, "missing field `label`"},
       }) {
    EXPECT_NE(d.error("native_open_viewer", c.args).find(c.contains), std::string::npos) << c.args.dump();
  }
  // None of the bad requests got as far as building a window.
  EXPECT_EQ(d.backend().window_labels(), (Strings{"main"}));
  // The label rule comes before the route rule; null counts as absent.
  EXPECT_EQ(d.error("native_open_viewer", Json{{"request", {{"label", "x"}, {"route", "x"}}}}),
            messages::kViewerLabelPrefix);
  // A null title, fullscreen or connectionName is accepted as if the key were missing.
  d.ok("native_open_viewer",
       viewer({{"title", nullptr}, {"fullscreen", nullptr}, {"connectionName", nullptr}}));
}

TEST(Viewers, AudioAndConnectionFollowTheLabel) {
  WindowsDesk d;
  d.open("main");
  // The label is trimmed before it is compared. viewer-main gets sound and the connection name
  // castviewer without asking; other viewers start silent and are named native: plus their label.
  d.ok("native_open_viewer", Json{{"request", {{"label", " viewer-main "}, {"route", "/cast"}}}});
  // An empty connectionName is a value and is kept, unlike null. audioEnabled given in the request
  // overrides what the label would decide.
  d.ok("native_open_viewer", viewer({{"connectionName", ""}, {"audioEnabled", true}}));
  std::string main_script = d.backend().window("viewer-main")->init_scripts.at(0);
  EXPECT_NE(main_script.find("audioEnabled:true"), std::string::npos);
  EXPECT_NE(main_script.find("CONNECTION_NAME__=\"castviewer\""), std::string::npos);
  std::string other = d.backend().window("viewer-2")->init_scripts.at(0);
  EXPECT_NE(other.find("audioEnabled:true"), std::string::npos);
  // The closing semicolon makes sure the name is empty and not just the start of a longer one.
  EXPECT_NE(other.find("CONNECTION_NAME__=\"\";"), std::string::npos);
}

TEST(Viewers, ReopeningWithPreservedPlacementOnlyChangesRouteAndAudio) {
  WindowsDesk d;
  d.open("main");
  // Each of the three settings differs from its default, so a reset during the reopening would
  // show.
  d.ok("native_open_viewer", viewer({{"fullscreen", true}, {"alwaysOnTop", true}, {"decorations", false}}));
  d.clear();
  d.ok("native_open_viewer", viewer({{"route", "/cast/next"}, {"preservePlacement", true}}));
  // The first eval changes the route and the second announces the audio setting. No placement or
  // window setting is touched in between.
  EXPECT_EQ(d.ops("viewer-2"), (Strings{"eval", "eval", "unminimized", "shown", "focused"}));
  auto ops = d.backend().operations();
  EXPECT_NE(ops[0].detail["script"].get<std::string>().find("__castNavigate"), std::string::npos);
  EXPECT_NE(ops[0].detail["script"].get<std::string>().find("\"/cast/next\""), std::string::npos);
  EXPECT_NE(ops[1].detail["script"].get<std::string>().find("cvt-native-output-audio-changed"),
            std::string::npos);
  auto w = d.backend().window("viewer-2");
  EXPECT_TRUE(w->fullscreen && w->always_on_top && !w->decorated);
  EXPECT_TRUE(d.emits().empty());  // no second creation event

  // Without it, absent keys reset the window to its defaults.
  d.clear();
  d.ok("native_open_viewer", viewer({}));
  // Indexes 0 and 1 are the two evals, so the settings begin at 2.
  EXPECT_EQ(d.ops("viewer-2")[2], "fullscreen:false");
  w = d.backend().window("viewer-2");
  // The request named none of these, so they went back to their defaults; with preservePlacement
  // they had stayed.
  EXPECT_TRUE(!w->fullscreen && !w->always_on_top && w->decorated && w->resizable);
}

TEST(Viewers, KeepProducerFocusOnTheProducersMonitorTakesTheViewerDown) {
  // A covers x from 0 to 1919 and B from 1920 to 3839. main stands at 10,10, so the Producer is on
  // A.
  WindowsDesk d({.monitors = {monitor("A", 0, 0, 1920, 1080), monitor("B", 1920, 0, 1920, 1080)}});
  d.open("main", 10, 10);
  Json same = viewer({{"left", 100},
                      {"top", 100},
                      {"fullscreen", true},
                      {"alwaysOnTop", true},
                      {"keepProducerFocus", true}});
  Json state = d.ok("native_open_viewer", same);
  auto w = d.backend().window("viewer-2");
  // The request asked for fullscreen and on top, but at 100,100 the viewer shares monitor A with
  // the Producer and would cover it. Both are therefore switched off.
  EXPECT_FALSE(w->fullscreen);
  EXPECT_FALSE(w->always_on_top);
  EXPECT_TRUE(d.backend().window("main")->focused);
  EXPECT_FALSE(state["focused"].get<bool>());
  // Built without taking the focus.
  EXPECT_FALSE(d.backend().operations().empty());
  // The builder was already told not to focus, so the focus is never taken and then handed back.
  EXPECT_FALSE(d.backend().window("viewer-2")->config.focus);

  Json other = viewer({{"label", "viewer-3"},
                       {"left", 2000},
                       {"top", 100},
                       {"fullscreen", true},
                       {"alwaysOnTop", true},
                       {"keepProducerFocus", true}});
  d.ok("native_open_viewer", other);
  w = d.backend().window("viewer-3");
  EXPECT_TRUE(w->fullscreen);
  EXPECT_TRUE(w->always_on_top);
  EXPECT_TRUE(d.backend().window("main")->focused);

  // A monitor question that fails is the command's failure.
  d.backend().inject_failure("current_monitor", "No monitor answer.", "viewer-3");
  // viewer-3 is already open, so this is a reopening. The failed question is not taken for an
  // answer of either kind.
  EXPECT_EQ(d.error("native_open_viewer", other), "No monitor answer.");
}

TEST(Viewers, ApplyMoveAndFocusNeedAnOpenViewer) {
  WindowsDesk d;
  d.open("main");
  for (const char* command : {"native_apply_viewer", "native_move_viewer"}) {
    // The label in the sentence is the trimmed one, without the blanks that were sent.
    EXPECT_EQ(d.error(command, viewer({{"label", " viewer-9 "}})), "Viewer viewer-9 is not open.");
  }
  EXPECT_EQ(d.error("native_focus_viewer", {{"label", "viewer-9"}}), "Viewer viewer-9 is not open.");
  d.ok("native_open_viewer", viewer({}));
  d.clear();
  // Apply: route and audio, settings unless preserved, shown without focus.
  d.ok("native_apply_viewer", viewer({{"preservePlacement", true}}));
  // Preserved placement leaves only the route, the audio setting and the showing. Applying does
  // not unminimize or focus.
  EXPECT_EQ(d.ops("viewer-2"), (Strings{"eval", "eval", "shown"}));
  d.clear();
  d.ok("native_apply_viewer", viewer({{"alwaysOnTop", true}}));
  // The request has no position or size, so there is no move or resize, while the other settings
  // are all written again.
  EXPECT_EQ(d.ops("viewer-2"), (Strings{"eval", "eval", "fullscreen:false", "decorations:true",
                                        "resizable:true", "always_on_top:true", "shown"}));
  // Move: all the settings whatever preservePlacement says; the route is not looked at.
  d.clear();
  // The route is empty, which opening would refuse, but the key still has to be there: the request
  // without it fails below.
  Json moved = d.ok("native_move_viewer", Json{{"request",
                                                {{"label", "viewer-2"},
                                                 {"route", ""},
                                                 {"preservePlacement", true},
                                                 {"left", 40},
                                                 {"top", 50},
                                                 {"width", 640},
                                                 {"height", 360}}}});
  // No eval, no show and no focus: moving changes the window's settings only.
  EXPECT_EQ(d.ops("viewer-2"), (Strings{"fullscreen:false", "moved:40,50", "resized:640x360",
                                        "decorations:true", "resizable:true", "always_on_top:false"}));
  EXPECT_EQ(moved["left"], 40);
  EXPECT_EQ(moved["width"], 640);
  EXPECT_NE(
      d.error("native_move_viewer", Json{{"request", {{"label", "viewer-2"}}}}).find("missing field `route`"),
      std::string::npos);
  d.clear();
  d.ok("native_focus_viewer", {{"label", "viewer-2"}});
  EXPECT_EQ(d.ops("viewer-2"), (Strings{"unminimized", "shown", "focused"}));
}

TEST(Viewers, ReturningToTheProducerHidesAViewerOnlyOnItsMonitor) {
  // B lies to the left of A, so its x runs from -1920 to -1.
  WindowsDesk d({.monitors = {monitor("A", 0, 0, 1920, 1080), monitor("B", -1920, 0, 1920, 1080)}});
  d.open("viewer-near", 100, 100);
  // main is not open yet, so there is no Producer to return to and the command is refused.
  EXPECT_EQ(d.error("native_return_to_producer", {}, {.webview = "viewer-near"}),
            messages::kProducerUnavailable);
  d.open("main", 0, 0);
  d.open("viewer-far", -1800, 100);
  // Sent without naming a viewer as the caller, the command is refused by the label rule, though
  // main is open now.
  EXPECT_EQ(d.error("native_return_to_producer"), messages::kViewerLabelPrefix);
  d.clear();
  d.ok("native_return_to_producer", {}, {.webview = "viewer-near"});
  EXPECT_EQ(d.ops("main"), (Strings{"unminimized", "shown", "focused"}));
  // viewer-near is on A with the Producer and would stay in its way, so it is hidden, not closed.
  EXPECT_EQ(d.ops("viewer-near"), (Strings{"hidden"}));
  d.clear();
  // viewer-far stands at x = -1800, on B, so it gets no window call at all and the audience keeps
  // its picture.
  d.ok("native_return_to_producer", {}, {.webview = "viewer-far"});
  EXPECT_TRUE(d.ops("viewer-far").empty());
  EXPECT_TRUE(d.backend().window("main")->focused);
}

TEST(Viewers, ListCloseAndCloseAll) {
  WindowsDesk d;
  d.open("main");
  EXPECT_EQ(d.ok("native_list_viewers"), Json::array());
  d.open("viewer-b", 5, 6, 640, 480);
  d.open("corva-live-studio");
  d.open("viewer-a");
  Json list = d.ok("native_list_viewers");
  // Only labels with the viewer prefix are listed; main and the live studio are left out.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["label"], "viewer-b");  // the layer's order, unsorted
  EXPECT_EQ(list[0]["left"], 5);
  EXPECT_EQ(list[0]["height"], 480);
  EXPECT_EQ(list[1]["label"], "viewer-a");

  // Snapshot questions that fail fall back.
  d.backend().inject_failure("url", "no", "viewer-b");
  d.backend().inject_failure("is_visible", "no", "viewer-b");
  d.backend().inject_failure("outer_position", "no", "viewer-b");
  list = d.ok("native_list_viewers");
  // Each failed question has its own fallback and the list still succeeds: no route, visible, and
  // position 0.
  EXPECT_EQ(list[0]["route"], nullptr);
  EXPECT_EQ(list[0]["visible"], true);
  EXPECT_EQ(list[0]["left"], 0);

  // Closing a viewer that is not open is no error, but a label outside the viewer prefix is
  // refused even when such a window is open.
  EXPECT_EQ(d.ok("native_close_viewer", {{"label", "viewer-zzz"}}), nullptr);
  EXPECT_EQ(d.error("native_close_viewer", {{"label", "corva-live-studio"}}), messages::kViewerLabelPrefix);
  d.clear();
  d.ok("native_close_viewer", {{"label", " viewer-a"}});
  // Closing goes through a close request before the window is destroyed, and the page is then told
  // false for this label.
  EXPECT_EQ(d.ops("viewer-a"), (Strings{"close_requested", "destroyed"}));
  EXPECT_EQ(d.emits(), (Strings{R"(cvt-viewer-windows-changed ["viewer-a",false])"}));
  d.open("viewer-c");
  // One viewer that cannot be destroyed neither stops the others from closing nor fails the
  // command: viewer-c is gone, viewer-b remains, and windows that are not viewers are untouched.
  d.backend().inject_failure("destroy_window", "stuck", "viewer-b");
  d.ok("native_close_all_viewers");
  EXPECT_EQ(d.backend().window_labels(), (Strings{"main", "viewer-b", "corva-live-studio"}));
}

TEST(Viewers, AnUnfinishedRecoveryBuildsNoViewer) {
  WindowsDesk d({.recovery_mode = "preparing"});
  d.open("main");
  // The request itself is valid, so only the recovery state refuses it. No window is built, and so
  // no creation event is sent.
  EXPECT_EQ(d.error("native_open_viewer", viewer({})), "Finish recovery before opening other windows.");
  EXPECT_EQ(d.backend().window_labels(), (Strings{"main"}));
  EXPECT_TRUE(d.emits().empty());
}

}  // namespace
}  // namespace zdz::windows
