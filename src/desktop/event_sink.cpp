// The name is checked before anything is sent, so a bad name never reaches a window.

#include "desktop/event_sink.hpp"

#include <fmt/format.h>

#include "desktop/app.hpp"
#include "desktop/messages.hpp"

namespace zdz::desktop {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> emit_progress_event(EventSink& windows, std::string_view event, const Json& payload) {
  if (!is_valid_event_name(event)) return fail(fmt::format(messages::kInvalidEventName, event));
  return windows.emit_to_all(event, payload);
}

Result<void> AppEventSink::emit_to_all(std::string_view event, const Json& payload) {
  return app_.emit(event, payload);
}

}  // namespace zdz::desktop
