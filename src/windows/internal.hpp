#pragma once
// What the files of this module share and others do not see.

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "windows/windows.hpp"

// Inside a function returning a Result: a failed window call ends it with the layer's
// own text.
#define ZDZ_WINDOW_CALL(expr)                     \
  if (auto done_ = (expr); !done_) {              \
    return ::zdz::fail(std::move(done_).error()); \
  }

namespace zdz::windows::detail {

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
inline bool is_viewer_label(std::string_view label) { return starts_with(label, kViewerPrefix); }

// The registered services, the files and the local folder filled in with the system's;
// every other member may be empty (nothing to do).
struct Neighbours {
  std::function<Result<void>(desktop::App&)> flush_local_store;
  std::function<void(desktop::App&)> stop_local_wifi;
  std::function<void(desktop::App&)> stop_desktop_transfer;         // may be empty
  std::function<void(desktop::App&)> close_secondary_windows_task;  // may be empty
  files::FileOps* files = nullptr;
  std::function<Result<std::filesystem::path>(desktop::App&)> local_folder;
  std::function<void(desktop::App&, std::string_view)> running_game_window_destroyed;
  std::function<void(desktop::App&)> reposition_hosted_controls;
  std::function<void(desktop::App&, std::string_view)> running_game_window_changed;
};
Neighbours neighbours(const desktop::App& app);

// A text as a JavaScript string literal (JSON), for page scripts.
inline std::string js_string(std::string_view text) { return json::write_compact(Json(std::string(text))); }

// The entry page every window of this module loads; routes come by script.
inline constexpr std::string_view kEntryPage = "index.html";

// A script that, in the top-level document only, replaces the current history entry's
// address with `route`; `ignore_errors` wraps the replacement in a try.
std::string replace_route_script(std::string_view route);

}  // namespace zdz::windows::detail
