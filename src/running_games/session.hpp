#pragma once
// The running-game session, its records and the shared steps on other programs'
// windows. Inside this module only.
//
// Lock order: the launch lock, then the session lock; nothing else is taken while the
// session lock is held, and events are emitted after it is released. The platform
// layer never waits for the main thread, so holding the session lock on a worker while
// the window-event handler waits for it cannot deadlock.

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "os/os.hpp"
#include "running_games/messages.hpp"
#include "running_games/running_games.hpp"

namespace zdz::running_games {

using os::WindowHandle;

inline constexpr std::string_view kProducerLabel = "main";
inline constexpr std::string_view kViewerPrefix = "viewer-";
inline bool is_viewer_label(std::string_view label) {
  return label.substr(0, kViewerPrefix.size()) == kViewerPrefix;
}

struct WindowIdentity {
  std::string title;
  std::string class_name;
  WindowHandle hwnd = 0;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
};
// The same window: handle, process, thread and class (the title may change).
bool same_window(const WindowIdentity& a, const WindowIdentity& b);

enum class WasTopmost { False, True, Restored };

struct SavedPlacement {
  os::WindowPlacement placement;
  WasTopmost was_topmost = WasTopmost::False;
};

struct ParkedAudience {
  WindowIdentity window;
  SavedPlacement placement;
};

struct ViewerPriority {
  WindowHandle hwnd = 0;
  bool raised = false;
};

struct GameThumbnail {
  os::ThumbnailId handle = 0;
  std::int32_t source_width = 0;
  std::int32_t source_height = 0;
};

// The board rectangle a page sends, in its CSS pixels.
struct BoardRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
  bool pinned = false;
  bool fill = false;
  std::optional<std::array<double, 2>> viewport;
  static Result<BoardRect> read_json(const json::Source& source);
};
// Reads the object, or an array of 5 to 8 values in field order; the reader's message
// otherwise (repeated keys, wrong types, bad `viewport`).
Result<BoardRect> read_board_rect(const json::Source& source);

// A rectangle in one window's client pixels.
using ClientRect = os::ScreenRect;

struct RunningGame {
  std::optional<std::pair<WindowHandle, BoardRect>> last_host_rect;
  std::string id;
  WindowIdentity controls;
  std::string session_id;
  std::optional<WindowIdentity> audience;
  std::optional<std::string> audience_display;
  std::optional<ParkedAudience> parked;
  std::optional<SavedPlacement> controls_placement;
  std::set<std::string> targets;
  std::map<std::string, ViewerPriority> viewer_priority;
  std::map<std::string, GameThumbnail> thumbnails;
  bool moving_flag = false;
  bool live = false;
};

struct RunningGameSession {
  std::optional<std::string> hosted_game_id;
  std::optional<std::string> output_game_id;
  std::map<std::string, WindowIdentity> windows;
  std::map<std::string, RunningGame> games;
};

// The steps on windows, on one platform. Any thread; no lock of its own.
class WindowOps {
 public:
  explicit WindowOps(os::Platform& platform) : p_(platform), w_(*platform.windows) {}

  os::ForeignWindows& windows() { return w_; }
  os::ThumbnailCompositor& thumbnails() { return *p_.thumbnails; }
  os::DisplayInventory& displays() { return *p_.displays; }
  os::ProcessLauncher& launcher() { return *p_.launcher; }
  Clock& clock() { return p_.clock != nullptr ? *p_.clock : system_clock(); }
  os::Sleeper& sleeper() { return p_.sleeper != nullptr ? *p_.sleeper : os::system_sleeper(); }

  bool window_still_valid(const WindowIdentity& window);
  bool window_presentable(const WindowIdentity& window);
  bool window_of_this_process(WindowHandle window);
  Result<std::string> window_display_name(WindowHandle window);
  Result<SavedPlacement> capture_window_placement(const WindowIdentity& window);
  Result<void> restore_window_placement(const WindowIdentity& window, const SavedPlacement& saved);
  // Restores unless spent; on success it is spent.
  Result<void> spend_placement(const WindowIdentity& window, SavedPlacement& saved);
  void release_audience_output(ParkedAudience& parked);
  Result<void> set_window_z_order(WindowHandle window, os::InsertAfter after);
  // Whether `target` lies above `from`, walking up at most 2,048 windows.
  bool lies_above(WindowHandle from, WindowHandle target);

  Result<void> lower_viewer(ViewerPriority& entry);
  Result<void> raise_viewer_above_audience(ViewerPriority& entry, WindowHandle audience);
  Result<void> keep_viewer_above_audience(ViewerPriority& entry, const WindowIdentity& audience);

  void drop_running_game(RunningGame& game);
  void reset_running_game_outputs(RunningGame& game);
  void clear_game_thumbnails(RunningGame& game);
  void remove_thumbnail(RunningGame& game, const std::string& label);

