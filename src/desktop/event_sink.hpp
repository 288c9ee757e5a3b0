#pragma once
// The application's own event sink: every window of a desktop application, behind the
// `EventSink` the subsystems send through, and the one check of an event's name. The
// subsystems use it for progress and change notices that must never stop the work they
// report on: callers may ignore the result.

#include <string_view>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace zdz::desktop {

class App;

// True for a non-empty name of ASCII letters, digits, "-", "/", ":" and "_" (the rule of
// window labels too).
bool is_valid_event_name(std::string_view name);

// Checks the name, then sends the event to every window. A refused name sends nothing
// and answers "Event name {name} is not valid: use letters, digits, "-", "/", ":" and
// "_"."; a failed sending answers the sink's error. Any thread.
Result<void> emit_progress_event(EventSink& windows, std::string_view event, const Json& payload);

// Every window of a desktop application, as the jobs' progress reaches them.
class AppEventSink final : public EventSink {
 public:
  explicit AppEventSink(App& app) : app_(app) {}
  Result<void> emit_to_all(std::string_view event, const Json& payload) override;

 private:
  App& app_;
};

}  // namespace zdz::desktop
