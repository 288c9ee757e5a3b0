// The display list. The primary display is the one holding the screen point (0, 0),
// else the system's primary; an unnamed primary's id uses the bare word "Display" and
// so never matches its own entry.

#include <fmt/format.h>

#include "windows/internal.hpp"

namespace zdz::windows {

namespace {

// Builds a JSON list of the monitors, giving each an id made from its label, position and size,
// such as "DP-1@0,0:1920x1080". The primary's id is worked out once before the loop and compared
// with each entry's as text, so both sides must be formatted by the same function. Moving or
// resizing a display therefore changes its id.
std::string display_id(std::string_view label, const desktop::Monitor& m) {
  return fmt::format("{}@{},{}:{}x{}", label, m.position.x, m.position.y, m.size.width, m.size.height);
}

std::optional<std::string> primary_id(desktop::App& app) {
  std::optional<desktop::Monitor> primary;
  // Both a failed lookup and a point that no monitor holds lead on to the system's primary.
  if (auto at_origin = app.monitor_from_point(desktop::PhysicalPosition{0, 0}); at_origin && *at_origin) {
    primary = **at_origin;
  } else if (auto system = app.primary_monitor(); system && *system) {
    primary = **system;
  }
  if (!primary) return std::nullopt;
  return display_id(primary->name.empty() ? std::string("Display") : primary->name, *primary);
}

}  // namespace

desktop::Reply native_list_displays(desktop::CommandCall& call) {
  desktop::App& app = call.app();
  Json list = Json::array();
  auto monitors = app.monitors();
  // A failed monitor query is answered with an empty list, not with an error.
  if (!monitors) return call.ok(std::move(list));
  std::optional<std::string> primary = primary_id(app);
  std::size_t index = 0;
  for (const desktop::Monitor& m : *monitors) {
    // Labels count from 1 while "index" counts from 0, so an unnamed first monitor is "Display 1"
    // with index 0.
    std::string label = m.name.empty() ? fmt::format("Display {}", index + 1) : m.name;
    std::string id = display_id(label, m);
    Json info = Json::object();
    info["id"] = id;
    info["label"] = label;
    info["index"] = index;
    info["left"] = m.position.x;
    info["top"] = m.position.y;
    info["width"] = m.size.width;
    info["height"] = m.size.height;
    info["availLeft"] = m.work_area.position.x;
    info["availTop"] = m.work_area.position.y;
    info["availWidth"] = m.work_area.size.width;
    info["availHeight"] = m.work_area.size.height;
    info["scaleFactor"] = m.scale_factor;
    info["isPrimary"] = primary.has_value() && *primary == id;
    info["isInternal"] = false;
    list.push_back(std::move(info));
    ++index;
  }
  return call.ok(std::move(list));
}

}  // namespace zdz::windows
