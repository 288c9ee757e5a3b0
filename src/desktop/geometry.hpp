#pragma once
// Positions, sizes and monitors. Logical pixels are what a window builder is given;
// positions and sizes of open windows, monitor geometry and stored placements are
// physical pixels in virtual-screen coordinates, whose origin is the primary monitor's
// top-left corner.

#include <cstdint>
#include <string>
#include <variant>

namespace zdz::desktop {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// A position or size given in either unit; logical values are scaled by the scale
// factor of the monitor that holds the window.
using Position = std::variant<LogicalPosition, PhysicalPosition>;
using Size = std::variant<LogicalSize, PhysicalSize>;

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
  bool contains(PhysicalPosition p) const {
    return p.x >= position.x && p.y >= position.y &&
           static_cast<std::int64_t>(p.x) < static_cast<std::int64_t>(position.x) + size.width &&
           static_cast<std::int64_t>(p.y) < static_cast<std::int64_t>(position.y) + size.height;
  }
};

struct Monitor {
  std::string name;  // empty when the system gives the monitor no name
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalRect work_area;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// The window system's own handle of a top-level window, opaque to the program (an X11
// window id, for example). Code that places other programs' windows relative to ours
// passes it to the platform layer; nothing else looks inside.
struct NativeWindowHandle {
  std::uint64_t value = 0;
  bool operator==(const NativeWindowHandle&) const = default;
};

}  // namespace zdz::desktop
