#pragma once
// Window management: the audience viewer windows with their placement memory, the
// display list, the tool windows, the detached controls windows with their message
// relay, the Producer close and the handler of every window's events.
//
// Commands are bound into the shell's command table; `on_window_event` is the handler
// the shell gives the desktop layer. What these use of their neighbours (the store
// flush, the Local Wi-Fi stop, the shell's close task, the running-game session, the
// file seam of the placement files, the gate every window passes) comes through
// `WindowServices`, registered as a service state; without one, nothing is flushed or
// stopped, the system's files serve, window events reach no running game, windows open
// ungated, and a close of `main` is not held back (nothing could finish it).
//
// Threads: synchronous commands and `on_window_event` run on the main thread; the
// asynchronous ones on an async worker, whose window calls the layer carries to the
// main thread in the order issued. Nothing here blocks the main thread: flushes run on
// the blocking pool. No lock of this module's own; the running-game session's lock is
// taken at most once per window event and released before any event is emitted.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "desktop/app.hpp"
#include "desktop/command_call.hpp"
#include "recovery/storage_recovery.hpp"

namespace zdz::windows {

// ---- labels and events ----
inline constexpr std::string_view kProducerLabel = "main";
inline constexpr std::string_view kViewerPrefix = "viewer-";
inline constexpr std::string_view kMainViewerLabel = "viewer-main";
inline constexpr std::string_view kControlsPrefix = "corva-controls-";
inline constexpr std::string_view kHopperLabel = "corva-hopper-tool";
inline constexpr std::string_view kRecoveryTargetLabel = recovery::kRecoveryTargetLabel;
inline constexpr std::string_view kLiveStudioLabel = "corva-live-studio";
inline constexpr std::string_view kLivePreviewLabel = "corva-live-preview";
inline constexpr std::string_view kScoreEditorLabel = "corva-score-editor";
inline constexpr std::string_view kScoreViewerLabel = "corva-score-viewer";
inline constexpr std::string_view kKaraokeRemoteLabel = "karafun-remote";
inline constexpr std::string_view kViewerWindowsChangedEvent = "cvt-viewer-windows-changed";
inline constexpr std::string_view kProducerCloseRequestEvent = "cvt-producer-close-request";
inline constexpr std::string_view kKaraokeLayoutEvent = "cvt-karaoke-layout";

// ---- neighbours ----
struct WindowServices {
  // Makes the store durable; its sentence on failure (blocking). Empty: nothing to flush.
  std::function<Result<void>(desktop::App&)> flush_local_store;
  // Stops hosting for phones and tells every window; never fails. Empty: no show hosted.
  std::function<void(desktop::App&)> stop_local_wifi;
  // Stops the desktop transfer's server, if any; never fails. Empty: nothing to stop.
  std::function<void(desktop::App&)> stop_desktop_transfer;
  // The shell's close of `main` after a vetoed close request (blocking, not awaited).
  std::function<void(desktop::App&)> close_secondary_windows_task;
  // The seam of the placement files; null: the system's.
  files::FileOps* files = nullptr;
  // The local application-data folder that holds `viewer-windows`; null: the
  // identifier's (XDG_STATE_HOME).
  std::function<Result<std::filesystem::path>(desktop::App&)> local_folder;
  // The running-game session's part in window events (main thread; they never fail
  // and skip their work on a poisoned session lock). Empty: no running game hears.
  std::function<void(desktop::App&, std::string_view label)> running_game_window_destroyed;
  std::function<void(desktop::App&)> reposition_hosted_controls;
  std::function<void(desktop::App&, std::string_view label)> running_game_window_changed;
  // What every window of the program passes before it is built (the storage recovery's
  // gate): the builder, changed, or the refusal. Empty: every window as it is.
  std::function<Result<desktop::WindowBuilder>(desktop::App&, desktop::WindowBuilder)> gate_window;
};

// `builder` through the registered window gate (main thread or an async worker).
Result<desktop::WindowBuilder> gate_window(desktop::App& app, desktop::WindowBuilder builder);

// ---- placement memory ----
// A stored placement: outer corner, inner size, physical pixels.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const Rect&) const = default;
};

inline constexpr std::uint32_t kPlacementMinWidth = 320;
inline constexpr std::uint32_t kPlacementMinHeight = 180;

// A file's bytes as a placement: the object (any key order, unknown keys ignored, each
// of the four once) or an array of four, white space around it; none otherwise.
std::optional<Rect> parse_placement(std::string_view bytes);
// {"x":X,"y":Y,"w":W,"h":H}, no white space, no line end.
std::string placement_text(const Rect& rect);
// Whether a stored corner is usable on `monitors`: the first monitor m with
// m.left < x+100, m.top < y+100, x < m.left+m.width, y < m.top+m.height (saturating).
bool placement_on_monitors(const Rect& rect, const std::vector<desktop::Monitor>& monitors);
// The label's stored placement when usable on the current monitors, raised to at least
// 320 x 180; none for anything else. Never fails. Any thread.
std::optional<Rect> viewer_placement_store(desktop::App& app, std::string_view label);
// Stores the window's placement when it is normal, resizable and at least 320 x 180;
// nothing otherwise. Never fails. Main thread (or any, through the layer).
void save_viewer_placement(desktop::Window& window);

// ---- viewer rules, reused by the tool windows ----
Result<std::string> validate_viewer_label(std::string_view label);
Result<std::string> validate_viewer_route(std::string_view route);
std::string viewer_navigate_script(std::string_view route);
// The label of a controls channel: 36 hexadecimal digits (either case) or hyphens.
Result<std::string> controls_channel_label(std::string_view channel);

// ---- the window-event handler ----
void on_window_event(desktop::Window& window, desktop::WindowEvent& event);

// ---- commands ----
desktop::Reply native_open_viewer(desktop::CommandCall& call);
desktop::Reply native_apply_viewer(desktop::CommandCall& call);
desktop::Reply native_move_viewer(desktop::CommandCall& call);
desktop::Reply native_focus_viewer(desktop::CommandCall& call);
desktop::Reply native_return_to_producer(desktop::CommandCall& call);
desktop::Reply native_close_viewer(desktop::CommandCall& call);
desktop::Reply native_close_all_viewers(desktop::CommandCall& call);
desktop::Reply native_list_viewers(desktop::CommandCall& call);
desktop::Reply native_list_displays(desktop::CommandCall& call);
desktop::Reply native_finish_producer_close(desktop::CommandCall& call);
desktop::Reply native_open_live_studio(desktop::CommandCall& call);
desktop::Reply native_open_score_editor(desktop::CommandCall& call);
desktop::Reply native_open_hopper(desktop::CommandCall& call);
desktop::Reply native_open_live_preview(desktop::CommandCall& call);
desktop::Reply native_close_hopper(desktop::CommandCall& call);
desktop::Reply native_focus_producer(desktop::CommandCall& call);
desktop::Reply native_open_controls(desktop::CommandCall& call);
desktop::Reply native_drag_controls(desktop::CommandCall& call);
desktop::Reply native_controls_message(desktop::CommandCall& call);
desktop::Reply native_close_controls(desktop::CommandCall& call);
desktop::Reply native_focus_controls(desktop::CommandCall& call);

}  // namespace zdz::windows
