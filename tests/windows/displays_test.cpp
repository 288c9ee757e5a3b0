// The display list: ids, names, the primary through the monitor at (0, 0), unnamed
// monitors, scale and work area as the layer reports them.

#include <gtest/gtest.h>

#include "windows_desk.hpp"

namespace zdz::windows {
namespace {

using namespace test_support;

// Each test gives a desk a made-up monitor list and compares what `native_list_displays` answers.
// Entries keep the order of the list, and an id joins label, position and size, as in
// "DP-1@0,0:1920x1080". A monitor without a name is labelled by its place counted from one, so
// index 2 becomes "Display 3".
TEST(Displays, IdsLabelsAndThePrimary) {
  desktop::Monitor left = monitor("DP-2", -1280, 100, 1280, 1024);
  desktop::Monitor main = monitor("DP-1", 0, 0, 1920, 1080, 1.5);
  // 40 pixels shorter than the monitor, so that `availHeight` can be told from `height`.
  main.work_area = {{0, 0}, {1920, 1040}};
  desktop::Monitor unnamed = monitor("", 1920, 0, 2560, 1440);
  WindowsDesk d({.monitors = {left, main, unnamed}});
  d.open("main");
  Json list = d.ok("native_list_displays");
  ASSERT_EQ(list.size(), 3u);
  // Compared as text, which also fixes the key order and the "1.0" form of the scale.
  EXPECT_EQ(
      json::write_compact(list[0]),
      R"({"id":"DP-2@-1280,100:1280x1024","label":"DP-2","index":0,"left":-1280,"top":100,"width":1280,)"
      R"("height":1024,"availLeft":-1280,"availTop":100,"availWidth":1280,"availHeight":1024,)"
      R"("scaleFactor":1.0,"isPrimary":false,"isInternal":false})");
  EXPECT_EQ(list[1]["id"], "DP-1@0,0:1920x1080");
  EXPECT_EQ(list[1]["isPrimary"], true);
  EXPECT_EQ(list[1]["scaleFactor"], 1.5);
  EXPECT_EQ(list[1]["availHeight"], 1040);
  EXPECT_EQ(list[1]["availTop"], 0);
  EXPECT_EQ(list[2]["label"], "Display 3");
  EXPECT_EQ(list[2]["id"], "Display 3@1920,0:2560x1440");
  EXPECT_EQ(list[2]["isPrimary"], false);
}

// The unnamed monitor at (0, 0) is not marked, and the mark does not move to the other one either.
TEST(Displays, AnUnnamedPrimaryIsNeverMarkedAndNoMonitorsGiveAnEmptyList) {
  WindowsDesk d({.monitors = {monitor("", 0, 0, 1920, 1080), monitor("", 1920, 0, 1920, 1080)}});
  d.open("main");
  Json list = d.ok("native_list_displays");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["label"], "Display 1");
  EXPECT_EQ(list[0]["isPrimary"], false);
  EXPECT_EQ(list[1]["isPrimary"], false);

  // Without a monitor at (0, 0) the system's primary counts.
  d.backend().set_monitors({monitor("X", 100, 100, 800, 600), monitor("Y", 900, 100, 800, 600)});
  list = d.ok("native_list_displays");
  EXPECT_EQ(list[0]["isPrimary"], true);
  EXPECT_EQ(list[1]["isPrimary"], false);

  // A failed monitor query answers an empty list, not an error.
  d.backend().inject_failure("monitors", "No monitors today.", std::nullopt, false);
  EXPECT_EQ(d.ok("native_list_displays"), Json::array());
}

}  // namespace
}  // namespace zdz::windows
