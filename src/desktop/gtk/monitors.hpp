#pragma once
// The display's monitors as GTK reports them: logical pixels in root coordinates, with
// each monitor's integer scale factor. GTK thread only.

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

namespace zdz::desktop::gtk {

struct MonitorRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const MonitorRect&) const = default;
};

struct MonitorGeometry {
  std::string name;      // the output's name ("DP-1"), else its maker, else empty
  MonitorRect geometry;  // the whole monitor
  MonitorRect workarea;  // without panels and docks
  int scale = 1;
  bool primary = false;
};

// Every monitor of the default display, in the display's order.
std::vector<MonitorGeometry> list_monitors();
// The primary monitor; the first one when none is marked; none without monitors.
std::optional<MonitorGeometry> primary_monitor();
// The monitor that holds most of `window`; none when it is not realised.
std::optional<MonitorGeometry> monitor_of_window(GtkWindow* window);

}  // namespace zdz::desktop::gtk
