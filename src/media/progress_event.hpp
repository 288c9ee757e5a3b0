#pragma once
// Events that report on work in progress, sent to every window. Subsystems use it for
// progress and change notices that must never stop the work they report on: callers
// may ignore the result.

#include <string_view>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace zdz::desktop {
class App;
}

namespace zdz::media {

// "Event name {name} is not valid: use letters, digits, "-", "/", ":" and "_"."
inline constexpr std::string_view kInvalidEventName =
    "Event name {} is not valid: use letters, digits, \"-\", \"/\", \":\" and \"_\".";

// Where events go: every open window.
using EventSink = zdz::EventSink;

// True for a non-empty name of ASCII letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// Checks the name, then sends the event to every window. A refused name sends nothing
// and answers the sentence above; a failed sending answers the sink's error. Any
// thread.
Result<void> emit_progress_event(EventSink& windows, std::string_view event, const Json& payload);

// Every window of a desktop application, as the jobs' progress reaches them.
class AppEventSink final : public EventSink {
 public:
  explicit AppEventSink(desktop::App& app) : app_(app) {}
  Result<void> emit_to_all(std::string_view event, const Json& payload) override;

 private:
  desktop::App& app_;
};

}  // namespace zdz::media