  // Enumeration and identity.
  Result<std::vector<WindowIdentity>> list_open_games();
  std::optional<std::string> game_settings_id(const WindowIdentity& window);
  Json running_game_entry(const RunningGame& game);
  Result<Json> connect_running_window(RunningGameSession& session, const WindowIdentity& window);

  // Audience.
  Result<void> check_audience_output(const RunningGame& game);
  Result<void> set_audience_window(RunningGame& game, const WindowIdentity& window,
                                   std::optional<std::string> display);

  // Controls placement.
  Result<os::ClientSize> client_area_size(WindowHandle window);
  Result<ClientRect> board_client_rect(WindowHandle window, const BoardRect& rect);
  Result<void> position_game_controls(RunningGame& game, WindowHandle producer, const BoardRect& rect,
                                      const std::set<WindowHandle>& others);
  Result<void> release_hosted_controls(RunningGame& game);
  Result<void> send_controls_behind_producer(const WindowIdentity& controls, WindowHandle producer);
  Result<void> restore_controls_placement(RunningGame& game);
  std::optional<std::pair<std::int32_t, std::int32_t>> moved_controls_size(const WindowIdentity& controls,
                                                                           const BoardRect& rect);

  // Thumbnails.
  Result<GameThumbnail> connect_game_thumbnail(WindowHandle showing, const WindowIdentity& audience,
                                               const BoardRect& rect);
  Result<void> host_game_audience_thumbnail(GameThumbnail& thumbnail, WindowHandle showing,
                                            const WindowIdentity& audience, const BoardRect& rect);

  // Parking.
  Result<ParkedAudience> move_audience_window(const WindowIdentity& audience, ViewerPriority& viewer);

 private:
  os::Platform& p_;
  os::ForeignWindows& w_;
};

// Every control window but the named game's.
std::set<WindowHandle> other_control_windows(const RunningGameSession& session, const std::string& game_id);

// The error of a missing game.
Result<RunningGame*> find_running_game(RunningGameSession& session, const std::string& game_id);

// Rounding half away from zero into a 32-bit integer, saturating (NaN gives 0).
std::int32_t round_saturating(double value);
std::int32_t map_to_thumbnail_source(std::int32_t p, std::int32_t a, std::int32_t b, std::int32_t n);

// The commands' work under the session lock (each in the file of its concern).
Result<Json> list_game_windows(WindowOps& ops, RunningGameSession& session,
                               const std::optional<std::string>& game_id);
Result<WindowIdentity> audience_on_display(WindowOps& ops, const RunningGame& game,
                                           const std::string& device_name);
Result<void> target_game(WindowOps& ops, RunningGameSession& session, const std::string& game_id,
                         const std::vector<std::string>& labels, const std::string& session_id);
Result<Json> output_for_viewer(WindowOps& ops, RunningGameSession& session, const std::string& label);
Result<bool> output_ready(WindowOps& ops, RunningGameSession& session, const std::string& game_id,
                          bool established);
Result<Json> host_game(WindowOps& ops, RunningGameSession& session, const std::string& game_id,
                       const std::optional<BoardRect>& rect, WindowHandle producer);
void reposition_in_session(WindowOps& ops, RunningGameSession& session);
Result<Json> view_game(WindowOps& ops, RunningGameSession& session, const std::string& game_id,
                       const std::optional<BoardRect>& rect, const std::string& label, WindowHandle showing);
Result<void> park_audience(WindowOps& ops, RunningGameSession& session, const std::string& game_id,
                           bool parked);

class Session {
 public:
  explicit Session(os::Platform platform) : platform_(std::move(platform)), ops_(platform_) {}

  os::Platform& platform() { return platform_; }
  WindowOps& ops() { return ops_; }

  // Runs `step` on the session under the lock; the lock sentence when it is poisoned.
  // A step that throws poisons the lock.
  template <class F>
  auto lock_running_games(F&& step) -> decltype(step(std::declval<RunningGameSession&>()));

  PoisonableMutex& launch_lock() { return launch_mutex_; }

  // Our own windows by label, for the platform's record of them (main thread).
  void note_handle(std::string_view label, WindowHandle handle);
  std::optional<WindowHandle> take_handle(std::string_view label);

 private:
  os::Platform platform_;
  WindowOps ops_;
  PoisonableMutex mutex_;
  RunningGameSession session_ ZDZ_GUARDED_BY(mutex_);
  PoisonableMutex launch_mutex_;
  Mutex handles_mutex_;
  std::map<std::string, WindowHandle, std::less<>> handles_ ZDZ_GUARDED_BY(handles_mutex_);
};

template <class F>
auto Session::lock_running_games(F&& step) -> decltype(step(std::declval<RunningGameSession&>())) {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return fail(std::string(messages::kLockFailed));
  return step(session_);
}

// Where the platform cannot ask about our windows itself, tells it what the desktop
// reports now; does nothing off the main thread.
void note_own_windows(desktop::App& app, Session& session);

}  // namespace zdz::running_games
