#pragma once
// Where a subsystem's events go: every open window. The desktop layer implements it;
// the subsystems below it (the store, the media library) send through it without
// knowing windows.

#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zdz {

// Implementations may be called from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends the event with its payload to every window; the sink's error otherwise.
  virtual Result<void> emit_to_all(std::string_view event, const Json& payload) = 0;
};

}  // namespace zdz
