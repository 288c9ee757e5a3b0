// Placement memory: the file forms read and refused, the corner rule at its edges, what
// is saved on a move and what is not, and a new window returning to a saved place.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "windows_desk.hpp"

namespace zdz::windows {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

// Two shapes are accepted: an object with its keys in any order, extra keys and outer whitespace
// allowed, and an array of exactly four numbers read as x, y, w, h. Everything else gives nullopt
// as a whole; no row expects a partly filled or corrected rectangle.
TEST(PlacementFile, FormsThatReadAndFormsThatGiveNothing) {
  struct Case {
    std::string text;
    std::optional<Rect> out;
  };
  const Rect r{10, -20, 640, 360};
  // Each refused row breaks one rule while the rest of its text stays plausible. 2147483648 is one
  // more than a 32-bit x can hold, a second x is refused rather than the last one winning, and
  // 10.5 is not rounded. One stray character after the closing brace, or a missing brace, is
  // enough to lose the whole text.
  for (const Case& c : std::vector<Case>{
           {R"({"x":10,"y":-20,"w":640,"h":360})", r},
           {" \n{\"h\":360, \"w\":640,\"y\":-20,\"x\":10,\"note\":\"kept\"}\t", r},
           {"[10,-20,640,360]", r},
           {"[10,-20,640]", std::nullopt},
           {"[10,-20,640,360,1]", std::nullopt},
           {R"({"x":10,"y":-20,"w":640})", std::nullopt},
           {R"({"x":10,"x":11,"y":-20,"w":640,"h":360})", std::nullopt},
           {R"({"x":10.5,"y":-20,"w":640,"h":360})", std::nullopt},
           {R"({"x":10,"y":-20,"w":-640,"h":360})", std::nullopt},
           {R"({"x":2147483648,"y":0,"w":640,"h":360})", std::nullopt},
           {R"({"x":10,"y":-20,"w":640,"h":360}x)", std::nullopt},
           {R"({"x":10,"y":-20,"w":640,"h":36)", std::nullopt},
           {"", std::nullopt},
           {"null", std::nullopt},
       }) {
    EXPECT_EQ(parse_placement(c.text), c.out) << c.text;
  }
  // The written form is fixed: keys in the order x, y, w, h with no spaces. The tests below
  // compare saved files with this text character for character, so a change of spacing or order
  // breaks them too.
  EXPECT_EQ(placement_text(Rect{-5, 7, 320, 180}), R"({"x":-5,"y":7,"w":320,"h":180})");
}

// Only the top-left corner varies here; the size stays 640 by 360. A corner may lie up to 99
// pixels before a monitor's left or top edge, while the right and bottom edges are already
// outside. For the monitor starting at x -1280, -1379 is 99 pixels out and passes, -1380 is 100
// out and fails. One fitting monitor is enough.
TEST(PlacementFile, TheCornerRule) {
  const std::vector<desktop::Monitor> layout = {monitor("A", 0, 0, 1920, 1080),
                                                monitor("L", -1280, -200, 1280, 1024)};
  const std::vector<desktop::Monitor> single = {monitor("A", 0, 0, 1920, 1080)};
  struct Case {
    std::int32_t x, y;
    // A pointer lets each row choose its layout without copying it; both vectors outlive the loop.
    const std::vector<desktop::Monitor>* on;
    bool usable;
  };
  for (const Case& c : std::vector<Case>{
           {-99, 500, &single, true},    // 99 pixels left of the edge
           {-100, 500, &single, false},  // 100: no longer
           {500, -99, &single, true},
           {500, -100, &single, false},
           {1919, 1079, &single, true},
           {1920, 500, &single, false},  // exactly the right edge
           {500, 1080, &single, false},
           {-1280, -200, &layout, true},  // a monitor left of and above the primary
           {-1379, 0, &layout, true},
           {-1380, 0, &layout, false},
           {INT32_MAX, 0, &single, false},  // sums saturate instead of wrapping
           {INT32_MIN, INT32_MIN, &single, false},
       }) {
    EXPECT_EQ(placement_on_monitors(Rect{c.x, c.y, 640, 360}, *c.on), c.usable) << c.x << "," << c.y;
  }
  // The right edge would be INT32_MAX - 10 + 4000, beyond 32 bits, so it has to stop at INT32_MAX.
  // The corner at INT32_MAX - 5 then lies between the two edges. A wrapped sum would put the right
  // edge far to the left and refuse it.
  const std::vector<desktop::Monitor> edge = {monitor("Far", INT32_MAX - 10, 0, 4000, 1000)};
  EXPECT_TRUE(placement_on_monitors(Rect{INT32_MAX - 5, 0, 640, 360}, edge));
  // With no monitors there is nothing for a corner to be on, so even 0,0 is refused.
  EXPECT_FALSE(placement_on_monitors(Rect{0, 0, 640, 360}, {}));
}

TEST(Placement, AMoveIsSavedAndANewViewerComesBackThere) {
  // The second monitor covers x from -1920 up to 0, which is what makes the saved x of -1800
  // usable when the viewer is opened again.
  WindowsDesk d({.monitors = {monitor("A", 0, 0, 1920, 1080), monitor("L", -1920, 0, 1920, 1080)}});
  d.open("main");
  d.ok("native_open_viewer", Json{{"request", {{"label", "viewer-2"}, {"route", "/cast"}}}});
  d.desk->user_move("viewer-2", {-1800, 40});
  d.desk->settle();
  // A move stores the whole rectangle, not just the position. The request named no size, so 1280
  // by 720 is the size a viewer gets by default.
  EXPECT_EQ(::zdz::test_support::slurp(d.placement("viewer-2")), R"({"x":-1800,"y":40,"w":1280,"h":720})");
  // A resize saves as well, and the position from the earlier move has to survive in the new text.
  d.desk->user_resize("viewer-2", {700, 400});
  d.desk->settle();
  EXPECT_EQ(::zdz::test_support::slurp(d.placement("viewer-2")), R"({"x":-1800,"y":40,"w":700,"h":400})");
  // Closing the viewer must leave its file in place, because the next open under the same label
  // reads it.
  d.ok("native_close_viewer", {{"label", "viewer-2"}});
  // A new viewer that asks for its placement comes back; the request's geometry gives way.
  Json state = d.ok("native_open_viewer", Json{{"request",
                                                {{"label", "viewer-2"},
                                                 {"route", "/cast"},
                                                 {"preservePlacement", true},
                                                 {"left", 5},
                                                 {"top", 5},
                                                 {"width", 900},
                                                 {"height", 500}}}});
  // The request's 5, 5, 900 and 500 all differ from the stored values, so each of these four
  // checks shows by itself that the file won.
  EXPECT_EQ(state["left"], -1800);
  EXPECT_EQ(state["top"], 40);
  EXPECT_EQ(state["width"], 700);
  EXPECT_EQ(state["height"], 400);
  // Fullscreen or not resizable: the stored placement is not consulted.
  d.ok("native_close_viewer", {{"label", "viewer-2"}});
  d.clear();
  // The file still holds x -1800 and placement is still asked for; resizable false alone makes the
  // request's left of 5 count.
  state = d.ok("native_open_viewer", Json{{"request",
                                           {{"label", "viewer-2"},
                                            {"route", "/cast"},
                                            {"preservePlacement", true},
                                            {"resizable", false},
                                            {"left", 5},
                                            {"top", 5}}}});
  EXPECT_EQ(state["left"], 5);
  // Not resizable: its moves are not remembered.
  d.desk->user_move("viewer-2", {300, 300});
  d.desk->settle();
  EXPECT_EQ(::zdz::test_support::slurp(d.placement("viewer-2")), R"({"x":-1800,"y":40,"w":700,"h":400})");
}

// Each attempt uses numbers that differ from the saved ones, so an unwanted save would show up as
// changed text.
TEST(Placement, WhatIsNotSaved) {
  WindowsDesk d;
  d.open("main");
  d.open("viewer-2", 10, 10, 640, 360);
  d.open("corva-live-studio", 10, 10, 640, 360);
  auto saved = [&] { return ::zdz::test_support::slurp(d.placement("viewer-2")); };
  d.desk->user_move("viewer-2", {20, 20});
  d.desk->settle();
  // This first save is the baseline. Without it, the later checks that the text is unchanged would
  // prove nothing, hence the assert.
  ASSERT_EQ(saved(), R"({"x":20,"y":20,"w":640,"h":360})");
  // A width of 300 is under the least width of 320, while the height of 400 is well above 180, so
  // the width alone stops the save. The last good text stays; the size is not raised and written.
  d.desk->user_resize("viewer-2", {300, 400});  // too narrow
  d.desk->settle();
  EXPECT_EQ(saved(), R"({"x":20,"y":20,"w":640,"h":360})");
  // Back to an acceptable size, so that in the loop below only the window's state can be the
  // reason for not saving.
  d.desk->user_resize("viewer-2", {640, 360});
  d.desk->settle();
  for (const char* state : {"maximize", "minimize", "fullscreen"}) {
    // Window calls are made through on_main, and the name picks exactly one state per round.
    d.desk->on_main([&] {
      desktop::Window w(d.app(), "viewer-2");
      if (std::string(state) == "maximize") (void)w.maximize();
      if (std::string(state) == "minimize") (void)w.minimize();
      if (std::string(state) == "fullscreen") (void)w.set_fullscreen(true);
    });
    d.desk->user_move("viewer-2", {99, 99});
    d.desk->settle();
    EXPECT_EQ(saved(), R"({"x":20,"y":20,"w":640,"h":360})") << state;
    // All three states are undone whichever was set, and the window returns to 20,20. The next
    // round then starts clean, and a save caused by this restoring would write the same text
    // again.
    d.desk->on_main([&] {
      desktop::Window w(d.app(), "viewer-2");
      (void)w.unmaximize();
      (void)w.unminimize();
      (void)w.set_fullscreen(false);
      (void)w.set_position(desktop::PhysicalPosition{20, 20});
    });
    d.desk->settle();
  }
  // A window question that fails saves nothing; other windows are never remembered.
  d.backend().inject_failure("is_resizable", "no", "viewer-2");
  // The viewer is in its normal state here, so only the unanswered is_resizable question holds the
  // save back. Not knowing counts as a no.
  d.desk->user_move("viewer-2", {98, 98});
  d.desk->settle();
  EXPECT_EQ(saved(), R"({"x":20,"y":20,"w":640,"h":360})");
  // This window is moved like the viewer was, but its label is not a viewer's, so no file appears
  // for it.
  d.desk->user_move("corva-live-studio", {50, 50});
  d.desk->settle();
  EXPECT_FALSE(fs::exists(d.placement("corva-live-studio")));
  EXPECT_FALSE(fs::exists(d.placement("main")));
}

// One label goes through a series of file states. The helper's request carries no geometry, so a
// placement that is not used shows as left 0 and the default width of 1280.
TEST(Placement, BadFilesAndFileFaultsGiveNothing) {
  WindowsDesk d;
  d.open("main");
  // No save has happened yet, so the folder must be made by hand before a file can be put in it.
  fs::create_directories(d.dir.path / "viewer-windows");
  auto open_preserved = [&] {
    return d.ok("native_open_viewer",
                Json{{"request", {{"label", "viewer-2"}, {"route", "/cast"}, {"preservePlacement", true}}}});
  };
  // A usable file, raised to the least size.
  ::zdz::test_support::put(d.placement("viewer-2"), R"({"x":100,"y":50,"w":200,"h":100})");
  // Loading treats a small size differently from saving: 200 by 100 becomes 320 by 180 and the
  // position is kept, whereas a resize that small would not be stored.
  Json state = open_preserved();
  EXPECT_EQ(state["left"], 100);
  EXPECT_EQ(state["width"], 320);
  EXPECT_EQ(state["height"], 180);
  d.ok("native_close_viewer", {{"label", "viewer-2"}});

  // Above 4 KiB: malformed, and not read whole.
  std::string big = R"({"x":100,"y":50,"w":640,"h":360})" + std::string(5000, ' ');
  ::zdz::test_support::put(d.placement("viewer-2"), big);
  d.file_ops.reset();
  // The text begins with a good rectangle and the padding is only spaces, which the parser accepts
  // after the value. Its length of more than 5000 bytes is therefore the one reason it is refused.
  state = open_preserved();
  EXPECT_EQ(state["left"], 0);
  EXPECT_EQ(state["width"], 1280);
  d.ok("native_close_viewer", {{"label", "viewer-2"}});

  // A corner on no monitor.
  ::zdz::test_support::put(d.placement("viewer-2"), R"({"x":5000,"y":50,"w":640,"h":360})");
  EXPECT_EQ(open_preserved()["left"], 0);
  d.ok("native_close_viewer", {{"label", "viewer-2"}});

  // A read that fails.
  ::zdz::test_support::put(d.placement("viewer-2"), R"({"x":100,"y":50,"w":640,"h":360})");
  // The file's content is good this time, so falling back to left 0 comes from the read error. The
  // open still succeeds, since a placement that can't be read must not stop a viewer from opening.
  d.file_ops.fail_from(files::FileOp::kRead, 1, EIO);
  EXPECT_EQ(open_preserved()["left"], 0);
  d.file_ops.reset();

  // Saving: a folder that cannot be made, a write that fails, no local folder.
  d.file_ops.fail_from(files::FileOp::kMkdir, 1, EACCES);
  // Removing the folder makes the next save create it again, which is how the mkdir failure gets
  // reached.
  fs::remove_all(d.dir.path / "viewer-windows");
  d.desk->user_move("viewer-2", {30, 30});
  d.desk->settle();
  EXPECT_FALSE(fs::exists(d.dir.path / "viewer-windows"));
  d.file_ops.reset();
  // With the mkdir failure cleared, the save can get past the folder and fail at the write
  // instead.
  d.file_ops.fail_from(files::FileOp::kWrite, 1, ENOSPC);
  d.desk->user_move("viewer-2", {40, 40});
  d.desk->settle();
  EXPECT_EQ(::zdz::test_support::slurp(d.placement("viewer-2")), "");
  d.file_ops.reset();
  d.no_folder = true;
  d.desk->user_move("viewer-2", {50, 50});
  d.desk->settle();
  EXPECT_EQ(::zdz::test_support::slurp(d.placement("viewer-2")), "");
  EXPECT_TRUE(d.emits().size() >= 1u);  // nothing but the viewer's own events was reported
  // rfind with position 0 tests for a prefix, so each event must begin with that name; a failed
  // load or save may not add an event of its own.
  for (const auto& e : d.emits()) EXPECT_EQ(e.rfind("cvt-viewer-windows-changed", 0), 0u) << e;
}

// Used as a file name, this label would point into a subfolder called viewer-a. The folder for
// placements is still made, but that path inside it must not be.
TEST(Placement, ALabelWithASlashIsNeverKept) {
  WindowsDesk d;
  d.open("main");
  d.ok("native_open_viewer", Json{{"request", {{"label", "viewer-a/b"}, {"route", "/cast"}}}});
  d.desk->user_move("viewer-a/b", {30, 30});
  d.desk->settle();
  EXPECT_FALSE(fs::exists(d.dir.path / "viewer-windows" / "viewer-a"));
  EXPECT_TRUE(fs::exists(d.dir.path / "viewer-windows"));
}

// Something else at a label's name: a pipe (whose open for writing would wait for a
// reader for good), a link to a file outside the folder, a link to nothing. Moves go on
// being answered, nothing is read through the name, nothing outside the folder changes
// and nothing is created.
TEST(Placement, APipeOrALinkAtTheNameIsLeftAlone) {
  enum class Kind { Fifo, Link, Dangling };
  // Each kind gets its own desk, so no file from one round can affect the next.
  for (Kind kind : {Kind::Fifo, Kind::Link, Kind::Dangling}) {
    WindowsDesk d;
    d.open("main");
    const fs::path folder = d.dir.path / "viewer-windows";
    fs::create_directories(folder);
    const fs::path outside = d.dir.path / "elsewhere.json";
    const std::string outside_text = R"({"x":100,"y":50,"w":640,"h":360})";
    const fs::path name = d.placement("viewer-2");
    if (kind == Kind::Fifo) {
      ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    } else {
      // Only Link gets a target file. For Dangling the same link points at nothing, so a write
      // that followed it would create elsewhere.json.
      if (kind == Kind::Link) ::zdz::test_support::put(outside, outside_text);
      fs::create_symlink(outside, name);
    }
    const auto what = [&] { return static_cast<int>(kind); };
    // Directory iteration has no set order, so the paths are sorted before they are compared. Only
    // names are listed, which is why the content of the outside file is checked separately.
    const auto listing = [&] {
      std::vector<std::string> entries;
      for (const auto& e : fs::recursive_directory_iterator(d.dir.path)) entries.push_back(e.path().string());
      std::ranges::sort(entries);
      return entries;
    };
    // Taken before the viewer opens, so the comparison at the end covers both the load and the two
    // saves.
    const auto before = listing();
    Json state = d.ok(
        "native_open_viewer",
        Json{{"request",
              {{"label", "viewer-2"}, {"route", "/cast"}, {"preservePlacement", true}, {"width", 700}}}});
    // The text behind the link is a valid placement with x 100 and width 640. Getting 0 and the
    // request's 700 shows it was not used.
    EXPECT_EQ(state["left"], 0) << what();
    EXPECT_EQ(state["width"], 700) << what();
    d.desk->user_move("viewer-2", {30, 30});
    d.desk->settle();
    d.desk->user_resize("viewer-2", {800, 500});
    d.desk->settle();
    // A further command must still get its answer; a save stuck on opening the pipe could hold
    // this up.
    EXPECT_TRUE(d.ok("native_list_viewers", Json::object()).is_array());
    // is_symlink looks at the name itself, so this fails if a save replaced the link with an
    // ordinary file.
    EXPECT_TRUE(fs::is_symlink(name) || kind == Kind::Fifo) << what();
    if (kind == Kind::Fifo) {
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(name)));
    } else if (kind == Kind::Link) {
      EXPECT_EQ(::zdz::test_support::slurp(outside), outside_text);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    }
    EXPECT_EQ(listing(), before) << what();
  }
}

}  // namespace
}  // namespace zdz::windows
