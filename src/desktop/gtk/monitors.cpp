/*
 * Reads GDK's monitor objects into plain values that hold no GDK pointer, so callers may keep them
 * after a monitor is unplugged. The three lookups differ only in how they find the monitor;
 * `describe` does the reading for all of them.
 */
#include "desktop/gtk/monitors.hpp"

namespace zdz::desktop::gtk {

namespace {

MonitorRect rect_of(const GdkRectangle& r) { return {r.x, r.y, r.width, r.height}; }

MonitorGeometry describe(GdkMonitor* monitor) {
  MonitorGeometry out;
  const char* model = gdk_monitor_get_model(monitor);
  const char* maker = gdk_monitor_get_manufacturer(monitor);
  // GDK may give null or an empty text for either name; both count as missing, and with neither
  // the name stays empty.
  if (model && *model) {
    out.name = model;
  } else if (maker && *maker) {
    out.name = maker;
  }
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  out.geometry = rect_of(r);
  gdk_monitor_get_workarea(monitor, &r);
  out.workarea = rect_of(r);
  out.scale = gdk_monitor_get_scale_factor(monitor);
  out.primary = gdk_monitor_is_primary(monitor);
  return out;
}

}  // namespace

std::vector<MonitorGeometry> list_monitors() {
  std::vector<MonitorGeometry> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) out.push_back(describe(gdk_display_get_monitor(display, i)));
  return out;
}

std::optional<MonitorGeometry> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display may mark no primary monitor. The count is checked first, so index 0 exists when it
  // is asked for.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  return describe(monitor);
}

std::optional<MonitorGeometry> monitor_of_window(GtkWindow* window) {
  // A null window and one not yet realised both end here without a GdkWindow, and so without a
  // monitor.
  GdkWindow* gdk_window = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (!gdk_window) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(gdk_window);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (!monitor) return std::nullopt;
  return describe(monitor);
}

}  // namespace zdz::desktop::gtk
