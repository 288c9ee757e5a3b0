// The session's shared steps: testing and giving back other programs' windows, the
// Viewers' priority over an audience window, dropping a game and ending its outputs,
// and the state's lifetime.

#include "running_games/session.hpp"

#include <cmath>
#include <limits>

#include "core/crypto.hpp"
#include "core/json_record.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"

namespace zdz::running_games {

// Tests whether a remembered window is still the same one, and undoes what was changed on it.
// Borrowed windows are given back through spend_placement, which marks a placement as restored so
// that it is applied once, and Viewers through lower_viewer, which acts on those marked as raised.
// drop_running_game and reset_running_game_outputs combine these steps and ignore individual
// failures, so one stubborn window does not stop the rest from being released. Titles take no part
// in identity, so a window that renames itself still matches.
bool same_window(const WindowIdentity& a, const WindowIdentity& b) {
  return a.hwnd == b.hwnd && a.process_id == b.process_id && a.thread_id == b.thread_id &&
         a.class_name == b.class_name;
}

// Converting a double outside the target's range is undefined in C++, so NaN becomes 0 and large
// values stop at the limits before the cast. 2.5 gives 3 and -2.5 gives -3.
std::int32_t round_saturating(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // half away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// Maps p from the span a to b onto 0 to n and clamps the result. With p = 150, a = 100, b = 300
// and n = 800 it is 800 * 50 / 200 = 200. The subtraction is done in doubles, so it cannot
// overflow. When a equals b the division yields infinity or NaN, which round_saturating turns into
// a value the clamp can handle. A negative n gives 0.
std::int32_t map_to_thumbnail_source(std::int32_t p, std::int32_t a, std::int32_t b, std::int32_t n) {
  const double value = static_cast<double>(n) * (static_cast<double>(p) - a) / (static_cast<double>(b) - a);
  return std::clamp(round_saturating(value), 0, std::max(n, 0));
}

Result<BoardRect> read_board_rect(const json::Source& source) {
  BoardRect r;
  json::RecordReader reader(source, "Rect",
                            {.form = json::Form::kObjectOrArray,
                             .array_length = json::ArrayLength::kTrailingDefaults,
                             .integers_as_floats = true});
  reader.field("x", r.x)
      .field("y", r.y)
      .field("width", r.width)
      .field("height", r.height)
      .field("scale", r.scale)
      .optional("pinned", r.pinned)
      .optional("fill", r.fill)
      .optional("viewport", r.viewport);
  return reader.finish(r);
}

Result<BoardRect> BoardRect::read_json(const json::Source& source) { return read_board_rect(source); }

// An id that is not in the session excludes nothing, so the answer then holds the control windows
// of all games.
std::set<WindowHandle> other_control_windows(const RunningGameSession& session, const std::string& game_id) {
  std::set<WindowHandle> out;
  for (const auto& [id, game] : session.games) {
    if (id != game_id) out.insert(game.controls.hwnd);
  }
  return out;
}

// The pointer leads into session.games and must not be used after that entry is erased.
Result<RunningGame*> find_running_game(RunningGameSession& session, const std::string& game_id) {
  auto it = session.games.find(game_id);
  if (it == session.games.end()) return fail(std::string(messages::kDisconnected));
  return &it->second;
}

// ---- window tests ----

bool WindowOps::window_still_valid(const WindowIdentity& window) {
  // The system may reuse a handle once its window is closed, so the handle alone proves nothing;
  // thread, process and class must match as well.
  auto owner = w_.thread_process(window.hwnd);
  if (!owner || owner->thread_id != window.thread_id || owner->process_id != window.process_id) return false;
  auto class_name = w_.class_name(window.hwnd);
  if (!class_name || *class_name != window.class_name) return false;
  if (window.hwnd == w_.shell_window()) return false;
  auto affinity = w_.display_affinity(window.hwnd);
  // A nonzero affinity means the window restricts capture of its contents, so it is rejected. An
  // affinity that cannot be read does not count against it.
  return !affinity || *affinity == 0;
}

bool WindowOps::window_presentable(const WindowIdentity& window) {
  if (!window_still_valid(window) || !w_.is_visible(window.hwnd) || w_.is_minimized(window.hwnd))
    return false;
  auto cloaked = w_.is_cloaked(window.hwnd);
  // A cloaked window is reported as visible although it is not shown on screen, hence the separate
  // test. A failed query counts as not cloaked.
  return !cloaked || !*cloaked;
}

bool WindowOps::window_of_this_process(WindowHandle window) {
  auto owner = w_.thread_process(window);
  return owner && owner->process_id == w_.this_process_id();
}

Result<std::string> WindowOps::window_display_name(WindowHandle window) {
  auto name = w_.display_name(window);
  if (!name) return fail(std::string(messages::kNoDisplay));
  return *name;
}

Result<SavedPlacement> WindowOps::capture_window_placement(const WindowIdentity& window) {
  if (!window_still_valid(window)) return fail(std::string(messages::kControlsUnavailable));
  auto placement = w_.placement(window.hwnd);
  if (!placement) return fail(std::string(messages::kControlsUnavailable));
  auto topmost = w_.is_topmost(window.hwnd);
  // When the topmost state cannot be read, the window is recorded as not topmost, and restoring it
  // will then clear that state.
  return SavedPlacement{*placement, topmost.value_or(false) ? WasTopmost::True : WasTopmost::False};
}

// No-move and no-size make the four zeros ignored, so only the stacking changes, without
// activating the window.
Result<void> WindowOps::set_window_z_order(WindowHandle window, os::InsertAfter after) {
  if (!w_.set_position(
          window, after, 0, 0, 0, 0,
          os::kNoSize | os::kNoMove | os::kNoActivate | os::kNoOwnerZOrder | os::kAsyncWindowPos)) {
    return fail(std::string(messages::kStackingFailed));
  }
  return {};
}

Result<void> WindowOps::restore_window_placement(const WindowIdentity& window, const SavedPlacement& saved) {
  os::WindowPlacement placement = saved.placement;
  // The flag goes on a copy, leaving the saved placement as captured; it keeps this thread from
  // waiting on the other program's.
  placement.flags |= os::kAsyncWindowPlacement;
  // A window that is gone or replaced has nothing to get back, so this is a success and
  // spend_placement marks the placement as used.
  if (!window_still_valid(window)) return {};
  const bool want_topmost = saved.was_topmost == WasTopmost::True;
  if (w_.is_topmost(window.hwnd).value_or(false) != want_topmost) {
    if (auto done = set_window_z_order(
            window.hwnd, want_topmost ? os::InsertAfter::topmost() : os::InsertAfter::no_topmost());
        !done) {
      return done;
    }
  }
  if (!w_.set_placement(window.hwnd, placement)) return fail(std::string(messages::kRestoreFailed));
  return {};
}

Result<void> WindowOps::spend_placement(const WindowIdentity& window, SavedPlacement& saved) {
  // Prevents a second restore, which would pull the window back after its user has moved it. The
  // mark is set after success, so a failed restore can be repeated.
  if (saved.was_topmost == WasTopmost::Restored) return {};
  if (auto done = restore_window_placement(window, saved); !done) return done;
  saved.was_topmost = WasTopmost::Restored;
  return {};
}

void WindowOps::release_audience_output(ParkedAudience& parked) {
  (void)spend_placement(parked.window, parked.placement);
}

// ---- Viewer priority ----

Result<void> WindowOps::lower_viewer(ViewerPriority& entry) {
  // A Viewer that was already topmost is not marked as raised, so it keeps that state. If the
  // window no longer belongs to this process, just the mark is cleared.
  if (entry.raised && window_of_this_process(entry.hwnd)) {
    if (!w_.set_position(
            entry.hwnd, os::InsertAfter::no_topmost(), 0, 0, 0, 0,
            os::kNoSize | os::kNoMove | os::kNoActivate | os::kNoOwnerZOrder | os::kAsyncWindowPos)) {
      return fail(std::string(messages::kViewerPriorityFailed));
    }
  }
  entry.raised = false;
  return {};
}

// Walks upward from the first window and is true when the target is met, meaning the target is
// above the first. The stacking can change during the walk, so the step limit guarantees an end.
bool WindowOps::lies_above(WindowHandle from, WindowHandle target) {
  WindowHandle at = from;
  for (int step = 0; step < 2048; ++step) {
    at = w_.window_above(at);
    if (at == 0) return false;
    if (at == target) return true;
  }
  return false;
}

Result<void> WindowOps::raise_viewer_above_audience(ViewerPriority& entry, WindowHandle audience) {
  if (!lies_above(entry.hwnd, audience)) return {};
  // Read before the change, to tell a Viewer made topmost here from one that already was. On a
  // repeated raise it is true, and the earlier raised mark is left as it is.
  const bool was_topmost = w_.is_topmost(entry.hwnd).value_or(false);
  if (!w_.set_position(
          entry.hwnd, os::InsertAfter::topmost(), 0, 0, 0, 0,
          os::kNoSize | os::kNoMove | os::kNoActivate | os::kNoOwnerZOrder | os::kAsyncWindowPos)) {
    return fail(std::string(messages::kViewerPriorityFailed));
  }
  if (!was_topmost) entry.raised = true;
  return {};
}

Result<void> WindowOps::keep_viewer_above_audience(ViewerPriority& entry, const WindowIdentity& audience) {
  if (!window_of_this_process(entry.hwnd)) return fail(std::string(messages::kViewerClosed));
  if (w_.is_visible(entry.hwnd) && !w_.is_minimized(entry.hwnd) && window_presentable(audience)) {
    auto viewer_rect = w_.window_rect(entry.hwnd);
    auto audience_rect = w_.window_rect(audience.hwnd);
    // Edges that merely touch do not overlap: a Viewer ending at 1920 and an audience window
    // starting at 1920 fail the test, and the Viewer is lowered.
    if (viewer_rect && audience_rect && viewer_rect->left < audience_rect->right &&
        audience_rect->left < viewer_rect->right && viewer_rect->top < audience_rect->bottom &&
        audience_rect->top < viewer_rect->bottom) {
      return raise_viewer_above_audience(entry, audience.hwnd);
    }
  }
  return lower_viewer(entry);
}

// ---- giving back ----

void WindowOps::remove_thumbnail(RunningGame& game, const std::string& label) {
  auto it = game.thumbnails.find(label);
  if (it == game.thumbnails.end()) return;
  // The handle is read through the iterator, so it must be unregistered before the entry is
  // erased.
  thumbnails().unregister(it->second.handle);
  game.thumbnails.erase(it);
}

void WindowOps::clear_game_thumbnails(RunningGame& game) {
  for (const auto& [label, thumbnail] : game.thumbnails) thumbnails().unregister(thumbnail.handle);
  game.thumbnails.clear();
}

// Gives back everything the game holds, controls included, but leaves the game's entry in the
// session to the caller.
void WindowOps::drop_running_game(RunningGame& game) {
  if (game.controls_placement) (void)spend_placement(game.controls, *game.controls_placement);
  game.targets.clear();
  for (auto& [label, entry] : game.viewer_priority) (void)lower_viewer(entry);
  game.viewer_priority.clear();
  if (game.parked) {
    release_audience_output(*game.parked);
    game.parked.reset();
  }
  clear_game_thumbnails(game);
}

// Ends the output while the game stays connected: the control window's placement is kept, and so
// is the Producer's thumbnail.
void WindowOps::reset_running_game_outputs(RunningGame& game) {
  game.live = false;
  game.targets.clear();
  if (game.parked) {
    release_audience_output(*game.parked);
    game.parked.reset();
  }
  for (auto& [label, entry] : game.viewer_priority) (void)lower_viewer(entry);
  game.viewer_priority.clear();
  for (auto it = game.thumbnails.begin(); it != game.thumbnails.end();) {
    if (it->first == kProducerLabel) {
      ++it;
      continue;
    }
    thumbnails().unregister(it->second.handle);
    // Erasing invalidates this iterator, so the loop goes on from the one erase returns.
    it = game.thumbnails.erase(it);
  }
}

// ---- the state ----

void Session::note_handle(std::string_view label, WindowHandle handle) {
  MutexLock lock(handles_mutex_);
  // A second handle noted under the same label replaces the first.
  handles_.insert_or_assign(std::string(label), handle);
}

// Removes the handle as it returns it, so a second call for the same label answers nothing unless
// it was noted again.
std::optional<WindowHandle> Session::take_handle(std::string_view label) {
  MutexLock lock(handles_mutex_);
  auto it = handles_.find(label);
  if (it == handles_.end()) return std::nullopt;
  WindowHandle h = it->second;
  handles_.erase(it);
  return h;
}

RunningGameState::RunningGameState(os::Platform platform, files::FileOps* files)
    : session_(std::make_unique<Session>(std::move(platform))),
      files_(files != nullptr ? files : &files::real_file_ops()) {}
// Defined here because the header merely declares Session, and destroying the unique_ptr needs the
// complete type.
RunningGameState::~RunningGameState() = default;

}  // namespace zdz::running_games
